/*
 * Checks the arguments of a device notification registration, without storing or changing
 * anything.
 */
#include "standin/Notifications.h"

#include <cstddef>

#include "standin/SystemNumbers.h"

namespace tavixstandin {

namespace {

// The common header of every device-broadcast record.
const DWORD broadcastHeaderSize = 12;

} // namespace

DWORD checkNotificationArguments(HANDLE recipient, LPVOID filter, DWORD flags) {
    if (recipient == nullptr || filter == nullptr) return ERROR_INVALID_PARAMETER;
    // DEVICE_NOTIFY_WINDOW_HANDLE is 0, so with the all-classes bit masked out any bit left over,
    // such as the service-handle one, is refused.
    if ((flags & ~static_cast<DWORD>(DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) != DEVICE_NOTIFY_WINDOW_HANDLE)
        return ERROR_INVALID_PARAMETER; // a window recipient only
    const DEV_BROADCAST_DEVICEINTERFACE_A* record = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter);
    // The size is compared with the header first, so the type is read only from a record that
    // claims to hold it.
    if (record->dbcc_size < broadcastHeaderSize || record->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        record->dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name))
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

} // namespace tavixstandin
