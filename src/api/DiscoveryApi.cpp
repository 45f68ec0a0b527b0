// Discovery exports: no link is needed, so there is no handle to validate.
#include "api/Frame.h"

extern "C" TAVIX_API int32_t TAVIX_CALL tavix_find_devices(char* text, int length) {
    return TAVIXSystem::TAVIXLink::findDevices(text, length);
}

extern "C" TAVIX_API int32_t TAVIX_CALL tavix_get_num_attached(void) {
    return TAVIXSystem::TAVIXLink::getNumAttachedDevices();
}
