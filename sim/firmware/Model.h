// The instrument model behind Firmware: one controller with its calibrator,
// calibration records, settings, up to four probes, measurement stream and
// bootloader. Each part keeps its own state and answers its own requests;
// the model holds the clock and the mode, hands each request to the part
// that answers it, and coordinates what concerns them all (a restart, the
// time passing, the settings events). The parts, by file:
//   Model.cpp        the clock, requests and polls, restarts, configuration
//   Application.cpp  the command tables of both modes: which part answers what
//   System.cpp       identity, version texts, serials, status, readiness
//   Probes.cpp       probes, preamps, heaters, probe events
//   Calibrator.cpp   motion, tuning, bounds, position sets
//   Calibration.cpp  calibration records and the automatic calibration
//   Settings.cpp     the settings table and settings events
//   Measurements.cpp measurement stream and floods
//   Bootloader.cpp   framing, flash and the bootloader's commands
//   Derived.cpp      answers derived from the request, for stress tests
//   State.cpp        what the instrument keeps while switched off
// Nothing here blocks or reads a clock: every entry point is given the time.
// The model is not thread-safe; the bus serialises calls per instrument.
#pragma once

#include "Bootloader.h"
#include "Calibration.h"
#include "Calibrator.h"
#include "Exchange.h"
#include "Firmware.h"
#include "Measurements.h"
#include "Probes.h"
#include "Settings.h"
#include "System.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavixsim {
namespace fw {

// What runs on the controller: the application, or the bootloader, which
// knows only its own channel and the reboot.
enum class Mode { application, bootloader };

class Model {
public:
    explicit Model(const std::string& serial);

    void handleRequest(const Packet& request, uint64_t nowUs, std::vector<Packet>& answers,
                       std::vector<Packet>& events);
    uint64_t poll(uint64_t nowUs, std::vector<Packet>& events);
    void makeMeasurements(int count, uint64_t nowUs, std::vector<Packet>& events);

    Mode mode() const { return mode_; }
    void setMode(Mode mode);
    void setVersionText(int index, const std::string& text) { system_.setVersionText(index, text); }
    void setStreamRate(uint32_t perSecond) { stream_.scheduleRate(perSecond); }
    void setDerivedAnswers(bool on) { derived_ = on; }
    // A bootloader that ignores what it does not know (no answer at all)
    // instead of refusing it with a status.
    void setSilentBootloader(bool on) { silentBootloader_ = on; }
    void setProbeCount(int count) { probes_.setCount(count); }
    void setPluginSerials(const std::string& serials) { system_.setPluginSerials(serials); }
    void setControllerSerial(const std::string& serial) { system_.setControllerSerial(serial); }
    void setBootloaderVersion(int major, int minor) { bootloader_.setVersion(major, minor); }
    void setUpdatedFirmwareText(const std::string& text) { system_.setUpdatedFirmwareText(text); }
    const std::vector<uint8_t>& flash() const { return bootloader_.flash(); }

    // State.cpp: what survives switching off, as text
    std::string saveState() const;
    bool loadState(const std::string& text);

    // The application warms up this long after it starts.
    static constexpr uint64_t warmUpUs = 1000000;

private:
    typedef void (*Handler)(Model& model, Exchange& x);
    static Handler findHandler(uint8_t command, uint8_t sub, Mode mode); // Application.cpp

    void observe(uint64_t& nowUs);
    void advance(uint64_t nowUs, Events& events); // ends what is due
    Condition condition(uint64_t nowUs) const;
    void reboot(Exchange& x);
    void restart(uint64_t nowUs, Mode mode); // reboot or jump
    void framePacket(Exchange& x);

    Mode mode_ = Mode::application;
    bool derived_ = false;
    bool silentBootloader_ = false;
    Clock clock_;
    SystemInfo system_;
    ProbesState probes_;
    CalibratorState calibrator_;
    CalibrationRecords calibration_;
    StreamState stream_;
    SettingsState settings_;
    BootloaderState bootloader_;
};

} // namespace fw
} // namespace tavixsim
