// A decoded trace of a link's commands, for people.
//
// TAVIX_TRACE=1 (read when a link connects) writes one line per command:
// its name, the request bytes, the status the answer means and the time to
// the answer; and one line per packet that was dropped or could not be
// parsed. TAVIX_TRACE=2 adds a line for every packet on every pipe; 0 or
// empty is off, and any other value is said once (standard error and debug
// output) and leaves the trace off. The lines go to standard error, or to
// the file TAVIX_TRACE_FILE names (appended to; the user's own regular file,
// or a new one private to the user, never through a link). A line that
// cannot be written turns the trace off with one line of debug output; a
// standard error into a closed pipe never raises SIGPIPE. Off, it costs one
// flag test per hook.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/Capture.h"
#include "link/Protocol.h"
#include "os/Os.h"

namespace TAVIXSystem {

class TAVIXLink;

class LinkTrace {
public:
    LinkTrace();
    LinkTrace(const LinkTrace&) = delete;
    LinkTrace& operator=(const LinkTrace&) = delete;

    void open(const TAVIXLink* link, const char* devicePath);
    void close();
    int level() const { return level_.load(std::memory_order_relaxed); }

    // The exchange: a request is about to go out on OUT 0x01 (`length`
    // bytes, a bootloader frame may be several packets); the exchange ends.
    void request(const unsigned char* data, int length) {
        if (level() > 0) onRequest(data, length);
    }
    void finish(bool connected) {
        if (level() > 0) onFinish(connected);
    }
    // Every transfer, from the pipe I/O.
    void transfer(unsigned char pipeId, const unsigned char* data, unsigned long length, TransferOutcome outcome) {
        if (level() > 0) onTransfer(pipeId, data, length, outcome);
    }

private:
    void onRequest(const unsigned char* data, int length);
    void onFinish(bool connected);
    void onTransfer(unsigned char pipeId, const unsigned char* data, unsigned long length, TransferOutcome outcome);
    void reportDrops();

    std::atomic<int> level_;
    const TAVIXLink* link_;
    os::OwnedSemaphore lock_;
    char serial_[64];
    // The command in flight (under lock_).
    bool pending_;
    unsigned char request_[64];
    int requestLength_;
    uint64_t startUs_;
    bool answered_;
    int32_t answerStatus_;
    uint64_t answerUs_;
    int32_t writeStatus_;
    char deviceText_[statusTextMax + 1];
    // A bootloader answer frame being collected.
    bool collecting_;
    unsigned char frame_[1000];
    unsigned int frameLength_;
    bool escaped_;
    // Drop counters already reported.
    uint32_t reportedDrops_[3];
};

} // namespace TAVIXSystem
