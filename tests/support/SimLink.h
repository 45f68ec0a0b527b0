// Test fixture: a link connected to a freshly configured simulated instrument.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TAVIXConnect.h"
#include "tavixsim.h"

namespace tavixtest {

typedef std::array<uint8_t, 64> Packet;

struct SimLinkOptions {
    std::string serial = "TST0001";
    std::string firmware = "0.1.4"; // version text 2
    bool connect = true;
    int readTimeoutMs = 1000;       // tavix_set_read_timeout after connecting
};

// Resets the simulator to exactly one instrument, opens a link, selects the
// instrument by serial and (unless told otherwise) connects. The destructor
// closes the link.
class SimLink {
public:
    explicit SimLink(const SimLinkOptions& options = SimLinkOptions());
    ~SimLink();
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    TAVIXLink* handle = nullptr;
    int sim = -1;               // simulator id of the instrument
    int32_t connectStatus = 0;  // result of tavix_connect

    // Packets the host wrote on OUT 0x01 since construction or clearLog().
    std::vector<Packet> writes() const;
    void clearLog();
    // The next request is answered with exactly these packets.
    void scriptAnswer(const std::vector<Packet>& packets) const;
};

// A packet from bytes (the rest zero).
Packet packet(std::initializer_list<uint8_t> bytes);

// Polls `condition` every millisecond until it holds or `timeoutMs` passes.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 2000);

} // namespace tavixtest
