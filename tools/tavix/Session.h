// The instrument a command works with: a link opened, the instrument chosen
// by --serial or --index selected and connected, the time-outs applied, and
// everything released again when the command ends.
#pragma once

#include "Cli.h"
#include "TAVIXConnect.h"

#include <string>
#include <vector>

namespace tavix {

// Serials of the attached instruments, in discovery order (index order).
std::vector<std::string> attachedSerials();

// Throws a ToolError for a negative status of a call that needs no link.
void checkStatus(int32_t status, const std::string& action);

class Instrument {
public:
    explicit Instrument(const Context& ctx);
    ~Instrument();
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    TAVIXLink* link() const { return handle; }
    const std::string& serial() const { return selectedSerial; }

    // Throws a ToolError naming the status (and, for -305, with the
    // instrument's own text) when `status` is negative; returns it otherwise.
    int32_t check(int32_t status, const std::string& action) const;
    // The instrument's text of its last error report.
    std::string deviceText() const;

    // After the instrument restarted (into its bootloader or its
    // application): disconnect and connect again until it answers or
    // `seconds` have passed.
    void reconnect(double seconds);
    void disconnect();

    // Firmware version text (version text 2), or "" when it cannot be read.
    std::string firmwareVersion() const;

private:
    void connect();

    const Context& ctx;
    TAVIXLink* handle = nullptr;
    std::string selectedSerial;
};

// Makes the library use the simulator's stand-ins for the system libraries
// (Windows: the "sim" folder beside the tool). POSIX has no other backend,
// so there it does nothing.
void useSimulator();

} // namespace tavix
