#include "system/WinusbLibrary.h"

#include "system/SystemTypes.h"

namespace TAVIXSystem {

namespace {

enum WinusbSlot {
    slotInitialize,
    slotFree,
    slotSetPipePolicy,
    slotResetPipe,
    slotWritePipe,
    slotReadPipe,
    slotQueryPipe,
    slotQueryDeviceInformation,
    slotAbortPipe,
    slotCount
};

const char* const procedureNames[slotCount] = {
    "WinUsb_Initialize", "WinUsb_Free",      "WinUsb_SetPipePolicy",          "WinUsb_ResetPipe", "WinUsb_WritePipe",
    "WinUsb_ReadPipe",   "WinUsb_QueryPipe", "WinUsb_QueryDeviceInformation", "WinUsb_AbortPipe"};

typedef BOOL(WINAPI* InitializeProc)(HANDLE, WINUSB_INTERFACE_HANDLE*);
typedef BOOL(WINAPI* FreeProc)(WINUSB_INTERFACE_HANDLE);
typedef BOOL(WINAPI* SetPipePolicyProc)(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID);
typedef BOOL(WINAPI* PipeProc)(WINUSB_INTERFACE_HANDLE, UCHAR);
typedef BOOL(WINAPI* TransferProc)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR*, ULONG, ULONG*, LPOVERLAPPED);
typedef BOOL(WINAPI* QueryPipeProc)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, WINUSB_PIPE_INFORMATION*);
typedef BOOL(WINAPI* QueryDeviceInformationProc)(WINUSB_INTERFACE_HANDLE, ULONG, ULONG*, PVOID);

LibraryCalls::LibraryCallResult outcome(BOOL succeeded) {
    return succeeded ? LibraryCalls::CallOk : LibraryCalls::CallFailed;
}

} // namespace

WinusbLibrary::WinusbLibrary() : calls("winusb.dll", slotCount) {
    for (int slot = 0; slot < slotCount; ++slot) calls.setProcName(slot, procedureNames[slot]);
}

WinusbLibrary::~WinusbLibrary() {}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_Initialize(void* deviceHandle, void** interfaceHandle) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotInitialize, address);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(reinterpret_cast<InitializeProc>(address)(deviceHandle, interfaceHandle));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_Free(void* interfaceHandle) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotFree, address);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(reinterpret_cast<FreeProc>(address)(interfaceHandle));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_SetPipePolicy(void* interfaceHandle, unsigned char pipeId,
                                                                     unsigned long policyType,
                                                                     unsigned long valueLength, void* value) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotSetPipePolicy, address);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(reinterpret_cast<SetPipePolicyProc>(address)(interfaceHandle, pipeId, static_cast<ULONG>(policyType),
                                                                static_cast<ULONG>(valueLength), value));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_ResetPipe(void* interfaceHandle, unsigned char pipeId) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotResetPipe, address);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(reinterpret_cast<PipeProc>(address)(interfaceHandle, pipeId));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_WritePipe(void* interfaceHandle, unsigned char pipeId,
                                                                 unsigned char* buffer, unsigned long length,
                                                                 unsigned long* transferred, OVERLAPPED* overlapped) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotWritePipe, address);
    if (found != LibraryCalls::CallOk) return found;
    SystemCounter count(transferred);
    return outcome(reinterpret_cast<TransferProc>(address)(interfaceHandle, pipeId, buffer, static_cast<ULONG>(length),
                                                           count.get(), overlapped));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_ReadPipe(void* interfaceHandle, unsigned char pipeId,
                                                                unsigned char* buffer, unsigned long length,
                                                                unsigned long* transferred, OVERLAPPED* overlapped) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotReadPipe, address);
    if (found != LibraryCalls::CallOk) return found;
    SystemCounter count(transferred);
    return outcome(reinterpret_cast<TransferProc>(address)(interfaceHandle, pipeId, buffer, static_cast<ULONG>(length),
                                                           count.get(), overlapped));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_QueryPipe(void* interfaceHandle, unsigned char alternateSetting,
                                                                 unsigned char pipeIndex,
                                                                 WINUSB_PIPE_INFORMATION* info) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotQueryPipe, address);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(reinterpret_cast<QueryPipeProc>(address)(interfaceHandle, alternateSetting, pipeIndex, info));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_QueryDeviceInformation(void* interfaceHandle,
                                                                              unsigned long infoType,
                                                                              unsigned long* bufferLength,
                                                                              void* buffer) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotQueryDeviceInformation, address);
    if (found != LibraryCalls::CallOk) return found;
    SystemCounter length(bufferLength);
    return outcome(reinterpret_cast<QueryDeviceInformationProc>(address)(interfaceHandle, static_cast<ULONG>(infoType),
                                                                         length.get(), buffer));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_AbortPipe(void* interfaceHandle, unsigned char pipeId) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotAbortPipe, address);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(reinterpret_cast<PipeProc>(address)(interfaceHandle, pipeId));
}

} // namespace TAVIXSystem
