// The core of the libusb backend: the system procedures that the library
// binds from winusb.dll, setupapi.dll and user32.dll, written on libusb-1.0.
// The three modules with those file names forward here, so that every module
// of a process shares one libusb context, one device-path folder and one
// table of opened interfaces.
//
// Every procedure sets the thread's last error as the system does: on
// failure to the Windows error number, as the very last thing before it
// returns; on success it leaves it as it was (libusb and the C library may
// change errno on the way, so it is restored).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/WinTypes.h"
#include "standin/DeviceSets.h"
#include "standin/Procedure.h"
#include "standin/SystemNumbers.h"

#if defined(_WIN32)
#error "the libusb backend stands in for the system libraries on POSIX only"
#endif

#define TAVIXUSB_API extern "C" __attribute__((visibility("default")))
// What the modules use of the core beside the procedures.
#define TAVIXUSB_SHARED __attribute__((visibility("default")))

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace tavixusb {

// The instrument's USB identity.
const uint16_t instrumentVendor = 0x04D8;
const uint16_t instrumentProduct = 0xF656;
// Its device interface class, and the last-error rule of every procedure,
// are the stand-ins' shared ones (common/standin).
using tavixstandin::instrumentInterfaceClass;
using tavixstandin::sameGuid;
using tavixstandin::handleProcedure;
using tavixstandin::LastError;
using tavixstandin::procedure;

// The process's libusb context, made on first use and kept until the
// process ends (the modules are never unloaded, see pinModule). Null when
// libusb cannot start (no USB file system, for one).
libusb_context* context();

// Keeps the module that holds `address` loaded for the rest of the process:
// the library releases its system libraries after every discovery, and
// libusb's own threads must not lose their code.
TAVIXUSB_SHARED void pinModule(const void* address);

// The Windows error number for a libusb error code.
DWORD errorFromLibusb(int code);

// Where a device sits: its bus and the port numbers from the root hub down.
struct Location {
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
    bool operator==(const Location& other) const { return bus == other.bus && ports == other.ports; }
};

Location locationOf(libusb_device* device);
// "1-2.3": the kernel's name of the device, as sysfs shows it.
std::string locationText(const Location& location);
bool parseLocation(const std::string& text, Location& location);

// The device's serial number: from sysfs where the system shows it, else
// from its string descriptor, through `opened` when the caller has the
// device open, otherwise by opening it for the moment. Empty when neither
// can be read (a device the user may not open, on a system without sysfs).
std::string readSerial(libusb_device* device, libusb_device_handle* opened);

// One attached instrument, as a device information set records it.
struct InstrumentRecord {
    Location location;
    std::string serial;
    uint16_t bcdDevice = 0;
};

// The attached instruments, from libusb's device list and the cached
// device descriptors (nothing is opened unless a serial needs it).
std::vector<InstrumentRecord> attachedInstruments();

// The device path of an instrument: a real file in the process's private
// folder that records where the instrument sits and its serial. It lives as
// long as the process (connect opens it after the set that named it is
// gone). Empty when the file cannot be made.
std::string devicePathFor(const InstrumentRecord& record);
// What the device path file behind an opened descriptor records.
bool readDevicePath(int fd, Location& location, std::string& serial);

} // namespace tavixusb
