// winusb.dll of the simulated bus: the system's WinUSB procedures, forwarded
// to the simulator core.
#include "ShimExport.h"
#include "SystemProcedures.h"

extern "C" {

TAVIXSIM_SHIM_EXPORT BOOL WINAPI WinUsb_Initialize(HANDLE DeviceHandle, PWINUSB_INTERFACE_HANDLE InterfaceHandle) {
    return tavixsim_WinUsb_Initialize(DeviceHandle, InterfaceHandle);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE InterfaceHandle) {
    return tavixsim_WinUsb_Free(InterfaceHandle);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                                      ULONG PolicyType, ULONG ValueLength, PVOID Value) {
    return tavixsim_WinUsb_SetPipePolicy(InterfaceHandle, PipeID, PolicyType, ValueLength, Value);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                                      ULONG PolicyType, ULONG* ValueLength, PVOID Value) {
    return tavixsim_WinUsb_GetPipePolicy(InterfaceHandle, PipeID, PolicyType, ValueLength, Value);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID) {
    return tavixsim_WinUsb_ResetPipe(InterfaceHandle, PipeID);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID) {
    return tavixsim_WinUsb_AbortPipe(InterfaceHandle, PipeID);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID, UCHAR* Buffer,
                                                  ULONG BufferLength, ULONG* LengthTransferred,
                                                  LPOVERLAPPED Overlapped) {
    return tavixsim_WinUsb_WritePipe(InterfaceHandle, PipeID, Buffer, BufferLength, LengthTransferred, Overlapped);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID, UCHAR* Buffer,
                                                 ULONG BufferLength, ULONG* LengthTransferred,
                                                 LPOVERLAPPED Overlapped) {
    return tavixsim_WinUsb_ReadPipe(InterfaceHandle, PipeID, Buffer, BufferLength, LengthTransferred, Overlapped);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                                  UCHAR AlternateInterfaceNumber, UCHAR PipeIndex,
                                                  PWINUSB_PIPE_INFORMATION PipeInformation) {
    return tavixsim_WinUsb_QueryPipe(InterfaceHandle, AlternateInterfaceNumber, PipeIndex, PipeInformation);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                                               ULONG InformationType, ULONG* BufferLength,
                                                               PVOID Buffer) {
    return tavixsim_WinUsb_QueryDeviceInformation(InterfaceHandle, InformationType, BufferLength, Buffer);
}

} // extern "C"
