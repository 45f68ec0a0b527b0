// Calibration records of the calibrator: position calibrations and bore
// diameters (factory, user, past), the calibration in use, and the automatic
// calibration routine.
//
// Changing calibration data (automatic calibration, entering a bore
// diameter) needs the calibration enabled first with the enable code; it
// stays enabled until the instrument restarts. While the automatic
// calibration runs (3 s) the calibrator refuses moves and the system reports
// not ready.
//
// Records are named by a sub-code: its low nibble the kind (1 position
// calibration, 2 bore diameter), its high nibble the slot (C the user record,
// F the factory record, E a past record, whose index follows in byte 3 and
// is echoed before the record, D the number of past records). 0F <sub> reads
// a record, EE <sub> puts the factory or a past record in use. When it ends the instrument sends a calibration event,
// class 2 sub-class 1:
//   byte 11     1 completed, 0 aborted
//   byte 12     kind: 1 position calibration
//   bytes 13-16 date code of the new user record (0 when aborted)
#include "Calibration.h"

#include "TAVIXProtocol.h"
#include <algorithm>
#include <cmath>
#include <iterator>

namespace tavixsim {
namespace fw {

namespace cmd = tavixprotocol::command;
namespace sub = tavixprotocol::sub;
namespace reply = tavixprotocol::reply;
namespace event = tavixprotocol::event;

namespace {

enum Slot : uint8_t { slotUser = 0xC, slotCount = 0xD, slotPast = 0xE, slotFactory = 0xF };

int32_t nextDay(int32_t dateCode) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = dateCode / 10000, month = dateCode / 100 % 100, day = dateCode % 100;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int inMonth = days[(month - 1) % 12] + (month == 2 && leap ? 1 : 0);
    if (++day > inMonth) {
        day = 1;
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    return year * 10000 + month * 100 + day;
}

} // namespace

int CalibrationRecord::whole(RecordField field) const {
    switch (field) {
    case RecordField::valid:
        return valid ? 1 : 0;
    case RecordField::dateCode:
        return dateCode;
    case RecordField::automatic:
        return automatic ? 1 : 0;
    case RecordField::entered:
        return entered ? 1 : 0;
    case RecordField::offsetSteps:
        return offsetSteps;
    case RecordField::valueMm:
        break;
    }
    return 0;
}

void CalibrationRecord::setWhole(RecordField field, int value) {
    switch (field) {
    case RecordField::valid:
        valid = value != 0;
        break;
    case RecordField::dateCode:
        dateCode = value;
        break;
    case RecordField::automatic:
        automatic = value != 0;
        break;
    case RecordField::entered:
        entered = value != 0;
        break;
    case RecordField::offsetSteps:
        offsetSteps = static_cast<int16_t>(value);
        break;
    case RecordField::valueMm:
        break;
    }
}

void CalibrationStore::replaceUser(const CalibrationRecord& record) {
    if (user.valid) past.push_front(user);
    while (past.size() > maxPast) past.pop_back();
    user = record;
    factoryInUse = false;
}

namespace {

// The records' fields where the protocol description puts them, counted
// from the record's start (a user or factory record's place: a past record
// follows its echoed index).
namespace position = reply::getUserPositionCalibration;
namespace bore = reply::getUserBoreDiameter;
constexpr uint8_t fieldAt(tavixprotocol::FieldPlace field, tavixprotocol::FieldPlace first) {
    return static_cast<uint8_t>(field.offset - first.offset);
}
constexpr uint8_t widthOf(tavixprotocol::FieldPlace field) { return static_cast<uint8_t>(field.width); }

// valid, date code, automatic, offset, reference length
const RecordFieldAt positionFields[] = {
    {RecordField::valid, fieldAt(position::out1, position::out1), widthOf(position::out1)},
    {RecordField::dateCode, fieldAt(position::out2, position::out1), widthOf(position::out2)},
    {RecordField::automatic, fieldAt(position::out3, position::out1), widthOf(position::out3)},
    {RecordField::offsetSteps, fieldAt(position::out4, position::out1), widthOf(position::out4)},
    {RecordField::valueMm, fieldAt(position::out5, position::out1), widthOf(position::out5)},
};
// valid, entered, diameter
const RecordFieldAt boreFields[] = {
    {RecordField::valid, fieldAt(bore::out1, bore::out1), widthOf(bore::out1)},
    {RecordField::entered, fieldAt(bore::out2, bore::out1), widthOf(bore::out2)},
    {RecordField::valueMm, fieldAt(bore::out3, bore::out1), widthOf(bore::out3)},
};
static_assert(reply::getPastPositionCalibration::out1.offset == position::out1.offset + 1 &&
                  reply::getPastBoreDiameter::out1.offset == bore::out1.offset + 1,
              "a past record follows its index");

} // namespace

const CalibrationRecords::Kind CalibrationRecords::kinds[2] = {
    {1, &CalibrationRecords::position_, "position", positionFields, std::size(positionFields)},
    {2, &CalibrationRecords::bore_, "bore", boreFields, std::size(boreFields)},
};

const CalibrationRecords::Kind* CalibrationRecords::kindOf(uint8_t code) {
    for (const Kind& kind : kinds)
        if (kind.code == code) return &kind;
    return nullptr;
}

CalibrationRecords::CalibrationRecords()
    : position_{CalibrationRecord::position(20210301, false, 12, 50.0),
                CalibrationRecord::position(20240115, true, -3, 50.012),
                {CalibrationRecord::position(20230118, true, -2, 50.008),
                 CalibrationRecord::position(20220510, false, 1, 49.996)},
                false},
      bore_{CalibrationRecord::bore(false, 12.7),
            CalibrationRecord::bore(true, 12.705),
            {CalibrationRecord::bore(true, 12.702), CalibrationRecord::bore(false, 12.698)},
            false} {}

namespace {

void putRecord(Packet& p, size_t at, const RecordFieldAt* fields, size_t count, const CalibrationRecord& r) {
    for (size_t i = 0; i < count; ++i) {
        const RecordFieldAt& f = fields[i];
        if (f.field == RecordField::valueMm)
            putDecimal(p, at + f.offset, r.valueMm);
        else
            putUnsigned(p, at + f.offset, f.width, static_cast<uint32_t>(r.whole(f.field)));
    }
}

} // namespace

bool CalibrationRecords::refuses(Exchange& x, bool needsEnable) {
    if (running_) {
        x.refuse("Calibration running");
        return true;
    }
    if (needsEnable && !enabled_) {
        x.refuse("Calibration not enabled");
        return true;
    }
    return false;
}

void CalibrationRecords::advance(uint64_t nowUs, Events& events) {
    if (running_ && nowUs >= endUs_) end(endUs_, true, events);
}

void CalibrationRecords::restart() {
    running_ = false;
    enabled_ = false;
}

void CalibrationRecords::end(uint64_t atUs, bool completed, Events& events) {
    running_ = false;
    int32_t dateCode = 0;
    if (completed) {
        int32_t latest = std::max(position_.factory.dateCode, position_.user.dateCode);
        for (const CalibrationRecord& r : position_.past) latest = std::max(latest, r.dateCode);
        dateCode = nextDay(latest);
        // The routine finds a small zero offset that depends on the reference.
        int16_t offset = static_cast<int16_t>(std::lround(referenceMm_ * 1000.0) % 9 - 4);
        position_.replaceUser(CalibrationRecord::position(dateCode, true, offset, referenceMm_));
    }
    Packet e = events.stamped(event::class2Sub1::eventClass, event::class2Sub1::subClass, atUs);
    putU8(e, 11, completed ? 1 : 0);
    putU8(e, 12, 1);
    putU32(e, 13, static_cast<uint32_t>(dateCode));
    events.send(e);
}

void CalibrationRecords::abort(Exchange& x) {
    if (running_) end(x.now, false, x.events);
    x.status(Status::ok);
}

// EE 00 <code u32>: only the firmware's own code enables calibration.
void CalibrationRecords::enable(Exchange& x) {
    if (!x.accepts(getU32(x.request, 3) == enableCode)) return;
    enabled_ = true;
    x.status(Status::ok);
}

// EE 02 <reference length in mm, decimal text>.
void CalibrationRecords::startAutomatic(Exchange& x, bool calibratorIdle) {
    if (refuses(x, true)) return;
    if (!calibratorIdle) {
        x.refuse("Calibrator moving");
        return;
    }
    double reference = getDecimal(x.request, 3);
    if (!x.accepts(reference > 0.0 && reference <= 1000.0)) return;
    referenceMm_ = reference;
    running_ = true;
    endUs_ = x.now + automaticCalibrationUs;
    x.status(Status::ok);
}

// EE 03 <diameter in mm, decimal text>: becomes the user record, in use.
void CalibrationRecords::enterBoreDiameter(Exchange& x) {
    if (refuses(x, true)) return;
    double diameter = getDecimal(x.request, 3);
    if (!x.accepts(diameter > 0.0 && diameter <= 100.0)) return;
    bore_.replaceUser(CalibrationRecord::bore(true, diameter));
    x.status(Status::ok);
}

// A past record becomes the user record, and the user record it replaces
// becomes the latest past one.
void CalibrationRecords::select(Exchange& x) {
    uint8_t sub = x.byte(2);
    const Kind* kind = kindOf(sub & 0x0F);
    if (!kind) {
        x.status(Status::unknownCommand);
        return;
    }
    if (refuses(x, false)) return;
    CalibrationStore& store = this->*kind->store;
    if (sub >> 4 == slotFactory) {
        store.factoryInUse = true;
    } else {
        uint8_t index = x.byte(3);
        if (!x.accepts(index < store.past.size())) return;
        CalibrationRecord r = store.past[index];
        store.past.erase(store.past.begin() + index);
        store.replaceUser(r);
    }
    x.status(Status::ok);
}

void CalibrationRecords::answerRecord(Exchange& x) const {
    uint8_t sub = x.byte(2);
    const Kind* kind = kindOf(sub & 0x0F);
    if (!kind) {
        x.status(Status::unknownCommand);
        return;
    }
    const CalibrationStore& store = this->*kind->store;
    Packet p = makePacket(cmd::getUserPositionCalibration, sub);
    switch (sub >> 4) {
    case slotUser:
        putRecord(p, position::out1.offset, kind->fields, kind->fieldCount, store.user);
        break;
    case slotFactory:
        putRecord(p, position::out1.offset, kind->fields, kind->fieldCount, store.factory);
        break;
    case slotCount:
        putU8(p, reply::getPastPositionCalibrationCount::count.offset, static_cast<uint8_t>(store.past.size()));
        break;
    default: { // past, counted from 0 (the most recent)
        uint8_t index = x.byte(3);
        if (!x.accepts(index < store.past.size())) return;
        putU8(p, reply::getPastPositionCalibration::index.offset, index);
        putRecord(p, reply::getPastPositionCalibration::out1.offset, kind->fields, kind->fieldCount, store.past[index]);
    }
    }
    x.answer(p);
}

// Date code of the position calibration in use, bore diameter in use; from
// firmware 0.1 on also its validity, offset and reference length.
void CalibrationRecords::answerInUse(Exchange& x, bool shortLayout) const {
    const CalibrationRecord& position = position_.inUse();
    namespace at = reply::getCalibratorCalibration;
    Packet p = makePacket(cmd::getCalibratorCalibration, sub::getCalibratorCalibration);
    putU32(p, at::out1.offset, static_cast<uint32_t>(position.dateCode));
    putDecimal(p, at::out2.offset, bore_.inUse().valueMm);
    if (!shortLayout) {
        putU8(p, at::out3.offset, position.valid ? 1 : 0);
        putU16(p, at::out4.offset, static_cast<uint16_t>(position.offsetSteps));
        putDecimal(p, at::out5.offset, position.valueMm);
    }
    x.answer(p);
}

} // namespace fw
} // namespace tavixsim
