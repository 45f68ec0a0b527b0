// Device-change notification registrations: what the stand-ins check of a
// registration. How a registration is held, and whether any device-change
// message follows, is each stand-in's own.
#pragma once

#include "os/WinTypes.h"

namespace tavixstandin {

// Checks RegisterDeviceNotificationA's arguments: a window recipient, and a
// filter that is a device interface record at least as long as its fixed
// part. ERROR_SUCCESS or ERROR_INVALID_PARAMETER, as the system answers.
DWORD checkNotificationArguments(HANDLE recipient, LPVOID filter, DWORD flags);

} // namespace tavixstandin
