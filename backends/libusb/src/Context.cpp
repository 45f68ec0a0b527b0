// The process's libusb context, module pinning and the error mapping.
#include <dlfcn.h>
#include <libusb.h>

#include <mutex>

#include "UsbCore.h"

namespace tavixusb {

namespace {

// Made once and never destroyed: threads of the process may still wait in
// a transfer while static objects are torn down at exit, and the system
// reclaims everything then anyway.
libusb_context* makeContext() {
    pinModule(reinterpret_cast<const void*>(&makeContext));
    libusb_context* made = nullptr;
    if (libusb_init(&made) != LIBUSB_SUCCESS) return nullptr;
    return made;
}

} // namespace

libusb_context* context() {
    static libusb_context* const made = makeContext();
    return made;
}

void pinModule(const void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return;
    // A second reference that is never dropped, marked not to be deleted:
    // the module then stays even when every dlclose has been done.
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

DWORD errorFromLibusb(int code) {
    switch (code) {
    case LIBUSB_SUCCESS:
        return ERROR_SUCCESS;
    case LIBUSB_ERROR_ACCESS:
        return ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_ERROR_BUSY:
        return ERROR_BUSY;
    case LIBUSB_ERROR_TIMEOUT:
        return ERROR_SEM_TIMEOUT;
    case LIBUSB_ERROR_INVALID_PARAM:
        return ERROR_INVALID_PARAMETER;
    case LIBUSB_ERROR_NO_MEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case LIBUSB_ERROR_INTERRUPTED:
        return ERROR_OPERATION_ABORTED;
    default: // I/O, pipe (stall), overflow, not supported, other
        return ERROR_GEN_FAILURE;
    }
}

} // namespace tavixusb
