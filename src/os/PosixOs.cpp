// Platform layer on POSIX: the kernel services of Os.h written on pthreads,
// futexes (Linux; elsewhere the standard synchronisation primitives),
// dlopen/dlsym and open(2).
//
// The thread's last system error is errno carrying Windows error numbers.
// The services here leave it as it was unless their contract says they set
// it, as their Windows counterparts do on success: a pipe-transfer failure
// classified from the last error must not see a value left by a semaphore
// wait or a sleep in between.
#include "os/Os.h"
#include "os/SemaphoreCount.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace TAVIXSystem {
namespace os {

namespace {

// Restores errno when leaving a service that does not report through it.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved(errno) {}
    ~ErrnoKeeper() { errno = saved; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int saved;
};

// A wait of this many milliseconds never times out (the system's INFINITE).
const unsigned long waitForever = 0xFFFFFFFFul;

#if defined(__linux__)

// A semaphore whose count is a futex word. Taking and releasing it are
// atomic operations on the count; the kernel is entered only by a thread that
// finds the count at 0 and must block (FUTEX_WAIT on the count, which the
// kernel checks is still 0, so a release in between is never missed) and by a
// release that finds such a thread registered (FUTEX_WAKE). A blocking
// hand-off therefore costs two system calls, one on each side.
//
// The memory is shared by the handle and the releases in progress: a release
// that has raised the count still reads the waiters and may wake one, while
// the thread that took the count may already have closed the semaphore;
// whichever lets go last frees it.
struct SemaphoreState {
    std::atomic<int> count;
    int maximum;
    // Threads registered to block, from before their last look at the count
    // until they leave the wait.
    std::atomic<int> waiters;
    // The handle's reference and one per release in progress.
    std::atomic<int> references;
};
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the count is used as a futex word");

int* futexWord(SemaphoreState* state) { return reinterpret_cast<int*>(&state->count); }

// Blocks while the count is 0, until `deadline` (CLOCK_MONOTONIC; null: no
// end). Returns false once the deadline has passed.
bool futexWait(SemaphoreState* state, const struct timespec* deadline) {
    long result = syscall(SYS_futex, futexWord(state), FUTEX_WAIT_BITSET_PRIVATE, 0, deadline, nullptr,
                          FUTEX_BITSET_MATCH_ANY);
    return result == 0 || errno != ETIMEDOUT;
}

void futexWakeOne(SemaphoreState* state) { syscall(SYS_futex, futexWord(state), FUTEX_WAKE_PRIVATE, 1); }

void dropSemaphoreReference(SemaphoreState* state) {
    if (state->references.fetch_sub(1) == 1) delete state;
}

bool tryTake(SemaphoreState* state) { return semaphorecount::tryTake(state->count); }

bool worthSpinning() {
    static const bool several = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return several;
}

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

#else

struct SemaphoreState {
    std::mutex mutex;
    std::condition_variable available;
    long count;
    long maximum;
};

#endif


// A thread's end is shared by the thread and its handle: whichever lets go
// last frees it, so a handle may be closed while the thread still runs.
struct ThreadState {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    int references = 2;
    ThreadProc procedure = nullptr;
    void* argument = nullptr;
    pthread_t thread;
};

void dropThreadReference(ThreadState* state) {
    bool last;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        last = --state->references == 0;
    }
    if (last) delete state;
}

extern "C" void* threadTrampoline(void* raw) {
    ThreadState* state = static_cast<ThreadState*>(raw);
    state->procedure(state->argument);
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->finished = true;
        state->ended.notify_all();
    }
    dropThreadReference(state);
    return nullptr;
}

unsigned long windowsErrorForErrno(int code) {
    switch (code) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
    case EFAULT:
        return ERROR_INVALID_PARAMETER;
    case ENXIO:
    case ENODEV:
        return ERROR_DEVICE_NOT_CONNECTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

typedef void (*DebugOutputProc)(const char* text);

// The folder, with a trailing slash, of the file that holds this code (the
// shared library, or the program it is linked into); empty if unknown.
const std::string& moduleFolder() {
    static const std::string folder = [] {
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(&windowsErrorForErrno), &info) == 0 || info.dli_fname == nullptr)
            return std::string();
        std::string path(info.dli_fname);
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    }();
    return folder;
}

} // namespace

#if defined(__linux__)

