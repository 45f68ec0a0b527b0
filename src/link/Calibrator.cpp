// Calibrator motion and positions: moving, tuning and stopping the
// calibrator, its bounds, and the three position sets (4, 5 and 6 positions)
// the instrument stores. The library keeps none of it; every query asks the
// instrument.
//
// On the wire a position set and a unit code share one byte: the set in the
// high four bits, the unit in the low four (unit code 3 means motor steps).
#include "link/CommandSupport.h"

namespace TAVIXSystem {

// The command families' shared pieces (CommandSupport.h).
using namespace commands;

namespace {

// Byte 2 of the position commands: 0xFF the selected set, or set and unit.
const unsigned char selectedSet = sub::getSelectedPositionSet;
const unsigned char unitCodeSteps = sub::unitSteps;

bool isLengthUnit(TAVIXCalibratorUnit unit) { return static_cast<uint32_t>(unit) <= 2; }

bool isPositionSet(uint8_t positionSet) { return positionSet >= 4 && positionSet <= 6; }

unsigned char setAndUnit(uint8_t positionSet, uint32_t unitCode) {
    return static_cast<unsigned char>(positionSet * 16 + unitCode);
}

// One position-set query: the exchange and the checks of its reply.
// `hasData` tells whether the reply carries the set's positions. A status
// packet gives the instrument's status; one that reports success carries no
// positions, so it is no answer to the query either (-32), and the host's
// array stays as it was. Anything else gets the data-reply checks and the
// echo of the set-and-unit byte.
TAVIXError queryPositions(TAVIXLink& link, const unsigned char* request, unsigned char* response, bool& hasData) {
    hasData = false;
    int received = 0;
    TAVIXError status = link.executeSinglePacketRequest(request, response, &received);
    if (status != TAVIX_OK) return status;
    status = link.checkDataResponse(response, received, request[1]);
    if (status != TAVIX_OK) return status;
    if (response[2] != request[2]) return TAVIX_ERR_BAD_RESPONSE;
    hasData = true;
    return TAVIX_OK;
}

} // namespace

TAVIXError TAVIXLink::abortMove() { return executeSimpleCommand(cmd::abortMove, sub::abortMove, 0x00); }

TAVIXError TAVIXLink::tuneCalibrator() { return executeSimpleCommand(cmd::tuneCalibrator, sub::tuneCalibrator, 0x00); }

TAVIXError TAVIXLink::moveToLength(double length, TAVIXCalibratorUnit unit) {
    // The unit goes out as given: the instrument judges it (a unit the
    // library does not know is scaled like unit 0).
    // A length the wire form cannot carry (not finite, negative, too large)
    // is refused before anything is sent.
    if (!lengthFitsWire(length, unit)) return TAVIX_ERR_INVALID_PARAMETER;
    unsigned char request[packetSize] = {syncByte, cmd::moveToLength, static_cast<unsigned char>(unit)};
    UINT32ToBytes(doubleLenToUINT32Len(length, unit), request, request::moveToLength::length.offset);
    return executeSimpleCommand(request);
}

TAVIXError TAVIXLink::moveToStep(uint16_t step) {
    unsigned char request[packetSize] = {syncByte, cmd::moveToStep, sub::moveToStep};
    UINT16ToBytes(step, request, request::moveToStep::step.offset);
    return executeSimpleCommand(request);
}

TAVIXError TAVIXLink::moveToPosition(uint8_t position) {
    return executeSimpleCommand(cmd::moveToPosition, sub::moveToPosition, position);
}

TAVIXError TAVIXLink::moveToPosition(uint8_t position, uint8_t positionSet) {
    unsigned char request[packetSize] = {syncByte, cmd::moveToPositionInSet, sub::moveToPositionInSet, position,
                                         positionSet};
    return executeSimpleCommand(request);
}

TAVIXError TAVIXLink::getCalibratorBounds(double* out1, double* out2, double* out3, double* out4, double* out5,
                                          double* out6, uint16_t* out7) {
    namespace at = reply::getCalibratorBounds;
    unsigned char request[packetSize] = {syncByte, cmd::getCalibratorBounds, sub::getCalibratorBounds, 0x00};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    // Within each unit's pair the instrument sends first the bound that the
    // second output of the pair receives.
    if (out2 != nullptr) *out2 = UINT32LenToDoubleLen(bytesToUINT32(response, at::out2.offset), TAVIX_UNIT_MILLIMETRE);
    if (out1 != nullptr) *out1 = UINT32LenToDoubleLen(bytesToUINT32(response, at::out1.offset), TAVIX_UNIT_MILLIMETRE);
    if (out4 != nullptr) *out4 = UINT32LenToDoubleLen(bytesToUINT32(response, at::out4.offset), TAVIX_UNIT_INCH);
    if (out3 != nullptr) *out3 = UINT32LenToDoubleLen(bytesToUINT32(response, at::out3.offset), TAVIX_UNIT_INCH);
    if (out6 != nullptr) *out6 = UINT32LenToDoubleLen(bytesToUINT32(response, at::out6.offset), TAVIX_UNIT_CENTIMETRE);
    if (out5 != nullptr) *out5 = UINT32LenToDoubleLen(bytesToUINT32(response, at::out5.offset), TAVIX_UNIT_CENTIMETRE);
    if (out7 != nullptr) *out7 = bytesToUINT16(response, at::out7.offset);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::getSelectedPositionSet(uint8_t* positionSet) {
    unsigned char request[packetSize] = {syncByte, cmd::getSelectedPositionSet, selectedSet, 0x00};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    if (response[2] != selectedSet) return TAVIX_ERR_BAD_RESPONSE;
    if (positionSet != nullptr) *positionSet = response[reply::getSelectedPositionSet::set.offset];
    return TAVIX_OK;
}

TAVIXError TAVIXLink::setSelectedPositionSet(uint8_t positionSet) {
    return gated(*this, [&]() -> TAVIXError {
        // Sent as given: the instrument decides which sets it can select.
        return executeSimpleCommand(cmd::setSelectedPositionSet, selectedSet, positionSet);
    });
}

TAVIXError TAVIXLink::getCalibratorPositions(TAVIXCalibratorUnit unit, uint8_t positionSet, double* out) {
    // The enumerated argument holds whatever value the host passed; it is
    // read where it arrived, not through a lambda's capture.
    TAVIXError gate = isValidFunction(firmware01);
    if (gate != TAVIX_OK) return gate;
    // The set's size says how many elements the host's array holds, so a set
    // the library does not know is refused before anything is written.
    if (!isLengthUnit(unit)) return TAVIX_ERR_INVALID_PARAMETER;
    if (!isPositionSet(positionSet)) return TAVIX_ERR_INVALID_PARAMETER;

    unsigned char request[packetSize] = {syncByte, cmd::getCalibratorPositions,
                                         setAndUnit(positionSet, static_cast<uint32_t>(unit)), 0x00};
    unsigned char response[packetSize];
    bool hasData = false;
    TAVIXError status = queryPositions(*this, request, response, hasData);
    if (status != TAVIX_OK || !hasData || out == nullptr) return status;
    for (int i = 0; i < positionSet; ++i) out[i] = UINT32LenToDoubleLen(bytesToUINT32(response, 3 + 4 * i), unit);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::getCalibratorPositionsSteps(uint8_t positionSet, uint16_t* out) {
    return gated(*this, [&]() -> TAVIXError {
        if (!isPositionSet(positionSet)) return TAVIX_ERR_INVALID_PARAMETER;

        unsigned char request[packetSize] = {syncByte, cmd::getCalibratorPositionsSteps,
                                             setAndUnit(positionSet, unitCodeSteps), 0x00};
        unsigned char response[packetSize];
        bool hasData = false;
        TAVIXError status = queryPositions(*this, request, response, hasData);
        if (status != TAVIX_OK || !hasData || out == nullptr) return status;
        for (int i = 0; i < positionSet; ++i) out[i] = bytesToUINT16(response, 3 + 2 * i);
        return TAVIX_OK;
    });
}

TAVIXError TAVIXLink::setCalibratorPosition(uint8_t positionSet, uint8_t position, double value,
                                            TAVIXCalibratorUnit unit) {
    // The enumerated argument holds whatever value the host passed; it is
    // read where it arrived, not through a lambda's capture.
    TAVIXError gate = isValidFunction(firmware01);
    if (gate != TAVIX_OK) return gate;
    if (!isLengthUnit(unit)) return TAVIX_ERR_INVALID_PARAMETER;
    if (!isPositionSet(positionSet)) return TAVIX_ERR_INVALID_PARAMETER;
    if (!lengthFitsWire(value, unit)) return TAVIX_ERR_INVALID_PARAMETER;

    unsigned char request[packetSize] = {syncByte, cmd::setCalibratorPosition,
                                         setAndUnit(positionSet, static_cast<uint32_t>(unit)), position};
    UINT32ToBytes(doubleLenToUINT32Len(value, unit), request, request::setCalibratorPosition::length.offset);
    return executeSimpleCommand(request);
}

TAVIXError TAVIXLink::setCalibratorPositionSteps(uint8_t positionSet, uint8_t position, uint16_t steps) {
    return gated(*this, [&]() -> TAVIXError {
        if (!isPositionSet(positionSet)) return TAVIX_ERR_INVALID_PARAMETER;

        unsigned char request[packetSize] = {syncByte, cmd::setCalibratorPositionSteps,
                                             setAndUnit(positionSet, unitCodeSteps), position};
        UINT16ToBytes(steps, request, request::setCalibratorPositionSteps::step.offset);
        return executeSimpleCommand(request);
    });
}

TAVIXError TAVIXLink::getPositionSettings(TAVIXPositionSettings* settings) {
    if (settings == nullptr) return TAVIX_OK;
    // Every firmware reports its selected set, so this part of the record is
    // filled even where the sets themselves cannot be read; a failure here
    // keeps the field as it was and does not stop the rest.
    uint8_t selected = 0;
    if (getSelectedPositionSet(&selected) == TAVIX_OK) settings->selectedPositionSet = selected;

    TAVIXError gate = isValidFunction(firmware01);
    if (gate != TAVIX_OK) return gate;
    TAVIXError status = getCalibratorPositionsSteps(4, settings->positionSet4Steps);
    if (status != TAVIX_OK) return status;
    status = getCalibratorPositionsSteps(5, settings->positionSet5Steps);
    if (status != TAVIX_OK) return status;
    return getCalibratorPositionsSteps(6, settings->positionSet6Steps);
}

} // namespace TAVIXSystem
