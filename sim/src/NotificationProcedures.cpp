// Device-change notification registrations (user32 on POSIX). A registration
// is only held and counted: the simulated bus sends no device-change
// messages, as Wine sends none for simulated devices either.
#include "Bus.h"
#include "SystemProcedures.h"
#include "standin/Notifications.h"

using namespace tavixsim;

namespace {

DWORD registerNotification(HANDLE recipient, LPVOID filter, DWORD flags, HDEVNOTIFY& result) {
    const DWORD refused = tavixstandin::checkNotificationArguments(recipient, filter, flags);
    if (refused != ERROR_SUCCESS) return refused;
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
