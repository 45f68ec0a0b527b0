// Platform layer on Windows: the Win32 kernel services, and a semaphore
// that enters the kernel only when a thread has to block.
//
// Services that cannot fail in normal use (semaphore release and close,
// thread-handle close) keep the thread's last error as it was, so that a
// transfer failure classified from the last error does not see a value left
// by bookkeeping in between; the POSIX layer behaves the same way.
#include "os/Os.h"
#include "os/SemaphoreCount.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace TAVIXSystem {
namespace os {

namespace {

// The system's INFINITE wait.
const unsigned long waitForever = 0xFFFFFFFFul;

// A semaphore whose count and maximum live in user memory. Taking and
// releasing it are interlocked operations on the count; the kernel is entered
// only by a thread that finds the count at 0 and must block (it waits on
// `wake`), and by a release that finds such a thread registered (it signals
// `wake`). Uncontended, neither side makes a system call.
//
// Nothing records which threads wait: `waiters` only counts them, and the
// wait itself is one on a kernel object. A thread ended by force while it
// waits leaves no record behind in user memory, only the waiter count one too
// high, and that makes a later release signal `wake` once when no one needs
// it: a spurious wake-up, after which the woken thread looks at the count
// again and waits on. A signal is never lost: a waiter registers before it looks
// at the count for the last time, and a release raises the count before it
// looks at the waiters (both sequentially consistent), so at least one of
// them sees the other.
//
// The memory of the semaphore is shared by its handle and the releases in
// progress (`references`): a release that has raised the count still reads
// the waiters and may signal, while a thread that took the count may already
// have closed the semaphore; whichever lets go last frees it (a thread ended
// by force in the middle of a release leaves it unfreed, never freed early).
struct FastSemaphore {
    std::atomic<long> count;
    long maximum;
    // Threads registered to block, from before their last look at the count
    // until they leave the wait.
    std::atomic<long> waiters;
    // Signals given to `wake` that no woken waiter has accounted for yet. A
    // release signals only while fewer are pending than threads wait, so
    // signals do not pile up in the kernel object beyond the waiters.
    std::atomic<long> pending;
    // The handle's reference and one per release in progress.
    std::atomic<long> references;
    HANDLE wake; // a kernel semaphore from 0 up to LONG_MAX
};

void dropReference(FastSemaphore* state) {
    if (state->references.fetch_sub(1) != 1) return;
    CloseHandle(state->wake);
    delete state;
}

bool tryTake(FastSemaphore* state) { return semaphorecount::tryTake(state->count); }

bool worthSpinning() {
    static const bool several = [] {
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        return system.dwNumberOfProcessors > 1;
    }();
    return several;
}

// The performance counter, for deadlines that the coarse tick count could
// misjudge by a whole tick.
long long counterFrequency() {
    static const long long frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return value.QuadPart > 0 ? value.QuadPart : 1;
    }();
    return frequency;
}

long long counterNow() {
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

long long countsFromMilliseconds(unsigned long milliseconds) {
    const long long frequency = counterFrequency();
    // Rounded up, and in two parts so that long waits on a fast counter do
    // not overflow.
    return static_cast<long long>(milliseconds / 1000) * frequency +
           (static_cast<long long>(milliseconds % 1000) * frequency + 999) / 1000;
}

// Whole milliseconds, rounded up, that cover `counts` (> 0) of the counter;
// below INFINITE.
DWORD millisecondsCovering(long long counts) {
    const long long frequency = counterFrequency();
    const long long milliseconds = counts / frequency * 1000 + ((counts % frequency) * 1000 + frequency - 1) / frequency;
    return milliseconds >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(milliseconds);
}

// The slow path of a wait: registered as a waiter, block on `wake` until a
// count is taken or the deadline, measured on the performance counter, has
// passed. The kernel's time-out may end a little before the requested time;
// the wait then goes on for the rest, so it never ends early.
bool waitBlocking(FastSemaphore* state, unsigned long milliseconds) {
    const bool timed = milliseconds != waitForever;
    const long long deadline = timed ? counterNow() + countsFromMilliseconds(milliseconds) : 0;
    DWORD slice = timed ? static_cast<DWORD>(milliseconds) : INFINITE;
    bool taken = false;
    state->waiters.fetch_add(1);
    for (;;) {
        if (tryTake(state)) {
            taken = true;
            break;
        }
        DWORD result = WaitForSingleObject(state->wake, slice);
        if (result == WAIT_OBJECT_0) {
            state->pending.fetch_sub(1);
        } else if (result != WAIT_TIMEOUT) {
            // The kernel object is unusable: taking the count without
            // waiting is all that is left.
            taken = tryTake(state);
            break;
        }
        if (timed) {
            const long long left = deadline - counterNow();
            if (left <= 0) {
                taken = tryTake(state);
                break;
            }
            slice = millisecondsCovering(left);
        }
    }
    state->waiters.fetch_sub(1);
    return taken;
}

} // namespace

Semaphore createSemaphore(long initialCount, long maximumCount) {
    if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    FastSemaphore* state = new (std::nothrow) FastSemaphore;
    if (state == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    state->wake = CreateSemaphoreA(nullptr, 0, LONG_MAX, nullptr);
    if (state->wake == nullptr) {
        delete state;
        return nullptr;
    }
    state->count.store(initialCount);
    state->maximum = maximumCount;
    state->waiters.store(0);
    state->pending.store(0);
    state->references.store(1);
    return state;
}

bool waitSemaphore(Semaphore semaphore, unsigned long milliseconds) {
    if (semaphore == nullptr) return false;
    FastSemaphore* state = static_cast<FastSemaphore*>(semaphore);
    if (tryTake(state)) return true;
    // A try only: the kernel is not entered.
    if (milliseconds == 0) return false;
    if (worthSpinning() && semaphorecount::spinTake(state->count, [] { YieldProcessor(); })) return true;
    DWORD saved = GetLastError();
    bool taken = waitBlocking(state, milliseconds);
    SetLastError(saved);
    return taken;
}

void releaseSemaphore(Semaphore semaphore) {
    if (semaphore == nullptr) return;
    FastSemaphore* state = static_cast<FastSemaphore*>(semaphore);
    state->references.fetch_add(1);
    const bool raised = semaphorecount::raise(state->count, state->maximum);
    if (raised && state->waiters.load() > state->pending.load()) {
        // Signalled before it is counted as pending: until then another
        // release may signal once more than needed, never less (and a thread
        // ended in between leaves the pending count low, not high).
        DWORD saved = GetLastError();
        ReleaseSemaphore(state->wake, 1, nullptr);
        state->pending.fetch_add(1);
        SetLastError(saved);
    }
    dropReference(state);
}

void closeSemaphore(Semaphore semaphore) {
    if (semaphore == nullptr) return;
    DWORD saved = GetLastError();
    dropReference(static_cast<FastSemaphore*>(semaphore));
    SetLastError(saved);
}

Mutex createMutex() {
    SRWLOCK* lock = new (std::nothrow) SRWLOCK;
    if (lock == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    InitializeSRWLock(lock);
    return lock;
}

void lockMutex(Mutex mutex) {
    if (mutex != nullptr) AcquireSRWLockExclusive(static_cast<SRWLOCK*>(mutex));
}

void unlockMutex(Mutex mutex) {
    if (mutex != nullptr) ReleaseSRWLockExclusive(static_cast<SRWLOCK*>(mutex));
}

void closeMutex(Mutex mutex) { delete static_cast<SRWLOCK*>(mutex); }

Thread startThread(ThreadProc procedure, void* argument) {
    if (procedure == nullptr) return nullptr;
    return CreateThread(nullptr, 0, procedure, argument, 0, nullptr);
}

bool waitThread(Thread thread, unsigned long milliseconds) {
    if (thread == nullptr) return false;
    return WaitForSingleObject(thread, milliseconds) == WAIT_OBJECT_0;
}

bool terminateThread(Thread thread) {
    if (thread == nullptr) return false;
    return TerminateThread(thread, 0) != FALSE;
}

void closeThread(Thread thread) {
    if (thread == nullptr) return;
    DWORD saved = GetLastError();
    CloseHandle(thread);
    SetLastError(saved);
}

void sleepMs(unsigned long milliseconds) { Sleep(milliseconds); }

unsigned long getLastError() { return GetLastError(); }

void setLastError(unsigned long code) { SetLastError(code); }

Module loadLibrary(const char* fileName) { return LoadLibraryA(fileName); }

void* getProcAddress(Module module, const char* procName) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), procName));
}

