// Test fixture: a link through the exported functions, connected to a
// freshly attached simulated instrument.
#pragma once

#include <cstdint>
#include <vector>

#include "TAVIXConnect.h"
#include "support/SimInstrument.h"

namespace tavixtest {

struct SimLinkOptions : InstrumentOptions {
    bool connect = true;
    int readTimeoutMs = 1000; // tavix_set_read_timeout after connecting
};

// The instrument (alone on a fresh bus unless the options say otherwise), a
// link opened with the instrument selected by its serial and, unless told
// otherwise, connected. The wire log starts after the connection. The
// destructor closes the link before the instrument's faults are disarmed.
class SimLink {
public:
    explicit SimLink(const SimLinkOptions& options = SimLinkOptions());
    ~SimLink();
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    SimInstrument instrument;
    const int sim;              // instrument.id, what the control API takes
    TAVIXLink* handle = nullptr;
    int32_t connectStatus = 0;  // result of tavix_connect

    // The instrument's, for the many tests that check the wire.
    std::vector<Packet> writes() const { return instrument.writes(); }
    void clearLog() const { instrument.clearLog(); }
    void scriptAnswer(const std::vector<Packet>& packets) const { instrument.scriptAnswer(packets); }
};

} // namespace tavixtest
