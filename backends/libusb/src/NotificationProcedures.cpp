// Device-change notification registrations (user32). There are no windows
// on Linux or macOS and so no device-change messages: a registration is
// accepted and held, and hosts learn of arrivals and removals by polling
// tavix_get_num_attached (or with the tool's and the binding's watchers).
#include <mutex>
#include <set>

#include "Procedures.h"
#include "UsbCore.h"
#include "standin/Notifications.h"

using namespace tavixusb;

namespace {

struct Registration {
    char token;
};

std::mutex registrationsMutex;
std::set<HDEVNOTIFY>& registrations() {
    static std::set<HDEVNOTIFY> all;
    return all;
}

DWORD registerNotification(HANDLE recipient, LPVOID filter, DWORD flags, HDEVNOTIFY& result) {
    const DWORD refused = tavixstandin::checkNotificationArguments(recipient, filter, flags);
    if (refused != ERROR_SUCCESS) return refused;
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
    return handleProcedure<HDEVNOTIFY>(
        nullptr, [&](HDEVNOTIFY& handle) { return registerNotification(recipient, filter, flags, handle); });
}

TAVIXUSB_API BOOL tavixusb_UnregisterDeviceNotification(HDEVNOTIFY handle) {
    return procedure([&] { return unregisterNotification(handle); });
}
