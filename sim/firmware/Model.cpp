#include "Model.h"

#include "Derived.h"

#include "TAVIXProtocol.h"
#include <algorithm>

namespace tavixsim {
namespace fw {

namespace cmd = tavixprotocol::command;
namespace sub = tavixprotocol::sub;

bool Clock::observe(uint64_t& nowUs) {
    bool starting = !started_;
    if (starting) {
        started_ = true;
        bootUs_ = nowUs;
        lastNowUs_ = nowUs;
    }
    if (nowUs < lastNowUs_) nowUs = lastNowUs_;
    lastNowUs_ = nowUs;
    return starting;
}

Model::Model(const std::string& serial) : system_(serial), settings_(stream_, probes_, calibrator_) {}

// Time passed in by the bus.
void Model::observe(uint64_t& nowUs) {
    if (clock_.observe(nowUs)) probes_.startClock(nowUs);
}

// Ends the motion, tuning and calibration whose time has come, with their
// events stamped at the moment they ended.
void Model::advance(uint64_t nowUs, Events& events) {
    calibrator_.advance(nowUs, events);
    calibration_.advance(nowUs, events);
}

Condition Model::condition(uint64_t nowUs) const {
    return Condition{calibrator_, calibration_, probes_, clock_.warmingUp(nowUs)};
}

// A reboot or a jump: whatever ran stops without a word, the clock starts
// again, and the application warms up before it reports ready.
void Model::restart(uint64_t nowUs, Mode mode) {
    if (mode_ == Mode::bootloader && mode == Mode::application)
        system_.startedApplication(bootloader_.versionInImage());
    calibrator_.stop(nowUs);
    calibration_.restart();
    clock_.restart(nowUs);
    stream_.restart();
    bootloader_.restart();
    mode_ = mode;
    if (mode == Mode::application) clock_.warmUpUntil(nowUs + warmUpUs);
}

// FF 00: restart into the bootloader; FF FF: into the application. The
// answer (status in byte 2) goes out before the restart.
void Model::reboot(Exchange& x) {
    uint8_t target = x.byte(2);
    if (!x.accepts(target == sub::rebootToBootloader || target == sub::reboot)) return;
    x.answer(makePacket(cmd::reboot, static_cast<uint8_t>(Status::ok)));
    restart(x.now, target == sub::rebootToBootloader ? Mode::bootloader : Mode::application);
}

void Model::framePacket(Exchange& x) {
    if (bootloader_.framePacket(x)) restart(x.now, Mode::application);
}

void Model::handleRequest(const Packet& request, uint64_t nowUs, std::vector<Packet>& answers,
                          std::vector<Packet>& events) {
    observe(nowUs);
    if (request[0] != syncByte) return; // not a packet of the protocol: the firmware drops it
    Events sink{clock_, events};
    advance(nowUs, sink);
    Exchange x{request, nowUs, answers, sink};
    Handler handler = findHandler(request[1], request[2], mode_);
    if (!handler) {
        if (mode_ == Mode::bootloader && silentBootloader_) return;
        x.status(Status::unknownCommand);
        return;
    }
    if (mode_ == Mode::application && derived_ && answerDerived(x)) return;
    SettingsSnapshot before = settings_.snapshot();
    handler(*this, x);
    settings_.reportChanges(before, nowUs, sink);
}

uint64_t Model::poll(uint64_t nowUs, std::vector<Packet>& events) {
    observe(nowUs);
    if (mode_ != Mode::application) return UINT64_MAX;
    Events sink{clock_, events};
    advance(nowUs, sink);
    probes_.emitChanges(nowUs, sink);
    stream_.emitDue(nowUs, sink, condition(nowUs));
    return std::min({stream_.nextDueUs(clock_.latest()), calibrator_.nextEndUs(), calibration_.nextEndUs()});
}

void Model::makeMeasurements(int count, uint64_t nowUs, std::vector<Packet>& events) {
    observe(nowUs);
    Events sink{clock_, events};
    stream_.flood(count, nowUs, sink, condition(nowUs));
}

void Model::setMode(Mode mode) {
    if (mode != mode_) bootloader_.resetDecoder();
    mode_ = mode;
}

} // namespace fw
} // namespace tavixsim
