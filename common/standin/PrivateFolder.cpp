#include "standin/PrivateFolder.h"

#include <cstdio>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

void removeTree(const std::string& folder, int depth) {
    const std::string inside = withSeparator(folder);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((inside + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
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
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && pid != 0 && pid != ownProcess() &&
            processIsGone(pid))
            abandoned.push_back(base + found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    for (const std::string& folder : abandoned) removeTree(folder, 1);
}

std::string PrivateFolder::make() const {
    const std::string base = chooseBase();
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

void removeTree(const std::string& folder, int depth) {
    const std::string inside = withSeparator(folder);
    if (DIR* dir = opendir(inside.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string path = inside + name;
            struct stat info;
            if (lstat(path.c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode)) {
                if (depth > 0) removeTree(path, depth - 1);
            } else {
                unlink(path.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(inside.c_str());
}

void PrivateFolder::removeAbandoned(const std::string& base) const {
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> abandoned;
    while (dirent* entry = readdir(dir)) {
        unsigned long pid = ownerOf(entry->d_name, prefix);
        if (pid != 0 && pid != ownProcess() && processIsGone(pid)) abandoned.push_back(base + entry->d_name);
    }
    closedir(dir);
    for (const std::string& folder : abandoned) removeTree(folder, 1);
}

std::string PrivateFolder::make() const {
    const std::string base = chooseBase();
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
