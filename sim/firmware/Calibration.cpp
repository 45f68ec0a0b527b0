// Calibration records of the calibrator: position calibrations and bore
// diameters (factory, user, past), the calibration in use, and the automatic
// calibration routine.
//
// Changing calibration data (automatic calibration, entering a bore
// diameter) needs the calibration enabled first with the enable code; it
// stays enabled until the instrument restarts. While the automatic
// calibration runs (3 s) the calibrator refuses moves and the system reports
// not ready. When it ends the instrument sends a calibration event, class 2
// sub-class 1:
//   byte 11     1 completed, 0 aborted
//   byte 12     kind: 1 position calibration
//   bytes 13-16 date code of the new user record (0 when aborted)
#include "Model.h"

#include <algorithm>
#include <cmath>

namespace tavixsim {
namespace fw {

namespace {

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

void putPositionCalibration(Packet& p, size_t at, const PositionCalibration& r) {
    putU8(p, at, r.valid ? 1 : 0);
    putU32(p, at + 1, static_cast<uint32_t>(r.dateCode));
    putU8(p, at + 5, r.automatic ? 1 : 0);
    putU16(p, at + 6, static_cast<uint16_t>(r.offsetSteps));
    putDecimal(p, at + 8, r.referenceMm);
}

void putBoreDiameter(Packet& p, size_t at, const BoreDiameter& r) {
    putU8(p, at, r.valid ? 1 : 0);
    putU8(p, at + 1, r.entered ? 1 : 0);
    putDecimal(p, at + 2, r.diameterMm);
}

} // namespace

bool Model::calibrationBlocked(Exchange& x, bool needsEnable) {
    if (calibrating_) {
        x.refuse("Calibration running");
        return true;
    }
    if (needsEnable && !calibrationEnabled_) {
        x.refuse("Calibration not enabled");
        return true;
    }
    return false;
}

void Model::endCalibration(uint64_t atUs, bool completed, std::vector<Packet>& events) {
    calibrating_ = false;
    int32_t dateCode = 0;
    if (completed) {
        int32_t latest = positionCalibration_.factory.dateCode;
        latest = std::max(latest, positionCalibration_.user.dateCode);
        for (const PositionCalibration& r : positionCalibration_.past)
            latest = std::max(latest, r.dateCode);
        dateCode = nextDay(latest);
        // The routine finds a small zero offset that depends on the reference.
        int16_t offset = static_cast<int16_t>(std::lround(calibrationArgument_ * 1000.0) % 9 - 4);
        positionCalibration_.replaceUser({true, dateCode, true, offset, calibrationArgument_});
    }
    Packet e = eventPacket(0x02, 0x01, atUs);
    putU8(e, 11, completed ? 1 : 0);
    putU8(e, 12, 1);
    putU32(e, 13, static_cast<uint32_t>(dateCode));
    events.push_back(e);
}

void Model::cmdAbortCalibration(Exchange& x) {
    if (calibrating_)
        endCalibration(x.now, false, x.events);
    x.status(kStatusOk);
}

// EE 00 <code u32>: only the firmware's own code enables calibration.
void Model::cmdCalibrationEnable(Exchange& x) {
    if (getU32(x.request, 3) != kCalibrationEnableCode) {
        x.status(kStatusInvalidParameter);
        return;
    }
    calibrationEnabled_ = true;
    x.status(kStatusOk);
}

// EE 02 <reference length in mm, decimal text>.
void Model::cmdStartAutoCalibration(Exchange& x) {
    if (calibrationBlocked(x, true))
        return;
    if (motion_ != kIdle) {
        x.refuse("Calibrator moving");
        return;
    }
    double reference = getDecimal(x.request, 3);
    if (!(reference > 0.0 && reference <= 1000.0)) {
        x.status(kStatusInvalidParameter);
        return;
    }
    calibrationArgument_ = reference;
    calibrating_ = true;
    calibrationEndUs_ = x.now + kAutoCalibrationUs;
    x.status(kStatusOk);
}

// EE 03 <diameter in mm, decimal text>: becomes the user record, in use.
void Model::cmdSetBoreDiameter(Exchange& x) {
    if (calibrationBlocked(x, true))
        return;
    double diameter = getDecimal(x.request, 3);
    if (!(diameter > 0.0 && diameter <= 100.0)) {
        x.status(kStatusInvalidParameter);
        return;
    }
    boreDiameter_.replaceUser({true, true, diameter});
    x.status(kStatusOk);
}

// EE E1/E2 <index>: the past record becomes the user record, and the user
// record it replaces becomes the latest past one.
void Model::cmdSetToPastPositionCalibration(Exchange& x) {
    if (calibrationBlocked(x, false))
        return;
    uint8_t index = x.byte(3);
    if (index >= positionCalibration_.past.size()) {
        x.status(kStatusInvalidParameter);
        return;
    }
    PositionCalibration r = positionCalibration_.past[index];
    positionCalibration_.past.erase(positionCalibration_.past.begin() + index);
    positionCalibration_.replaceUser(r);
    x.status(kStatusOk);
}

void Model::cmdSetToPastBoreDiameter(Exchange& x) {
    if (calibrationBlocked(x, false))
        return;
    uint8_t index = x.byte(3);
    if (index >= boreDiameter_.past.size()) {
        x.status(kStatusInvalidParameter);
        return;
    }
    BoreDiameter r = boreDiameter_.past[index];
    boreDiameter_.past.erase(boreDiameter_.past.begin() + index);
    boreDiameter_.replaceUser(r);
    x.status(kStatusOk);
}

void Model::cmdSetToFactoryPositionCalibration(Exchange& x) {
    if (calibrationBlocked(x, false))
        return;
    positionCalibration_.factoryInUse = true;
    x.status(kStatusOk);
}

void Model::cmdSetToFactoryBoreDiameter(Exchange& x) {
    if (calibrationBlocked(x, false))
        return;
    boreDiameter_.factoryInUse = true;
    x.status(kStatusOk);
}

// 0F 00: date code of the position calibration in use, bore diameter in use;
// from firmware 0.1 on also its validity, offset and reference length.
void Model::cmdCalibrationInUse(Exchange& x) {
    const PositionCalibration& position = positionCalibration_.inUse();
    Packet p = makePacket(0x0F, 0x00);
    putU32(p, 3, static_cast<uint32_t>(position.dateCode));
    putDecimal(p, 7, boreDiameter_.inUse().diameterMm);
    if (!firmwareBefore01()) {
        putU8(p, 23, position.valid ? 1 : 0);
        putU16(p, 24, static_cast<uint16_t>(position.offsetSteps));
        putDecimal(p, 26, position.referenceMm);
    }
    x.answer(p);
}

void Model::cmdUserPositionCalibration(Exchange& x) {
    Packet p = makePacket(0x0F, 0xC1);
    putPositionCalibration(p, 3, positionCalibration_.user);
    x.answer(p);
}

void Model::cmdFactoryPositionCalibration(Exchange& x) {
    Packet p = makePacket(0x0F, 0xF1);
    putPositionCalibration(p, 3, positionCalibration_.factory);
    x.answer(p);
}

// Past indices count from 0 (the most recent).
void Model::cmdPastPositionCalibration(Exchange& x) {
    uint8_t index = x.byte(3);
    if (index >= positionCalibration_.past.size()) {
        x.status(kStatusInvalidParameter);
        return;
    }
    Packet p = makePacket(0x0F, 0xE1);
    putU8(p, 3, index);
    putPositionCalibration(p, 4, positionCalibration_.past[index]);
    x.answer(p);
}

void Model::cmdPastPositionCalibrationCount(Exchange& x) {
    Packet p = makePacket(0x0F, 0xD1);
    putU8(p, 3, static_cast<uint8_t>(positionCalibration_.past.size()));
    x.answer(p);
}

void Model::cmdUserBoreDiameter(Exchange& x) {
    Packet p = makePacket(0x0F, 0xC2);
    putBoreDiameter(p, 3, boreDiameter_.user);
    x.answer(p);
}

void Model::cmdFactoryBoreDiameter(Exchange& x) {
    Packet p = makePacket(0x0F, 0xF2);
    putBoreDiameter(p, 3, boreDiameter_.factory);
    x.answer(p);
}

void Model::cmdPastBoreDiameter(Exchange& x) {
    uint8_t index = x.byte(3);
    if (index >= boreDiameter_.past.size()) {
        x.status(kStatusInvalidParameter);
        return;
    }
    Packet p = makePacket(0x0F, 0xE2);
    putU8(p, 3, index);
    putBoreDiameter(p, 4, boreDiameter_.past[index]);
    x.answer(p);
}

void Model::cmdPastBoreDiameterCount(Exchange& x) {
    Packet p = makePacket(0x0F, 0xD2);
    putU8(p, 3, static_cast<uint8_t>(boreDiameter_.past.size()));
    x.answer(p);
}

} // namespace fw
} // namespace tavixsim
