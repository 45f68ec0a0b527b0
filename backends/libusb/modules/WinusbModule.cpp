// winusb.dll of the libusb backend: the WinUSB procedures.
#include "ModuleExport.h"

TAVIXUSB_MODULE_EXPORT BOOL WinUsb_Initialize(HANDLE DeviceHandle, PWINUSB_INTERFACE_HANDLE InterfaceHandle) {
    pinThisModule();
    return tavixusb_WinUsb_Initialize(DeviceHandle, InterfaceHandle);
}

TAVIXUSB_MODULE_EXPORT BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE InterfaceHandle) {
    pinThisModule();
    return tavixusb_WinUsb_Free(InterfaceHandle);
}

TAVIXUSB_MODULE_EXPORT BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                                 ULONG PolicyType, ULONG ValueLength, PVOID Value) {
    pinThisModule();
    return tavixusb_WinUsb_SetPipePolicy(InterfaceHandle, PipeID, PolicyType, ValueLength, Value);
}

TAVIXUSB_MODULE_EXPORT BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                                 ULONG PolicyType, ULONG* ValueLength, PVOID Value) {
    pinThisModule();
    return tavixusb_WinUsb_GetPipePolicy(InterfaceHandle, PipeID, PolicyType, ValueLength, Value);
}

TAVIXUSB_MODULE_EXPORT BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID) {
    pinThisModule();
    return tavixusb_WinUsb_ResetPipe(InterfaceHandle, PipeID);
}

TAVIXUSB_MODULE_EXPORT BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID) {
    pinThisModule();
    return tavixusb_WinUsb_AbortPipe(InterfaceHandle, PipeID);
}

TAVIXUSB_MODULE_EXPORT BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID, UCHAR* Buffer,
                                             ULONG BufferLength, ULONG* LengthTransferred, LPOVERLAPPED Overlapped) {
    pinThisModule();
    return tavixusb_WinUsb_WritePipe(InterfaceHandle, PipeID, Buffer, BufferLength, LengthTransferred, Overlapped);
}

TAVIXUSB_MODULE_EXPORT BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID, UCHAR* Buffer,
                                            ULONG BufferLength, ULONG* LengthTransferred, LPOVERLAPPED Overlapped) {
    pinThisModule();
    return tavixusb_WinUsb_ReadPipe(InterfaceHandle, PipeID, Buffer, BufferLength, LengthTransferred, Overlapped);
}

TAVIXUSB_MODULE_EXPORT BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR AlternateInterfaceNumber,
                                             UCHAR PipeIndex, PWINUSB_PIPE_INFORMATION PipeInformation) {
    pinThisModule();
    return tavixusb_WinUsb_QueryPipe(InterfaceHandle, AlternateInterfaceNumber, PipeIndex, PipeInformation);
}

TAVIXUSB_MODULE_EXPORT BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                                          ULONG InformationType, ULONG* BufferLength, PVOID Buffer) {
    pinThisModule();
    return tavixusb_WinUsb_QueryDeviceInformation(InterfaceHandle, InformationType, BufferLength, Buffer);
}
