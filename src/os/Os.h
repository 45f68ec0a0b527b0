// Platform layer: the kernel services the library needs, and nothing else.
// Win32 implementation in Win32Os.cpp (thin wrappers), POSIX in PosixOs.cpp
// (pthreads, dlopen/dlsym, open(2)). Nothing above this layer includes a
// platform header except WinTypes.h for the system-API records.
#pragma once

#include <cstddef>
#include <cstdio>

#include "WinTypes.h"

#if defined(_WIN32) && !defined(_WIN64)
#define TAVIX_THREAD_CALL __stdcall
#else
#define TAVIX_THREAD_CALL
#endif

namespace TAVIXSystem {
namespace os {

// Semaphores with a count and a maximum. Releasing beyond the maximum has no
// effect (the count stays at the maximum). Any thread may release, also one
// that did not take it; a timed wait never ends before its time has passed;
// a thread ended by force while it waits leaves the semaphore usable.
typedef void* Semaphore;
Semaphore createSemaphore(long initialCount, long maximumCount);
// Returns true when the semaphore was taken within `milliseconds` (0: try only).
bool waitSemaphore(Semaphore semaphore, unsigned long milliseconds);
void releaseSemaphore(Semaphore semaphore);
void closeSemaphore(Semaphore semaphore);

// A semaphore that belongs to an object: made with it and closed with it
// (taken and released through the link's SemaphoreGuard, src/link/Locks.h).
class OwnedSemaphore {
public:
    OwnedSemaphore(long initialCount, long maximumCount) : semaphore_(createSemaphore(initialCount, maximumCount)) {}
    ~OwnedSemaphore() { closeSemaphore(semaphore_); }
    OwnedSemaphore(const OwnedSemaphore&) = delete;
    OwnedSemaphore& operator=(const OwnedSemaphore&) = delete;
    Semaphore get() const { return semaphore_; }

private:
    Semaphore semaphore_;
};

// A wake-up signal, for a worker that sleeps between turns: any thread
// raises it, and it ends one wait, the one in progress or the next; raised
// again before that wait it stays raised once.
class Signal {
public:
    Signal() : semaphore_(0, 1) {}
    // True when the signal was raised within `milliseconds`.
    bool wait(unsigned long milliseconds) { return waitSemaphore(semaphore_.get(), milliseconds); }
    void raise() { releaseSemaphore(semaphore_.get()); }

private:
    OwnedSemaphore semaphore_;
};

// A plain lock for mutual exclusion: taken without a time-out and released
// by the thread that took it, never recursively. Cheaper than a semaphore
// wherever that is all a lock must do; not for locks that a thread ended by
// force could hold or wait for (the semaphore is safe for those).
typedef void* Mutex;
Mutex createMutex(); // null on failure; a null mutex locks nothing
void lockMutex(Mutex mutex);
void unlockMutex(Mutex mutex);
void closeMutex(Mutex mutex);

// Threads: started at once with one argument; a thread procedure has the
// signature of a system thread procedure.
typedef unsigned long(TAVIX_THREAD_CALL* ThreadProc)(void* argument);
typedef void* Thread;
Thread startThread(ThreadProc procedure, void* argument); // null on failure
// Returns true when the thread has ended within `milliseconds`.
bool waitThread(Thread thread, unsigned long milliseconds);
// Last resort: ends a thread that did not stop. Returns false where the
// platform cannot do so safely (POSIX); the thread then keeps running.
bool terminateThread(Thread thread);
// Releases the handle. A thread that is still running goes on to its end.
void closeThread(Thread thread);

void sleepMs(unsigned long milliseconds);

// The calling thread's last system error code (Windows error numbers).
unsigned long getLastError();
void setLastError(unsigned long code);

// Run-time module loading.
typedef void* Module;
Module loadLibrary(const char* fileName); // null on failure
void* getProcAddress(Module module, const char* procName);
void freeLibrary(Module module);

// Opens a device path for reading and writing, shared, as an existing file,
// overlapped. Returns INVALID_HANDLE_VALUE on failure. Leaves the last error
// untouched on success and sets it to a Windows error number on failure.
HANDLE openDevice(const char* path);
void closeDevice(HANDLE handle);

// Files of the library's diagnostics (capture, trace), which hold an
// instrument's traffic. Opens `path` for writing as std::fopen does with
// `mode` ("wb": emptied, "a": at its end as text); null when it is refused,
// with `why` set to a few words about the path ("is a FIFO, not a regular
// file"). Only a regular file of the user, or a new one, is taken: the open
// never blocks (a FIFO without a reader, a device), never follows a link in
// the last part of the path, and a new file is private to the user (0600 on
// POSIX, an access list of the user alone on Windows); an existing file keeps
// its permissions. Keeps the last error as it was.
std::FILE* openPrivateFile(const char* path, const char* mode, const char** why);
// Writes `size` bytes to `file` and flushes them; false when that failed.
// Never raises a signal in the process: a write to a pipe without a reader
// (standard error into a closed pipe) fails instead of raising SIGPIPE. Keeps
// the last error as it was.
bool writeFlushed(std::FILE* file, const void* data, size_t size);

// Debugger output (OutputDebugStringA on Windows; on POSIX a procedure named
// OutputDebugStringA that the process provides, if any, e.g. the simulator).
void debugOutput(const char* text);

} // namespace os
} // namespace TAVIXSystem
