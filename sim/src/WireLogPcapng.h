// The wire log of an instrument written as a pcapng capture.
#pragma once

#include "Device.h"

namespace tavixsim {

// Writes the device's wire log to `path`; returns the number of transfers
// written, or -1 when the file cannot be written.
int writeWireLogPcapng(Device& device, const char* path);

} // namespace tavixsim
