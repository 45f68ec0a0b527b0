// System and probe information: serials, status, readiness, the clock,
// probes and their heaters, the measurement rate, reboot, probe events.
//
// Probes are numbered 1..4; a probe number that is not plugged in is refused
// with status 2. A probe heater approaches its set point (or the ambient
// 23.00 degrees when off) with a time constant of 20 s; 0E reports the set
// point first and the probe's temperature second.
//
// When probes come or go (the control API's probe count), the instrument
// sends a probe event (class 4 sub-class 1, probe number in byte 11) for each
// of them at the next poll, followed, for a probe that came, by a probe
// details event (class 4 sub-class 0: byte 11 probe, 12-20 its 9-character
// serial, 21-32 its service date as year, month, day, 32-bit each).
#include "Model.h"

#include <cmath>

namespace tavixsim {
namespace fw {

namespace {

constexpr double kAmbientX100 = 2300.0;
constexpr double kHeaterTimeConstantUs = 20e6;
constexpr uint16_t kMaxHeaterSetpoint = 6000;
constexpr uint32_t kMaxRate = 10000;

// The instrument's state code (system status byte 23).
enum StateCode : uint8_t { kStateIdle, kStateMoving, kStateTuning, kStateCalibrating, kStateWarmingUp };

} // namespace

double Model::heaterTemperature(int index, uint64_t nowUs) const {
    const Probe& p = probes_[index];
    double target = p.heaterSetpoint ? p.heaterSetpoint : kAmbientX100;
    double elapsed = static_cast<double>(nowUs - p.heaterSinceUs);
    return target + (p.heaterFrom - target) * std::exp(-elapsed / kHeaterTimeConstantUs);
}

void Model::setHeaterSetpoint(int index, uint16_t setpoint, uint64_t nowUs) {
    Probe& p = probes_[index];
    if (setpoint == p.heaterSetpoint)
        return;
    p.heaterFrom = heaterTemperature(index, nowUs);
    p.heaterSinceUs = nowUs;
    p.heaterSetpoint = setpoint;
}

// A new rate starts the stream's schedule afresh at `nowUs`.
void Model::setRate(uint32_t perSecond, uint64_t nowUs) {
    streamRate_ = perSecond;
    streamAnchored_ = perSecond != 0;
    streamAnchorUs_ = nowUs;
    streamEmitted_ = 0;
}

// 0D 00 <probe> <set point x100, u16>
void Model::cmdSetHeater(Exchange& x) {
    uint8_t probe = x.byte(3);
    uint16_t setpoint = getU16(x.request, 4);
    if (!probePresent(probe) || setpoint > kMaxHeaterSetpoint) {
        x.status(kStatusInvalidParameter);
        return;
    }
    setHeaterSetpoint(probe - 1, setpoint, x.now);
    x.status(kStatusOk);
}

// 0E 00 <probe> -> 0E 00 <probe> <set point u16> <temperature u16>, x100
void Model::cmdGetHeater(Exchange& x) {
    uint8_t probe = x.byte(3);
    if (!probePresent(probe)) {
        x.status(kStatusInvalidParameter);
        return;
    }
    Packet p = makePacket(0x0E, 0x00);
    p[3] = probe;
    putU16(p, 4, probes_[probe - 1].heaterSetpoint);
    putU16(p, 6, static_cast<uint16_t>(std::lround(heaterTemperature(probe - 1, x.now))));
    x.answer(p);
}

// 10 00 <rate u32>: measurement packets per second, 0 stops the stream.
void Model::cmdSetRate(Exchange& x) {
    uint32_t rate = getU32(x.request, 3);
    if (rate > kMaxRate) {
        x.status(kStatusInvalidParameter);
        return;
    }
    setRate(rate, x.now);
    x.status(kStatusOk);
}

void Model::cmdTimeStamp(Exchange& x) {
    Packet p = makePacket(0xE0, 0x00);
    putU64(p, 3, stamp(x.now));
    x.answer(p);
}

// E1: 3 calibrator moving; 4-7, 8-11, 12-15 its position in units 0, 1, 2;
// 16-19 in steps; 20 selected set; 21 calibration running; 22 probes;
// 23 state code (0 idle, 1 moving, 2 tuning, 3 calibrating, 4 warming up).
void Model::cmdSystemStatus(Exchange& x) {
    uint16_t position = positionAt(x.now);
    uint8_t state = kStateIdle;
    if (x.now < readyAtUs_)
        state = kStateWarmingUp;
    else if (calibrating_)
        state = kStateCalibrating;
    else if (motion_ == kTuning)
        state = kStateTuning;
    else if (motion_ == kMoving)
        state = kStateMoving;
    Packet p = makePacket(0xE1, 0x00);
    p[3] = motion_ != kIdle ? 1 : 0;
    putU32(p, 4, stepsToLength(position, 0));
    putU32(p, 8, stepsToLength(position, 1));
    putU32(p, 12, stepsToLength(position, 2));
    putU32(p, 16, position);
    p[20] = selectedSet_;
    p[21] = calibrating_ ? 1 : 0;
    p[22] = static_cast<uint8_t>(probeCount_);
    p[23] = state;
    x.answer(p);
}

// E2 00 -> count, flag 1: probes came or went since the last count query,
// flag 2: every probe input in use.
void Model::cmdProbeCount(Exchange& x) {
    Packet p = makePacket(0xE2, 0x00);
    p[3] = static_cast<uint8_t>(probeCount_);
    p[4] = probesChanged_ ? 1 : 0;
    p[5] = probeCount_ == kMaxProbes ? 1 : 0;
    probesChanged_ = false;
    x.answer(p);
}

void Model::cmdProbePresent(Exchange& x) {
    x.status(probePresent(x.byte(3)) ? kStatusOk : kStatusInvalidParameter);
}

void Model::cmdProbeSerial(Exchange& x) {
    uint8_t probe = x.byte(3);
    if (!probePresent(probe)) {
        x.status(kStatusInvalidParameter);
        return;
    }
    Packet p = makePacket(0xE3, 0x00);
    p[3] = probe;
    putText(p, 4, kPacketSize - 4, probes_[probe - 1].serial);
    x.answer(p);
}

void Model::cmdServiceDate(Exchange& x) {
    uint8_t probe = x.byte(3);
    if (!probePresent(probe)) {
        x.status(kStatusInvalidParameter);
        return;
    }
    Packet p = makePacket(0xE3, 0x01);
    p[3] = probe;
    for (int i = 0; i < 3; ++i)
        putU32(p, 4 + 4 * i, static_cast<uint32_t>(probes_[probe - 1].serviceDate[i]));
    x.answer(p);
}

void Model::cmdControllerSerial(Exchange& x) {
    Packet p = makePacket(0xE5, 0x00);
    putText(p, 3, kPacketSize - 3, controllerSerial_);
    x.answer(p);
}

// Unless configured, the plug-ins are the probes: their serials, comma-separated.
std::string Model::pluginSerials() const {
    if (pluginSerialsSet_)
        return pluginSerials_;
    std::string text;
    for (int i = 0; i < probeCount_; ++i)
        text += (i ? "," : "") + probes_[i].serial;
    return text;
}

// E6 -> the serial text and its terminating zero in 61-byte pieces; byte 2
// is 0 while more follows and 1 on the last packet.
void Model::cmdPluginSerials(Exchange& x) {
    std::string text = pluginSerials();
    text.push_back('\0');
    const size_t piece = kPacketSize - 3;
    for (size_t at = 0; at < text.size(); at += piece) {
        bool last = at + piece >= text.size();
        Packet p = makePacket(0xE6, last ? 1 : 0);
        putText(p, 3, piece, text.substr(at, piece), false);
        x.answer(p);
    }
}

// ED -> ED 00 when ready; otherwise status 4 with the reason in byte 5.
void Model::cmdReady(Exchange& x) {
    if (x.now < readyAtUs_)
        x.answer(statusPacket(kStatusNotReady, "Warming up", kNotReadyWarmingUp));
    else if (calibrating_)
        x.answer(statusPacket(kStatusNotReady, "Calibration running", kNotReadyCalibrating));
    else
        x.answer(makePacket(0xED, 0x00));
}

// FF 00: restart into the bootloader; FF FF: into the application. The
// answer (status in byte 2) goes out before the restart.
void Model::cmdReboot(Exchange& x) {
    uint8_t target = x.byte(2);
    if (target != 0x00 && target != 0xFF) {
        x.status(kStatusInvalidParameter);
        return;
    }
    x.answer(makePacket(0xFF, kStatusOk));
    restart(x.now, target == 0x00 ? 1 : 0);
}

void Model::emitProbeEvents(uint64_t nowUs, std::vector<Packet>& events) {
    for (const ProbeChange& change : pendingProbeChanges_) {
        Packet e = eventPacket(0x04, 0x01, nowUs);
        e[11] = change.probe;
        events.push_back(e);
        if (!change.arrived)
            continue;
        const Probe& probe = probes_[change.probe - 1];
        Packet d = eventPacket(0x04, 0x00, nowUs);
        d[11] = change.probe;
        putText(d, 12, 9, probe.serial, false);
        for (int i = 0; i < 3; ++i)
            putU32(d, 21 + 4 * i, static_cast<uint32_t>(probe.serviceDate[i]));
        events.push_back(d);
    }
    pendingProbeChanges_.clear();
}

} // namespace fw
} // namespace tavixsim
