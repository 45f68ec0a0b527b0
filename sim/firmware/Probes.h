// The probes: which are plugged in, their preamps, heaters, serials and
// service dates, and the events when probes come or go (Probes.cpp).
#pragma once

#include "Exchange.h"

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace tavixsim {
namespace fw {

class ProbesState {
public:
    static constexpr int maxProbes = 4;
    static constexpr uint8_t defaultGain = 2;
    // The temperature of a heater that is off, degrees x100.
    static constexpr double ambientX100 = 2300.0;

    ProbesState();

    // The heaters settle from the moment the instrument clock starts.
    void startClock(uint64_t nowUs);

    // Probes are numbered 1..4.
    bool present(uint8_t probe) const { return probe >= 1 && probe <= count_; }
    int count() const { return count_; }
    // The control API's probe count: the probes that come or go are announced
    // at the next poll.
    void setCount(int count);
    void emitChanges(uint64_t nowUs, Events& events);
    // The serials of the plugged-in probes, comma-separated.
    std::string serials() const;

    // By index 0..3, for the settings table and the measurements.
    uint8_t gain(int index) const { return probes_[index].gain; }
    uint8_t micResponse(int index) const { return probes_[index].micResponse; }
    uint16_t heaterSetpoint(int index) const { return probes_[index].heaterSetpoint; }
    void setGain(int index, uint8_t gain) { probes_[index].gain = gain; }
    void setMicResponse(int index, uint8_t response) { probes_[index].micResponse = response; }
    void setHeaterSetpoint(int index, uint16_t setpoint, uint64_t nowUs);
    // Probes 3 and 4, whose preamp and heater the settings table leaves out,
    // back to their defaults.
    void resetOutsideTable(uint64_t nowUs);

    // Requests.
    void writeGain(Exchange& x);
    void answerGain(Exchange& x) const;
    void writeMicResponse(Exchange& x);
    void resetPreamps(Exchange& x);
    void writeHeater(Exchange& x);
    void answerHeater(Exchange& x) const;
    void answerCount(Exchange& x);
    void answerPresent(Exchange& x) const;
    void answerSerial(Exchange& x) const;
    void answerServiceDate(Exchange& x) const;

    // State.cpp
    void save(std::ostream& out) const;
    bool load(const std::string& key, std::istream& in);

private:
    struct Probe {
        uint8_t gain;
        uint8_t micResponse;
        uint16_t heaterSetpoint; // x100; 0 = heater off
        double heaterFrom;       // temperature (x100) when the set point last changed
        uint64_t heaterSinceUs;
        std::string serial;
        int32_t serviceDate[3]; // year, month, day
    };
    struct Change {
        uint8_t probe;
        bool arrived;
    };

    double heaterTemperature(int index, uint64_t nowUs) const;
    // Answers A5 <command> <sub> <probe> and what `fill` writes from byte 4
    // on, or invalid parameter when the probe in byte 3 is not plugged in.
    template <typename Fill> void answerProbe(Exchange& x, uint8_t command, uint8_t sub, Fill fill) const;

    std::array<Probe, maxProbes> probes_;
    int count_ = 2;
    bool changed_ = false;
    std::vector<Change> pendingChanges_;
};

} // namespace fw
} // namespace tavixsim
