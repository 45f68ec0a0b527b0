// Which instruments the tool drives: the simulated instrument, or real ones
// through the system libraries (WinUSB on Windows, the libusb backend on
// Linux and macOS). On POSIX the backend is the set of system-library
// stand-ins beside the library the tool has loaded: the simulator's sit
// beside the tool, the libusb backend's in the folder "libusb" beside it.
#pragma once

#include <string>

namespace tavix {

// Chooses the backend once, before the library is first used: the
// simulator when `simulator` is asked for (--sim, the demo), when
// TAVIX_SIM=1 is set, or when the build has no backend for real
// instruments; real instruments otherwise. On POSIX, a tool that has loaded
// the other backend's library starts itself again, once, on the right one
// (so this may not return). Returns whether the simulator is used.
bool chooseBackend(char** argv, bool simulator);

// The backend the library has actually loaded, for --version and messages:
// "libusb (real instruments)", "simulator", or on POSIX "none (...)" with
// the reason (the build has none, it is not installed, the dynamic loader's
// complaint). Makes the library bind its system libraries if it has not.
std::string backendDescription();

// The thread's last system error right after a library call.
unsigned long lastSystemError();

// What to tell a user whom the system does not allow to open an attached
// instrument (connect gave -5 with last error 5), and how to allow it.
std::string accessDeniedAdvice(const std::string& serial);

} // namespace tavix
