// Steering the simulated instrument from the dashboard (only with --sim):
// unplugging and plugging back the instrument the dashboard uses, so the
// page's handling of a lost and a returning instrument can be tried without
// hardware. The simulator's control library is the one the system-library
// stand-ins already loaded into this process; its procedures are looked up
// at run time, so the tool does not link it.
#pragma once

#include <string>

namespace tavix {
namespace dashboard {

class SimControl {
public:
    // Finds the simulator's control procedures; available() tells whether it did.
    SimControl();
    bool available() const { return unplugProc != nullptr; }
    // 0, or -1 for an unknown serial or a missing simulator.
    int unplug(const std::string& serial);
    int replug(const std::string& serial);

private:
    int (*findProc)(const char*) = nullptr;
    int (*unplugProc)(int) = nullptr;
    int (*replugProc)(int) = nullptr;
};

} // namespace dashboard
} // namespace tavix
