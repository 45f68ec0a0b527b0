// The diagnostics of one link: the packet capture and the decoded trace,
// both off unless the environment asks for them when the link connects. The
// pipe I/O reports every transfer here, the exchange its commands (through
// `trace`), the connection its start and end.
#pragma once

#include "link/Capture.h"
#include "link/Trace.h"
#include "os/Os.h"

namespace TAVIXSystem {

// The diagnostics of one link: capture and trace, both off unless the
// environment asks for them when the link connects.
struct LinkDiagnostics {
    LinkCapture capture;
    LinkTrace trace;

    void open(const TAVIXLink* link, const char* devicePath) {
        capture.open(devicePath);
        trace.open(link, devicePath);
    }
    void close() {
        capture.close();
        trace.close();
    }
    // Before every packet written to an OUT pipe.
    void submit(unsigned char pipeId, const unsigned char* data, unsigned long length) {
        if (!capture.active()) return;
        unsigned long error = os::getLastError();
        capture.submit(pipeId, data, length);
        os::setLastError(error);
    }
    // After every pipe transfer; keeps the thread's last error as it was.
    void transfer(unsigned char pipeId, const unsigned char* data, unsigned long length, bool ok) {
        if (!capture.active() && trace.level() == 0) return;
        unsigned long error = os::getLastError();
        TransferOutcome outcome{ok, ok ? 0ul : error};
        capture.transfer(pipeId, data, length, outcome);
        trace.transfer(pipeId, data, length, outcome);
        os::setLastError(error);
    }
};

} // namespace TAVIXSystem