void freeLibrary(Module module) {
    if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

HANDLE openDevice(const char* path) {
    DWORD saved = GetLastError();
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE) SetLastError(saved);
    return handle;
}

void closeDevice(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
    DWORD saved = GetLastError();
    CloseHandle(handle);
    SetLastError(saved);
}

namespace {

// A security descriptor whose access list gives the user of the process,
// alone, every right on a file (the counterpart of mode 0600). False where
// the user cannot be found; the file then gets the folder's default access.
class OwnerOnlyAccess {
public:
    OwnerOnlyAccess() : ready_(false) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        bool got = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        CloseHandle(token);
        if (!got) return;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        ready_ = InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
                 AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
                 InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
                 SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
                 SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }
    OwnerOnlyAccess(const OwnerOnlyAccess&) = delete;
    OwnerOnlyAccess& operator=(const OwnerOnlyAccess&) = delete;
    SECURITY_DESCRIPTOR* descriptor() { return ready_ ? &descriptor_ : nullptr; }

private:
    bool ready_;
    std::vector<unsigned char> user_; // TOKEN_USER and the SID it points to
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_;
};

} // namespace

std::FILE* openPrivateFile(const char* path, const char* mode, const char** why) {
    DWORD saved = GetLastError();
    const char* unused = nullptr;
    const char*& reason = why != nullptr ? *why : unused;
    reason = nullptr;
    if (path == nullptr || path[0] == '\0' || mode == nullptr || (mode[0] != 'a' && mode[0] != 'w')) {
        reason = "is no file name";
        return nullptr;
    }
    const bool append = mode[0] == 'a';
    const bool binary = std::strchr(mode, 'b') != nullptr;
    DWORD attributesSeen = GetFileAttributesA(path);
    if (attributesSeen != INVALID_FILE_ATTRIBUTES && (attributesSeen & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        reason = "is a directory, not a regular file";
        SetLastError(saved);
        return nullptr;
    }
    OwnerOnlyAccess access;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, access.descriptor(), FALSE};
    // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened itself, not followed,
    // and then refused. OPEN_ALWAYS: an existing file is emptied only once
    // it is known to be a plain file (its access list stays as it was).
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, &attributes, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        reason = GetLastError() == ERROR_PIPE_BUSY ? "is a pipe, not a regular file" : "cannot be opened for writing";
        SetLastError(saved);
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    DWORD type = GetFileType(handle);
    std::FILE* file = nullptr;
    if (type == FILE_TYPE_PIPE) {
        reason = "is a pipe, not a regular file";
    } else if (type != FILE_TYPE_DISK) {
        reason = "is a device, not a regular file";
    } else if (!GetFileInformationByHandle(handle, &info)) {
        reason = "cannot be looked at";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        reason = "is a symbolic link";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        reason = "is a directory, not a regular file";
    } else if (!append && !SetEndOfFile(handle)) {
        reason = "cannot be opened for writing";
    } else {
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                 (append ? _O_APPEND : 0) | (binary ? _O_BINARY : _O_TEXT));
        if (fd >= 0) {
            // From here the descriptor owns the handle.
            handle = INVALID_HANDLE_VALUE;
            file = _fdopen(fd, mode);
            if (file == nullptr) {
                _close(fd);
                reason = "cannot be opened for writing";
            }
        } else {
            reason = "cannot be opened for writing";
        }
    }
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    SetLastError(saved);
    return file;
}

bool writeFlushed(std::FILE* file, const void* data, size_t size) {
    if (file == nullptr) return false;
    DWORD saved = GetLastError();
    bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    if (std::fflush(file) != 0) ok = false;
    if (!ok) std::clearerr(file);
    SetLastError(saved);
    return ok;
}

void debugOutput(const char* text) {
    if (text != nullptr) OutputDebugStringA(text);
}

} // namespace os
} // namespace TAVIXSystem
