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
    if (module != nullptr) os::freeLibrary(module);
}

bool WindowsLibrary::loadLibrary() {
    if (module != nullptr) return true;
    if (libraryName == nullptr) return false;
    module = os::loadLibrary(libraryName);
    return module != nullptr;
}

bool WindowsLibrary::isLoaded() const { return module != nullptr; }

os::Module WindowsLibrary::getLibrary() {
    if (module != nullptr) return module;
    if (libraryName == nullptr) return nullptr;
    module = os::loadLibrary(libraryName);
    return module;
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
