// What every exported entry point shares: handle validation and forwarding.
#pragma once

#include "TAVIXConnect.h"
#include "link/TAVIXLink.h"

namespace TAVIXSystem {

// The handle if it is usable (not null, marker words intact), else null.
TAVIXLink* getConnection(void* handle);

} // namespace TAVIXSystem

// Validates the handle (-2 when unusable) and forwards to one member of the
// link: TAVIX_FORWARD(handle, link->abortMove()).
#define TAVIX_FORWARD(handle, call)                                          \
    do {                                                                     \
        ::TAVIXSystem::TAVIXLink* link = ::TAVIXSystem::getConnection(handle); \
        if (link == nullptr) return TAVIX_ERR_INVALID_HANDLE;                \
        return static_cast<int32_t>(call);                                   \
    } while (0)
