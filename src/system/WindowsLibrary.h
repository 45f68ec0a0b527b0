// One system DLL: its file name and module handle, loaded on first request.
#pragma once

#include <atomic>
#include <cstddef>

#include "os/Os.h"

namespace TAVIXSystem {

class WindowsLibrary {
public:
    explicit WindowsLibrary(const char* name);
    ~WindowsLibrary();
    WindowsLibrary(const WindowsLibrary&) = delete;
    WindowsLibrary& operator=(const WindowsLibrary&) = delete;

    bool loadLibrary();
    bool isLoaded() const;
    os::Module getLibrary();

    static int strlen(const char* text);
    static int strlen(const wchar_t* text);
    static int strcpy(char* destination, const char* source);
    static int strcpy(wchar_t* destination, const wchar_t* source);

private:
    // Loaded at most once however many threads ask at the same moment.
    std::atomic<os::Module> module;
    char* libraryName;
};

} // namespace TAVIXSystem
