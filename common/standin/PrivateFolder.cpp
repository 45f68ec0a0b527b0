#include "standin/PrivateFolder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tavixstandin {

namespace {

#if defined(_WIN32)
const char separator = '\\';
#else
const char separator = '/';
#endif

std::string withSeparator(const std::string& folder) {
    return !folder.empty() && (folder.back() == separator || folder.back() == '/') ? folder : folder + separator;
}

#if defined(_WIN32)

unsigned long ownProcess() { return static_cast<unsigned long>(GetCurrentProcessId()); }

// Whether no process with this id exists any more.
bool processIsGone(unsigned long pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process != nullptr) {
        CloseHandle(process);
        return false;
    }
    return GetLastError() == ERROR_INVALID_PARAMETER;
}

#else

unsigned long ownProcess() { return static_cast<unsigned long>(getpid()); }

bool processIsGone(unsigned long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::string systemError(int error) { return std::strerror(error); }

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Whether a folder of this user's may hold a user folder: no one else can
// write to it, or its sticky bit keeps them from moving what others made.
bool baseIsSafe(const std::string& base, std::string& why) {
    struct stat info;
    if (stat(base.c_str(), &info) != 0) {
        why = "cannot use the folder " + base + ": " + systemError(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        why = base + " is not a folder";
        return false;
    }
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool trustedOwner = info.st_uid == geteuid() || info.st_uid == 0;
    if (!trustedOwner || (othersWrite && (info.st_mode & S_ISVTX) == 0)) {
        why = base + " may be changed by other users (owner uid " + std::to_string(info.st_uid) + ", mode " +
              modeText(info.st_mode) + ") and cannot hold a private folder";
        return false;
    }
    return true;
}

// Removes the entry `name` of the folder open as `parent`: a folder with its
// files and, `depth` levels down, its folders; anything else (a link among
// them) as the entry itself. Nothing is reached through a link: each folder
// is opened with O_NOFOLLOW relative to the one that holds it.
void removeEntry(int parent, const char* name, int depth) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link (ELOOP) or a file (ENOTDIR): only the name goes.
        if (errno == ELOOP || errno == ENOTDIR) unlinkat(parent, name, 0);
        return;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_uid != geteuid()) {
        close(fd);
        return;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    std::vector<std::string> folders;
    while (dirent* entry = readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName == "." || entryName == "..") continue;
        struct stat entryInfo;
        if (fstatat(fd, entry->d_name, &entryInfo, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(entryInfo.st_mode))
            folders.push_back(entryName);
        else
            unlinkat(fd, entry->d_name, 0);
    }
    if (depth > 0) {
        for (const std::string& folder : folders) removeEntry(fd, folder.c_str(), depth - 1);
    }
    closedir(dir);
    unlinkat(parent, name, AT_REMOVEDIR);
}

#endif

} // namespace

unsigned long ownerOf(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    unsigned long pid = 0;
    size_t at = prefix.size();
    for (; at < name.size() && name[at] >= '0' && name[at] <= '9' && pid < 100000000; ++at)
        pid = pid * 10 + static_cast<unsigned long>(name[at] - '0');
    return at < name.size() && name[at] == '-' ? pid : 0;
}

#if defined(_WIN32)

// The user's temporary folder is the user's own; a folder in it is made
// when missing and taken unless it is no folder or a reparse point (a link).
std::string userFolderIn(const std::string& base, const std::string& name, std::string& why) {
    const std::string folder = withSeparator(base) + name;
    CreateDirectoryA(folder.c_str(), nullptr);
    DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        why = folder + " is not a folder of this user's";
        return std::string();
    }
    return folder + separator;
}

std::string userFolder(const std::string& kind, std::string& why) {
    char temp[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof temp, temp);
    std::string base = (n > 0 && n < sizeof temp) ? std::string(temp, n) : std::string(".\\");
    if (base.find('#') != std::string::npos) base = ".\\";
    char user[256];
    DWORD length = GetEnvironmentVariableA("USERNAME", user, sizeof user);
    std::string name = length > 0 && length < sizeof user ? std::string(user, length) : std::string("user");
    if (name.find_first_of("\\/:*?\"<>|#") != std::string::npos) name = "user";
    return userFolderIn(base, kind + "-" + name, why);
}

void removeTree(const std::string& folder, int depth) {
    const std::string inside = withSeparator(folder);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((inside + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                // A link: removed as a link, never entered.
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveDirectoryA((inside + name).c_str());
                else
                    DeleteFileA((inside + name).c_str());
            } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (depth > 0) removeTree(inside + name, depth - 1);
            } else {
                DeleteFileA((inside + name).c_str());
            }
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(inside.c_str());
}

