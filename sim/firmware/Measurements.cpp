// Probe measurements: A5 00 00 <time stamp u64> <flag1> <flag2> <value1..4>.
//
//   flag1     the calibrator is moving
//   flag2     a calibration is running
//   value1..3 probes 1..3: a slow sine (0.5, 0.75, 1.0 Hz) whose amplitude
//             doubles with each preamp gain step; 0 for an absent probe
//   value4    running number of the measurement since the instrument started,
//             so that a reader can see lost or repeated packets
// Time stamps are the instrument clock and strictly increase, also when a
// flood puts many measurements out at one instant.
#include "Measurements.h"

#include "Calibration.h"
#include "Calibrator.h"
#include "Probes.h"

#include "TAVIXProtocol.h"
#include <cmath>

namespace tavixsim {
namespace fw {

namespace event = tavixprotocol::event;

namespace {

constexpr uint64_t maxBurst = 4096; // a stream late by more loses the oldest
constexpr uint32_t maxRate = 10000;
constexpr double pi = 3.14159265358979323846;

} // namespace

void StreamState::setRate(uint32_t perSecond, uint64_t nowUs) {
    rate_ = perSecond;
    anchored_ = perSecond != 0;
    anchorUs_ = nowUs;
    emitted_ = 0;
}

void StreamState::scheduleRate(uint32_t perSecond) {
    rate_ = perSecond;
    anchored_ = false;
    emitted_ = 0;
}

void StreamState::restart() {
    anyStamp_ = false;
    sequence_ = 0;
    anchored_ = false;
}

Packet StreamState::measurement(uint64_t stampUs, const Condition& condition) {
    if (anyStamp_ && stampUs <= lastStampUs_) stampUs = lastStampUs_ + 1;
    anyStamp_ = true;
    lastStampUs_ = stampUs;
    namespace at = event::measurement;
    Packet p = makePacket(event::measurementClass, 0x00);
    putU64(p, at::timeStamp.offset, stampUs);
    p[at::flag1.offset] = condition.calibrator.moving() ? 1 : 0;
    p[at::flag2.offset] = condition.calibration.running() ? 1 : 0;
    double seconds = static_cast<double>(stampUs) / 1e6;
    const tavixprotocol::FieldPlace values[3] = {at::value1, at::value2, at::value3};
    for (int k = 0; k < 3; ++k) {
        int32_t value = 0;
        if (condition.probes.present(static_cast<uint8_t>(k + 1))) {
            double amplitude = static_cast<double>(1000 << condition.probes.gain(k));
            value = static_cast<int32_t>(std::lround(amplitude * std::sin(2 * pi * (0.5 + 0.25 * k) * seconds)));
        }
        putU32(p, values[k].offset, static_cast<uint32_t>(value));
    }
    putU32(p, at::value4.offset, sequence_++);
    return p;
}

// Measurement i of the stream is due at anchor + ceil(i / rate seconds).
void StreamState::emitDue(uint64_t nowUs, Events& events, const Condition& condition) {
    if (rate_ == 0) return;
    if (!anchored_) setRate(rate_, nowUs);
    uint64_t due = (nowUs - anchorUs_) * rate_ / 1000000;
    if (due - emitted_ > maxBurst) {
        sequence_ += static_cast<uint32_t>(due - emitted_ - maxBurst);
        emitted_ = due - maxBurst;
    }
    for (uint64_t i = emitted_ + 1; i <= due; ++i) {
        uint64_t atUs = anchorUs_ + (i * 1000000 + rate_ - 1) / rate_;
        events.send(measurement(events.clock.stamp(atUs), condition));
    }
    emitted_ = due;
}

uint64_t StreamState::nextDueUs(uint64_t latestUs) const {
    if (rate_ == 0) return UINT64_MAX;
    if (!anchored_) return latestUs;
    return anchorUs_ + ((emitted_ + 1) * 1000000 + rate_ - 1) / rate_;
}

void StreamState::flood(int count, uint64_t nowUs, Events& events, const Condition& condition) {
    for (int i = 0; i < count; ++i) events.send(measurement(events.clock.stamp(nowUs), condition));
}

// Measurement packets per second, 0 stops the stream.
void StreamState::writeRate(Exchange& x) {
    uint32_t rate = getU32(x.request, 3);
    if (!x.accepts(rate <= maxRate)) return;
    setRate(rate, x.now);
    x.status(Status::ok);
}

} // namespace fw
} // namespace tavixsim
