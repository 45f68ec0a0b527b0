// Platform layer on Windows: thin wrappers of the Win32 kernel services.
//
// Services that cannot fail in normal use (semaphore release and close,
// thread-handle close) keep the thread's last error as it was, so that a
// transfer failure classified from the last error does not see a value left
// by bookkeeping in between; the POSIX layer behaves the same way.
#include "os/Os.h"

namespace TAVIXSystem {
namespace os {

Semaphore createSemaphore(long initialCount, long maximumCount) {
    return CreateSemaphoreA(nullptr, initialCount, maximumCount, nullptr);
}

bool waitSemaphore(Semaphore semaphore, unsigned long milliseconds) {
    if (semaphore == nullptr) return false;
    return WaitForSingleObject(semaphore, milliseconds) == WAIT_OBJECT_0;
}

void releaseSemaphore(Semaphore semaphore) {
    if (semaphore == nullptr) return;
    DWORD saved = GetLastError();
    // Fails (without effect) when the count is already at its maximum.
    if (!ReleaseSemaphore(semaphore, 1, nullptr)) SetLastError(saved);
}

void closeSemaphore(Semaphore semaphore) {
    if (semaphore == nullptr) return;
    DWORD saved = GetLastError();
    CloseHandle(semaphore);
    SetLastError(saved);
}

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

void debugOutput(const char* text) {
    if (text != nullptr) OutputDebugStringA(text);
}

} // namespace os
} // namespace TAVIXSystem
