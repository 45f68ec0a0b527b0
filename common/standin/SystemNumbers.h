// Numbers of the system libraries' vocabulary that the stand-ins answer with
// but that the library's own (os/WinTypes.h) does not name, because the
// library never tests for them. The toolchain's headers name them on
// Windows; elsewhere they are defined here, once.
#pragma once

#include "os/WinTypes.h"

#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13
#endif
#ifndef ERROR_BUSY
#define ERROR_BUSY 170
#endif
#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004
#endif
#ifndef ERROR_INVALID_USER_BUFFER
#define ERROR_INVALID_USER_BUFFER 1784
#endif
// An interface record's flag: the interface is active (its device present).
#ifndef SPINT_ACTIVE
#define SPINT_ACTIVE 0x00000001
#endif
// A notification filter's flag: every interface class, not only the filter's.
#ifndef DEVICE_NOTIFY_ALL_INTERFACE_CLASSES
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004
#endif
// WinUsb_QueryDeviceInformation: the information type of the device's
// speed, and its values.
#ifndef DEVICE_SPEED
#define DEVICE_SPEED 0x01
#endif
#ifndef LowSpeed
#define LowSpeed 0x01
#endif
#ifndef FullSpeed
#define FullSpeed 0x02
#endif
#ifndef HighSpeed
#define HighSpeed 0x03
#endif
