#include "DeviceFiles.h"

#include <atomic>
#include <mutex>
#include <vector>

#if defined(_WIN32)
#include <cstdio>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace tavixsim {

namespace {

#if defined(_WIN32)
const char separator = '\\';
#else
const char separator = '/';
#endif

// Removes every file directly inside `folder` (which ends with the
// separator) and every folder one level down with its files, then the folder.
void removeTree(const std::string& folder, int depth);
// Whether no process with this id exists any more.
bool processIsGone(unsigned long pid);
// A process that ended without running its exit handlers (a crash, a kill)
// leaves its private folder behind; the next process removes it. The
// folder's name carries its owner's process id: tavixsim-<pid>-...
void removeAbandonedFolders(const std::string& base);

#if defined(_WIN32)

bool processIsGone(unsigned long pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process != nullptr) {
        CloseHandle(process);
        return false;
    }
    return GetLastError() == ERROR_INVALID_PARAMETER;
}

std::string makePrivateFolder() {
    char temp[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof temp, temp);
    std::string base = (n > 0 && n < sizeof temp) ? std::string(temp, n) : std::string(".\\");
    if (base.find('#') != std::string::npos) base = ".\\";
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    removeAbandonedFolders(base);
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "tavixsim-%lu-%lu-%u", static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long>(GetTickCount()), attempt);
        std::string folder = base + name;
        if (CreateDirectoryA(folder.c_str(), nullptr)) return folder + '\\';
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return std::string();
}

void removeTree(const std::string& folder, int depth) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (depth > 0) removeTree(folder + name + '\\', depth - 1);
            } else {
                DeleteFileA((folder + name).c_str());
            }
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(folder.c_str());
}

#else

bool processIsGone(unsigned long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::string makePrivateFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    if (base.find('#') != std::string::npos) base = "/tmp";
    if (base.back() != '/') base += '/';
    removeAbandonedFolders(base);
    std::string pattern = base + "tavixsim-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return std::string();
    return pattern + '/';
}

void removeTree(const std::string& folder, int depth) {
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string path = folder + name;
            struct stat info;
            if (lstat(path.c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode)) {
                if (depth > 0) removeTree(path + '/', depth - 1);
            } else {
                unlink(path.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(folder.c_str());
}

#endif

// The owner's process id in a private folder's name, 0 when it is none.
unsigned long ownerOf(const std::string& name) {
    const std::string prefix = "tavixsim-";
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    unsigned long pid = 0;
    size_t at = prefix.size();
    for (; at < name.size() && name[at] >= '0' && name[at] <= '9'; ++at) pid = pid * 10 + (name[at] - '0');
    return at < name.size() && name[at] == '-' ? pid : 0;
}

#if defined(_WIN32)

void removeAbandonedFolders(const std::string& base) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((base + "tavixsim-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        unsigned long pid = ownerOf(found.cFileName);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && pid != 0 && processIsGone(pid))
            removeTree(base + found.cFileName + '\\', 1);
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

#else

void removeAbandonedFolders(const std::string& base) {
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> abandoned;
    while (dirent* entry = readdir(dir)) {
        unsigned long pid = ownerOf(entry->d_name);
        if (pid != 0 && processIsGone(pid)) abandoned.push_back(base + entry->d_name + '/');
    }
    closedir(dir);
    for (const std::string& folder : abandoned) removeTree(folder, 1);
}

#endif

// The private folder lives as long as the process; its destructor runs at
// exit and takes the device files with it.
class PrivateFolder {
public:
    const std::string& path() {
        std::call_once(made, [this] { folder = makePrivateFolder(); });
        return folder;
    }
    ~PrivateFolder() {
        if (!folder.empty()) removeTree(folder, 1);
    }

private:
    std::once_flag made;
    std::string folder;
};

PrivateFolder& privateFolder() {
    static PrivateFolder folder;
    return folder;
}

} // namespace

std::string newDeviceFolder() {
    static std::atomic<unsigned> counter(0);
    const std::string& root = privateFolder().path();
    if (root.empty()) return std::string();
    std::string folder = root + "d" + std::to_string(counter++);
#if defined(_WIN32)
    if (!CreateDirectoryA(folder.c_str(), nullptr)) return std::string();
#else
    if (mkdir(folder.c_str(), 0700) != 0) return std::string();
#endif
    return folder + separator;
}

void removeDeviceFolder(const std::string& folder) {
    if (!folder.empty()) removeTree(folder, 0);
}

bool isUsableInFileName(const std::string& text) {
#if defined(_WIN32)
    const char* forbidden = "/\\:*?\"<>|";
#else
    const char* forbidden = "/";
#endif
    for (char c : text) {
        if (c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
        for (const char* f = forbidden; *f != '\0'; ++f) {
            if (c == *f) return false;
        }
    }
    return text.size() <= 120;
}

#if defined(_WIN32)

namespace {

FileIdentity identityOf(HANDLE file) {
    FileIdentity identity;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info)) {
        identity.volume = info.dwVolumeSerialNumber;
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
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat info;
    bool known = fstat(fd, &info) == 0;
    close(fd);
    if (known) identity = identityOf(info);
    return known;
}

bool removeDeviceFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

bool identifyHandle(HANDLE handle, FileIdentity& identity) {
    intptr_t fd = reinterpret_cast<intptr_t>(handle);
    if (fd < 0 || fd > INT32_MAX) return false;
    struct stat info;
    if (fstat(static_cast<int>(fd), &info) != 0) return false;
    identity = identityOf(info);
    return true;
}

#endif

} // namespace tavixsim
