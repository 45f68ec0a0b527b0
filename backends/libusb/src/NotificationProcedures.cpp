// Device-change notification registrations (user32). There are no windows
// on Linux or macOS and so no device-change messages: a registration is
// accepted and held, and hosts learn of arrivals and removals by polling
// tavix_get_num_attached (or with the tool's and the binding's watchers).
#include <cstddef>
#include <mutex>
#include <set>

#include "UsbCore.h"

#ifndef DEVICE_NOTIFY_ALL_INTERFACE_CLASSES
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004
#endif

using namespace tavixusb;

namespace {

// The common header of every device-broadcast record.
const DWORD broadcastHeaderSize = 12;

struct Registration {
    char token;
};

std::mutex registrationsMutex;
std::set<HDEVNOTIFY>& registrations() {
    static std::set<HDEVNOTIFY> all;
    return all;
}

DWORD registerNotification(HANDLE recipient, LPVOID filter, DWORD flags, HDEVNOTIFY& result) {
    if (recipient == nullptr || filter == nullptr) return ERROR_INVALID_PARAMETER;
    if ((flags & ~static_cast<DWORD>(DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) != DEVICE_NOTIFY_WINDOW_HANDLE)
        return ERROR_INVALID_PARAMETER; // a window recipient only
    const DEV_BROADCAST_DEVICEINTERFACE_A* record = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter);
    if (record->dbcc_size < broadcastHeaderSize || record->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        record->dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(registrationsMutex);
    result = static_cast<HDEVNOTIFY>(new Registration());
    registrations().insert(result);
    return ERROR_SUCCESS;
}

DWORD unregisterNotification(HDEVNOTIFY handle) {
    std::lock_guard<std::mutex> lock(registrationsMutex);
    if (registrations().erase(handle) != 1) return ERROR_INVALID_HANDLE;
    delete static_cast<Registration*>(handle);
    return ERROR_SUCCESS;
}

} // namespace

TAVIXUSB_API HDEVNOTIFY tavixusb_RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) {
    LastError lastError;
    HDEVNOTIFY handle = nullptr;
    DWORD error = registerNotification(recipient, filter, flags, handle);
    lastError.finish(error);
    return error == ERROR_SUCCESS ? handle : nullptr;
}

TAVIXUSB_API BOOL tavixusb_UnregisterDeviceNotification(HDEVNOTIFY handle) {
    LastError lastError;
    return lastError.finish(unregisterNotification(handle));
}
