// The system procedures a stand-in provides, with the system's argument
// lists: the SetupAPI procedures of device discovery, the WinUSB procedures
// of a link and the device notifications. Each stand-in declares them once,
// under a prefix of its own, by naming a declarator:
//
//   #define DECLARE(result, name, parameters) API result prefix_##name parameters;
//   TAVIX_STANDIN_PROCEDURES(DECLARE)
#pragma once

#include "os/WinTypes.h"

#define TAVIX_STANDIN_SETUPAPI_PROCEDURES(procedure)                                                                   \
    procedure(HDEVINFO, SetupDiGetClassDevsA,                                                                          \
              (const GUID* classGuid, const char* enumerator, HWND parent, DWORD flags))                               \
    procedure(BOOL, SetupDiDestroyDeviceInfoList, (HDEVINFO set))                                                      \
    procedure(BOOL, SetupDiEnumDeviceInterfaces,                                                                       \
              (HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, const GUID* interfaceClass, DWORD index,                     \
               SP_DEVICE_INTERFACE_DATA* interfaceData))                                                               \
    procedure(BOOL, SetupDiEnumDeviceInfo, (HDEVINFO set, DWORD index, SP_DEVINFO_DATA* deviceInfo))                   \
    procedure(BOOL, SetupDiGetDeviceRegistryPropertyA,                                                                 \
              (HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, DWORD property, DWORD* dataType, BYTE* buffer,               \
               DWORD bufferSize, DWORD* requiredSize))                                                                 \
    procedure(BOOL, SetupDiGetDeviceInterfaceDetailA,                                                                  \
              (HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData, SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,       \
               DWORD detailSize, DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfo))

#define TAVIX_STANDIN_WINUSB_PROCEDURES(procedure)                                                                     \
    procedure(BOOL, WinUsb_Initialize, (HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE* interfaceHandle))                \
    procedure(BOOL, WinUsb_Free, (WINUSB_INTERFACE_HANDLE interfaceHandle))                                            \
    procedure(BOOL, WinUsb_SetPipePolicy,                                                                              \
              (WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType, ULONG valueLength,             \
               PVOID value))                                                                                           \
    procedure(BOOL, WinUsb_GetPipePolicy,                                                                              \
              (WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType, ULONG* valueLength,            \
               PVOID value))                                                                                           \
    procedure(BOOL, WinUsb_ResetPipe, (WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId))                         \
    procedure(BOOL, WinUsb_AbortPipe, (WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId))                         \
    procedure(BOOL, WinUsb_WritePipe,                                                                                  \
              (WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer, ULONG length,                     \
               ULONG* transferred, LPOVERLAPPED overlapped))                                                           \
    procedure(BOOL, WinUsb_ReadPipe,                                                                                   \
              (WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer, ULONG length,                     \
               ULONG* transferred, LPOVERLAPPED overlapped))                                                           \
    procedure(BOOL, WinUsb_QueryPipe,                                                                                  \
              (WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting, UCHAR pipeIndex,                       \
               WINUSB_PIPE_INFORMATION* information))                                                                  \
    procedure(BOOL, WinUsb_QueryDeviceInformation,                                                                     \
              (WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG informationType, ULONG* bufferLength, PVOID buffer))

#define TAVIX_STANDIN_NOTIFICATION_PROCEDURES(procedure)                                                               \
    procedure(HDEVNOTIFY, RegisterDeviceNotificationA, (HANDLE recipient, LPVOID filter, DWORD flags))                 \
    procedure(BOOL, UnregisterDeviceNotification, (HDEVNOTIFY handle))

#define TAVIX_STANDIN_PROCEDURES(procedure)                                                                            \
    TAVIX_STANDIN_SETUPAPI_PROCEDURES(procedure)                                                                       \
    TAVIX_STANDIN_WINUSB_PROCEDURES(procedure)                                                                         \
    TAVIX_STANDIN_NOTIFICATION_PROCEDURES(procedure)
