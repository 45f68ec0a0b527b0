// The instrument model behind Firmware: one controller with its calibrator,
// calibration store, settings, up to four probes, measurement stream and
// bootloader. Its members are spread over files by concern:
//   Model.cpp        construction, time keeping, poll, configuration
//   Application.cpp  command table and dispatch in both modes, version texts
//   Calibrator.cpp   motion, tuning, bounds, position sets
//   Calibration.cpp  position calibrations and bore diameters
//   Settings.cpp     preamp, settings table, settings events
//   System.cpp       system and probe information, heater, rate, reboot
//   Measurements.cpp measurement stream and floods
//   Derived.cpp      answers derived from the request, for stress tests
//   Bootloader.cpp   framing, flash and the bootloader's commands
//   State.cpp        what the instrument keeps while switched off
// Nothing here blocks or reads a clock: every entry point is given the time.
// The model is not thread-safe; the bus serialises calls per instrument.
#pragma once

#include "Firmware.h"
#include "Wire.h"

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace tavixsim {
namespace fw {

// One request being handled: the packet, the time and where its packets go.
struct Exchange {
    const Packet& request;
    uint64_t now;
    std::vector<Packet>& answers;
    std::vector<Packet>& events;

    uint8_t byte(size_t i) const { return request[i]; }
    void answer(const Packet& p) { answers.push_back(p); }
    void status(uint8_t code) { answers.push_back(statusPacket(code)); }
    void refuse(const std::string& text) { answers.push_back(statusPacket(kStatusMessage, text)); }
};

// Position calibration record: valid, date code (YYYYMMDD), made by the
// automatic routine, zero offset in motor steps, reference length in mm.
struct PositionCalibration {
    bool valid;
    int32_t dateCode;
    bool automatic;
    int16_t offsetSteps;
    double referenceMm;
};

// Bore diameter record: valid, entered by hand (not factory-measured), mm.
struct BoreDiameter {
    bool valid;
    bool entered;
    double diameterMm;
};

// Factory record, user record, past records (index 0 the most recent) and
// which of factory and user is in use.
template <typename Record>
struct CalibrationStore {
    Record factory;
    Record user;
    std::deque<Record> past;
    bool factoryInUse;

    const Record& inUse() const { return factoryInUse ? factory : user; }
    // A new user record: the old one, when valid, becomes the latest past one.
    void replaceUser(const Record& record) {
        if (user.valid)
            past.push_front(user);
        while (past.size() > kMaxPast)
            past.pop_back();
        user = record;
        factoryInUse = false;
    }
    static constexpr size_t kMaxPast = 8;
};

// Snapshot of everything that settings events report, to find what a
// request changed.
struct SettingsSnapshot {
    std::array<std::array<uint32_t, 2>, 8> settings;
    uint8_t selectedSet;
    std::array<std::array<uint16_t, 6>, 3> positions;
};

// Incoming bootloader byte stream: hunts for SOH, then collects the frame's
// unescaped bytes up to EOT. The escape state runs from the frame start, so
// a DLE escapes exactly the next byte, also across packets.
class FrameDecoder {
public:
    void reset();
    // Feeds stream bytes; every frame that ends among them is appended.
    void feed(const uint8_t* data, size_t length, std::vector<std::vector<uint8_t>>& frames);

private:
    static constexpr size_t kMaxFrame = 1024; // longer is garbage: dropped
    bool inFrame = false;
    bool escaped = false;
    bool overflow = false;
    std::vector<uint8_t> content;
};

class Model {
public:
    explicit Model(const std::string& serial);

    void handleRequest(const Packet& request, uint64_t nowUs, std::vector<Packet>& answers,
                       std::vector<Packet>& events);
    uint64_t poll(uint64_t nowUs, std::vector<Packet>& events);
    void makeMeasurements(int count, uint64_t nowUs, std::vector<Packet>& events);

    void setVersionText(int index, const std::string& text);
    int mode() const { return mode_; }
    void setMode(int mode);
    void setStreamRate(uint32_t perSecond);
    void setDerivedAnswers(bool on) { derived_ = on; }
    void setProbeCount(int count);
    void setPluginSerials(const std::string& serials);
    void setControllerSerial(const std::string& serial) { controllerSerial_ = serial; }
    void setBootloaderVersion(int major, int minor);
    void setUpdatedFirmwareText(const std::string& text) { updatedFirmwareText_ = text; }
    const std::vector<uint8_t>& flash() const { return flash_; }

    // ---- State.cpp: what survives switching off, as text
    std::string saveState() const;
    bool loadState(const std::string& text);

    typedef void (Model::*Handler)(Exchange&);

    // Calibrator geometry: motor steps 0..kMaxSteps, 0.005 mm per step, step 0
    // at 2.5 mm; speed 4000 steps per second.
    static constexpr uint16_t kMaxSteps = 20000;
    static constexpr uint64_t kMicrosecondsPerStep = 250;
    static constexpr uint64_t kTuneUs = 400000;
    static constexpr uint64_t kAutoCalibrationUs = 3000000;
    static constexpr uint64_t kWarmUpUs = 1000000;
    static constexpr uint32_t kCalibrationEnableCode = 0x7A3C51E9;
    static constexpr int kMaxProbes = 4;

private:
    // ---- Model.cpp: time and scheduling
    void observe(uint64_t& nowUs);
    uint64_t stamp(uint64_t nowUs) const { return nowUs - bootUs_; }
    Packet eventPacket(uint8_t eventClass, uint8_t sub, uint64_t nowUs) const;
    void advance(uint64_t nowUs, std::vector<Packet>& events); // ends what is due
    void restart(uint64_t nowUs, int mode);                    // reboot or jump
    bool firmwareBefore01() const;

    // ---- Application.cpp
    static Handler findHandler(uint8_t command, uint8_t sub, int mode);
    void cmdVersion(Exchange& x);

    // ---- Calibrator.cpp
    enum MotionKind { kIdle, kMoving, kTuning };
    enum MotionEnd : uint8_t { kReached = 0, kMoveAborted = 1, kTuned = 2, kTuneAborted = 3 };
    uint16_t positionAt(uint64_t nowUs) const;
    bool lengthToSteps(uint32_t wire, uint8_t unit, uint16_t& steps) const;
    static uint32_t stepsToLength(uint16_t steps, uint8_t unit);
    bool positionSetValid(uint8_t set) const { return set >= 4 && set <= 6; }
    uint16_t& storedPosition(uint8_t set, uint8_t index) { return positions_[set - 4][index]; }
    void startMove(Exchange& x, uint16_t target);
    bool calibratorBusy(Exchange& x);
    void endMotion(uint64_t atUs, MotionEnd how, std::vector<Packet>& events);
    void cmdAbortMove(Exchange& x);
    void cmdTune(Exchange& x);
    void cmdMove(Exchange& x);
    void cmdBounds(Exchange& x);
    void cmdWritePositions(Exchange& x);
    void cmdReadPositions(Exchange& x);
    void cmdMoveToPosition(Exchange& x);
    void cmdMoveToPositionInSet(Exchange& x);

    // ---- Calibration.cpp
    bool calibrationBlocked(Exchange& x, bool needsEnable);
    void endCalibration(uint64_t atUs, bool completed, std::vector<Packet>& events);
    void cmdAbortCalibration(Exchange& x);
    void cmdCalibrationEnable(Exchange& x);
    void cmdStartAutoCalibration(Exchange& x);
    void cmdSetBoreDiameter(Exchange& x);
    void cmdSetToPastPositionCalibration(Exchange& x);
    void cmdSetToPastBoreDiameter(Exchange& x);
    void cmdSetToFactoryPositionCalibration(Exchange& x);
    void cmdSetToFactoryBoreDiameter(Exchange& x);
    void cmdCalibrationInUse(Exchange& x);
    void cmdUserPositionCalibration(Exchange& x);
    void cmdFactoryPositionCalibration(Exchange& x);
    void cmdPastPositionCalibration(Exchange& x);
    void cmdPastPositionCalibrationCount(Exchange& x);
    void cmdUserBoreDiameter(Exchange& x);
    void cmdFactoryBoreDiameter(Exchange& x);
    void cmdPastBoreDiameter(Exchange& x);
    void cmdPastBoreDiameterCount(Exchange& x);

    // ---- Settings.cpp
    uint32_t settingValue(int id, int element) const;
    void setSettingValue(int id, int element, uint32_t value, uint64_t nowUs);
    SettingsSnapshot snapshot() const;
    void reportChanges(const SettingsSnapshot& before, uint64_t nowUs, std::vector<Packet>& events);
    void cmdSetGain(Exchange& x);
    void cmdGetGain(Exchange& x);
    void cmdSetMicResponse(Exchange& x);
    void cmdResetPreamp(Exchange& x);
    void cmdResetDefaults(Exchange& x);
    void cmdResetSetting(Exchange& x);
    void cmdGetSettings(Exchange& x);

    // ---- System.cpp
    bool probePresent(uint8_t probe) const { return probe >= 1 && probe <= probeCount_; }
    std::string pluginSerials() const;
    double heaterTemperature(int index, uint64_t nowUs) const;
    void setHeaterSetpoint(int index, uint16_t setpoint, uint64_t nowUs);
    void setRate(uint32_t perSecond, uint64_t nowUs);
    void cmdSetHeater(Exchange& x);
    void cmdGetHeater(Exchange& x);
    void cmdSetRate(Exchange& x);
    void cmdTimeStamp(Exchange& x);
    void cmdSystemStatus(Exchange& x);
    void cmdProbeCount(Exchange& x);
    void cmdProbePresent(Exchange& x);
    void cmdProbeSerial(Exchange& x);
    void cmdServiceDate(Exchange& x);
    void cmdControllerSerial(Exchange& x);
    void cmdPluginSerials(Exchange& x);
    void cmdReady(Exchange& x);
    void cmdReboot(Exchange& x);
    void emitProbeEvents(uint64_t nowUs, std::vector<Packet>& events);

    // ---- Measurements.cpp
    Packet measurement(uint64_t stampUs);
    void emitStream(uint64_t nowUs, std::vector<Packet>& events);
    uint64_t nextMeasurementUs() const;

    // ---- Derived.cpp
    bool answerDerived(Exchange& x) const;

    // ---- Bootloader.cpp
    void cmdFramePacket(Exchange& x);
    void cmdCheckApplication(Exchange& x);
    void handleFrame(const std::vector<uint8_t>& frame, Exchange& x);
    void answerFrame(Exchange& x, const std::vector<uint8_t>& content);
    void bootReadVersion(const std::vector<uint8_t>& content, Exchange& x);
    void bootErase(const std::vector<uint8_t>& content, Exchange& x);
    void bootProgram(const std::vector<uint8_t>& content, Exchange& x);
    void bootReadCrc(const std::vector<uint8_t>& content, Exchange& x);
    void bootJump(const std::vector<uint8_t>& content, Exchange& x);
    bool applicationPresent() const;
    std::string versionInImage() const;

    // Identity and version
    std::string controllerSerial_;
    std::array<std::string, 4> versionText_;
    std::string updatedFirmwareText_;
    std::string pluginSerials_;
    bool pluginSerialsSet_ = false;
    int mode_ = 0;
    bool derived_ = false;

    // Time: the instrument clock counts microseconds from its last start.
    bool clockStarted_ = false;
    uint64_t bootUs_ = 0;
    uint64_t lastNowUs_ = 0;
    uint64_t readyAtUs_ = 0;

    // Probes (numbered 1..4; index 0..3)
    struct Probe {
        uint8_t gain;
        uint8_t micResponse;
        uint16_t heaterSetpoint; // x100; 0 = heater off
        double heaterFrom;       // temperature (x100) when the set point last changed
        uint64_t heaterSinceUs;
        std::string serial;
        int32_t serviceDate[3];  // year, month, day
    };
    std::array<Probe, kMaxProbes> probes_;
    int probeCount_ = 2;
    bool probesChanged_ = false;
    struct ProbeChange {
        uint8_t probe;
        bool arrived;
    };
    std::vector<ProbeChange> pendingProbeChanges_;

    // Settings without a home elsewhere
    uint8_t averaging_ = 1;
    std::array<uint8_t, 2> channelEnabled_{{1, 1}};
    uint8_t displayUnit_ = 0;
    uint8_t brightness_ = 5;

    // Calibrator
    uint16_t restPosition_ = 0;
    MotionKind motion_ = kIdle;
    uint16_t moveFrom_ = 0;
    uint16_t moveTo_ = 0;
    uint64_t motionStartUs_ = 0;
    uint64_t motionEndUs_ = 0;
    uint8_t selectedSet_ = 4;
    std::array<std::array<uint16_t, 6>, 3> positions_;

    // Calibration
    CalibrationStore<PositionCalibration> positionCalibration_;
    CalibrationStore<BoreDiameter> boreDiameter_;
    bool calibrationEnabled_ = false;
    bool calibrating_ = false;
    uint64_t calibrationEndUs_ = 0;
    double calibrationArgument_ = 0.0;

    // Measurement stream
    uint32_t streamRate_ = 0;
    bool streamAnchored_ = false;
    uint64_t streamAnchorUs_ = 0;
    uint64_t streamEmitted_ = 0;
    uint32_t sequence_ = 0;
    bool anyStamp_ = false;
    uint64_t lastStampUs_ = 0;

    // Bootloader
    FrameDecoder decoder_;
    std::vector<uint8_t> flash_;
    uint8_t bootMajor_ = 1;
    uint8_t bootMinor_ = 2;
    uint32_t recordBase_ = 0;
    bool imageComplete_ = false;
    bool imageFaulty_ = false;
};

} // namespace fw
} // namespace tavixsim
