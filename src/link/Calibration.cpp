// Calibration records of the calibrator: the position calibration and the
// bore diameter, each as a factory record, a user record and a numbered list
// of past records, plus the calibration in use. Queries use command 0x0F,
// the calibration controls command 0xEE; request byte 2 selects the record
// (high four bits: the store, low four bits: the kind).
#include <cmath>

#include "link/CommandSupport.h"

namespace TAVIXSystem {

// The command families' shared pieces (CommandSupport.h).
using namespace commands;

namespace {

const unsigned char cmdReadCalibration = 0x0F;
const unsigned char cmdCalibrationControl = 0xEE;

const unsigned char selectInUse = 0x00;
const unsigned char selectUserPosition = 0xC1;
const unsigned char selectUserBore = 0xC2;
const unsigned char selectPastPositionCount = 0xD1;
const unsigned char selectPastBoreCount = 0xD2;
const unsigned char selectPastPosition = 0xE1;
const unsigned char selectPastBore = 0xE2;
const unsigned char selectFactoryPosition = 0xF1;
const unsigned char selectFactoryBore = 0xF2;

const unsigned char controlEnable = 0x00;
const unsigned char controlAutoCalibration = 0x02;
const unsigned char controlBoreDiameter = 0x03;

// The code the instrument's firmware requires before it accepts calibration
// changes.
const uint32_t calibrationEnableCode = 0x7A3C51E9u;

// Where a record starts in its reply: user and factory records at byte 3,
// past records one byte later, after the echoed index.
const int recordStart = 3;
const int pastRecordStart = 4;

// One calibration query: the exchange, the data-reply checks and the echo of
// the record selector (and of the index, for a past record).
TAVIXError queryCalibration(TAVIXLink& link, unsigned char selector, unsigned char index, bool echoesIndex,
                            unsigned char* response) {
    unsigned char request[packetSize] = {syncByte, cmdReadCalibration, selector, index};
    TAVIXError status = runDataQuery(link, request, response);
    if (status != TAVIX_OK) return status;
    if (response[2] != selector) return TAVIX_ERR_BAD_RESPONSE;
    if (echoesIndex && response[3] != index) return TAVIX_ERR_BAD_RESPONSE;
    return TAVIX_OK;
}

TAVIXError readPositionCalibration(TAVIXLink& link, unsigned char selector, unsigned char index, bool past, bool* out1,
                                   int32_t* out2, bool* out3, int16_t* out4, double* out5) {
    unsigned char response[packetSize];
    TAVIXError status = queryCalibration(link, selector, index, past, response);
    if (status != TAVIX_OK) return status;
    int at = past ? pastRecordStart : recordStart;
    if (out1 != nullptr) *out1 = response[at] != 0;
    if (out2 != nullptr) *out2 = TAVIXLink::bytesToINT32(response, at + 1);
    if (out3 != nullptr) *out3 = response[at + 5] != 0;
    if (out4 != nullptr) *out4 = TAVIXLink::bytesToINT16(response, at + 6);
    if (out5 != nullptr) *out5 = TAVIXLink::text16ToDouble(response, at + 8);
    return TAVIX_OK;
}

TAVIXError readBoreDiameter(TAVIXLink& link, unsigned char selector, unsigned char index, bool past, bool* out1,
                            bool* out2, double* out3) {
    unsigned char response[packetSize];
    TAVIXError status = queryCalibration(link, selector, index, past, response);
    if (status != TAVIX_OK) return status;
    int at = past ? pastRecordStart : recordStart;
    if (out1 != nullptr) *out1 = response[at] != 0;
    if (out2 != nullptr) *out2 = response[at + 1] != 0;
    if (out3 != nullptr) *out3 = TAVIXLink::text16ToDouble(response, at + 2);
    return TAVIX_OK;
}

TAVIXError readPastCount(TAVIXLink& link, unsigned char selector, uint8_t* count) {
    unsigned char response[packetSize];
    TAVIXError status = queryCalibration(link, selector, 0x00, false, response);
    if (status != TAVIX_OK) return status;
    if (count != nullptr) *count = response[3];
    return TAVIX_OK;
}

// Whole parts of up to 14 digits (15 characters with a sign).
const double maxDecimalMagnitude = 1e14;

// A calibration control that carries a value as decimal text.
TAVIXError sendDecimalControl(TAVIXLink& link, unsigned char control, double value) {
    // The text field holds 15 characters: a value that is not finite, or
    // whose whole part with its sign does not fit, cannot be sent as itself.
    if (!std::isfinite(value) || std::fabs(value) >= maxDecimalMagnitude) return TAVIX_ERR_INVALID_PARAMETER;
    unsigned char request[packetSize] = {syncByte, cmdCalibrationControl, control};
    TAVIXLink::doubleToText16(value, request, 3);
    return link.executeSimpleCommand(request);
}

} // namespace

TAVIXError TAVIXLink::abortCalibration() { return executeSimpleCommand(cmdAbort, 0x01, 0x00); }

TAVIXError TAVIXLink::calibrationEnable() {
    return gated(*this, [&]() -> TAVIXError {
        unsigned char request[packetSize] = {syncByte, cmdCalibrationControl, controlEnable};
        UINT32ToBytes(calibrationEnableCode, request, 3);
        return executeSimpleCommand(request);
    });
}

TAVIXError TAVIXLink::calibrationStartAutoCalibration(double value) {
    return gated(*this, [&] { return sendDecimalControl(*this, controlAutoCalibration, value); });
}

TAVIXError TAVIXLink::calibrationSetBoreDiameter(double diameter) {
    return gated(*this, [&] { return sendDecimalControl(*this, controlBoreDiameter, diameter); });
}

TAVIXError TAVIXLink::calibrationSetToFactoryPosCal() {
    return executeSimpleCommand(cmdCalibrationControl, selectFactoryPosition, 0x00);
}

TAVIXError TAVIXLink::calibrationSetToFactoryBoreDia() {
    return executeSimpleCommand(cmdCalibrationControl, selectFactoryBore, 0x00);
}

// Past indexes go out unchecked: the instrument knows which records it holds.
TAVIXError TAVIXLink::calibrationSetToPastPosCal(uint8_t index) {
    return executeSimpleCommand(cmdCalibrationControl, selectPastPosition, index);
}

TAVIXError TAVIXLink::calibrationSetToPastBoreDia(uint8_t index) {
    return executeSimpleCommand(cmdCalibrationControl, selectPastBore, index);
}

TAVIXError TAVIXLink::getCalibratorCalibration(int32_t* out1, double* out2, bool* out3, int16_t* out4, double* out5) {
    // Firmware before 0.1 answers with the first two fields only; the other
    // three then get the values that firmware implies.
    bool fullForm = isValidFunction(firmware01) == TAVIX_OK;
    unsigned char response[packetSize];
    TAVIXError status = queryCalibration(*this, selectInUse, 0x00, false, response);
    if (status != TAVIX_OK) return status;
    if (out1 != nullptr) *out1 = bytesToINT32(response, 3);
    if (out2 != nullptr) *out2 = text16ToDouble(response, 7);
    if (fullForm) {
        if (out3 != nullptr) *out3 = response[23] != 0;
        if (out4 != nullptr) *out4 = bytesToINT16(response, 24);
        if (out5 != nullptr) *out5 = text16ToDouble(response, 26);
    } else {
        if (out3 != nullptr) *out3 = true;
        if (out4 != nullptr) *out4 = -1;
        if (out5 != nullptr) *out5 = -1.0;
    }
    return TAVIX_OK;
}

TAVIXError TAVIXLink::getUserPositionCalibration(bool* out1, int32_t* out2, bool* out3, int16_t* out4, double* out5) {
    return gated(*this, [&]() -> TAVIXError {
        return readPositionCalibration(*this, selectUserPosition, 0x00, false, out1, out2, out3, out4, out5);
    });
}

TAVIXError TAVIXLink::getFactoryPositionCalibration(bool* out1, int32_t* out2, bool* out3, int16_t* out4,
                                                    double* out5) {
    return gated(*this, [&]() -> TAVIXError {
        return readPositionCalibration(*this, selectFactoryPosition, 0x00, false, out1, out2, out3, out4, out5);
    });
}

TAVIXError TAVIXLink::getPastPositionCalibration(uint8_t index, bool* out1, int32_t* out2, bool* out3, int16_t* out4,
                                                 double* out5) {
    return gated(*this, [&]() -> TAVIXError {
        return readPositionCalibration(*this, selectPastPosition, index, true, out1, out2, out3, out4, out5);
    });
}

TAVIXError TAVIXLink::getPastPositionCalibrationCount(uint8_t* count) {
    return gated(*this, [&] { return readPastCount(*this, selectPastPositionCount, count); });
}

TAVIXError TAVIXLink::getUserBoreDiameter(bool* out1, bool* out2, double* out3) {
    return gated(*this, [&] { return readBoreDiameter(*this, selectUserBore, 0x00, false, out1, out2, out3); });
}

TAVIXError TAVIXLink::getFactoryBoreDiameter(bool* out1, bool* out2, double* out3) {
    return gated(*this, [&] { return readBoreDiameter(*this, selectFactoryBore, 0x00, false, out1, out2, out3); });
}

TAVIXError TAVIXLink::getPastBoreDiameter(uint8_t index, bool* out1, bool* out2, double* out3) {
    return gated(*this, [&] { return readBoreDiameter(*this, selectPastBore, index, true, out1, out2, out3); });
}

TAVIXError TAVIXLink::getPastBoreDiameterCount(uint8_t* count) {
    return gated(*this, [&] { return readPastCount(*this, selectPastBoreCount, count); });
}

} // namespace TAVIXSystem
