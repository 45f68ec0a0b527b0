// The wire log of an instrument written as a pcapng capture.
#pragma once

#include <string>
#include <vector>

#include "tavixsim.h"

namespace tavixsim {

// Writes the wire log `entries` of the instrument with this serial to
// `path`; returns the number of transfers written, or -1 when the file
// cannot be written.
int writeWireLogPcapng(const std::vector<TavixSimLogEntry>& entries, const std::string& serial, const char* path);

} // namespace tavixsim