Semaphore createSemaphore(long initialCount, long maximumCount) {
    ErrnoKeeper keep;
    if (maximumCount < 1 || maximumCount > INT_MAX || initialCount < 0 || initialCount > maximumCount) return nullptr;
    SemaphoreState* state = new (std::nothrow) SemaphoreState;
    if (state == nullptr) return nullptr;
    state->count.store(static_cast<int>(initialCount));
    state->maximum = static_cast<int>(maximumCount);
    state->waiters.store(0);
    state->references.store(1);
    return state;
}

bool waitSemaphore(Semaphore semaphore, unsigned long milliseconds) {
    if (semaphore == nullptr) return false;
    SemaphoreState* state = static_cast<SemaphoreState*>(semaphore);
    if (tryTake(state)) return true;
    // A try only: the kernel is not entered.
    if (milliseconds == 0) return false;
    if (worthSpinning() && semaphorecount::spinTake(state->count, spinPause)) return true;
    ErrnoKeeper keep;
    // The deadline is absolute on the monotonic clock, so a wait that is
    // woken in between and waits on never ends early.
    struct timespec deadline;
    const bool timed = milliseconds != waitForever;
    if (timed) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
    }
    bool taken = false;
    state->waiters.fetch_add(1);
    for (;;) {
        if (tryTake(state)) {
            taken = true;
            break;
        }
        if (!futexWait(state, timed ? &deadline : nullptr)) {
            taken = tryTake(state);
            break;
        }
    }
    state->waiters.fetch_sub(1);
    return taken;
}

void releaseSemaphore(Semaphore semaphore) {
    if (semaphore == nullptr) return;
    SemaphoreState* state = static_cast<SemaphoreState*>(semaphore);
    state->references.fetch_add(1);
    const bool raised = semaphorecount::raise(state->count, state->maximum);
    if (raised && state->waiters.load() > 0) {
        ErrnoKeeper keep;
        futexWakeOne(state);
    }
    dropSemaphoreReference(state);
}

void closeSemaphore(Semaphore semaphore) {
    if (semaphore != nullptr) dropSemaphoreReference(static_cast<SemaphoreState*>(semaphore));
}

#else

Semaphore createSemaphore(long initialCount, long maximumCount) {
    ErrnoKeeper keep;
    if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount) return nullptr;
    SemaphoreState* state = new (std::nothrow) SemaphoreState;
    if (state == nullptr) return nullptr;
    state->count = initialCount;
    state->maximum = maximumCount;
    return state;
}

bool waitSemaphore(Semaphore semaphore, unsigned long milliseconds) {
    if (semaphore == nullptr) return false;
    ErrnoKeeper keep;
    SemaphoreState* state = static_cast<SemaphoreState*>(semaphore);
    std::unique_lock<std::mutex> lock(state->mutex);
    auto free = [state] { return state->count > 0; };
    // A free semaphore is taken without reading the clock for a deadline.
    if (!free()) {
        // A try: never enter a timed wait (which can block briefly even
        // with a deadline already past).
        if (milliseconds == 0) return false;
        if (milliseconds == waitForever) {
            state->available.wait(lock, free);
        } else if (!state->available.wait_until(
                       lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds), free)) {
            return false;
        }
    }
    --state->count;
    return true;
}

void releaseSemaphore(Semaphore semaphore) {
    if (semaphore == nullptr) return;
    ErrnoKeeper keep;
    SemaphoreState* state = static_cast<SemaphoreState*>(semaphore);
    // The waiter is woken while the lock is held: a waiter that has taken
    // the count may close the semaphore at once, so nothing of it may be
    // touched after the lock is let go.
    std::lock_guard<std::mutex> guard(state->mutex);
    if (state->count < state->maximum) {
        ++state->count;
        state->available.notify_one();
    }
}

void closeSemaphore(Semaphore semaphore) {
    ErrnoKeeper keep;
    delete static_cast<SemaphoreState*>(semaphore);
}

#endif

Mutex createMutex() {
    ErrnoKeeper keep;
    pthread_mutex_t* mutex = new (std::nothrow) pthread_mutex_t;
    if (mutex == nullptr) return nullptr;
    if (pthread_mutex_init(mutex, nullptr) != 0) {
        delete mutex;
        return nullptr;
    }
    return mutex;
}

void lockMutex(Mutex mutex) {
    if (mutex != nullptr) pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex));
}

