// The simulated system libraries as a process meets them: loaded by file
// name through the platform's loader, procedures resolved by name. Tests
// call the procedures through these pointers only.
#pragma once

#include <string>
#include <vector>

#include "os/WinTypes.h"
#include "tavixsim.h"

namespace simtest {

struct Procedures {
    HDEVINFO(WINAPI* SetupDiGetClassDevsA)(const GUID*, const char*, HWND, DWORD);
    BOOL(WINAPI* SetupDiDestroyDeviceInfoList)(HDEVINFO);
    BOOL(WINAPI* SetupDiEnumDeviceInterfaces)
    (HDEVINFO, SP_DEVINFO_DATA*, const GUID*, DWORD, SP_DEVICE_INTERFACE_DATA*);
    BOOL(WINAPI* SetupDiEnumDeviceInfo)(HDEVINFO, DWORD, SP_DEVINFO_DATA*);
    BOOL(WINAPI* SetupDiGetDeviceRegistryPropertyA)(HDEVINFO, SP_DEVINFO_DATA*, DWORD, DWORD*, BYTE*, DWORD, DWORD*);
    BOOL(WINAPI* SetupDiGetDeviceInterfaceDetailA)
    (HDEVINFO, SP_DEVICE_INTERFACE_DATA*, SP_DEVICE_INTERFACE_DETAIL_DATA_A*, DWORD, DWORD*, SP_DEVINFO_DATA*);

    BOOL(WINAPI* WinUsb_Initialize)(HANDLE, WINUSB_INTERFACE_HANDLE*);
    BOOL(WINAPI* WinUsb_Free)(WINUSB_INTERFACE_HANDLE);
    BOOL(WINAPI* WinUsb_SetPipePolicy)(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID);
    BOOL(WINAPI* WinUsb_GetPipePolicy)(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG*, PVOID);
    BOOL(WINAPI* WinUsb_ResetPipe)(WINUSB_INTERFACE_HANDLE, UCHAR);
    BOOL(WINAPI* WinUsb_AbortPipe)(WINUSB_INTERFACE_HANDLE, UCHAR);
    BOOL(WINAPI* WinUsb_WritePipe)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR*, ULONG, ULONG*, LPOVERLAPPED);
    BOOL(WINAPI* WinUsb_ReadPipe)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR*, ULONG, ULONG*, LPOVERLAPPED);
    BOOL(WINAPI* WinUsb_QueryPipe)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, WINUSB_PIPE_INFORMATION*);

    // user32 stand-in (POSIX only; null on Windows).
    HDEVNOTIFY(WINAPI* RegisterDeviceNotificationA)(HANDLE, LPVOID, DWORD);
    BOOL(WINAPI* UnregisterDeviceNotification)(HDEVNOTIFY);
};

// Loaded once per process; the test program stops before its first test if a
// library or procedure is missing.
const Procedures& procs();
// Whether every procedure above (for this platform) was found.
bool systemComplete(std::string& missing);

// The device path opened as the library opens it (read/write, shared,
// existing, overlapped); INVALID_HANDLE_VALUE on failure.
HANDLE openPath(const std::string& path);
void closePath(HANDLE handle);
std::string devicePath(int id);

const GUID& instrumentClass();

// What the process saw at its first use of the simulator.
void recordFirstUse();
struct FirstUse {
    int count;
    int defaultId;
    std::string defaultPath;
};
const FirstUse& firstUse();

} // namespace simtest
