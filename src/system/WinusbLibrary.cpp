#include "system/WinusbLibrary.h"

#include "system/Procedures.h"
#include "system/SystemTypes.h"

namespace TAVIXSystem {

namespace {

enum WinusbSlot { TAVIX_STANDIN_WINUSB_PROCEDURES(TAVIX_PROCEDURE_SLOT) slotCount };

const char* const procedureNames[slotCount] = {TAVIX_STANDIN_WINUSB_PROCEDURES(TAVIX_PROCEDURE_NAME)};

TAVIX_STANDIN_WINUSB_PROCEDURES(TAVIX_PROCEDURE_TYPE)

} // namespace

WinusbLibrary::WinusbLibrary() : calls("winusb.dll", slotCount) {
    for (int slot = 0; slot < slotCount; ++slot) calls.setProcName(slot, procedureNames[slot]);
}

WinusbLibrary::~WinusbLibrary() {}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_Initialize(void* deviceHandle, void** interfaceHandle) {
    WinUsb_InitializeProcedure procedure;
    LibraryCalls::LibraryCallResult found = calls.getProc(WinUsb_InitializeSlot, procedure);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(procedure(deviceHandle, interfaceHandle));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_Free(void* interfaceHandle) {
    WinUsb_FreeProcedure procedure;
    LibraryCalls::LibraryCallResult found = calls.getProc(WinUsb_FreeSlot, procedure);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(procedure(interfaceHandle));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_SetPipePolicy(void* interfaceHandle, unsigned char pipeId,
                                                                     unsigned long policyType,
                                                                     unsigned long valueLength, void* value) {
    WinUsb_SetPipePolicyProcedure procedure;
    LibraryCalls::LibraryCallResult found = calls.getProc(WinUsb_SetPipePolicySlot, procedure);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(
        procedure(interfaceHandle, pipeId, static_cast<ULONG>(policyType), static_cast<ULONG>(valueLength), value));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_ResetPipe(void* interfaceHandle, unsigned char pipeId) {
    WinUsb_ResetPipeProcedure procedure;
    LibraryCalls::LibraryCallResult found = calls.getProc(WinUsb_ResetPipeSlot, procedure);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(procedure(interfaceHandle, pipeId));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_WritePipe(void* interfaceHandle, unsigned char pipeId,
                                                                 unsigned char* buffer, unsigned long length,
                                                                 unsigned long* transferred, OVERLAPPED* overlapped) {
    WinUsb_WritePipeProcedure procedure;
    LibraryCalls::LibraryCallResult found = calls.getProc(WinUsb_WritePipeSlot, procedure);
    if (found != LibraryCalls::CallOk) return found;
    SystemCounter count(transferred);
    return outcome(procedure(interfaceHandle, pipeId, buffer, static_cast<ULONG>(length), count.get(), overlapped));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_ReadPipe(void* interfaceHandle, unsigned char pipeId,
                                                                unsigned char* buffer, unsigned long length,
                                                                unsigned long* transferred, OVERLAPPED* overlapped) {
    WinUsb_ReadPipeProcedure procedure;
    LibraryCalls::LibraryCallResult found = calls.getProc(WinUsb_ReadPipeSlot, procedure);
    if (found != LibraryCalls::CallOk) return found;
    SystemCounter count(transferred);
    return outcome(procedure(interfaceHandle, pipeId, buffer, static_cast<ULONG>(length), count.get(), overlapped));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_QueryPipe(void* interfaceHandle, unsigned char alternateSetting,
                                                                 unsigned char pipeIndex,
                                                                 WINUSB_PIPE_INFORMATION* info) {
    WinUsb_QueryPipeProcedure procedure;
    LibraryCalls::LibraryCallResult found = calls.getProc(WinUsb_QueryPipeSlot, procedure);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(procedure(interfaceHandle, alternateSetting, pipeIndex, info));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_QueryDeviceInformation(void* interfaceHandle,
                                                                              unsigned long infoType,
                                                                              unsigned long* bufferLength,
                                                                              void* buffer) {
    WinUsb_QueryDeviceInformationProcedure procedure;
    LibraryCalls::LibraryCallResult found = calls.getProc(WinUsb_QueryDeviceInformationSlot, procedure);
    if (found != LibraryCalls::CallOk) return found;
    SystemCounter length(bufferLength);
    return outcome(procedure(interfaceHandle, static_cast<ULONG>(infoType), length.get(), buffer));
}

LibraryCalls::LibraryCallResult WinusbLibrary::LWinUsb_AbortPipe(void* interfaceHandle, unsigned char pipeId) {
    WinUsb_AbortPipeProcedure procedure;
    LibraryCalls::LibraryCallResult found = calls.getProc(WinUsb_AbortPipeSlot, procedure);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(procedure(interfaceHandle, pipeId));
}

} // namespace TAVIXSystem
