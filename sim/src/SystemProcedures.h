// The system procedures of the simulated bus, with the system's argument
// lists. The stand-in libraries (winusb.dll, setupapi.dll and on POSIX
// user32.dll) export them under the system's names and forward here, so that
// every module of a process shares this one bus. Each sets the thread's last
// error as the system does: on failure to the Windows error number, as the
// very last thing before it returns; on success it leaves it as it was.
#pragma once

#include "os/WinTypes.h"
#include "standin/Procedure.h"
#include "standin/ProcedureList.h"
#include "tavixsim.h"

extern "C" {

// SetupAPI, WinUSB and the device notifications (user32 on POSIX), each as
// tavixsim_<the system's name>.
#define TAVIXSIM_DECLARE_PROCEDURE(result, name, parameters) TAVIXSIM_API result tavixsim_##name parameters;
TAVIX_STANDIN_PROCEDURES(TAVIXSIM_DECLARE_PROCEDURE)
#undef TAVIXSIM_DECLARE_PROCEDURE

} // extern "C"

namespace tavixsim {

using tavixstandin::handleProcedure;
using tavixstandin::procedure;

} // namespace tavixsim
