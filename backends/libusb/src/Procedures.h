// The system procedures of the libusb backend, with the system's argument
// lists; the modules winusb.dll, setupapi.dll and user32.dll export them
// under the system's names.
#pragma once

#include "UsbCore.h"
#include "standin/ProcedureList.h"

// SetupAPI, WinUSB and the device notifications, each as
// tavixusb_<the system's name>.
#define TAVIXUSB_DECLARE_PROCEDURE(result, name, parameters) TAVIXUSB_API result tavixusb_##name parameters;
TAVIX_STANDIN_PROCEDURES(TAVIXUSB_DECLARE_PROCEDURE)
#undef TAVIXUSB_DECLARE_PROCEDURE
