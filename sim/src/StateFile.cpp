#include "StateFile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "standin/PrivateFolder.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tavixsim {

namespace {

const char stateHeader[] = "tavix simulator state 1";
// A state file is a few hundred KiB per instrument; anything far larger is
// not one.
const size_t largestFile = 64u << 20;
// How long a rewrite waits for another process's rewrite to end.
const std::chrono::seconds lockPatience(10);

std::string environment(const char* name) {
#if defined(_WIN32)
    // The process environment, also when the tool set it after this
    // library's runtime was started.
    char value[1024];
    DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
#else
    const char* value = std::getenv(name);
    return value ? value : "";
#endif
}

unsigned long ownProcess() {
#if defined(_WIN32)
    return static_cast<unsigned long>(GetCurrentProcessId());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// The sections in the file's text: a header line, then for each instrument
// "[SERIAL]" and its lines.
std::map<std::string, std::string> parseSections(const std::string& text) {
    std::map<std::string, std::string> sections;
    size_t at = 0;
    auto nextLine = [&text, &at](std::string& line) {
        if (at >= text.size()) return false;
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        line = text.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string line;
    if (!nextLine(line) || line != stateHeader) return sections;
    std::string serial;
    while (nextLine(line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            serial = line.substr(1, line.size() - 2);
            sections[serial];
        } else if (!serial.empty()) {
            sections[serial] += line + "\n";
        }
    }
    return sections;
}

std::string fileText(const std::map<std::string, std::string>& sections) {
    std::string text = std::string(stateHeader) + "\n";
    for (const auto& section : sections) text += "[" + section.first + "]\n" + section.second;
    return text;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

#if defined(_WIN32)

std::string systemError() { return "system error " + std::to_string(GetLastError()); }

// Held while the file is rewritten: the lock file opened without sharing,
// which the system closes when the holder ends.
class FileLock {
public:
    FileLock(const std::string& path, std::string& why) {
        const std::string lockPath = path + ".lock";
        auto deadline = std::chrono::steady_clock::now() + lockPatience;
        while (true) {
            handle = CreateFileA(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle != INVALID_HANDLE_VALUE) return;
            if (GetLastError() != ERROR_SHARING_VIOLATION || std::chrono::steady_clock::now() > deadline) {
                why = "cannot take the lock " + lockPath + ": " + systemError();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~FileLock() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    bool held() const { return handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle = INVALID_HANDLE_VALUE;
};

bool readWhole(const std::string& path, std::string& text, std::string& why) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            why = "cannot read " + path + ": " + systemError();
        return false;
    }
    char buffer[65536];
    DWORD n = 0;
    bool ok = true;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        text.append(buffer, n);
        if (text.size() > largestFile) {
            why = path + " is too large for a state file; it is not read";
            ok = false;
            break;
        }
    }
    CloseHandle(file);
    return ok;
}

bool makeParent(const std::string& path, std::string& why) {
    const std::string parent = parentOf(path);
    if (parent.empty()) return true;
    makeParent(parent, why);
    if (CreateDirectoryA(parent.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
    why = "cannot make the folder " + parent + ": " + systemError();
    return false;
}

bool writeNew(const std::string& temporary, const std::string& text, std::string& why) {
    HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        // Left by a process that ended while it rewrote the file (the lock
        // is held, so no one writes it now).
        DeleteFileA(temporary.c_str());
        file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) {
        why = "cannot create " + temporary + ": " + systemError();
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        DWORD n = 0;
        if (!WriteFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0) {
            why = "cannot write " + temporary + ": " + systemError();
            ok = false;
            break;
        }
        done += n;
    }
    CloseHandle(file);
    if (!ok) DeleteFileA(temporary.c_str());
    return ok;
}

bool replace(const std::string& temporary, const std::string& path, std::string& why) {
    if (MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    why = "cannot replace " + path + ": " + systemError();
    DeleteFileA(temporary.c_str());
    return false;
}

bool removeFile(const std::string& path, std::string& why) {
    if (DeleteFileA(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)
        return true;
    why = "cannot remove " + path + ": " + systemError();
    return false;
}

// A hold: the file opened with sharing (others read who holds it), and its
// byte at holdByte locked, which the system unlocks when the holder ends.
typedef HANDLE HoldHandle;
const HoldHandle noHold = INVALID_HANDLE_VALUE;
const DWORD holdByte = 0x40000000;

HoldHandle openHoldFile(const std::string& holdPath, std::string& why) {
    HANDLE file = CreateFileA(holdPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) why = "cannot open " + holdPath + ": " + systemError();
    return file;
}

// Locks the hold byte; false when another process has it locked.
bool lockHold(HoldHandle file) {
    OVERLAPPED at = {};
    at.Offset = holdByte;
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void unlockHold(HoldHandle file) {
    OVERLAPPED at = {};
    at.Offset = holdByte;
    UnlockFileEx(file, 0, 1, 0, &at);
}

void closeHold(HoldHandle file) { CloseHandle(file); }

void writeHolder(HoldHandle file, const std::string& text) {
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    DWORD n = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    SetEndOfFile(file);
}

std::string readHolder(HoldHandle file) {
    char text[512];
    DWORD n = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    if (!ReadFile(file, text, sizeof text, &n, nullptr)) return std::string();
    return std::string(text, n);
}

std::string commandLine() {
    const char* line = GetCommandLineA();
    return line != nullptr ? line : "";
}

#else

std::string systemError(int error) { return std::strerror(error); }

// A file of this user's that no one else may change; `why` when not.
bool isOwnFile(const struct stat& info, const std::string& path, std::string& why) {
    if (!S_ISREG(info.st_mode)) {
        why = path + " is not a regular file";
        return false;
    }
    if (info.st_uid != geteuid()) {
        why = path + " belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
              std::to_string(geteuid()) + ")";
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = path + " may be written by other users";
        return false;
    }
    return true;
}

// Held while the file is rewritten: a lock on the file <path>.lock, which the
// system lets go of when its holder ends, so a process that died while it
// held the lock holds up no one. The file itself stays (removing it would let
// two processes lock two different files of the same name).
class FileLock {
public:
    FileLock(const std::string& path, std::string& why) {
        const std::string lockPath = path + ".lock";
        fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EISDIR && rmdir(lockPath.c_str()) == 0) {
            // The lock folder of an earlier simulator, left behind.
            fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        }
        if (fd < 0) {
            why = "cannot open the lock file " + lockPath + ": " + systemError(errno);
            return;
        }
        struct stat info;
        if (fstat(fd, &info) != 0 || !isOwnFile(info, lockPath, why)) {
            if (why.empty()) why = "cannot read the lock file " + lockPath + ": " + systemError(errno);
            release();
            return;
        }
        // A rewrite takes milliseconds; a holder that keeps the lock longer
        // than this is stopped or hung, and the change is given up and said.
        auto deadline = std::chrono::steady_clock::now() + lockPatience;
        while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
                why = "cannot take the lock " + lockPath + ": " +
                      (errno == EWOULDBLOCK ? std::string("another process holds it") : systemError(errno));
                release();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd >= 0; }

private:
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int fd = -1;
};

bool readWhole(const std::string& path, std::string& text, std::string& why) {
    // Without following a link, and without waiting on a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            why = path + " is a symbolic link; it is not read";
        else if (errno != ENOENT)
            why = "cannot read " + path + ": " + systemError(errno);
        return false;
    }
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && isOwnFile(info, path, why);
    if (ok && static_cast<unsigned long long>(info.st_size) > largestFile) {
        why = path + " is too large for a state file";
        ok = false;
    }
    char buffer[65536];
    while (ok) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = "cannot read " + path + ": " + systemError(errno);
            ok = false;
        }
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > largestFile) {
            why = path + " is too large for a state file";
            ok = false;
        }
    }
    close(fd);
    if (!ok && why.empty()) why = "cannot read " + path;
    if (!ok) why += "; it is not read";
    return ok;
}

// The folders of an explicit state file that are missing, made for this
// user alone.
bool makeParent(const std::string& path, std::string& why) {
    const std::string parent = parentOf(path);
    if (parent.empty()) return true;
    struct stat info;
    if (stat(parent.c_str(), &info) == 0) return true;
    makeParent(parent, why);
    if (mkdir(parent.c_str(), 0700) == 0 || errno == EEXIST) return true;
    why = "cannot make the folder " + parent + ": " + systemError(errno);
    return false;
}

bool writeNew(const std::string& temporary, const std::string& text, std::string& why) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(temporary.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by a process that ended while it rewrote the file (the lock
        // is held, so no one writes it now), or put there by someone else:
        // the name is removed (a link as a link) and made afresh.
        unlink(temporary.c_str());
        fd = open(temporary.c_str(), flags, 0600);
    }
    if (fd < 0) {
        why = "cannot create " + temporary + ": " + systemError(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = "cannot write " + temporary + ": " + (n < 0 ? systemError(errno) : std::string("nothing written"));
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0 && done == text.size()) {
        why = "cannot write " + temporary + ": " + systemError(errno);
        done = 0;
    }
    if (done == text.size()) return true;
    unlink(temporary.c_str());
    return false;
}

bool replace(const std::string& temporary, const std::string& path, std::string& why) {
    if (rename(temporary.c_str(), path.c_str()) == 0) return true;
    why = "cannot replace " + path + ": " + systemError(errno);
    unlink(temporary.c_str());
    return false;
}

bool removeFile(const std::string& path, std::string& why) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    why = "cannot remove " + path + ": " + systemError(errno);
    return false;
}

// A hold: a lock on the whole file, which the system lets go of when the
// holder ends; the file stays (so that every process locks the same file).
typedef int HoldHandle;
const HoldHandle noHold = -1;

HoldHandle openHoldFile(const std::string& holdPath, std::string& why) {
    int fd = open(holdPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot open " + holdPath + ": " + systemError(errno);
        return noHold;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !isOwnFile(info, holdPath, why)) {
        if (why.empty()) why = "cannot read " + holdPath + ": " + systemError(errno);
        close(fd);
        return noHold;
    }
    return fd;
}

bool lockHold(HoldHandle fd) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void unlockHold(HoldHandle fd) { flock(fd, LOCK_UN); }

void closeHold(HoldHandle fd) { close(fd); }

void writeHolder(HoldHandle fd, const std::string& text) {
    if (ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) < 0) return;
}

std::string readHolder(HoldHandle fd) {
    char text[512];
    ssize_t n = pread(fd, text, sizeof text, 0);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

std::string commandLine() {
    std::string line;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return line;
    char text[512];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    for (ssize_t i = 0; i < n; ++i) line += text[i] == '\0' ? ' ' : text[i];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

#endif

} // namespace

std::string defaultStateFile(std::string& why) {
    const std::string folder = tavixstandin::userFolder("tavix-sim", why);
    return folder.empty() ? std::string() : folder + "state.txt";
}

const std::string& stateFilePath() {
    static const std::string path = [] {
        std::string value = environment("TAVIX_SIM_STATE");
        if (value.empty() || value == "off" || value == "0") return std::string();
        if (value != "auto" && value != "on" && value != "1") return value;
        std::string why;
        std::string file = defaultStateFile(why);
        if (file.empty()) reportStateProblem("the simulated instruments' state is not kept: " + why);
        return file;
    }();
    return path;
}

std::map<std::string, std::string> readStateFile(const std::string& path, std::string& why) {
    std::string text;
    if (path.empty() || !readWhole(path, text, why)) return std::map<std::string, std::string>();
    return parseSections(text);
}

bool mergeIntoStateFile(const std::string& path, const std::map<std::string, std::string>& sections, std::string& why) {
    if (!makeParent(path, why)) return false;
    FileLock lock(path, why);
    if (!lock.held()) return false;
    std::string readWhy;
    std::map<std::string, std::string> all = readStateFile(path, readWhy);
    for (const auto& section : sections) all[section.first] = section.second;
    const std::string temporary = path + ".new." + std::to_string(ownProcess());
    return writeNew(temporary, fileText(all), why) && replace(temporary, path, why);
}

bool removeStateFile(const std::string& path, std::string& why) {
    // Removed also without the lock: the user asked for it gone.
    std::string lockWhy;
    FileLock lock(path, lockWhy);
    return removeFile(path, why);
}

// ---- Holds

namespace {

struct Hold {
    HoldHandle handle = noHold; // noHold where the file could not be made
    int openings = 0;
};

// The holds of this process, by serial. Never destroyed: the exit handler
// saves what is still held.
std::mutex& holdsMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}
std::map<std::string, Hold>& holds() {
    static std::map<std::string, Hold>* all = new std::map<std::string, Hold>();
    return *all;
}

std::string holdFile(const std::string& path, const std::string& serial) { return path + "." + serial + ".held"; }

// "process 1234 (tavix monitor)" from the hold file's text "1234\ntavix monitor\n".
std::string holderText(const std::string& text) {
    size_t end = text.find('\n');
    std::string pid = text.substr(0, end);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "another process";
    std::string command = end == std::string::npos ? std::string() : text.substr(end + 1);
    while (!command.empty() && command.back() == '\n') command.pop_back();
    for (char& c : command) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return "process " + pid + (command.empty() ? std::string() : " (" + command + ")");
}

} // namespace

bool holdInstrument(const std::string& path, const std::string& serial, bool& fresh, std::string& holder) {
    fresh = false;
    std::lock_guard<std::mutex> lock(holdsMutex());
    auto held = holds().find(serial);
    if (held != holds().end()) {
        ++held->second.openings;
        return true;
    }
    const std::string file = holdFile(path, serial);
    std::string why;
    Hold hold;
    hold.handle = openHoldFile(file, why);
    if (hold.handle != noHold && !lockHold(hold.handle)) {
        holder = holderText(readHolder(hold.handle));
        closeHold(hold.handle);
        return false;
    }
    if (hold.handle != noHold) writeHolder(hold.handle, std::to_string(ownProcess()) + "\n" + commandLine() + "\n");
    reportStateProblem(why.empty() ? why
                                   : "the simulated instrument " + serial + " is not held for this process: " + why);
    hold.openings = 1;
    holds()[serial] = hold;
    fresh = true;
    return true;
}

void letGoOfInstrument(const std::string& path, const std::string& serial, const std::function<std::string()>& state) {
    std::lock_guard<std::mutex> lock(holdsMutex());
    auto held = holds().find(serial);
    if (held == holds().end() || --held->second.openings > 0) return;
    std::string why;
    if (!mergeIntoStateFile(path, {{serial, state()}}, why))
        reportStateProblem("the state of the simulated instrument " + serial + " was not saved: " + why);
    if (held->second.handle != noHold) {
        // Emptied first, so that the file names no one once it is let go of.
        writeHolder(held->second.handle, std::string());
        unlockHold(held->second.handle);
        closeHold(held->second.handle);
    }
    holds().erase(held);
}

std::string instrumentHolder(const std::string& path, const std::string& serial) {
    {
        std::lock_guard<std::mutex> lock(holdsMutex());
        if (holds().count(serial) != 0) return std::string();
    }
    std::string why;
    HoldHandle handle = openHoldFile(holdFile(path, serial), why);
    if (handle == noHold) return std::string();
    std::string holder;
    if (lockHold(handle))
        unlockHold(handle);
    else
        holder = holderText(readHolder(handle));
    closeHold(handle);
    return holder;
}

std::vector<std::string> heldInstruments() {
    std::lock_guard<std::mutex> lock(holdsMutex());
    std::vector<std::string> serials;
    for (const auto& held : holds()) serials.push_back(held.first);
    return serials;
}

void reportStateProblem(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "tavix simulator: %s\n", why.c_str());
}

} // namespace tavixsim
