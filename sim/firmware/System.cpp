// System information: version texts, serials, the clock, the system status
// and readiness.
#include "System.h"

#include "Calibration.h"
#include "Calibrator.h"
#include "Probes.h"

#include "TAVIXProtocol.h"
#include <cstdlib>

namespace tavixsim {
namespace fw {

namespace cmd = tavixprotocol::command;
namespace sub = tavixprotocol::sub;
namespace reply = tavixprotocol::reply;

namespace {

// The instrument's state code (system status byte 23).
enum StateCode : uint8_t { stateIdle, stateMoving, stateTuning, stateCalibrating, stateWarmingUp };

// Why the system is not ready (byte 5 of the not-ready status packet).
constexpr uint8_t notReadyWarmingUp = 1;
constexpr uint8_t notReadyCalibrating = 2;

// Texts in packets of 61 bytes from byte 3 on: the version texts, the
// controller serial and the pieces of the plug-in serials.
constexpr size_t textAt = 3;
constexpr size_t textRoom = packetSize - textAt;

} // namespace

SystemInfo::SystemInfo(const std::string& controllerSerial)
    : controllerSerial_(controllerSerial), versionText_{{"TAVIX Controller", "HW rev. C (controller board 3)", "0.1.4",
                                                         "build 2024-03-18 r1187"}} {}

void SystemInfo::setVersionText(int index, const std::string& text) {
    if (index >= 0 && index < 4) versionText_[index] = text.substr(0, 60);
}

void SystemInfo::setPluginSerials(const std::string& serials) {
    pluginSerials_ = serials;
    pluginSerialsSet_ = true;
}

bool SystemInfo::firmwareBefore01() const {
    const std::string& v = versionText_[2];
    long major = std::strtol(v.c_str(), nullptr, 10);
    size_t dot = v.find('.');
    long minor = dot == std::string::npos ? 0 : std::strtol(v.c_str() + dot + 1, nullptr, 10);
    return major == 0 && minor < 1;
}

const std::string& SystemInfo::applicationVersion() const {
    return updatedFirmwareText_.empty() ? versionText_[2] : updatedFirmwareText_;
}

void SystemInfo::startedApplication(const std::string& versionInImage) {
    if (!updatedFirmwareText_.empty())
        versionText_[2] = updatedFirmwareText_;
    else if (!versionInImage.empty())
        versionText_[2] = versionInImage;
}

// Version texts 0..3 in four packets: A5 00 <index> <text, zero-terminated>.
void SystemInfo::answerVersion(Exchange& x) const {
    for (uint8_t i = 0; i < 4; ++i) {
        Packet p = makePacket(cmd::getVersion, i);
        putText(p, textAt, textRoom, versionText_[i]);
        x.answer(p);
    }
}

void SystemInfo::answerControllerSerial(Exchange& x) const {
    Packet p = makePacket(cmd::getControllerSerial, sub::getControllerSerial);
    putText(p, textAt, textRoom, controllerSerial_);
    x.answer(p);
}

// E6 -> the serial text and its terminating zero in 61-byte pieces; byte 2
// is 0 while more follows and 1 on the last packet. Unless configured, the
// plug-ins are the probes.
void SystemInfo::answerPluginSerials(Exchange& x, const ProbesState& probes) const {
    std::string text = pluginSerialsSet_ ? pluginSerials_ : probes.serials();
    text.push_back('\0');
    for (size_t at = 0; at < text.size(); at += textRoom) {
        bool last = at + textRoom >= text.size();
        Packet p = makePacket(cmd::getPluginSerials, last ? 1 : 0);
        putText(p, textAt, textRoom, text.substr(at, textRoom), false);
        x.answer(p);
    }
}

void SystemInfo::answerTimeStamp(Exchange& x) {
    Packet p = makePacket(cmd::getCurrentTimeStamp, sub::getCurrentTimeStamp);
    putU64(p, reply::getCurrentTimeStamp::timeStamp.offset, x.events.clock.stamp(x.now));
    x.answer(p);
}

// E1: 3 calibrator moving; 4-7, 8-11, 12-15 its position in units 0, 1, 2;
// 16-19 in steps; 20 selected set; 21 calibration running; 22 probes;
// 23 state code (0 idle, 1 moving, 2 tuning, 3 calibrating, 4 warming up).
void SystemInfo::answerStatus(Exchange& x, const Condition& condition) {
    const CalibratorState& calibrator = condition.calibrator;
    bool calibrating = condition.calibration.running();
    uint16_t position = calibrator.positionAt(x.now);
    uint8_t state = stateIdle;
    if (condition.warmingUp)
        state = stateWarmingUp;
    else if (calibrating)
        state = stateCalibrating;
    else if (calibrator.tuning())
        state = stateTuning;
    else if (calibrator.moving())
        state = stateMoving;
    namespace at = reply::getSystemStatus;
    Packet p = makePacket(cmd::getSystemStatus, sub::getSystemStatus);
    p[at::out1.offset] = calibrator.idle() ? 0 : 1;
    putU32(p, at::out2.offset, CalibratorState::stepsToLength(position, 0));
    putU32(p, at::out3.offset, CalibratorState::stepsToLength(position, 1));
    putU32(p, at::out4.offset, CalibratorState::stepsToLength(position, 2));
    putU32(p, at::out5.offset, position);
    p[at::out6.offset] = calibrator.selectedSet();
    p[at::out7.offset] = calibrating ? 1 : 0;
    p[at::out8.offset] = static_cast<uint8_t>(condition.probes.count());
    p[at::out9.offset] = state;
    x.answer(p);
}

// ED -> ED 00 when ready; otherwise status 4 with the reason in byte 5.
void SystemInfo::answerReady(Exchange& x, const Condition& condition) {
    if (condition.warmingUp)
        x.answer(statusPacket(Status::notReady, "Warming up", notReadyWarmingUp));
    else if (condition.calibration.running())
        x.answer(statusPacket(Status::notReady, "Calibration running", notReadyCalibrating));
    else
        x.answer(makePacket(cmd::isSystemReady, sub::isSystemReady));
}

} // namespace fw
} // namespace tavixsim
