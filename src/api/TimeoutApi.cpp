// Time-out exports. Values are stored as given and passed to the system as
// unsigned millisecond counts.
#include "api/Frame.h"

extern "C" TAVIX_API int32_t TAVIX_CALL tavix_set_write_timeout(TAVIXLink* handle, int milliseconds) {
    TAVIX_FORWARD(handle, link->setWriteTimeouts(milliseconds));
}

extern "C" TAVIX_API int32_t TAVIX_CALL tavix_set_read_timeout(TAVIXLink* handle, int milliseconds) {
    TAVIX_FORWARD(handle, link->setDataReadTimeout(milliseconds));
}
