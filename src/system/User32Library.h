// user32.dll, bound at run time: device-change notification registration.
#pragma once

#include "system/LibraryCalls.h"

namespace TAVIXSystem {

class User32Library {
public:
    User32Library();
    ~User32Library();
    User32Library(const User32Library&) = delete;
    User32Library& operator=(const User32Library&) = delete;

    LibraryCalls::LibraryCallResult LRegisterDeviceNotification(HDEVNOTIFY& handle, void* recipient, void* filter,
                                                                unsigned long flags);
    LibraryCalls::LibraryCallResult LUnregisterDeviceNotification(HDEVNOTIFY handle);

private:
    LibraryCalls calls;
};

} // namespace TAVIXSystem
