// The settings table and the settings events that announce every change
// (Settings.cpp).
#pragma once

#include "Exchange.h"

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace tavixsim {
namespace fw {

class CalibratorState;
class ProbesState;
class StreamState;

// Everything that settings events report, to find what a request changed.
struct SettingsSnapshot {
    std::array<std::array<uint32_t, 2>, 8> settings;
    uint8_t selectedSet;
    std::array<std::array<uint16_t, 6>, 3> positions;
};

// The table holds four settings of its own; the measurement rate, the
// preamps and the heaters it reads and writes where they live, with the
// stream and the probes. The calibrator's selected set and stored positions
// are announced like settings.
class SettingsState {
public:
    SettingsState(StreamState& stream, ProbesState& probes, const CalibratorState& calibrator);

    SettingsSnapshot snapshot() const;
    // One settings event for each setting that differs from `before`.
    void reportChanges(const SettingsSnapshot& before, uint64_t nowUs, Events& events) const;

    // Requests.
    void resetDefaults(Exchange& x);
    void resetSetting(Exchange& x);
    void answerTable(Exchange& x) const;

    // State.cpp
    void save(std::ostream& out) const;
    bool load(const std::string& key, std::istream& in);

private:
    uint32_t value(int id, int element) const;
    void setValue(int id, int element, uint32_t value, uint64_t nowUs);

    StreamState& stream_;
    ProbesState& probes_;
    const CalibratorState& calibrator_;
    uint8_t averaging_ = 1;
    std::array<uint8_t, 2> channelEnabled_{{1, 1}};
    uint8_t displayUnit_ = 0;
    uint8_t brightness_ = 5;
};

} // namespace fw
} // namespace tavixsim
