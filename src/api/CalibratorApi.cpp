// Exports of calibrator motion and positions. Position, set and step
// arguments arrive as 32-bit integers; their low 8 or 16 bits are used.
#include "api/Frame.h"
#include "api/Narrowing.h"

using TAVIXSystem::low16;
using TAVIXSystem::low8;

extern "C" {

TAVIX_API int32_t TAVIX_CALL tavix_abort_move(TAVIXLink* handle) { TAVIX_FORWARD(handle, link->abortMove()); }

TAVIX_API int32_t TAVIX_CALL tavix_tune_calibrator(TAVIXLink* handle) { TAVIX_FORWARD(handle, link->tuneCalibrator()); }

TAVIX_API int32_t TAVIX_CALL tavix_move_to_length(TAVIXLink* handle, double length, TAVIXCalibratorUnit unit) {
    TAVIX_FORWARD(handle, link->moveToLength(length, unit));
}

TAVIX_API int32_t TAVIX_CALL tavix_move_to_step(TAVIXLink* handle, int step) {
    TAVIX_FORWARD(handle, link->moveToStep(low16(step)));
}

TAVIX_API int32_t TAVIX_CALL tavix_move_to_position(TAVIXLink* handle, int position) {
    TAVIX_FORWARD(handle, link->moveToPosition(low8(position)));
}

TAVIX_API int32_t TAVIX_CALL tavix_move_to_position_in_set(TAVIXLink* handle, int position, int positionSet) {
    TAVIX_FORWARD(handle, link->moveToPosition(low8(position), low8(positionSet)));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_bounds(TAVIXLink* handle, double* unit0First, double* unit0Second,
                                                         double* unit1First, double* unit1Second, double* unit2First,
                                                         double* unit2Second, uint16_t* steps) {
    TAVIX_FORWARD(handle, link->getCalibratorBounds(unit0First, unit0Second, unit1First, unit1Second, unit2First,
                                                    unit2Second, steps));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_position_set(TAVIXLink* handle, uint8_t* positionSet) {
    TAVIX_FORWARD(handle, link->getSelectedPositionSet(positionSet));
}

TAVIX_API int32_t TAVIX_CALL tavix_set_position_set(TAVIXLink* handle, int positionSet) {
    TAVIX_FORWARD(handle, link->setSelectedPositionSet(low8(positionSet)));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_positions(TAVIXLink* handle, TAVIXCalibratorUnit unit,
                                                            int positionSet, double* positions) {
    TAVIX_FORWARD(handle, link->getCalibratorPositions(unit, low8(positionSet), positions));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_positions_steps(TAVIXLink* handle, int positionSet,
                                                                  uint16_t* positions) {
    TAVIX_FORWARD(handle, link->getCalibratorPositionsSteps(low8(positionSet), positions));
}

TAVIX_API int32_t TAVIX_CALL tavix_set_calibrator_position(TAVIXLink* handle, int positionSet, int position,
                                                           double value, TAVIXCalibratorUnit unit) {
    TAVIX_FORWARD(handle, link->setCalibratorPosition(low8(positionSet), low8(position), value, unit));
}

TAVIX_API int32_t TAVIX_CALL tavix_set_calibrator_position_steps(TAVIXLink* handle, int positionSet, int position,
                                                                 int steps) {
    TAVIX_FORWARD(handle, link->setCalibratorPositionSteps(low8(positionSet), low8(position), low16(steps)));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_position_settings(TAVIXLink* handle,
                                                                    TAVIXPositionSettings* settings) {
    TAVIX_FORWARD(handle, link->getPositionSettings(settings));
}

} // extern "C"
