// A link object connected by device path to one freshly attached simulated
// instrument, for tests that look inside the link while it talks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/TAVIXLink.h"
#include "tavixsim.h"

namespace tavixtest {

class SimInstrument {
public:
    explicit SimInstrument(const char* serial = "UNIT0001", const char* firmware = "0.1.4") {
        tavixsim_reset();
        id = tavixsim_attach(serial);
        tavixsim_set_version_text(id, 2, firmware);
        // Nothing arrives on IN 0x82 unless a test puts it there.
        tavixsim_set_stream_rate(id, 0);
        char buffer[1024] = {};
        tavixsim_device_path(id, buffer, sizeof buffer);
        path = buffer;
    }
    ~SimInstrument() { tavixsim_clear_faults(id); }
    SimInstrument(const SimInstrument&) = delete;
    SimInstrument& operator=(const SimInstrument&) = delete;

    // Log entries of one kind (and pipe, unless 0) since the last clear.
    std::vector<TavixSimLogEntry> log(int kind = 0, int pipe = 0) const {
        std::vector<TavixSimLogEntry> out;
        int n = tavixsim_log_count(id);
        for (int i = 0; i < n; ++i) {
            TavixSimLogEntry e;
            if (tavixsim_log_get(id, i, &e) != 0) continue;
            if ((kind == 0 || e.kind == kind) && (pipe == 0 || e.pipe == pipe)) out.push_back(e);
        }
        return out;
    }

    int id = -1;
    std::string path;
};

// The instrument and a link connected to it with the given read time-out.
class ConnectedLink {
public:
    explicit ConnectedLink(int readTimeoutMs = 300, const char* firmware = "0.1.4") : device("UNIT0001", firmware) {
        connectStatus = link.connect(device.path.c_str());
        link.setDataReadTimeout(readTimeoutMs);
        tavixsim_log_clear(device.id);
    }

    SimInstrument device;
    TAVIXSystem::TAVIXLink link;
    TAVIXError connectStatus = TAVIX_ERR_GENERAL;
};

} // namespace tavixtest
