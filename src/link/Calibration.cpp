// Calibration records of the calibrator: the position calibration and the
// bore diameter, each as a factory record, a user record and a numbered list
// of past records, plus the calibration in use. Queries share one command,
// the calibration controls another; request byte 2 selects the record (high
// four bits: the store, low four bits: the kind).
#include <cmath>

#include "link/CommandSupport.h"

namespace TAVIXSystem {

// The command families' shared pieces (CommandSupport.h).
using namespace commands;

namespace {

const unsigned char cmdReadCalibration = cmd::getCalibratorCalibration;
const unsigned char cmdCalibrationControl = cmd::calibrationEnable;

// The code the instrument's firmware requires before it accepts calibration
// changes.
const uint32_t calibrationEnableCode = 0x7A3C51E9u;

// Where a record starts in its reply: user and factory records at byte 3,
// past records one byte later, after the echoed index.
const int recordStart = reply::getUserPositionCalibration::out1.offset;
const int pastRecordStart = reply::getPastPositionCalibration::out1.offset;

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
    if (count != nullptr) *count = response[reply::getPastPositionCalibrationCount::count.offset];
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
    TAVIXLink::doubleToText16(value, request, request::calibrationSetBoreDiameter::diameter.offset);
    return link.executeSimpleCommand(request);
}

} // namespace

TAVIXError TAVIXLink::abortCalibration() {
    return executeSimpleCommand(cmd::abortCalibration, sub::abortCalibration, 0x00);
}

TAVIXError TAVIXLink::calibrationEnable() {
    return gated(*this, [&]() -> TAVIXError {
        unsigned char request[packetSize] = {syncByte, cmd::calibrationEnable, sub::calibrationEnable};
        UINT32ToBytes(calibrationEnableCode, request, request::calibrationEnable::code.offset);
        return executeSimpleCommand(request);
    });
}

TAVIXError TAVIXLink::calibrationStartAutoCalibration(double value) {
    return gated(*this, [&] { return sendDecimalControl(*this, sub::calibrationStartAutoCalibration, value); });
}

TAVIXError TAVIXLink::calibrationSetBoreDiameter(double diameter) {
    return gated(*this, [&] { return sendDecimalControl(*this, sub::calibrationSetBoreDiameter, diameter); });
}

TAVIXError TAVIXLink::calibrationSetToFactoryPosCal() {
    return executeSimpleCommand(cmd::calibrationSetToFactoryPosCal, sub::calibrationSetToFactoryPosCal, 0x00);
}

TAVIXError TAVIXLink::calibrationSetToFactoryBoreDia() {
    return executeSimpleCommand(cmd::calibrationSetToFactoryBoreDia, sub::calibrationSetToFactoryBoreDia, 0x00);
}

// Past indexes go out unchecked: the instrument knows which records it holds.
TAVIXError TAVIXLink::calibrationSetToPastPosCal(uint8_t index) {
    return executeSimpleCommand(cmd::calibrationSetToPastPosCal, sub::calibrationSetToPastPosCal, index);
}

TAVIXError TAVIXLink::calibrationSetToPastBoreDia(uint8_t index) {
    return executeSimpleCommand(cmd::calibrationSetToPastBoreDia, sub::calibrationSetToPastBoreDia, index);
}

TAVIXError TAVIXLink::getCalibratorCalibration(int32_t* out1, double* out2, bool* out3, int16_t* out4, double* out5) {
    // Firmware before 0.1 answers with the first two fields only; the other
    // three then get the values that firmware implies.
    bool fullForm = isValidFunction(firmware01) == TAVIX_OK;
    unsigned char response[packetSize];
    namespace at = reply::getCalibratorCalibration;
    TAVIXError status = queryCalibration(*this, sub::getCalibratorCalibration, 0x00, false, response);
    if (status != TAVIX_OK) return status;
    if (out1 != nullptr) *out1 = bytesToINT32(response, at::out1.offset);
    if (out2 != nullptr) *out2 = text16ToDouble(response, at::out2.offset);
    if (fullForm) {
        if (out3 != nullptr) *out3 = response[at::out3.offset] != 0;
        if (out4 != nullptr) *out4 = bytesToINT16(response, at::out4.offset);
        if (out5 != nullptr) *out5 = text16ToDouble(response, at::out5.offset);
    } else {
        if (out3 != nullptr) *out3 = true;
        if (out4 != nullptr) *out4 = -1;
        if (out5 != nullptr) *out5 = -1.0;
    }
    return TAVIX_OK;
}

TAVIXError TAVIXLink::getUserPositionCalibration(bool* out1, int32_t* out2, bool* out3, int16_t* out4, double* out5) {
    return gated(*this, [&]() -> TAVIXError {
        return readPositionCalibration(*this, sub::getUserPositionCalibration, 0x00, false, out1, out2, out3, out4, out5);
    });
}

TAVIXError TAVIXLink::getFactoryPositionCalibration(bool* out1, int32_t* out2, bool* out3, int16_t* out4,
                                                    double* out5) {
    return gated(*this, [&]() -> TAVIXError {
        return readPositionCalibration(*this, sub::getFactoryPositionCalibration, 0x00, false, out1, out2, out3, out4, out5);
    });
}

TAVIXError TAVIXLink::getPastPositionCalibration(uint8_t index, bool* out1, int32_t* out2, bool* out3, int16_t* out4,
                                                 double* out5) {
    return gated(*this, [&]() -> TAVIXError {
        return readPositionCalibration(*this, sub::getPastPositionCalibration, index, true, out1, out2, out3, out4, out5);
    });
}

TAVIXError TAVIXLink::getPastPositionCalibrationCount(uint8_t* count) {
    return gated(*this, [&] { return readPastCount(*this, sub::getPastPositionCalibrationCount, count); });
}

TAVIXError TAVIXLink::getUserBoreDiameter(bool* out1, bool* out2, double* out3) {
    return gated(*this, [&] { return readBoreDiameter(*this, sub::getUserBoreDiameter, 0x00, false, out1, out2, out3); });
}

TAVIXError TAVIXLink::getFactoryBoreDiameter(bool* out1, bool* out2, double* out3) {
    return gated(*this, [&] { return readBoreDiameter(*this, sub::getFactoryBoreDiameter, 0x00, false, out1, out2, out3); });
}

TAVIXError TAVIXLink::getPastBoreDiameter(uint8_t index, bool* out1, bool* out2, double* out3) {
    return gated(*this, [&] { return readBoreDiameter(*this, sub::getPastBoreDiameter, index, true, out1, out2, out3); });
}

TAVIXError TAVIXLink::getPastBoreDiameterCount(uint8_t* count) {
    return gated(*this, [&] { return readPastCount(*this, sub::getPastBoreDiameterCount, count); });
}

} // namespace TAVIXSystem
