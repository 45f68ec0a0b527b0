#include "SystemLibraries.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace simtest {

namespace {

typedef void* Module;

Module load(const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<Module>(LoadLibraryA(name));
#else
    return dlopen(name, RTLD_NOW);
#endif
}

void* find(Module module, const char* name) {
    if (module == nullptr) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

struct Loaded {
    Procedures procedures = {};
    std::string missing;

    template <typename Pointer> void resolve(Module module, const char* name, Pointer& pointer) {
        void* address = find(module, name);
        if (address == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
        pointer = reinterpret_cast<Pointer>(address);
    }

    Loaded() {
        Module setupapi = load("setupapi.dll");
        Module winusb = load("winusb.dll");
        Procedures& p = procedures;
        resolve(setupapi, "SetupDiGetClassDevsA", p.SetupDiGetClassDevsA);
        resolve(setupapi, "SetupDiDestroyDeviceInfoList", p.SetupDiDestroyDeviceInfoList);
        resolve(setupapi, "SetupDiEnumDeviceInterfaces", p.SetupDiEnumDeviceInterfaces);
        resolve(setupapi, "SetupDiEnumDeviceInfo", p.SetupDiEnumDeviceInfo);
        resolve(setupapi, "SetupDiGetDeviceRegistryPropertyA", p.SetupDiGetDeviceRegistryPropertyA);
        resolve(setupapi, "SetupDiGetDeviceInterfaceDetailA", p.SetupDiGetDeviceInterfaceDetailA);
        resolve(winusb, "WinUsb_Initialize", p.WinUsb_Initialize);
        resolve(winusb, "WinUsb_Free", p.WinUsb_Free);
        resolve(winusb, "WinUsb_SetPipePolicy", p.WinUsb_SetPipePolicy);
        resolve(winusb, "WinUsb_GetPipePolicy", p.WinUsb_GetPipePolicy);
        resolve(winusb, "WinUsb_ResetPipe", p.WinUsb_ResetPipe);
        resolve(winusb, "WinUsb_AbortPipe", p.WinUsb_AbortPipe);
        resolve(winusb, "WinUsb_WritePipe", p.WinUsb_WritePipe);
        resolve(winusb, "WinUsb_ReadPipe", p.WinUsb_ReadPipe);
        resolve(winusb, "WinUsb_QueryPipe", p.WinUsb_QueryPipe);
#if !defined(_WIN32)
        Module user32 = load("user32.dll");
        resolve(user32, "RegisterDeviceNotificationA", p.RegisterDeviceNotificationA);
        resolve(user32, "UnregisterDeviceNotification", p.UnregisterDeviceNotification);
#endif
    }
};

const Loaded& loaded() {
    static const Loaded instance;
    return instance;
}

FirstUse first = {-1, -1, std::string()};

} // namespace

const Procedures& procs() { return loaded().procedures; }

bool systemComplete(std::string& missing) {
    missing = loaded().missing;
    return missing.empty();
}

HANDLE openPath(const std::string& path) {
#if defined(_WIN32)
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
#else
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
#endif
}

void closePath(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) return;
#if defined(_WIN32)
    CloseHandle(handle);
#else
    close(static_cast<int>(reinterpret_cast<intptr_t>(handle)));
#endif
}

std::string devicePath(int id) {
    char path[512];
    return tavixsim_device_path(id, path, sizeof path) == 0 ? std::string(path) : std::string();
}

const GUID& instrumentClass() {
    static const GUID guid = {0x45C1E5E3, 0xFE1E, 0x49AA, {0x83, 0x9A, 0x54, 0xC1, 0x3C, 0x70, 0x60, 0x52}};
    return guid;
}

void recordFirstUse() {
    first.count = tavixsim_count();
    first.defaultId = tavixsim_find(TAVIXSIM_DEFAULT_SERIAL);
    first.defaultPath = devicePath(first.defaultId);
}

const FirstUse& firstUse() { return first; }

} // namespace simtest
