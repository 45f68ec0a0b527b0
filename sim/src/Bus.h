// The simulated bus: the devices attached to it, and the objects the system
// procedures hand out (device information sets, WinUSB interfaces, device
// notification registrations), each known by an opaque handle value that is
// never reused, so a stale handle is recognised as such.
//
// Lock order: the bus mutex before a device's mutex, never the other way;
// nothing waits while holding the bus mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Device.h"
#include "standin/DeviceSets.h"

namespace tavixsim {

// The instrument's device interface class.
using tavixstandin::instrumentInterfaceClass;

class Bus {
public:
    // The process's bus. The first use attaches the default instrument.
    static Bus& get();

    std::mutex mutex;

    // ---- Devices (callers hold `mutex`) ------------------------------------
    int attach(const std::string& serial, const std::string& hardwareIds, bool instrument);
    std::shared_ptr<Device> device(int id);
    int unplug(int id);
    int replug(int id);
    void clear();
    // Forgets the kept state (StateFile.h) and restores the out-of-the-box bus.
    void forgetStates();
    std::vector<std::shared_ptr<Device>> devices;

    // ---- Handles (callers hold `mutex`) ------------------------------------
    void* newHandle();
    // The device information sets handed out (a table with a lock of its
    // own, taken after `mutex` where both are held).
    tavixstandin::DeviceSets sets{tavixstandin::systemRecordSizes};
    std::map<void*, std::shared_ptr<Interface>> interfaces;
    std::set<void*> notifications;
    bool refuseNotifications = false;

private:
    Bus();
    uintptr_t lastHandle = 0;
};

// Multi-string hardware IDs of an instrument, and of a foreign device from
// its one hardware ID.
std::string instrumentHardwareIds();
std::string foreignHardwareIds(const std::string& hardwareId);

} // namespace tavixsim
