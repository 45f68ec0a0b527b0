#include "Backend.h"

#include "Cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#endif

namespace tavix {

namespace {

const char* const simulatorName = "simulator";
std::string chosen = simulatorName;

// TAVIX_SIM=1 (or any value but empty and 0) means the same as --sim.
bool simulatorFromEnvironment() {
    const char* value = std::getenv("TAVIX_SIM");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

#if !defined(_WIN32)

// Set while the tool runs again on the other backend's library: it holds
// the search path the first run had, so that the second can restore it.
const char* const restartMarker = "TAVIX_BACKEND_RESTART";
const char* const unsetValue = "\x01";
#if defined(__APPLE__)
const char* const searchPathVariable = "DYLD_LIBRARY_PATH";
const char* const libraryFile = "libTAVIXConnect.dylib";
#else
const char* const searchPathVariable = "LD_LIBRARY_PATH";
const char* const libraryFile = "libTAVIXConnect.so";
#endif
const char* const libusbFolder = "libusb";
// Below the folder of an installed library: libusb/ and sim/ with the stand-ins.
const char* const installedFolder = "tavixconnect";

std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string folderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

std::string toolPath() {
#if defined(__APPLE__)
    char path[PATH_MAX];
    uint32_t size = sizeof path;
    if (_NSGetExecutablePath(path, &size) != 0) return std::string();
    return canonical(path);
#else
    return canonical("/proc/self/exe");
#endif
}

// The folder of the library the tool has loaded.
std::string loadedLibraryFolder() {
    void* procedure = dlsym(RTLD_DEFAULT, "tavix_open");
    Dl_info info;
    if (procedure == nullptr || dladdr(procedure, &info) == 0 || info.dli_fname == nullptr) return std::string();
    return folderOf(canonical(info.dli_fname));
}

bool isFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Puts the search path back as the first run had it.
void restoreSearchPath(const char* saved) {
    if (std::strcmp(saved, unsetValue) == 0) {
        unsetenv(searchPathVariable);
    } else {
        setenv(searchPathVariable, saved, 1);
    }
    unsetenv(restartMarker);
}

#endif

} // namespace

bool chooseBackend(char** argv, bool simulator) {
    simulator = simulator || simulatorFromEnvironment();
#if defined(_WIN32)
    (void)argv;
    chosen = simulator ? simulatorName : "WinUSB (real instruments)";
    return simulator;
#else
    const std::string self = toolPath();
    const std::string toolFolder = folderOf(self);
    const std::string loadedFolder = loadedLibraryFolder();
    // An installed library (no stand-ins beside it) picks the backend from
    // its private folders itself, by TAVIX_SIM: nothing to start again.
    if (!loadedFolder.empty() && !isFile(loadedFolder + "/winusb.dll") &&
        isDirectory(loadedFolder + "/" + installedFolder)) {
        chosen = simulator ? simulatorName : "libusb (real instruments)";
        if (!simulator) return false;
        if (!isFile(loadedFolder + "/" + installedFolder + "/sim/winusb.dll")) {
            throw ToolError{"no instrument attached; the simulator is not installed (" + loadedFolder + "/" +
                            installedFolder + "/sim)"};
        }
        setenv("TAVIX_SIM", "1", 1);
        return true;
    }
    const std::string realFolder = toolFolder + "/" + libusbFolder;
    // A build without the backend has only the simulator.
    if (!isFile(realFolder + "/" + libraryFile) || !isFile(realFolder + "/winusb.dll")) simulator = true;
    const std::string wanted = simulator ? toolFolder : realFolder;
    chosen = simulator ? simulatorName : "libusb (real instruments)";

    const char* restarted = std::getenv(restartMarker);
    const std::string& loaded = loadedFolder;
    if (self.empty() || loaded.empty() || loaded == canonical(wanted)) {
        if (restarted != nullptr) restoreSearchPath(restarted);
        return simulator;
    }
    if (restarted != nullptr) {
        restoreSearchPath(restarted);
        throw ToolError{"cannot load the " + chosen + " library from " + wanted + " (the tool loaded " + loaded +
                        "/" + libraryFile + ")"};
    }
    const char* searchPath = std::getenv(searchPathVariable);
    setenv(restartMarker, searchPath != nullptr ? searchPath : unsetValue, 1);
    std::string path = wanted + (searchPath != nullptr && *searchPath != '\0' ? ":" + std::string(searchPath) : "");
    setenv(searchPathVariable, path.c_str(), 1);
    std::fflush(nullptr);
    execv(self.c_str(), argv);
    int failure = errno;
    restoreSearchPath(std::getenv(restartMarker));
    throw ToolError{"cannot start the tool again on the " + chosen + " library: " + std::strerror(failure)};
#endif
}

std::string backendDescription() { return chosen; }

unsigned long lastSystemError() {
#if defined(_WIN32)
    return GetLastError();
#else
    // The library reports system errors in errno, as Windows error numbers.
    return static_cast<unsigned long>(errno);
#endif
}

std::string accessDeniedAdvice(const std::string& serial) {
    std::string text = "connecting to " + serial + ": the instrument is attached, but this user may not open it";
#if defined(_WIN32)
    return text + " (access denied; another program may have it open)";
#else
    return text +
           " (permission denied).\n"
           "Allow it with this udev rule, then unplug the instrument and plug it in again:\n"
           "  echo 'SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"04d8\", "
           "ATTR{idProduct}==\"f656\", MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\"' | "
           "sudo tee /etc/udev/rules.d/70-tavixconnect.rules\n"
           "  sudo udevadm control --reload-rules && sudo udevadm trigger";
#endif
}

} // namespace tavix
