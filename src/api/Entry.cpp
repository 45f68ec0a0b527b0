// The entry frame shared by every export, and the lifecycle exports.
#include "api/Frame.h"

#include <cstdint>
#include <new>

namespace TAVIXSystem {

TAVIXLink* getConnection(void* handle) {
    if (handle == nullptr) return nullptr;
    // A link lies where the library placed it, aligned as a link; any other
    // address is no link, and its marker words are not even looked at.
    if (reinterpret_cast<uintptr_t>(handle) % alignof(TAVIXLink) != 0) return nullptr;
    if (!TAVIXLink::isLiveLink(handle)) return nullptr;
    TAVIXLink* link = static_cast<TAVIXLink*>(handle);
    return link->test() ? link : nullptr;
}

} // namespace TAVIXSystem

using TAVIXSystem::getConnection;

extern "C" {

// A null argument has nowhere to put the handle: it is refused as a bad
// handle rather than written through.
TAVIX_API int32_t TAVIX_CALL tavix_open(TAVIXLink** handle) {
    if (handle == nullptr) return TAVIX_ERR_INVALID_HANDLE;
    // No exception crosses the C boundary: memory that cannot be had is a
    // status.
    TAVIXSystem::TAVIXLink* link = new (std::nothrow) TAVIXSystem::TAVIXLink();
    if (link == nullptr) {
        *handle = nullptr;
        return TAVIX_ERR_OUT_OF_MEMORY;
    }
    if (!TAVIXSystem::TAVIXLink::isLiveLink(link)) {
        // As many links as the process may hold are open.
        delete link;
        *handle = nullptr;
        return TAVIX_ERR_OUT_OF_MEMORY;
    }
    *handle = reinterpret_cast<TAVIXLink*>(link);
    return TAVIX_OK;
}

TAVIX_API int32_t TAVIX_CALL tavix_close(TAVIXLink** handle) {
    if (handle == nullptr) return TAVIX_ERR_INVALID_HANDLE;
    TAVIXSystem::TAVIXLink* link = getConnection(*handle);
    if (link == nullptr) return TAVIX_ERR_INVALID_HANDLE;

    int32_t status = link->unregisterForEvents();
    // A reader thread that could not be stopped still uses the link: the
    // link is then not destroyed (its memory stays, the host keeps its
    // handle and may close it again later) rather than freed under it.
    link->disconnect();
    link->reapReaders();
    if (link->readersRunning()) return TAVIX_ERR_CLOSE_FAILED;
    delete link;
    *handle = nullptr;
    return status;
}

TAVIX_API int32_t TAVIX_CALL tavix_get_library_version(int* major, int* minor, int* build, int* revision) {
    TAVIXSystem::TAVIXLink::getLibraryVersion(major, minor, build, revision);
    return TAVIX_OK;
}

TAVIX_API int32_t TAVIX_CALL tavix_get_last_err_desc(TAVIXLink* handle, char* text, int length) {
    TAVIXSystem::TAVIXLink* link = getConnection(handle);
    if (link == nullptr) return TAVIX_ERR_INVALID_HANDLE;
    link->getLastErrStr(text, length);
    return TAVIX_OK;
}

} // extern "C"
