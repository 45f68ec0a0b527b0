// The calibrator: a stepping motor moving the element along the bore, its
// tuning routine, its bounds and the three position sets.
//
// Geometry: step 0 is 2.50 mm into the bore, each step 0.005 mm, steps
// 0..20000 (2.50 .. 102.50 mm). Lengths on the wire: unit 0 mm x100, unit 1
// inch x1000, unit 2 cm x1000 (the same hundredths of a millimetre as unit 0).
//
// A move is acknowledged at once and then runs at 4000 steps per second.
// When a motion or the tuning ends, the instrument sends a calibrator event,
// class 2 sub-class 0:
//   byte 11     how it ended: 0 target reached, 1 move aborted, 2 tuning
//               done, 3 tuning aborted
//   bytes 12-13 position in motor steps
//   bytes 14-17 position in unit 0 (mm x100)
#include "Calibrator.h"

#include "TAVIXProtocol.h"
namespace tavixsim {
namespace fw {

namespace cmd = tavixprotocol::command;
namespace sub = tavixprotocol::sub;
namespace reply = tavixprotocol::reply;
namespace event = tavixprotocol::event;

namespace {

constexpr int64_t hundredthsAtStep0 = 250; // 2.50 mm
constexpr uint8_t unitSteps = 3;

} // namespace

CalibratorState::CalibratorState()
    : positions_{{{{2000, 6000, 10000, 14000, 0, 0}},
                  {{0, 5000, 10000, 15000, 20000, 0}},
                  {{1000, 4600, 8200, 11800, 15400, 19000}}}} {}

uint16_t CalibratorState::positionAt(uint64_t nowUs) const {
    if (motion_ != Motion::moving) return restPosition_;
    uint64_t travelled = (nowUs - motionStartUs_) / microsecondsPerStep;
    uint64_t distance = moveTo_ > moveFrom_ ? moveTo_ - moveFrom_ : moveFrom_ - moveTo_;
    if (travelled >= distance) return moveTo_;
    return static_cast<uint16_t>(moveTo_ > moveFrom_ ? moveFrom_ + travelled : moveFrom_ - travelled);
}

// A wire length in a unit to the nearest motor step; false when it lies
// outside the calibrator's travel.
bool CalibratorState::lengthToSteps(uint32_t wire, uint8_t unit, uint16_t& steps) const {
    int64_t centiSteps; // motor steps x100 from step 0
    if (unit == 1)
        centiSteps = static_cast<int64_t>(wire) * 508 - hundredthsAtStep0 * 200; // 1/1000 in = 2.54 mm/100
    else
        centiSteps = (static_cast<int64_t>(wire) - hundredthsAtStep0) * 200;
    if (centiSteps < -50) return false;
    int64_t s = (centiSteps + 50) / 100;
    if (s > maxSteps) return false;
    steps = static_cast<uint16_t>(s);
    return true;
}

uint32_t CalibratorState::stepsToLength(uint16_t steps, uint8_t unit) {
    uint32_t halfSteps = 2 * hundredthsAtStep0 + steps; // length in 1/200 mm
    if (unit == 1) return (halfSteps * 100 + 254) / 508;
    return (halfSteps + 1) / 2;
}

void CalibratorState::advance(uint64_t nowUs, Events& events) {
    if (motion_ != Motion::idle && nowUs >= motionEndUs_)
        endMotion(motionEndUs_, motion_ == Motion::moving ? MotionEnd::reached : MotionEnd::tuned, events);
}

uint64_t CalibratorState::nextEndUs() const { return motion_ == Motion::idle ? UINT64_MAX : motionEndUs_; }

void CalibratorState::stop(uint64_t nowUs) {
    restPosition_ = positionAt(nowUs);
    motion_ = Motion::idle;
}

// Refuses a motion while the calibrator is in other hands.
bool CalibratorState::refusesMotion(Exchange& x, bool calibrating) {
    if (calibrating) {
        x.refuse("Calibrator busy");
        return true;
    }
    if (motion_ == Motion::tuning) {
        x.refuse("Calibrator tuning");
        return true;
    }
    return false;
}

// A new target, also during a move: the calibrator heads there from where it is.
void CalibratorState::startMove(Exchange& x, uint16_t target, bool calibrating) {
    if (refusesMotion(x, calibrating)) return;
    moveFrom_ = positionAt(x.now);
    restPosition_ = moveFrom_;
    moveTo_ = target;
    uint64_t distance = target > moveFrom_ ? target - moveFrom_ : moveFrom_ - target;
    motionStartUs_ = x.now;
    motionEndUs_ = x.now + distance * microsecondsPerStep;
    motion_ = Motion::moving;
    x.status(Status::ok);
}

void CalibratorState::endMotion(uint64_t atUs, MotionEnd how, Events& events) {
    restPosition_ = positionAt(atUs);
    motion_ = Motion::idle;
    Packet e = events.stamped(event::class2Sub0::eventClass, event::class2Sub0::subClass, atUs);
    putU8(e, 11, static_cast<uint8_t>(how));
    putU16(e, 12, restPosition_);
    putU32(e, 14, stepsToLength(restPosition_, 0));
    events.send(e);
}

void CalibratorState::abortMove(Exchange& x) {
    if (motion_ != Motion::idle)
        endMotion(x.now, motion_ == Motion::moving ? MotionEnd::moveAborted : MotionEnd::tuneAborted, x.events);
    x.status(Status::ok);
}

void CalibratorState::tune(Exchange& x, bool calibrating) {
    if (refusesMotion(x, calibrating)) return;
    if (motion_ == Motion::moving) {
        x.refuse("Calibrator moving");
        return;
    }
    motion_ = Motion::tuning;
    motionStartUs_ = x.now;
    motionEndUs_ = x.now + tuneUs;
    x.status(Status::ok);
}

// 05 <unit 0..2> <length u32> or 05 03 <step u16>.
void CalibratorState::move(Exchange& x, bool calibrating) {
    uint8_t unit = x.byte(2);
    uint16_t target = 0;
    bool valid = false;
    if (unit == unitSteps) {
        target = getU16(x.request, 3);
        valid = target <= maxSteps;
    } else if (unit < unitSteps) {
        valid = lengthToSteps(getU32(x.request, 3), unit, target);
    }
    if (x.accepts(valid)) startMove(x, target, calibrating);
}

// Position indices count from 0.
void CalibratorState::moveToPosition(Exchange& x, bool calibrating) {
    uint8_t index = x.byte(3);
    if (x.accepts(index < selectedSet_)) startMove(x, storedPosition(selectedSet_, index), calibrating);
}

void CalibratorState::moveToPositionInSet(Exchange& x, bool calibrating) {
    uint8_t index = x.byte(3), set = x.byte(4);
    if (x.accepts(positionSetValid(set) && index < set)) startMove(x, storedPosition(set, index), calibrating);
}

// Pairs per unit, each pair with the upper bound (the host's second output)
// first; the lower bounds of unit 1 are rounded inward so they can be moved to.
void CalibratorState::answerBounds(Exchange& x) const {
    namespace at = reply::getCalibratorBounds;
    Packet p = makePacket(cmd::getCalibratorBounds, sub::getCalibratorBounds);
    uint32_t halfStepsMin = 2 * hundredthsAtStep0;
    uint32_t halfStepsMax = halfStepsMin + maxSteps;
    putU32(p, at::out2.offset, stepsToLength(maxSteps, 0));
    putU32(p, at::out1.offset, stepsToLength(0, 0));
    putU32(p, at::out4.offset, halfStepsMax * 100 / 508);
    putU32(p, at::out3.offset, (halfStepsMin * 100 + 507) / 508);
    putU32(p, at::out6.offset, stepsToLength(maxSteps, 2));
    putU32(p, at::out5.offset, stepsToLength(0, 2));
    putU16(p, at::out7.offset, maxSteps);
    x.answer(p);
}

// 11 FF <set>: select a set. 11 <set*16+unit> <index> <value>: store a
// position (unit 3: u16 steps; units 0..2: u32 length).
void CalibratorState::writePositions(Exchange& x) {
    uint8_t sub = x.byte(2);
    if (sub == sub::setSelectedPositionSet) {
        if (!x.accepts(positionSetValid(x.byte(3)))) return;
        selectedSet_ = x.byte(3);
        x.status(Status::ok);
        return;
    }
    uint8_t set = sub >> 4, unit = sub & 0x0F, index = x.byte(3);
    uint16_t steps = 0;
    bool valid = positionSetValid(set) && unit <= unitSteps && index < set;
    if (valid && unit == unitSteps) {
        steps = getU16(x.request, 4);
        valid = steps <= maxSteps;
    } else if (valid) {
        valid = lengthToSteps(getU32(x.request, 4), unit, steps);
    }
    if (!x.accepts(valid)) return;
    storedPosition(set, index) = steps;
    x.status(Status::ok);
}

// 12 FF: the selected set in byte 3. 12 <set*16+unit>: the set's positions
// from byte 3 on, u16 steps or u32 lengths.
void CalibratorState::readPositions(Exchange& x) const {
    uint8_t sub = x.byte(2);
    Packet p = makePacket(cmd::getCalibratorPositions, sub);
    if (sub == sub::getSelectedPositionSet) {
        putU8(p, 3, selectedSet_);
        x.answer(p);
        return;
    }
    uint8_t set = sub >> 4, unit = sub & 0x0F;
    if (!x.accepts(positionSetValid(set) && unit <= unitSteps)) return;
    for (uint8_t i = 0; i < set; ++i) {
        uint16_t steps = storedPosition(set, i);
        if (unit == unitSteps)
            putU16(p, 3 + 2 * i, steps);
        else
            putU32(p, 3 + 4 * i, stepsToLength(steps, unit));
    }
    x.answer(p);
}

} // namespace fw
} // namespace tavixsim
