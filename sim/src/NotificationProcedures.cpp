// Device-change notification registrations (user32 on POSIX). A registration
// is only held and counted: the simulated bus sends no device-change
// messages, as Wine sends none for simulated devices either.
#include <cstddef>

#include "Bus.h"
#include "SystemProcedures.h"

#ifndef DEVICE_NOTIFY_ALL_INTERFACE_CLASSES
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004
#endif

using namespace tavixsim;

namespace {

// The common header of every device-broadcast record.
const DWORD broadcastHeaderSize = 12;

DWORD registerNotification(HANDLE recipient, LPVOID filter, DWORD flags, HDEVNOTIFY& result) {
    if (recipient == nullptr || filter == nullptr) return ERROR_INVALID_PARAMETER;
    if ((flags & ~static_cast<DWORD>(DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) != DEVICE_NOTIFY_WINDOW_HANDLE)
        return ERROR_INVALID_PARAMETER; // a window recipient only
    const DEV_BROADCAST_DEVICEINTERFACE_A* record = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter);
    if (record->dbcc_size < broadcastHeaderSize || record->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        record->dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name))
        return ERROR_INVALID_PARAMETER;
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    if (bus.refuseNotifications) return ERROR_INVALID_PARAMETER;
    result = bus.newHandle();
    bus.notifications.insert(result);
    return ERROR_SUCCESS;
}

DWORD unregisterNotification(HDEVNOTIFY handle) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return bus.notifications.erase(handle) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

} // namespace

extern "C" {

HDEVNOTIFY tavixsim_RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) {
    return handleProcedure<HDEVNOTIFY>(
        nullptr, [&](HDEVNOTIFY& handle) { return registerNotification(recipient, filter, flags, handle); });
}

BOOL tavixsim_UnregisterDeviceNotification(HDEVNOTIFY handle) {
    return procedure([&] { return unregisterNotification(handle); });
}

} // extern "C"
