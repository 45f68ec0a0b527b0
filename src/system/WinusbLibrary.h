// winusb.dll, bound at run time.
#pragma once

#include "system/LibraryCalls.h"

namespace TAVIXSystem {

class WinusbLibrary {
public:
    WinusbLibrary();
    ~WinusbLibrary();
    WinusbLibrary(const WinusbLibrary&) = delete;
    WinusbLibrary& operator=(const WinusbLibrary&) = delete;

    LibraryCalls::LibraryCallResult LWinUsb_Initialize(void* deviceHandle, void** interfaceHandle);
    LibraryCalls::LibraryCallResult LWinUsb_Free(void* interfaceHandle);
    LibraryCalls::LibraryCallResult LWinUsb_SetPipePolicy(void* interfaceHandle, unsigned char pipeId,
                                                          unsigned long policyType, unsigned long valueLength,
                                                          void* value);
    LibraryCalls::LibraryCallResult LWinUsb_ResetPipe(void* interfaceHandle, unsigned char pipeId);
    LibraryCalls::LibraryCallResult LWinUsb_WritePipe(void* interfaceHandle, unsigned char pipeId,
                                                      unsigned char* buffer, unsigned long length,
                                                      unsigned long* transferred, OVERLAPPED* overlapped);
    LibraryCalls::LibraryCallResult LWinUsb_ReadPipe(void* interfaceHandle, unsigned char pipeId,
                                                     unsigned char* buffer, unsigned long length,
                                                     unsigned long* transferred, OVERLAPPED* overlapped);
    LibraryCalls::LibraryCallResult LWinUsb_QueryPipe(void* interfaceHandle, unsigned char alternateSetting,
                                                      unsigned char pipeIndex, WINUSB_PIPE_INFORMATION* info);
    LibraryCalls::LibraryCallResult LWinUsb_QueryDeviceInformation(void* interfaceHandle, unsigned long infoType,
                                                                   unsigned long* bufferLength, void* buffer);
    // Ends pending transfers on a pipe at once (used by disconnect to stop
    // the reader threads without killing them).
    LibraryCalls::LibraryCallResult LWinUsb_AbortPipe(void* interfaceHandle, unsigned char pipeId);

private:
    LibraryCalls calls;
};

} // namespace TAVIXSystem
