// Connection exports.
#include "api/Frame.h"

extern "C" TAVIX_API int32_t TAVIX_CALL tavix_connect(TAVIXLink* handle) { TAVIX_FORWARD(handle, link->connect()); }

extern "C" TAVIX_API int32_t TAVIX_CALL tavix_disconnect(TAVIXLink* handle) {
    TAVIX_FORWARD(handle, link->disconnect());
}

extern "C" TAVIX_API int32_t TAVIX_CALL tavix_is_connected(TAVIXLink* handle) {
    TAVIX_FORWARD(handle, link->isConnected() ? TAVIX_OK : TAVIX_ERR_NOT_CONNECTED);
}

extern "C" TAVIX_API int32_t TAVIX_CALL tavix_get_version(TAVIXLink* handle, char* text0, char* text1, char* text2,
                                                        char* text3) {
    TAVIX_FORWARD(handle, link->getVersion(text0, text1, text2, text3));
}
