// Exports of the calibration records. Past indexes arrive as 32-bit
// integers; their low byte is used.
#include "api/Frame.h"
#include "api/Narrowing.h"

using TAVIXSystem::low8;

extern "C" {

TAVIX_API int32_t TAVIX_CALL tavix_abort_calibration(TAVIXLink* handle) {
    TAVIX_FORWARD(handle, link->abortCalibration());
}

TAVIX_API int32_t TAVIX_CALL tavix_calibration_enable(TAVIXLink* handle) {
    TAVIX_FORWARD(handle, link->calibrationEnable());
}

TAVIX_API int32_t TAVIX_CALL tavix_calibration_start_auto_calibration(TAVIXLink* handle, double value) {
    TAVIX_FORWARD(handle, link->calibrationStartAutoCalibration(value));
}

TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_bore_diameter(TAVIXLink* handle, double diameter) {
    TAVIX_FORWARD(handle, link->calibrationSetBoreDiameter(diameter));
}

TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_to_factory_position_calibration(TAVIXLink* handle) {
    TAVIX_FORWARD(handle, link->calibrationSetToFactoryPosCal());
}

TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_to_factory_bore_diameter(TAVIXLink* handle) {
    TAVIX_FORWARD(handle, link->calibrationSetToFactoryBoreDia());
}

TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_to_past_position_calibration(TAVIXLink* handle, int index) {
    TAVIX_FORWARD(handle, link->calibrationSetToPastPosCal(low8(index)));
}

TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_to_past_bore_diameter(TAVIXLink* handle, int index) {
    TAVIX_FORWARD(handle, link->calibrationSetToPastBoreDia(low8(index)));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_calibration(TAVIXLink* handle, int32_t* value1, double* value2,
                                                              bool* flag, int16_t* value4, double* value5) {
    TAVIX_FORWARD(handle, link->getCalibratorCalibration(value1, value2, flag, value4, value5));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_user_position_calibration(TAVIXLink* handle, bool* flag1, int32_t* value2,
                                                                 bool* flag3, int16_t* value4, double* value5) {
    TAVIX_FORWARD(handle, link->getUserPositionCalibration(flag1, value2, flag3, value4, value5));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_factory_position_calibration(TAVIXLink* handle, bool* flag1, int32_t* value2,
                                                                    bool* flag3, int16_t* value4, double* value5) {
    TAVIX_FORWARD(handle, link->getFactoryPositionCalibration(flag1, value2, flag3, value4, value5));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_past_position_calibration(TAVIXLink* handle, int index, bool* flag1,
                                                                 int32_t* value2, bool* flag3, int16_t* value4,
                                                                 double* value5) {
    TAVIX_FORWARD(handle, link->getPastPositionCalibration(low8(index), flag1, value2, flag3, value4, value5));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_past_position_calibration_count(TAVIXLink* handle, uint8_t* count) {
    TAVIX_FORWARD(handle, link->getPastPositionCalibrationCount(count));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_user_bore_diameter(TAVIXLink* handle, bool* flag1, bool* flag2,
                                                          double* diameter) {
    TAVIX_FORWARD(handle, link->getUserBoreDiameter(flag1, flag2, diameter));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_factory_bore_diameter(TAVIXLink* handle, bool* flag1, bool* flag2,
                                                             double* diameter) {
    TAVIX_FORWARD(handle, link->getFactoryBoreDiameter(flag1, flag2, diameter));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_past_bore_diameter(TAVIXLink* handle, int index, bool* flag1, bool* flag2,
                                                          double* diameter) {
    TAVIX_FORWARD(handle, link->getPastBoreDiameter(low8(index), flag1, flag2, diameter));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_past_bore_diameter_count(TAVIXLink* handle, uint8_t* count) {
    TAVIX_FORWARD(handle, link->getPastBoreDiameterCount(count));
}

} // extern "C"
