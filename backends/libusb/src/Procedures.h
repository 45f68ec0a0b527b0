// The system procedures of the libusb backend, with the system's argument
// lists; the modules winusb.dll, setupapi.dll and user32.dll export them
// under the system's names.
#pragma once

#include "UsbCore.h"

// ---- SetupAPI ---------------------------------------------------------------
TAVIXUSB_API HDEVINFO tavixusb_SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND parent,
                                                    DWORD flags);
TAVIXUSB_API BOOL tavixusb_SetupDiDestroyDeviceInfoList(HDEVINFO set);
TAVIXUSB_API BOOL tavixusb_SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo,
                                                       const GUID* interfaceClass, DWORD index,
                                                       SP_DEVICE_INTERFACE_DATA* interfaceData);
TAVIXUSB_API BOOL tavixusb_SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* deviceInfo);
TAVIXUSB_API BOOL tavixusb_SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo,
                                                             DWORD property, DWORD* dataType, BYTE* buffer,
                                                             DWORD bufferSize, DWORD* requiredSize);
TAVIXUSB_API BOOL tavixusb_SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                                            SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                                                            DWORD detailSize, DWORD* requiredSize,
                                                            SP_DEVINFO_DATA* deviceInfo);

// ---- WinUSB -----------------------------------------------------------------
TAVIXUSB_API BOOL tavixusb_WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE* interfaceHandle);
TAVIXUSB_API BOOL tavixusb_WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle);
TAVIXUSB_API BOOL tavixusb_WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                                ULONG policyType, ULONG valueLength, PVOID value);
TAVIXUSB_API BOOL tavixusb_WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                                ULONG policyType, ULONG* valueLength, PVOID value);
TAVIXUSB_API BOOL tavixusb_WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
TAVIXUSB_API BOOL tavixusb_WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
TAVIXUSB_API BOOL tavixusb_WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer,
                                            ULONG length, ULONG* transferred, LPOVERLAPPED overlapped);
TAVIXUSB_API BOOL tavixusb_WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer,
                                           ULONG length, ULONG* transferred, LPOVERLAPPED overlapped);
TAVIXUSB_API BOOL tavixusb_WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                                            UCHAR pipeIndex, WINUSB_PIPE_INFORMATION* information);
TAVIXUSB_API BOOL tavixusb_WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                                         ULONG informationType, ULONG* bufferLength, PVOID buffer);

// ---- Device notifications (user32) ------------------------------------------
TAVIXUSB_API HDEVNOTIFY tavixusb_RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags);
TAVIXUSB_API BOOL tavixusb_UnregisterDeviceNotification(HDEVNOTIFY handle);
