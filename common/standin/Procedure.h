// How a stand-in's system procedure leaves the thread's last error, as the
// system's do: on failure it holds the Windows error number, set as the very
// last thing before the procedure returns; on success it is what it was
// before the call (what the procedure calls on the way, the C library or
// libusb, may change it, so it is restored).
#pragma once

#include "os/WinTypes.h"

namespace tavixstandin {

// Carries the caller's last error across a procedure: restored on success,
// replaced by the failure's error number otherwise.
class LastError {
public:
    LastError() : saved(GetLastError()) {}
    BOOL finish(DWORD error) const {
        SetLastError(error != ERROR_SUCCESS ? error : saved);
        return error == ERROR_SUCCESS ? TRUE : FALSE;
    }

private:
    DWORD saved;
};

// Runs `body`, which returns a Windows error number, as a system procedure
// does: TRUE on success, FALSE with the last error set otherwise.
template <typename Body> BOOL procedure(Body body) {
    LastError lastError;
    return lastError.finish(body());
}

// The same for a procedure that hands out a handle: `body(handle)` sets it,
// and on failure the procedure returns `failed` instead.
template <typename Handle, typename Body> Handle handleProcedure(Handle failed, Body body) {
    LastError lastError;
    Handle handle = failed;
    const DWORD error = body(handle);
    lastError.finish(error);
    return error == ERROR_SUCCESS ? handle : failed;
}

} // namespace tavixstandin
