// Packet capture of a link's pipe traffic to a pcapng file.
//
// When the environment variable TAVIX_CAPTURE names a file at the moment a
// link connects, every transfer on the four pipes of every link of the
// process goes into that file (one file per process, one interface per
// instrument, named with its serial), as USB packets that analysis tools
// read like a capture taken on the bus. TAVIX_CAPTURE_MAX_MB bounds the file
// (default 100); the capture then stops with a closing comment.
//
// Capturing never changes what the link does: a transfer is copied into a
// bounded buffer under a short lock and a writer thread puts it in the file;
// when the writer falls behind, packets are dropped and counted rather than
// waited for. The file must be a regular file of the user or a new one
// (created private to the user, never through a link); a FIFO, a device or a
// directory is refused without waiting on it. A file that is refused or
// cannot be written turns the capture off with one line of debug output.
#pragma once

#include <atomic>
#include <cstdint>

namespace TAVIXSystem {

// How a transfer ended, as the pipe I/O saw it.
struct TransferOutcome {
    bool ok;
    unsigned long systemError; // the thread's last error when !ok
};

// The capture of one link: which interface of the process's capture file its
// instrument is, while it is connected.
class LinkCapture {
public:
    LinkCapture() : interfaceId(-1) {}
    LinkCapture(const LinkCapture&) = delete;
    LinkCapture& operator=(const LinkCapture&) = delete;

    // At connect: joins the process's capture if TAVIX_CAPTURE asks for one.
    void open(const char* devicePath);
    // At disconnect: what this link recorded is written out; the link leaves
    // the capture.
    void close();
    bool active() const { return interfaceId.load(std::memory_order_relaxed) >= 0; }

    // A packet about to be written on an OUT pipe: its request goes into the
    // capture before the instrument can answer it, so that the answer, which
    // a reader thread records, never comes first.
    void submit(unsigned char pipeId, const unsigned char* data, unsigned long length) {
        if (interfaceId.load(std::memory_order_relaxed) >= 0) recordSubmit(pipeId, data, length);
    }
    // One transfer on `pipeId` (0x01, 0x02, 0x81, 0x82) has ended: the bytes
    // it carried (written, or read into the buffer) and its outcome. Costs
    // one flag test when the capture is off.
    void transfer(unsigned char pipeId, const unsigned char* data, unsigned long length, TransferOutcome outcome) {
        if (interfaceId.load(std::memory_order_relaxed) >= 0) record(pipeId, data, length, outcome);
    }

private:
    void recordSubmit(unsigned char pipeId, const unsigned char* data, unsigned long length);
    void record(unsigned char pipeId, const unsigned char* data, unsigned long length, TransferOutcome outcome);
    std::atomic<int32_t> interfaceId;
    // The request record of the write in progress (writes of a link are
    // serialised by its command semaphore); 0: none.
    std::atomic<uint64_t> pendingWrite{0};
};

} // namespace TAVIXSystem
