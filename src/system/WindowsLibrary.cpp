#include "system/WindowsLibrary.h"

namespace TAVIXSystem {

namespace {

// DLL and procedure names longer than this are not kept.
const int maxNameLength = 255;

} // namespace

WindowsLibrary::WindowsLibrary(const char* name) : module(nullptr), libraryName(nullptr) {
    int length = strlen(name);
    if (length >= 1 && length <= maxNameLength) {
        libraryName = new char[length + 1];
        strcpy(libraryName, name);
    }
}

WindowsLibrary::~WindowsLibrary() {
    delete[] libraryName;
    os::Module loaded = module.load();
    if (loaded != nullptr) os::freeLibrary(loaded);
}

bool WindowsLibrary::loadLibrary() { return getLibrary() != nullptr; }

bool WindowsLibrary::isLoaded() const { return module.load(std::memory_order_acquire) != nullptr; }

os::Module WindowsLibrary::getLibrary() {
    os::Module loaded = module.load(std::memory_order_acquire);
    if (loaded != nullptr || libraryName == nullptr) return loaded;
    os::Module fresh = os::loadLibrary(libraryName);
    if (fresh == nullptr) return nullptr;
    // Two threads that loaded it at once keep the first module; the other
    // reference is given back, so the module is held once.
    os::Module expected = nullptr;
    if (module.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    os::freeLibrary(fresh);
    return expected;
}

int WindowsLibrary::strlen(const char* text) {
    if (text == nullptr) return 0;
    int length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

int WindowsLibrary::strlen(const wchar_t* text) {
    if (text == nullptr) return 0;
    int length = 0;
    while (text[length] != L'\0') ++length;
    return length;
}

int WindowsLibrary::strcpy(char* destination, const char* source) {
    if (destination == nullptr || source == nullptr) return 0;
    int length = 0;
    while ((destination[length] = source[length]) != '\0') ++length;
    return length;
}

int WindowsLibrary::strcpy(wchar_t* destination, const wchar_t* source) {
    if (destination == nullptr || source == nullptr) return 0;
    int length = 0;
    while ((destination[length] = source[length]) != L'\0') ++length;
    return length;
}

} // namespace TAVIXSystem
