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
#include "Model.h"

#include <cmath>

namespace tavixsim {
namespace fw {

namespace {

constexpr uint64_t kMaxBurst = 4096; // a stream late by more loses the oldest
constexpr double kPi = 3.14159265358979323846;

} // namespace

Packet Model::measurement(uint64_t stampUs) {
    if (anyStamp_ && stampUs <= lastStampUs_)
        stampUs = lastStampUs_ + 1;
    anyStamp_ = true;
    lastStampUs_ = stampUs;
    Packet p = makePacket(0x00, 0x00);
    putU64(p, 3, stampUs);
    p[11] = motion_ == kMoving ? 1 : 0;
    p[12] = calibrating_ ? 1 : 0;
    double seconds = static_cast<double>(stampUs) / 1e6;
    for (int k = 0; k < 3; ++k) {
        int32_t value = 0;
        if (probePresent(static_cast<uint8_t>(k + 1))) {
            double amplitude = static_cast<double>(1000 << probes_[k].gain);
            value = static_cast<int32_t>(std::lround(amplitude * std::sin(2 * kPi * (0.5 + 0.25 * k) * seconds)));
        }
        putU32(p, 13 + 4 * k, static_cast<uint32_t>(value));
    }
    putU32(p, 25, sequence_++);
    return p;
}

// Measurement i of the stream is due at anchor + ceil(i / rate seconds).
void Model::emitStream(uint64_t nowUs, std::vector<Packet>& events) {
    if (streamRate_ == 0)
        return;
    if (!streamAnchored_)
        setRate(streamRate_, nowUs);
    uint64_t due = (nowUs - streamAnchorUs_) * streamRate_ / 1000000;
    if (due - streamEmitted_ > kMaxBurst) {
        sequence_ += static_cast<uint32_t>(due - streamEmitted_ - kMaxBurst);
        streamEmitted_ = due - kMaxBurst;
    }
    for (uint64_t i = streamEmitted_ + 1; i <= due; ++i) {
        uint64_t atUs = streamAnchorUs_ + (i * 1000000 + streamRate_ - 1) / streamRate_;
        events.push_back(measurement(stamp(atUs)));
    }
    streamEmitted_ = due;
}

uint64_t Model::nextMeasurementUs() const {
    if (streamRate_ == 0 || mode_ != 0)
        return UINT64_MAX;
    if (!streamAnchored_)
        return lastNowUs_;
    return streamAnchorUs_ + ((streamEmitted_ + 1) * 1000000 + streamRate_ - 1) / streamRate_;
}

void Model::setStreamRate(uint32_t perSecond) {
    // The schedule starts at the next moment the instrument sees.
    streamRate_ = perSecond;
    streamAnchored_ = false;
    streamEmitted_ = 0;
}

void Model::makeMeasurements(int count, uint64_t nowUs, std::vector<Packet>& events) {
    observe(nowUs);
    for (int i = 0; i < count; ++i)
        events.push_back(measurement(stamp(nowUs)));
}

} // namespace fw
} // namespace tavixsim
