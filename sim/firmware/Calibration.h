// The calibration records and the automatic calibration routine
// (Calibration.cpp).
#pragma once

#include "Exchange.h"

#include <array>
#include <cstdint>
#include <deque>
#include <istream>
#include <ostream>
#include <string>

namespace tavixsim {
namespace fw {

// The fields of a calibration record: flags (valid, automatic, entered) and
// whole numbers (date code, offset), and one decimal value (valueMm).
enum class RecordField : uint8_t { valid, dateCode, automatic, entered, offsetSteps, valueMm };

// Where a field stands on the wire: its offset from the record's first byte
// and its width (1, 2 or 4 bytes big-endian; the decimal value is a 16-byte
// text).
struct RecordFieldAt {
    RecordField field;
    uint8_t offset;
    uint8_t width;
};

// One calibration record. A position calibration has its validity, a date
// code (YYYYMMDD), whether the automatic routine made it, the zero offset in
// motor steps and the reference length in mm; a bore diameter its validity,
// whether it was entered by hand (not factory-measured) and the diameter in
// mm. A kind's layout (Calibration.cpp) names the fields it uses.
struct CalibrationRecord {
    bool valid;
    int32_t dateCode;
    bool automatic;
    bool entered;
    int16_t offsetSteps;
    double valueMm;

    static CalibrationRecord position(int32_t dateCode, bool automatic, int16_t offsetSteps, double referenceMm) {
        return {true, dateCode, automatic, false, offsetSteps, referenceMm};
    }
    static CalibrationRecord bore(bool entered, double diameterMm) { return {true, 0, false, entered, 0, diameterMm}; }

    // A field other than valueMm as a whole number, flags 0 or 1.
    int whole(RecordField field) const;
    void setWhole(RecordField field, int value);
};

// Factory record, user record, past records (index 0 the most recent) and
// which of factory and user is in use.
struct CalibrationStore {
    static constexpr size_t maxPast = 8;

    CalibrationRecord factory;
    CalibrationRecord user;
    std::deque<CalibrationRecord> past;
    bool factoryInUse;

    const CalibrationRecord& inUse() const { return factoryInUse ? factory : user; }
    // A new user record: the old one, when valid, becomes the latest past one.
    void replaceUser(const CalibrationRecord& record);
};

class CalibrationRecords {
public:
    static constexpr uint32_t enableCode = 0x7A3C51E9;
    static constexpr uint64_t automaticCalibrationUs = 3000000;

    CalibrationRecords();

    bool running() const { return running_; }
    // Ends the automatic calibration when its time has come, with its event.
    void advance(uint64_t nowUs, Events& events);
    // When the running calibration ends; UINT64_MAX when none runs.
    uint64_t nextEndUs() const { return running_ ? endUs_ : UINT64_MAX; }
    // A restart: a running calibration is dropped without a word, and the
    // calibration must be enabled again.
    void restart();

    // Requests.
    void abort(Exchange& x);
    void enable(Exchange& x);
    void startAutomatic(Exchange& x, bool calibratorIdle);
    void enterBoreDiameter(Exchange& x);
    // EE <slot><kind> [index]: a past or the factory record into use.
    void select(Exchange& x);
    // 0F <slot><kind> [index]: one record, or the number of past records.
    void answerRecord(Exchange& x) const;
    // 0F 00: the records in use; `shortLayout` for firmware before 0.1.
    void answerInUse(Exchange& x, bool shortLayout) const;

    // State.cpp. Past records in a state text replace the present ones.
    void save(std::ostream& out) const;
    void beginLoad() { pastLoaded_ = {{false, false}}; }
    bool load(const std::string& key, std::istream& in);

private:
    // A kind of record: its code (the low nibble of the sub-codes that name
    // it), its store, its name in the state text and its wire layout, in the
    // order in which the state text also lists the fields.
    struct Kind {
        uint8_t code;
        CalibrationStore CalibrationRecords::*store;
        const char* stateName;
        const RecordFieldAt* fields;
        size_t fieldCount;
    };
    static const Kind kinds[2];
    static const Kind* kindOf(uint8_t code);

    bool refuses(Exchange& x, bool needsEnable);
    void end(uint64_t atUs, bool completed, Events& events);

    CalibrationStore position_;
    CalibrationStore bore_;
    bool enabled_ = false;
    bool running_ = false;
    uint64_t endUs_ = 0;
    double referenceMm_ = 0.0;
    std::array<bool, 2> pastLoaded_{{false, false}};
};

} // namespace fw
} // namespace tavixsim
