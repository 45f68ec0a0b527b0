// A fixed table of named procedure slots of one DLL, resolved on first use.
#pragma once

#include <atomic>

#include "system/WindowsLibrary.h"

namespace TAVIXSystem {

class LibraryCalls {
public:
    enum LibraryCallResult { CallOk = 0, CallFailed = 1, LibraryNotLoaded = 2, ProcNotFound = 3 };

    LibraryCalls(const char* libraryName, int procCount);
    ~LibraryCalls();
    LibraryCalls(const LibraryCalls&) = delete;
    LibraryCalls& operator=(const LibraryCalls&) = delete;

    void setProcName(int slot, const char* name);
    LibraryCallResult getProc(int slot, void*& address);
    // The same, as a pointer of the procedure's type.
    template <typename Procedure> LibraryCallResult getProc(int slot, Procedure& procedure) {
        void* address = nullptr;
        LibraryCallResult found = getProc(slot, address);
        if (found == CallOk) procedure = reinterpret_cast<Procedure>(address);
        return found;
    }
    bool isLibraryLoaded() const;

private:
    int procCount;
    char** procNames;
    // Read and written by the caller's thread and the reader threads: the
    // cache holds either null or the final address.
    std::atomic<void*>* procAddresses;
    WindowsLibrary* library;
};

} // namespace TAVIXSystem