void unlockMutex(Mutex mutex) {
    if (mutex != nullptr) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

void closeMutex(Mutex mutex) {
    if (mutex == nullptr) return;
    pthread_mutex_t* state = static_cast<pthread_mutex_t*>(mutex);
    pthread_mutex_destroy(state);
    delete state;
}

Thread startThread(ThreadProc procedure, void* argument) {
    if (procedure == nullptr) return nullptr;
    ErrnoKeeper keep;
    ThreadState* state = new (std::nothrow) ThreadState;
    if (state == nullptr) return nullptr;
    state->procedure = procedure;
    state->argument = argument;

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete state;
        return nullptr;
    }
    // Joinable: closing the handle of an ended thread joins it (see
    // closeThread).
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
    int failed = pthread_create(&state->thread, &attributes, threadTrampoline, state);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        delete state;
        return nullptr;
    }
    return state;
}

bool waitThread(Thread thread, unsigned long milliseconds) {
    if (thread == nullptr) return false;
    ErrnoKeeper keep;
    ThreadState* state = static_cast<ThreadState*>(thread);
    std::unique_lock<std::mutex> lock(state->mutex);
    auto finished = [state] { return state->finished; };
    if (milliseconds == waitForever) {
        state->ended.wait(lock, finished);
        return true;
    }
    return state->ended.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds),
                                   finished);
}

// A POSIX thread cannot be ended from outside without leaving its locks and
// memory in an unknown state, so the caller must make it stop on its own.
bool terminateThread(Thread) { return false; }

void closeThread(Thread thread) {
    if (thread == nullptr) return;
    ErrnoKeeper keep;
    ThreadState* state = static_cast<ThreadState*>(thread);
    bool finished;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        finished = state->finished;
    }
    // A thread that has ended its procedure is joined, which takes no more
    // than its last few instructions: its stack is then free for the next
    // thread, so that a link connected and disconnected again and again
    // does not make the system map new stacks while old ones still wind
    // down. A thread that still runs is let go to end on its own.
    if (finished) {
        pthread_join(state->thread, nullptr);
    } else {
        pthread_detach(state->thread);
    }
    dropThreadReference(state);
}

