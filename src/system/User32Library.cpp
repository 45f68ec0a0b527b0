#include "system/User32Library.h"

namespace TAVIXSystem {

namespace {

enum User32Slot { slotRegister, slotUnregister, slotCount };

const char* const procedureNames[slotCount] = {"RegisterDeviceNotificationA", "UnregisterDeviceNotification"};

typedef HDEVNOTIFY(WINAPI* RegisterProc)(HANDLE, LPVOID, DWORD);
typedef BOOL(WINAPI* UnregisterProc)(HDEVNOTIFY);

} // namespace

User32Library::User32Library() : calls("user32.dll", slotCount) {
    for (int slot = 0; slot < slotCount; ++slot) calls.setProcName(slot, procedureNames[slot]);
}

User32Library::~User32Library() {}

LibraryCalls::LibraryCallResult User32Library::LRegisterDeviceNotification(HDEVNOTIFY& handle, void* recipient,
                                                                           void* filter, unsigned long flags) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotRegister, address);
    if (found != LibraryCalls::CallOk) return found;
    handle = reinterpret_cast<RegisterProc>(address)(recipient, filter, static_cast<DWORD>(flags));
    return handle != nullptr ? LibraryCalls::CallOk : LibraryCalls::CallFailed;
}

LibraryCalls::LibraryCallResult User32Library::LUnregisterDeviceNotification(HDEVNOTIFY handle) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotUnregister, address);
    if (found != LibraryCalls::CallOk) return found;
    return reinterpret_cast<UnregisterProc>(address)(handle) ? LibraryCalls::CallOk : LibraryCalls::CallFailed;
}

} // namespace TAVIXSystem
