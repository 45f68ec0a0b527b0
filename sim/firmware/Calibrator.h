// The calibrator: the motor's place and motion, its tuning, its bounds and the
// three position sets (Calibrator.cpp).
#pragma once

#include "Exchange.h"

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace tavixsim {
namespace fw {

class CalibratorState {
public:
    // Motor steps 0..maxSteps; 4000 steps per second.
    static constexpr uint16_t maxSteps = 20000;
    static constexpr uint64_t microsecondsPerStep = 250;
    static constexpr uint64_t tuneUs = 400000;

    // Sets 4, 5 and 6, holding as many positions as their number.
    typedef std::array<std::array<uint16_t, 6>, 3> Positions;
    static bool positionSetValid(uint8_t set) { return set >= 4 && set <= 6; }
    // A length in steps to a wire length in a unit (0 mm x100, 1 inch x1000, 2 cm x1000).
    static uint32_t stepsToLength(uint16_t steps, uint8_t unit);

    CalibratorState();

    bool idle() const { return motion_ == Motion::idle; }
    bool moving() const { return motion_ == Motion::moving; }
    bool tuning() const { return motion_ == Motion::tuning; }
    uint16_t positionAt(uint64_t nowUs) const;
    uint8_t selectedSet() const { return selectedSet_; }
    const Positions& positions() const { return positions_; }

    // Ends the motion or tuning whose time has come, with its event.
    void advance(uint64_t nowUs, Events& events);
    // When the running motion or tuning ends; UINT64_MAX when none runs.
    uint64_t nextEndUs() const;
    // A restart: the motor stops where it is, without a word.
    void stop(uint64_t nowUs);

    // Requests. While a calibration runs (`calibrating`) the calibrator is
    // in its hands and refuses motions.
    void abortMove(Exchange& x);
    void tune(Exchange& x, bool calibrating);
    void move(Exchange& x, bool calibrating);
    void moveToPosition(Exchange& x, bool calibrating);
    void moveToPositionInSet(Exchange& x, bool calibrating);
    void answerBounds(Exchange& x) const;
    void writePositions(Exchange& x);
    void readPositions(Exchange& x) const;

    // State.cpp
    void save(std::ostream& out) const;
    bool load(const std::string& key, std::istream& in);

private:
    enum class Motion { idle, moving, tuning };
    // How a motion ended: byte 11 of the calibrator event.
    enum class MotionEnd : uint8_t { reached = 0, moveAborted = 1, tuned = 2, tuneAborted = 3 };

    bool lengthToSteps(uint32_t wire, uint8_t unit, uint16_t& steps) const;
    uint16_t& storedPosition(uint8_t set, uint8_t index) { return positions_[set - 4][index]; }
    uint16_t storedPosition(uint8_t set, uint8_t index) const { return positions_[set - 4][index]; }
    bool refusesMotion(Exchange& x, bool calibrating);
    void startMove(Exchange& x, uint16_t target, bool calibrating);
    void endMotion(uint64_t atUs, MotionEnd how, Events& events);

    uint16_t restPosition_ = 0;
    Motion motion_ = Motion::idle;
    uint16_t moveFrom_ = 0;
    uint16_t moveTo_ = 0;
    uint64_t motionStartUs_ = 0;
    uint64_t motionEndUs_ = 0;
    uint8_t selectedSet_ = 4;
    Positions positions_;
};

} // namespace fw
} // namespace tavixsim