void sleepMs(unsigned long milliseconds) {
    ErrnoKeeper keep;
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

unsigned long getLastError() { return static_cast<unsigned long>(static_cast<DWORD>(errno)); }

void setLastError(unsigned long code) { errno = static_cast<int>(code); }

Module loadLibrary(const char* fileName) {
    if (fileName == nullptr) {
        errno = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    int saved = errno;
    void* module = nullptr;
    // A bare file name is looked for beside this module first, as its run
    // path ($ORIGIN) asks. The dynamic loader applies a run path only for
    // the object that calls dlopen, and that is not this module whenever a
    // wrapper of dlopen stands in between (the sanitizers' interceptors do).
    //
    // An installed library has no stand-ins beside it: they live in private
    // folders below its own, tavixconnect/libusb (real instruments, the
    // default) and tavixconnect/sim (the simulated instrument, only when
    // TAVIX_SIM asks for it with any value but empty and "0"), so that an
    // installation never drives the simulator by accident.
    if (std::strchr(fileName, '/') == nullptr) {
        const std::string& folder = moduleFolder();
        if (!folder.empty()) {
            std::string besideUs = folder + fileName;
            if (access(besideUs.c_str(), F_OK) == 0) module = dlopen(besideUs.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (module == nullptr) {
                const char* sim = std::getenv("TAVIX_SIM");
                bool simulator = sim != nullptr && *sim != '\0' && std::strcmp(sim, "0") != 0;
                std::string privateCopy = folder + (simulator ? "tavixconnect/sim/" : "tavixconnect/libusb/") + fileName;
                if (access(privateCopy.c_str(), F_OK) == 0) module = dlopen(privateCopy.c_str(), RTLD_NOW | RTLD_LOCAL);
            }
        }
    }
    if (module == nullptr) module = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    errno = module != nullptr ? saved : ERROR_MOD_NOT_FOUND;
    return module;
}

void* getProcAddress(Module module, const char* procName) {
    if (module == nullptr || procName == nullptr) {
        errno = module == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    int saved = errno;
    void* address = dlsym(module, procName);
    errno = address != nullptr ? saved : ERROR_PROC_NOT_FOUND;
    return address;
}

void freeLibrary(Module module) {
    if (module == nullptr) return;
    ErrnoKeeper keep;
    dlclose(module);
}

HANDLE openDevice(const char* path) {
    if (path == nullptr) {
        errno = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    int saved = errno;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        errno = static_cast<int>(windowsErrorForErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    errno = saved;
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

void closeDevice(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) return;
    ErrnoKeeper keep;
    close(static_cast<int>(reinterpret_cast<intptr_t>(handle)));
}

namespace {

// What a path that is not a regular file is, for the words of a refusal.
const char* notRegular(mode_t mode) {
    if (S_ISLNK(mode)) return "is a symbolic link";
    if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
    if (S_ISDIR(mode)) return "is a directory, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
    if (S_ISSOCK(mode)) return "is a socket, not a regular file";
    return "is not a regular file";
}

} // namespace

std::FILE* openPrivateFile(const char* path, const char* mode, const char** why) {
    ErrnoKeeper keep;
    const char* unused = nullptr;
    const char*& reason = why != nullptr ? *why : unused;
    reason = nullptr;
    if (path == nullptr || path[0] == '\0' || mode == nullptr || (mode[0] != 'a' && mode[0] != 'w')) {
        reason = "is no file name";
        return nullptr;
    }
    const bool append = mode[0] == 'a';
    // Looked at first, so that a device or a FIFO is not even opened (an
    // open can mean something to a device); the open below checks again.
    // O_NONBLOCK: a path that became a FIFO or a device meanwhile does not
    // hold the open; O_NOFOLLOW: nor does a link planted meanwhile lead
    // elsewhere. A file that was not there is made here (O_EXCL), so it is
    // the user's; one that was is not emptied before it is known to be.
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0);
    int fd = -1;
    bool created = false;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        struct stat seen;
        if (lstat(path, &seen) == 0) {
            if (!S_ISREG(seen.st_mode)) {
                reason = notRegular(seen.st_mode);
                return nullptr;
            }
            fd = open(path, flags);
            if (fd < 0 && errno == ENOENT) continue; // removed meanwhile
        } else if (errno == ENOENT) {
            fd = open(path, flags | O_CREAT | O_EXCL, 0600);
            created = fd >= 0;
            if (fd < 0 && errno == EEXIST) continue; // made meanwhile
        } else {
            reason = "cannot be looked at";
            return nullptr;
        }
        if (fd < 0) {
            reason = errno == ELOOP ? "is a symbolic link" : errno == ENXIO ? "is a FIFO, not a regular file"
                                                                             : "cannot be opened for writing";
            return nullptr;
        }
    }
    if (fd < 0) {
        reason = "cannot be opened for writing";
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        reason = "cannot be looked at";
    } else if (!S_ISREG(info.st_mode)) {
        reason = notRegular(info.st_mode);
    } else if (!created && info.st_uid != geteuid()) {
        // Someone else's file (one planted in a shared folder) would let its
        // owner read the traffic written into it.
        reason = "belongs to another user";
    } else {
        int now = fcntl(fd, F_GETFL);
        if (now < 0 || fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0 || (!append && ftruncate(fd, 0) != 0)) {
            reason = "cannot be opened for writing";
        } else if (std::FILE* file = fdopen(fd, mode)) {
            return file;
        } else {
            reason = "cannot be opened for writing";
        }
    }
    close(fd);
    return nullptr;
}

bool writeFlushed(std::FILE* file, const void* data, size_t size) {
    if (file == nullptr) return false;
    ErrnoKeeper keep;
    // SIGPIPE is held back for this thread while it writes, and one that the
    // write raised is taken before it is let through again; one that was
    // already waiting (the host's own) is left as it was.
    sigset_t brokenPipe, pending, previous;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    sigemptyset(&pending);
    const bool waiting = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
    bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    if (std::fflush(file) != 0) ok = false;
    if (!waiting) {
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            int taken = 0;
            sigwait(&brokenPipe, &taken);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!ok) std::clearerr(file);
    return ok;
}

void debugOutput(const char* text) {
    if (text == nullptr) return;
    ErrnoKeeper keep;
    // Looked up once: a process that provides the procedure (the simulated
    // system libraries do) provides it from the start.
    static const DebugOutputProc output = reinterpret_cast<DebugOutputProc>(dlsym(RTLD_DEFAULT, "OutputDebugStringA"));
    if (output != nullptr) output(text);
}

} // namespace os
} // namespace TAVIXSystem
