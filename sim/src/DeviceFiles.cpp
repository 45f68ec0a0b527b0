/*
 * Gives each simulated device a file on disk and recognises that file again from an opened handle.
 * newDeviceFolder makes a numbered folder under the process's private one, createDeviceFile puts
 * the file at a path and records its identity, and identifyHandle reads the same kind of identity
 * from a handle for comparison. The Windows and POSIX halves follow the same contract with
 * different system calls.
 */
#include "DeviceFiles.h"

#include <atomic>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

#include "standin/PrivateFolder.h"

namespace tavixsim {

namespace {

#if defined(_WIN32)
const char separator = '\\';
#else
const char separator = '/';
#endif

// The user's folder for the simulator's device files (userFolder): one
// private folder per process goes in it.
std::string baseFolder(std::string& why) { return tavixstandin::userFolder("tavixsim", why); }

// The private folder lives as long as the process; its destructor runs at
// exit and takes the device files with it.
tavixstandin::PrivateFolder& privateFolder() {
    // Built on the first call, which C++ makes safe across threads, so a process that creates no
    // device makes no folder.
    static tavixstandin::PrivateFolder folder("tavixsim-", baseFolder);
    return folder;
}

} // namespace

std::string newDeviceFolder() {
    static std::atomic<unsigned> counter(0);
    const std::string& root = privateFolder().path();
    if (root.empty()) return std::string();
    // The atomic counter gives concurrent callers different names, d0, d1 and so on. A number is
    // spent even when creating the folder fails.
    std::string folder = root + "d" + std::to_string(counter++);
#if defined(_WIN32)
    if (!CreateDirectoryA(folder.c_str(), nullptr)) return std::string();
#else
    // A folder that already exists counts as a failure, so a device does not share one. Mode 0700
    // keeps other users out.
    if (mkdir(folder.c_str(), 0700) != 0) return std::string();
#endif
    return folder + separator;
}

void removeDeviceFolder(const std::string& folder) {
    if (!folder.empty()) tavixstandin::removeTree(folder, 0);
}

bool isUsableInFileName(const std::string& text) {
#if defined(_WIN32)
    const char* forbidden = "/\\:*?\"<>|";
#else
    const char* forbidden = "/";
#endif
    for (char c : text) {
        // The cast matters where char is signed: the bytes of UTF-8 text, such as 0xC3, would be
        // negative there and be refused as control characters.
        if (c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
        for (const char* f = forbidden; *f != '\0'; ++f) {
            if (c == *f) return false;
        }
    }
    // The limit is in bytes, and an empty text passes.
    return text.size() <= 120;
}

#if defined(_WIN32)

namespace {

FileIdentity identityOf(HANDLE file) {
    FileIdentity identity;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info)) {
        identity.volume = info.dwVolumeSerialNumber;
        // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and
        // low 2 give 0x100000002.
        identity.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        identity.valid = true;
    }
    return identity;
}

} // namespace

bool createDeviceFile(const std::string& path, FileIdentity& identity) {
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    identity = identityOf(file);
    CloseHandle(file);
    return identity.valid;
}

bool removeDeviceFile(const std::string& path) {
    // A file that is already gone counts as removed, so the call can be repeated.
    return DeleteFileA(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool identifyHandle(HANDLE handle, FileIdentity& identity) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    identity = identityOf(handle);
    return identity.valid;
}

#else

namespace {

FileIdentity identityOf(const struct stat& info) {
    FileIdentity identity;
    identity.volume = static_cast<uint64_t>(info.st_dev);
    identity.index = static_cast<uint64_t>(info.st_ino);
    identity.valid = true;
    return identity;
}

} // namespace

bool createDeviceFile(const std::string& path, FileIdentity& identity) {
    // Truncating an existing file keeps its inode, so its identity stays the same.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat info;
    bool known = fstat(fd, &info) == 0;
    close(fd);
    // On failure the caller's identity is left untouched.
    if (known) identity = identityOf(info);
    return known;
}

bool removeDeviceFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

bool identifyHandle(HANDLE handle, FileIdentity& identity) {
    intptr_t fd = reinterpret_cast<intptr_t>(handle);
    // Checked before narrowing to int, where 4294967299 would typically become descriptor 3. Zero
    // is a valid descriptor and is let through.
    if (fd < 0 || fd > INT32_MAX) return false;
    struct stat info;
    if (fstat(static_cast<int>(fd), &info) != 0) return false;
    identity = identityOf(info);
    return true;
}

#endif

} // namespace tavixsim
