#include "system/LibraryCalls.h"

namespace TAVIXSystem {

namespace {

const int maxNameLength = 255;

} // namespace

LibraryCalls::LibraryCalls(const char* libraryName, int procCount)
    : procCount(procCount < 0 ? 0 : procCount), procNames(nullptr), procAddresses(nullptr), library(nullptr) {
    library = new WindowsLibrary(libraryName);
    try {
        procNames = new char*[this->procCount];
        procAddresses = new std::atomic<void*>[this->procCount];
    } catch (...) {
        delete[] procNames;
        delete library;
        throw;
    }
    for (int slot = 0; slot < this->procCount; ++slot) {
        procNames[slot] = nullptr;
        procAddresses[slot].store(nullptr, std::memory_order_relaxed);
    }
}

LibraryCalls::~LibraryCalls() {
    for (int slot = 0; slot < procCount; ++slot) delete[] procNames[slot];
    delete[] procNames;
    delete[] procAddresses;
    delete library;
}

void LibraryCalls::setProcName(int slot, const char* name) {
    if (name == nullptr || slot < 0 || slot >= procCount) return;
    if (procNames[slot] != nullptr) {
        procAddresses[slot].store(nullptr, std::memory_order_release);
        delete[] procNames[slot];
        procNames[slot] = nullptr;
    }
    int length = WindowsLibrary::strlen(name);
    if (length < 1 || length > maxNameLength) return;
    char* copy = new char[length + 1];
    WindowsLibrary::strcpy(copy, name);
    procNames[slot] = copy;
}

LibraryCalls::LibraryCallResult LibraryCalls::getProc(int slot, void*& address) {
    if (slot < 0 || slot >= procCount) {
        address = nullptr;
        return ProcNotFound;
    }
    // A failed load is tried again by the next request: the DLL may be
    // installed while the host runs.
    os::Module module = library->getLibrary();
    void* cached = procAddresses[slot].load(std::memory_order_acquire);
    if (cached == nullptr && procNames[slot] != nullptr && module != nullptr) {
        cached = os::getProcAddress(module, procNames[slot]);
        // Two threads resolving the same slot store the same address; a
        // missing procedure is looked up again next time.
        if (cached != nullptr) procAddresses[slot].store(cached, std::memory_order_release);
    }
    address = cached;
    if (!library->isLoaded()) return LibraryNotLoaded;
    return cached == nullptr ? ProcNotFound : CallOk;
}

bool LibraryCalls::isLibraryLoaded() const { return library->isLoaded(); }

} // namespace TAVIXSystem
