// What every part of the firmware works with: the instrument clock, where
// unsolicited packets go, the request being handled, and the instrument's
// present condition for the answers that report on several parts at once.
#pragma once

#include "Wire.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavixsim {
namespace fw {

// The instrument clock counts microseconds from the instrument's last start.
// It starts at the first time the instrument sees; time never runs backwards
// for the model. After a start of the application it warms up for a while
// before the system reports ready.
class Clock {
public:
    // Holds `nowUs` to the latest time seen; true when the clock started now.
    bool observe(uint64_t& nowUs);
    void restart(uint64_t nowUs) { bootUs_ = nowUs; }
    void warmUpUntil(uint64_t readyAtUs) { readyAtUs_ = readyAtUs; }
    bool warmingUp(uint64_t nowUs) const { return nowUs < readyAtUs_; }
    uint64_t stamp(uint64_t nowUs) const { return nowUs - bootUs_; }
    uint64_t latest() const { return lastNowUs_; }

private:
    bool started_ = false;
    uint64_t bootUs_ = 0;
    uint64_t lastNowUs_ = 0;
    uint64_t readyAtUs_ = 0;
};

// Unsolicited packets (IN 0x82), stamped from the instrument clock.
struct Events {
    const Clock& clock;
    std::vector<Packet>& out;

    // An event packet of the class and sub-class, its time stamp in bytes
    // 3..10 taken at `atUs`; the caller fills bytes 11.. and sends it.
    Packet stamped(uint8_t eventClass, uint8_t sub, uint64_t atUs) const {
        Packet p = makePacket(eventClass, sub);
        putU64(p, 3, clock.stamp(atUs));
        return p;
    }
    void send(const Packet& p) { out.push_back(p); }
};

// One request being handled: the packet, the time and where its packets go.
struct Exchange {
    const Packet& request;
    uint64_t now;
    std::vector<Packet>& answers;
    Events& events;

    uint8_t byte(size_t i) const { return request[i]; }
    void answer(const Packet& p) { answers.push_back(p); }
    void status(Status code) { answers.push_back(statusPacket(code)); }
    void refuse(const std::string& text) { answers.push_back(statusPacket(Status::message, text)); }
    // True when the request's values are acceptable; otherwise answers
    // invalid parameter.
    bool accepts(bool valid) {
        if (!valid) status(Status::invalidParameter);
        return valid;
    }
};

class CalibratorState;
class CalibrationRecords;
class ProbesState;

// The instrument's present condition, for the system status, the readiness
// answer and the measurements, which report on several parts at once.
struct Condition {
    const CalibratorState& calibrator;
    const CalibrationRecords& calibration;
    const ProbesState& probes;
    bool warmingUp;
};

} // namespace fw
} // namespace tavixsim
