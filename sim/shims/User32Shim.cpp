// user32.dll of the simulated bus on POSIX: device-change notification
// registration, forwarded to the simulator core. (On Windows the system's
// user32 stays in place.)
#include "ShimExport.h"
#include "SystemProcedures.h"

extern "C" {

TAVIXSIM_SHIM_EXPORT HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter,
                                                                   DWORD Flags) {
    return tavixsim_RegisterDeviceNotificationA(hRecipient, NotificationFilter, Flags);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    return tavixsim_UnregisterDeviceNotification(Handle);
}

} // extern "C"
