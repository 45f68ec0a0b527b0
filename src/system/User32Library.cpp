#include "system/User32Library.h"

#include "system/Procedures.h"

namespace TAVIXSystem {

namespace {

enum User32Slot { TAVIX_STANDIN_NOTIFICATION_PROCEDURES(TAVIX_PROCEDURE_SLOT) slotCount };

const char* const procedureNames[slotCount] = {TAVIX_STANDIN_NOTIFICATION_PROCEDURES(TAVIX_PROCEDURE_NAME)};

TAVIX_STANDIN_NOTIFICATION_PROCEDURES(TAVIX_PROCEDURE_TYPE)

} // namespace

User32Library::User32Library() : calls("user32.dll", slotCount) {
    for (int slot = 0; slot < slotCount; ++slot) calls.setProcName(slot, procedureNames[slot]);
}

User32Library::~User32Library() {}

LibraryCalls::LibraryCallResult User32Library::LRegisterDeviceNotification(HDEVNOTIFY& handle, void* recipient,
                                                                           void* filter, unsigned long flags) {
    RegisterDeviceNotificationAProcedure procedure;
    LibraryCalls::LibraryCallResult found = calls.getProc(RegisterDeviceNotificationASlot, procedure);
    if (found != LibraryCalls::CallOk) return found;
    handle = procedure(recipient, filter, static_cast<DWORD>(flags));
    return handle != nullptr ? LibraryCalls::CallOk : LibraryCalls::CallFailed;
}

LibraryCalls::LibraryCallResult User32Library::LUnregisterDeviceNotification(HDEVNOTIFY handle) {
    UnregisterDeviceNotificationProcedure procedure;
    LibraryCalls::LibraryCallResult found = calls.getProc(UnregisterDeviceNotificationSlot, procedure);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(procedure(handle));
}

} // namespace TAVIXSystem
