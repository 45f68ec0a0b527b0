// Exports of system and probe information and of the reboot. Probe numbers
// arrive as 32-bit integers; their low byte is used.
#include "api/Frame.h"
#include "api/Narrowing.h"

using TAVIXSystem::low8;

extern "C" {

TAVIX_API int32_t TAVIX_CALL tavix_get_plugin_serials(TAVIXLink* handle, char* text, int length) {
    TAVIX_FORWARD(handle, link->getPluginSerials(text, length));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_controller_serial(TAVIXLink* handle, char* text, int length) {
    TAVIX_FORWARD(handle, link->getControllerSerial(text, length));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_system_status(TAVIXLink* handle, bool* out1, double* out2, double* out3,
                                                     double* out4, int* out5, uint8_t* out6, bool* out7, uint8_t* out8,
                                                     uint8_t* out9) {
    TAVIX_FORWARD(handle, link->getSystemStatus(out1, out2, out3, out4, out5, out6, out7, out8, out9));
}

TAVIX_API int32_t TAVIX_CALL tavix_is_system_ready(TAVIXLink* handle, bool* ready, uint8_t* detail) {
    TAVIX_FORWARD(handle, link->isSystemReady(ready, detail));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_current_timestamp(TAVIXLink* handle, unsigned long long* timeStamp) {
    TAVIX_FORWARD(handle, link->getCurrentTimeStamp(timeStamp));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_number_of_probes(TAVIXLink* handle, uint8_t* count, bool* flag1, bool* flag2) {
    TAVIX_FORWARD(handle, link->getNumberOfProbes(count, flag1, flag2));
}

TAVIX_API int32_t TAVIX_CALL tavix_is_probe_present(TAVIXLink* handle, int probe) {
    TAVIX_FORWARD(handle, link->isProbePresent(low8(probe)));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_probe_serial(TAVIXLink* handle, int probe, char* text, int length) {
    TAVIX_FORWARD(handle, link->getProbeSerial(low8(probe), text, length));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_probe_service_date(TAVIXLink* handle, int probe, int* value1, int* value2,
                                                          int* value3) {
    TAVIX_FORWARD(handle, link->getProbeServiceDate(low8(probe), value1, value2, value3));
}

TAVIX_API int32_t TAVIX_CALL tavix_set_heater_temperature(TAVIXLink* handle, int probe, double temperature) {
    TAVIX_FORWARD(handle, link->setHeaterTemperature(low8(probe), temperature));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_heater_temperature(TAVIXLink* handle, int probe, double* temperature1,
                                                          double* temperature2) {
    TAVIX_FORWARD(handle, link->getHeaterTemperature(low8(probe), temperature1, temperature2));
}

TAVIX_API int32_t TAVIX_CALL tavix_probe_set_read_rate(TAVIXLink* handle, int rate) {
    TAVIX_FORWARD(handle, link->setProbeReadRate(static_cast<unsigned int>(rate)));
}

TAVIX_API int32_t TAVIX_CALL tavix_reboot(TAVIXLink* handle) { TAVIX_FORWARD(handle, link->reboot(0)); }

TAVIX_API int32_t TAVIX_CALL tavix_reboot_to_bootloader(TAVIXLink* handle) { TAVIX_FORWARD(handle, link->reboot(1)); }

} // extern "C"
