// What the tests see of a link beyond its interface: the link's own state and
// steps, by name, for the tests that check them one by one. The link names
// this class its friend; nothing else in the library or the tool uses it.
#pragma once

#include <cstdint>

#include "link/TAVIXLink.h"

namespace TAVIXSystem {

class TAVIXLinkTestAccess {
public:
    // The bootloader's CRC table (BootloaderFraming.cpp).
    static const uint16_t (&crcTable())[16] { return TAVIXLink::crc_table; }
};

} // namespace TAVIXSystem
