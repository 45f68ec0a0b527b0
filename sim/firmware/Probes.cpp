// The probes, numbered 1..4; a probe number that is not plugged in is
// refused with status 2.
//
// Preamp: gain 0..7 in 6 dB steps (default 2), microphone low-frequency
// response 0..3 (default 0). A probe heater approaches its set point (or the
// ambient 23.00 degrees when off) with a time constant of 20 s; 0E reports
// the set point first and the probe's temperature second.
//
// When probes come or go (the control API's probe count), the instrument
// sends a probe event (class 4 sub-class 1, probe number in byte 11) for each
// of them at the next poll, followed, for a probe that came, by a probe
// details event (class 4 sub-class 0: byte 11 probe, 12-20 its 9-character
// serial, 21-32 its service date as year, month, day, 32-bit each).
#include "Probes.h"

#include "TAVIXProtocol.h"
#include <algorithm>
#include <cmath>

namespace tavixsim {
namespace fw {

namespace cmd = tavixprotocol::command;
namespace sub = tavixprotocol::sub;
namespace reply = tavixprotocol::reply;
namespace event = tavixprotocol::event;

namespace {

constexpr double heaterTimeConstantUs = 20e6;
constexpr uint16_t maxHeaterSetpoint = 6000;
constexpr uint8_t maxGain = 7;
constexpr uint8_t maxMicResponse = 3;

} // namespace

ProbesState::ProbesState() {
    for (int i = 0; i < maxProbes; ++i) {
        Probe& p = probes_[i];
        p.gain = defaultGain;
        p.micResponse = 0;
        p.heaterSetpoint = 0;
        p.heaterFrom = ambientX100;
        p.heaterSinceUs = 0;
        p.serial = "TP24000" + std::to_string(11 + i);
        p.serviceDate[0] = 2024;
        p.serviceDate[1] = 3 + i;
        p.serviceDate[2] = 11 + i;
    }
}

void ProbesState::startClock(uint64_t nowUs) {
    for (Probe& p : probes_) p.heaterSinceUs = nowUs;
}

void ProbesState::setCount(int count) {
    count = std::max(0, std::min(maxProbes, count));
    for (int p = count_ + 1; p <= count; ++p) pendingChanges_.push_back({static_cast<uint8_t>(p), true});
    for (int p = count_; p > count; --p) pendingChanges_.push_back({static_cast<uint8_t>(p), false});
    if (count != count_) changed_ = true;
    count_ = count;
}

void ProbesState::emitChanges(uint64_t nowUs, Events& events) {
    for (const Change& change : pendingChanges_) {
        Packet e = events.stamped(event::probe::eventClass, event::probe::subClass, nowUs);
        e[event::probe::probe.offset] = change.probe;
        events.send(e);
        if (!change.arrived) continue;
        const Probe& probe = probes_[change.probe - 1];
        namespace details = event::probeDetails;
        Packet d = events.stamped(details::eventClass, details::subClass, nowUs);
        d[details::probe.offset] = change.probe;
        putText(d, details::serial.offset, details::serial.width, probe.serial, false);
        putU32(d, details::value1.offset, static_cast<uint32_t>(probe.serviceDate[0]));
        putU32(d, details::value2.offset, static_cast<uint32_t>(probe.serviceDate[1]));
        putU32(d, details::value3.offset, static_cast<uint32_t>(probe.serviceDate[2]));
        events.send(d);
    }
    pendingChanges_.clear();
}

std::string ProbesState::serials() const {
    std::string text;
    for (int i = 0; i < count_; ++i) text += (i ? "," : "") + probes_[i].serial;
    return text;
}

double ProbesState::heaterTemperature(int index, uint64_t nowUs) const {
    const Probe& p = probes_[index];
    double target = p.heaterSetpoint ? p.heaterSetpoint : ambientX100;
    double elapsed = static_cast<double>(nowUs - p.heaterSinceUs);
    return target + (p.heaterFrom - target) * std::exp(-elapsed / heaterTimeConstantUs);
}

void ProbesState::setHeaterSetpoint(int index, uint16_t setpoint, uint64_t nowUs) {
    Probe& p = probes_[index];
    if (setpoint == p.heaterSetpoint) return;
    p.heaterFrom = heaterTemperature(index, nowUs);
    p.heaterSinceUs = nowUs;
    p.heaterSetpoint = setpoint;
}

void ProbesState::resetOutsideTable(uint64_t nowUs) {
    for (int i = 2; i < maxProbes; ++i) {
        probes_[i].gain = defaultGain;
        probes_[i].micResponse = 0;
        setHeaterSetpoint(i, 0, nowUs);
    }
}

template <typename Fill> void ProbesState::answerProbe(Exchange& x, uint8_t command, uint8_t sub, Fill fill) const {
    uint8_t probe = x.byte(3);
    if (!x.accepts(present(probe))) return;
    Packet p = makePacket(command, sub);
    p[3] = probe;
    fill(p, probe - 1);
    x.answer(p);
}

// 01 00 <probe> <gain>
void ProbesState::writeGain(Exchange& x) {
    uint8_t probe = x.byte(3), gain = x.byte(4);
    if (!x.accepts(present(probe) && gain <= maxGain)) return;
    probes_[probe - 1].gain = gain;
    x.status(Status::ok);
}

// 02 00 <probe> -> 02 00 <probe> <gain>
void ProbesState::answerGain(Exchange& x) const {
    answerProbe(x, cmd::getGain, sub::getGain,
                [this](Packet& p, int i) { p[reply::getGain::gain.offset] = probes_[i].gain; });
}

// 08 <response> <probe>
void ProbesState::writeMicResponse(Exchange& x) {
    uint8_t response = x.byte(2), probe = x.byte(3);
    if (!x.accepts(present(probe) && response <= maxMicResponse)) return;
    probes_[probe - 1].micResponse = response;
    x.status(Status::ok);
}

void ProbesState::resetPreamps(Exchange& x) {
    for (Probe& p : probes_) {
        p.gain = defaultGain;
        p.micResponse = 0;
    }
    x.status(Status::ok);
}

// 0D 00 <probe> <set point x100, u16>
void ProbesState::writeHeater(Exchange& x) {
    uint8_t probe = x.byte(3);
    uint16_t setpoint = getU16(x.request, 4);
    if (!x.accepts(present(probe) && setpoint <= maxHeaterSetpoint)) return;
    setHeaterSetpoint(probe - 1, setpoint, x.now);
    x.status(Status::ok);
}

// 0E 00 <probe> -> 0E 00 <probe> <set point u16> <temperature u16>, x100
void ProbesState::answerHeater(Exchange& x) const {
    answerProbe(x, cmd::getHeaterTemperature, sub::getHeaterTemperature, [this, &x](Packet& p, int i) {
        putU16(p, reply::getHeaterTemperature::temperature1.offset, probes_[i].heaterSetpoint);
        putU16(p, reply::getHeaterTemperature::temperature2.offset,
               static_cast<uint16_t>(std::lround(heaterTemperature(i, x.now))));
    });
}

// E2 00 -> count, flag 1: probes came or went since the last count query,
// flag 2: every probe input in use.
void ProbesState::answerCount(Exchange& x) {
    Packet p = makePacket(cmd::getNumberOfProbes, sub::getNumberOfProbes);
    p[reply::getNumberOfProbes::count.offset] = static_cast<uint8_t>(count_);
    p[reply::getNumberOfProbes::flag1.offset] = changed_ ? 1 : 0;
    p[reply::getNumberOfProbes::flag2.offset] = count_ == maxProbes ? 1 : 0;
    changed_ = false;
    x.answer(p);
}

void ProbesState::answerPresent(Exchange& x) const {
    x.status(present(x.byte(3)) ? Status::ok : Status::invalidParameter);
}

void ProbesState::answerSerial(Exchange& x) const {
    namespace at = reply::getProbeSerial;
    answerProbe(x, cmd::getProbeSerial, sub::getProbeSerial,
                [this](Packet& p, int i) { putText(p, at::serial.offset, at::serial.width, probes_[i].serial); });
}

void ProbesState::answerServiceDate(Exchange& x) const {
    namespace at = reply::getProbeServiceDate;
    answerProbe(x, cmd::getProbeServiceDate, sub::getProbeServiceDate, [this](Packet& p, int i) {
        putU32(p, at::value1.offset, static_cast<uint32_t>(probes_[i].serviceDate[0]));
        putU32(p, at::value2.offset, static_cast<uint32_t>(probes_[i].serviceDate[1]));
        putU32(p, at::value3.offset, static_cast<uint32_t>(probes_[i].serviceDate[2]));
    });
}

} // namespace fw
} // namespace tavixsim