void PrivateFolder::removeAbandoned(const std::string& base) const {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((base + prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    std::vector<std::string> abandoned;
    do {
        unsigned long pid = ownerOf(found.cFileName, prefix);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && pid != 0 && pid != ownProcess() &&
            processIsGone(pid))
            abandoned.push_back(base + found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    for (const std::string& folder : abandoned) removeTree(folder, 1);
}

std::string PrivateFolder::make() const {
    std::string why;
    const std::string base = chooseBase(why);
    if (base.empty()) {
        std::fprintf(stderr, "%.*s: no folder for device files: %s\n", static_cast<int>(std::strlen(prefix)) - 1,
                     prefix, why.c_str());
        return std::string();
    }
    removeAbandoned(base);
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%lu-%lu-%u", prefix, ownProcess(),
                      static_cast<unsigned long>(GetTickCount()), attempt);
        const std::string made = base + name;
        if (CreateDirectoryA(made.c_str(), nullptr)) return made + separator;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return std::string();
}

#else

std::string userFolderIn(const std::string& base, const std::string& name, std::string& why) {
    if (!baseIsSafe(base, why)) return std::string();
    const std::string folder = withSeparator(base) + name;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make the folder " + folder + ": " + systemError(errno);
        return std::string();
    }
    // Checked on what was opened, so that nothing can be put in its place
    // between the check and the use.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat info;
        if (error == ELOOP || (lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)))
            why = folder + " is a symbolic link, not a folder of this user's; remove it";
        else if (error == ENOTDIR)
            why = folder + " is not a folder; remove it";
        else
            why = "cannot open the folder " + folder + ": " + systemError(error);
        return std::string();
    }
    struct stat info;
    bool usable = false;
    if (fstat(fd, &info) != 0) {
        why = "cannot read the folder " + folder + ": " + systemError(errno);
    } else if (info.st_uid != geteuid()) {
        why = folder + " belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
              std::to_string(geteuid()) + "); it is not used";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why =
            folder + " may be written by other users (mode " + modeText(info.st_mode) + "); it is not used: remove it";
    } else if ((info.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        why = "cannot close the folder " + folder + " to other users: " + systemError(errno);
    } else {
        usable = true;
    }
    close(fd);
    return usable ? folder + separator : std::string();
}

std::string userFolder(const std::string& kind, std::string& why) {
    const std::string uid = std::to_string(static_cast<unsigned long>(geteuid()));
    // The login's own folder, where it is one: this user's, closed to others.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && std::strchr(runtime, '#') == nullptr) {
        struct stat info;
        if (lstat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
            (info.st_mode & 0077) == 0)
            return userFolderIn(runtime, kind, why);
    }
    std::string base = "/tmp";
    const char* temporary = std::getenv("TMPDIR");
    if (temporary != nullptr && temporary[0] == '/' && std::strchr(temporary, '#') == nullptr) base = temporary;
    return userFolderIn(base, kind + "-" + uid, why);
}

void removeTree(const std::string& folder, int depth) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return;
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    removeEntry(fd, name.c_str(), depth);
    close(fd);
}

void PrivateFolder::removeAbandoned(const std::string& base) const {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    int listing = dup(fd);
    DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
    if (dir == nullptr) {
        if (listing >= 0) close(listing);
        close(fd);
        return;
    }
    std::vector<std::string> abandoned;
    while (dirent* entry = readdir(dir)) {
        unsigned long pid = ownerOf(entry->d_name, prefix);
        if (pid != 0 && pid != ownProcess() && processIsGone(pid)) abandoned.push_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string& name : abandoned) removeEntry(fd, name.c_str(), 1);
    close(fd);
}

std::string PrivateFolder::make() const {
    std::string why;
    const std::string base = chooseBase(why);
    if (base.empty()) {
        std::fprintf(stderr, "%.*s: no folder for device files: %s\n", static_cast<int>(std::strlen(prefix)) - 1,
                     prefix, why.c_str());
        return std::string();
    }
    removeAbandoned(base);
    std::string pattern = base + prefix + std::to_string(ownProcess()) + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return std::string();
    return pattern + separator;
}

#endif

const std::string& PrivateFolder::path() {
    std::call_once(made, [this] { folder = make(); });
    return folder;
}

PrivateFolder::~PrivateFolder() {
    if (!folder.empty()) removeTree(folder, 1);
}

} // namespace tavixstandin
