#include "Backend.h"

#include "Cli.h"
#include "TAVIXConnect.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// What the build made for real instruments (TAVIX_BACKEND): "libusb",
// "none" or "winusb".
#if !defined(TAVIX_BUILT_BACKEND)
#define TAVIX_BUILT_BACKEND "none"
#endif

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#if !defined(__APPLE__)
#include <link.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#endif

namespace tavix {

namespace {

const char* const simulatorName = "simulator";
const char* const libusbName = "libusb (real instruments)";
std::string chosen = simulatorName;
// Whether the simulator was asked for (--sim, TAVIX_SIM, the demo).
bool simulatorAsked = false;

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

// What is loaded in the process: a setupapi.dll, libusb-1.0, the
// simulator's core.
struct LoadedStandIns {
    std::string setupapi;
    bool libusb = false;
    bool simulator = false;

    void note(const char* path) {
        if (path == nullptr) return;
        std::string file(path);
        size_t slash = file.rfind('/');
        std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
        if (base == "setupapi.dll") setupapi = file;
        if (base.rfind("libusb-1.0", 0) == 0) libusb = true;
        if (base.rfind("libtavixsim", 0) == 0) simulator = true;
    }
};

LoadedStandIns loadedStandIns() {
    LoadedStandIns loaded;
#if defined(__APPLE__)
    for (uint32_t i = 0, count = _dyld_image_count(); i < count; ++i) loaded.note(_dyld_get_image_name(i));
#else
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            static_cast<LoadedStandIns*>(data)->note(info->dlpi_name);
            return 0;
        },
        &loaded);
#endif
    return loaded;
}

// The setupapi.dll the library loads (src/os/PosixOs.cpp): the one beside
// it (a build folder), else the one in its private folder for the backend
// that TAVIX_SIM chooses (an installation).
std::string standInFile() {
    const std::string folder = loadedLibraryFolder();
    if (folder.empty()) return std::string();
    if (isFile(folder + "/setupapi.dll")) return folder + "/setupapi.dll";
    return folder + "/" + installedFolder + "/" + (simulatorFromEnvironment() ? "sim" : libusbFolder) + "/setupapi.dll";
}

// Why there is no backend for real instruments to load.
std::string missingBackendReason(const std::string& file) {
    if (std::string(TAVIX_BUILT_BACKEND) != "libusb")
        return "this build has no backend for real instruments: libusb-1.0 and pkg-config were not found when it "
               "was configured";
    return "the libusb backend is not installed in " + folderOf(file);
}

#endif

} // namespace

bool chooseBackend(char** argv, bool simulator) {
    simulator = simulator || simulatorFromEnvironment();
    simulatorAsked = simulator;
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
        chosen = simulator ? simulatorName : libusbName;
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
    if (std::string(TAVIX_BUILT_BACKEND) != "libusb" || !isFile(realFolder + "/" + libraryFile) ||
        !isFile(realFolder + "/winusb.dll"))
        simulator = true;
    const std::string wanted = simulator ? toolFolder : realFolder;
    chosen = simulator ? simulatorName : libusbName;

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

std::string backendDescription() {
#if defined(_WIN32)
    return chosen;
#else
    // Loads the library's stand-ins as the library does and looks at what
    // came with them: libusb-1.0 (the libusb backend) or the simulator's core.
    const std::string file = standInFile();
    if (file.empty()) return chosen;
    if (!isFile(file)) {
        if (chosen == simulatorName) return "none (the simulator is not installed in " + folderOf(file) + ")";
        return "none (" + missingBackendReason(file) + ")";
    }
    void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* error = dlerror();
        return "none (the " + std::string(chosen == simulatorName ? "simulator" : "libusb backend") +
               " could not be loaded: " + (error != nullptr ? error : file) + ")";
    }
    LoadedStandIns loaded = loadedStandIns();
    dlclose(module);
    if (loaded.simulator) {
        if (!simulatorAsked && std::string(TAVIX_BUILT_BACKEND) != "libusb")
            return std::string(simulatorName) + " (this build has no backend for real instruments)";
        return simulatorName;
    }
    if (loaded.libusb) return libusbName;
    return "unknown (" + file + ")";
#endif
}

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
           " (the system denied the libusb backend access to its device node).\n"
           "Allow it with this udev rule, then unplug the instrument and plug it in again:\n"
           "  echo 'SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"04d8\", "
           "ATTR{idProduct}==\"f656\", MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\"' | "
           "sudo tee /etc/udev/rules.d/70-tavixconnect.rules\n"
           "  sudo udevadm control --reload-rules && sudo udevadm trigger";
#endif
}

} // namespace tavix
