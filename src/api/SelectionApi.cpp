// Selection and device-change notification exports.
#include "api/Frame.h"

using TAVIXSystem::getConnection;

extern "C" TAVIX_API int32_t TAVIX_CALL tavix_select_index(TAVIXLink* handle, int index) {
    TAVIXSystem::TAVIXLink* link = getConnection(handle);
    if (link == nullptr) return TAVIX_ERR_INVALID_HANDLE;
    link->selectDevice(index);
    return TAVIX_OK;
}

extern "C" TAVIX_API int32_t TAVIX_CALL tavix_select_serial(TAVIXLink* handle, char* serial) {
    TAVIXSystem::TAVIXLink* link = getConnection(handle);
    if (link == nullptr) return TAVIX_ERR_INVALID_HANDLE;
    link->selectDevice(static_cast<const char*>(serial));
    return TAVIX_OK;
}

extern "C" TAVIX_API int32_t TAVIX_CALL tavix_get_selected_serial(TAVIXLink* handle, char* text, int length) {
    TAVIXSystem::TAVIXLink* link = getConnection(handle);
    if (link == nullptr) return TAVIX_ERR_INVALID_HANDLE;
    return link->getSelectedSerial(text, length) ? TAVIX_OK : TAVIX_ERR_NOT_FOUND;
}

extern "C" TAVIX_API int32_t TAVIX_CALL tavix_register_for_events(TAVIXLink* handle, void* window) {
    TAVIXSystem::TAVIXLink* link = getConnection(handle);
    if (link == nullptr) return TAVIX_ERR_INVALID_HANDLE;
    // Without a window there is nothing to register; a registration already
    // held stays as it is.
    if (window == nullptr) return TAVIX_ERR_REGISTER_NOTIFICATION;
    return link->registerForEvents(window);
}

extern "C" TAVIX_API int32_t TAVIX_CALL tavix_unregister_for_events(TAVIXLink* handle) {
    TAVIX_FORWARD(handle, link->unregisterForEvents());
}
