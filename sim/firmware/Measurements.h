// The measurement stream: its rate and schedule, the running number and the
// time stamps of the measurements (Measurements.cpp).
#pragma once

#include "Exchange.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace tavixsim {
namespace fw {

class StreamState {
public:
    uint32_t rate() const { return rate_; }
    // A rate commanded by the host: the schedule starts afresh at `nowUs`.
    void setRate(uint32_t perSecond, uint64_t nowUs);
    // A rate set through the control API: the schedule starts at the next
    // moment the instrument sees.
    void scheduleRate(uint32_t perSecond);
    // A restart: the running number and the schedule start again.
    void restart();

    // The measurements due up to `nowUs`.
    void emitDue(uint64_t nowUs, Events& events, const Condition& condition);
    // When the next measurement is due (UINT64_MAX when the stream stands);
    // `latestUs` is the latest time the instrument saw.
    uint64_t nextDueUs(uint64_t latestUs) const;
    // A flood: `count` measurements at one instant.
    void flood(int count, uint64_t nowUs, Events& events, const Condition& condition);

    // 10 00 <rate u32>
    void writeRate(Exchange& x);

    // State.cpp
    void save(std::ostream& out) const;
    bool load(const std::string& key, std::istream& in);

private:
    Packet measurement(uint64_t stampUs, const Condition& condition);

    uint32_t rate_ = 0;
    bool anchored_ = false;
    uint64_t anchorUs_ = 0;
    uint64_t emitted_ = 0;
    uint32_t sequence_ = 0;
    bool anyStamp_ = false;
    uint64_t lastStampUs_ = 0;
};

} // namespace fw
} // namespace tavixsim
