// user32.dll of the libusb backend: device-change notification
// registration (held only; see NotificationProcedures.cpp).
#include "ModuleExport.h"

TAVIXUSB_MODULE_EXPORT HDEVNOTIFY RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter,
                                                              DWORD Flags) {
    pinThisModule();
    return tavixusb_RegisterDeviceNotificationA(hRecipient, NotificationFilter, Flags);
}

TAVIXUSB_MODULE_EXPORT BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    pinThisModule();
    return tavixusb_UnregisterDeviceNotification(Handle);
}
