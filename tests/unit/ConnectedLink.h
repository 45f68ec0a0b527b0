// A link object connected by device path to one freshly attached simulated
// instrument, for tests that look inside the link while it talks.
#pragma once

#include "link/TAVIXLink.h"
#include "support/SimInstrument.h"

namespace tavixtest {

// The instrument and a link connected to it with the given read time-out;
// the wire log starts after the connection.
class ConnectedLink {
public:
    explicit ConnectedLink(int readTimeoutMs = 300, const char* firmware = "0.1.4")
        : device(InstrumentOptions{"UNIT0001", firmware}) {
        connectStatus = link.connect(device.path.c_str());
        link.setDataReadTimeout(readTimeoutMs);
        device.clearLog();
    }

    SimInstrument device;
    TAVIXSystem::TAVIXLink link;
    TAVIXError connectStatus = TAVIX_ERR_GENERAL;
};

} // namespace tavixtest
