#include "Model.h"

#include "tavixsim.h"

#include <algorithm>
#include <cstdlib>

namespace tavixsim {
namespace fw {

Model::Model(const std::string& serial)
    : controllerSerial_(serial),
      versionText_{{"TAVIX Controller", "HW rev. C (controller board 3)", "0.1.4", "build 2024-03-18 r1187"}},
      positions_{{{{2000, 6000, 10000, 14000, 0, 0}},
                  {{0, 5000, 10000, 15000, 20000, 0}},
                  {{1000, 4600, 8200, 11800, 15400, 19000}}}},
      positionCalibration_{{true, 20210301, false, 12, 50.0},
                           {true, 20240115, true, -3, 50.012},
                           {{true, 20230118, true, -2, 50.008}, {true, 20220510, false, 1, 49.996}},
                           false},
      boreDiameter_{{true, false, 12.7},
                    {true, true, 12.705},
                    {{true, true, 12.702}, {true, false, 12.698}},
                    false},
      flash_(TAVIXSIM_FLASH_SIZE, 0xFF) {
    for (int i = 0; i < kMaxProbes; ++i) {
        Probe& p = probes_[i];
        p.gain = 2;
        p.micResponse = 0;
        p.heaterSetpoint = 0;
        p.heaterFrom = 2300.0; // ambient, x100
        p.heaterSinceUs = 0;
        p.serial = "TP24000" + std::to_string(11 + i);
        p.serviceDate[0] = 2024;
        p.serviceDate[1] = 3 + i;
        p.serviceDate[2] = 11 + i;
    }
}

// Time passed in by the bus. The clock starts at the first time the
// instrument sees; time never runs backwards for the model.
void Model::observe(uint64_t& nowUs) {
    if (!clockStarted_) {
        clockStarted_ = true;
        bootUs_ = nowUs;
        lastNowUs_ = nowUs;
        for (Probe& p : probes_)
            p.heaterSinceUs = nowUs;
    }
    if (nowUs < lastNowUs_)
        nowUs = lastNowUs_;
    lastNowUs_ = nowUs;
}

Packet Model::eventPacket(uint8_t eventClass, uint8_t sub, uint64_t nowUs) const {
    Packet p = makePacket(eventClass, sub);
    putU64(p, 3, stamp(nowUs));
    return p;
}

bool Model::firmwareBefore01() const {
    // The firmware's own version text decides the layouts that changed with 0.1.
    const std::string& v = versionText_[2];
    long major = std::strtol(v.c_str(), nullptr, 10);
    size_t dot = v.find('.');
    long minor = dot == std::string::npos ? 0 : std::strtol(v.c_str() + dot + 1, nullptr, 10);
    return major == 0 && minor < 1;
}

// Ends the motion, tuning and calibration whose time has come, with their
// events stamped at the moment they ended.
void Model::advance(uint64_t nowUs, std::vector<Packet>& events) {
    if (motion_ != kIdle && nowUs >= motionEndUs_)
        endMotion(motionEndUs_, motion_ == kMoving ? kReached : kTuned, events);
    if (calibrating_ && nowUs >= calibrationEndUs_)
        endCalibration(calibrationEndUs_, true, events);
}

// A reboot or a jump: whatever ran stops without a word, the clock starts
// again, and the application warms up before it reports ready.
void Model::restart(uint64_t nowUs, int mode) {
    if (mode_ == 1 && mode == 0) {
        // A version set by the control API wins; otherwise the application
        // image tells its own version.
        std::string fromImage = versionInImage();
        if (!updatedFirmwareText_.empty()) {
            versionText_[2] = updatedFirmwareText_;
        } else if (!fromImage.empty()) {
            versionText_[2] = fromImage;
        }
    }
    restPosition_ = positionAt(nowUs);
    motion_ = kIdle;
    calibrating_ = false;
    calibrationEnabled_ = false;
    bootUs_ = nowUs;
    anyStamp_ = false;
    sequence_ = 0;
    streamAnchored_ = false;
    recordBase_ = 0;
    decoder_.reset();
    mode_ = mode;
    if (mode == 0)
        readyAtUs_ = nowUs + kWarmUpUs;
}

void Model::handleRequest(const Packet& request, uint64_t nowUs, std::vector<Packet>& answers,
                          std::vector<Packet>& events) {
    observe(nowUs);
    if (request[0] != kSync)
        return; // not a packet of the protocol: the firmware drops it
    advance(nowUs, events);
    Exchange x{request, nowUs, answers, events};
    Handler handler = findHandler(request[1], request[2], mode_);
    if (!handler) {
        x.status(kStatusUnknownCommand);
        return;
    }
    if (mode_ == 0 && derived_ && answerDerived(x))
        return;
    SettingsSnapshot before = snapshot();
    (this->*handler)(x);
    reportChanges(before, nowUs, events);
}

uint64_t Model::poll(uint64_t nowUs, std::vector<Packet>& events) {
    observe(nowUs);
    if (mode_ != 0)
        return UINT64_MAX;
    advance(nowUs, events);
    emitProbeEvents(nowUs, events);
    emitStream(nowUs, events);
    uint64_t next = nextMeasurementUs();
    if (motion_ != kIdle)
        next = std::min(next, motionEndUs_);
    if (calibrating_)
        next = std::min(next, calibrationEndUs_);
    return next;
}

void Model::setVersionText(int index, const std::string& text) {
    if (index >= 0 && index < 4)
        versionText_[index] = text.substr(0, 60);
}

void Model::setMode(int mode) {
    if (mode != 0 && mode != 1)
        return;
    if (mode != mode_)
        decoder_.reset();
    mode_ = mode;
}

void Model::setProbeCount(int count) {
    count = std::max(0, std::min(kMaxProbes, count));
    for (int p = probeCount_ + 1; p <= count; ++p)
        pendingProbeChanges_.push_back({static_cast<uint8_t>(p), true});
    for (int p = probeCount_; p > count; --p)
        pendingProbeChanges_.push_back({static_cast<uint8_t>(p), false});
    if (count != probeCount_)
        probesChanged_ = true;
    probeCount_ = count;
}

void Model::setPluginSerials(const std::string& serials) {
    pluginSerials_ = serials;
    pluginSerialsSet_ = true;
}

void Model::setBootloaderVersion(int major, int minor) {
    bootMajor_ = static_cast<uint8_t>(major);
    bootMinor_ = static_cast<uint8_t>(minor);
}

} // namespace fw
} // namespace tavixsim
