// Exports of the preamp and the settings. Probe numbers, gains and response
// values arrive as 32-bit integers; their low byte is used.
#include "api/Frame.h"
#include "api/Narrowing.h"

using TAVIXSystem::low8;

extern "C" {

TAVIX_API int32_t TAVIX_CALL tavix_set_gain(TAVIXLink* handle, int probe, int gain) {
    TAVIX_FORWARD(handle, link->setGain(low8(probe), low8(gain)));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_gain(TAVIXLink* handle, int probe, uint8_t* gain) {
    TAVIX_FORWARD(handle, link->getGain(low8(probe), gain));
}

TAVIX_API int32_t TAVIX_CALL tavix_set_mic_response(TAVIXLink* handle, int probe, int response) {
    TAVIX_FORWARD(handle, link->setLFRolloff(low8(probe), low8(response)));
}

TAVIX_API int32_t TAVIX_CALL tavix_reset_preamp(TAVIXLink* handle) { TAVIX_FORWARD(handle, link->resetPreamp()); }

TAVIX_API int32_t TAVIX_CALL tavix_reset_defaults(TAVIXLink* handle) { TAVIX_FORWARD(handle, link->resetDefaults()); }

TAVIX_API int32_t TAVIX_CALL tavix_reset_setting(TAVIXLink* handle, TAVIXSettingValue setting) {
    TAVIX_FORWARD(handle, link->resetSingleSetting(setting));
}

TAVIX_API int32_t TAVIX_CALL tavix_get_settings(TAVIXLink* handle, TAVIXSettings* settings) {
    TAVIX_FORWARD(handle, link->getSettings(settings));
}

} // extern "C"
