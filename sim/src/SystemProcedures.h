// The system procedures of the simulated bus, with the system's argument
// lists. The stand-in libraries (winusb.dll, setupapi.dll and on POSIX
// user32.dll) export them under the system's names and forward here, so that
// every module of a process shares this one bus. Each sets the thread's last
// error as the system does: on failure to the Windows error number, as the
// very last thing before it returns; on success it leaves it as it was.
#pragma once

#include "os/WinTypes.h"
#include "tavixsim.h"

extern "C" {

// ---- SetupAPI ---------------------------------------------------------------
TAVIXSIM_API HDEVINFO tavixsim_SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND parent,
                                                    DWORD flags);
TAVIXSIM_API BOOL tavixsim_SetupDiDestroyDeviceInfoList(HDEVINFO set);
TAVIXSIM_API BOOL tavixsim_SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo,
                                                       const GUID* interfaceClass, DWORD index,
                                                       SP_DEVICE_INTERFACE_DATA* interfaceData);
TAVIXSIM_API BOOL tavixsim_SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* deviceInfo);
TAVIXSIM_API BOOL tavixsim_SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, DWORD property,
                                                             DWORD* dataType, BYTE* buffer, DWORD bufferSize,
                                                             DWORD* requiredSize);
TAVIXSIM_API BOOL tavixsim_SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                                            SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                                            DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfo);

// ---- WinUSB -----------------------------------------------------------------
TAVIXSIM_API BOOL tavixsim_WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE* interfaceHandle);
TAVIXSIM_API BOOL tavixsim_WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle);
TAVIXSIM_API BOOL tavixsim_WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                                                ULONG valueLength, PVOID value);
TAVIXSIM_API BOOL tavixsim_WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                                                ULONG* valueLength, PVOID value);
TAVIXSIM_API BOOL tavixsim_WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
TAVIXSIM_API BOOL tavixsim_WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
TAVIXSIM_API BOOL tavixsim_WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer,
                                            ULONG length, ULONG* transferred, LPOVERLAPPED overlapped);
TAVIXSIM_API BOOL tavixsim_WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer,
                                           ULONG length, ULONG* transferred, LPOVERLAPPED overlapped);
TAVIXSIM_API BOOL tavixsim_WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                                            UCHAR pipeIndex, WINUSB_PIPE_INFORMATION* information);
TAVIXSIM_API BOOL tavixsim_WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG informationType,
                                                         ULONG* bufferLength, PVOID buffer);

// ---- Device notifications (user32 on POSIX) ---------------------------------
TAVIXSIM_API HDEVNOTIFY tavixsim_RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags);
TAVIXSIM_API BOOL tavixsim_UnregisterDeviceNotification(HDEVNOTIFY handle);

} // extern "C"

namespace tavixsim {

// Carries the caller's last error across a procedure: restored on success,
// replaced by the failure's error number otherwise.
class LastError {
public:
    LastError() : saved(GetLastError()) {}
    BOOL finish(DWORD error) const {
        SetLastError(error != ERROR_SUCCESS ? error : saved);
        return error == ERROR_SUCCESS ? TRUE : FALSE;
    }

private:
    DWORD saved;
};

// Runs `body`, which returns a Windows error number, as a system procedure
// does: TRUE on success, FALSE with the last error set otherwise.
template <typename Body> BOOL procedure(Body body) {
    LastError lastError;
    return lastError.finish(body());
}

// The same for a procedure that hands out a handle: `body(handle)` sets it,
// and on failure the procedure returns `failed` instead.
template <typename Handle, typename Body> Handle handleProcedure(Handle failed, Body body) {
    LastError lastError;
    Handle handle = failed;
    const DWORD error = body(handle);
    lastError.finish(error);
    return error == ERROR_SUCCESS ? handle : failed;
}

} // namespace tavixsim
