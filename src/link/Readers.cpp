// The two reader threads. While the link is connected, the general reader
// reads IN 0x81 into the general-response queue and the event reader reads
// IN 0x82 and hands each packet to the decoders. Both stop when `connected`
// is cleared; disconnect also aborts their pending reads so that a thread
// blocked in a long pipe read returns at once.
#include <cstring>

#include "link/TAVIXLink.h"

namespace TAVIXSystem {

namespace {

const int packetSize = 64;
const unsigned long pipeSemaphoreWaitMs = 100;
const unsigned long queueLockWaitMs = 1000;
// Pause after a failed read, so that a persistent fault (a removed device)
// costs one attempt per 100 ms. It is slept in slices so that a disconnect
// meanwhile is not held up by it.
const unsigned long failurePauseMs = 100;
const unsigned long failurePauseSliceMs = 10;
const unsigned long threadExitCode = 1;

void pauseAfterFailure(const std::atomic<bool>& connected) {
    for (unsigned long slept = 0; slept < failurePauseMs && connected.load(); slept += failurePauseSliceMs)
        os::sleepMs(failurePauseSliceMs);
}

void queueResponse(TAVIXLink& link, const unsigned char* packet) {
    // Every packet of IN 0x81, valid or not, is queued for the waiting
    // command, which does the checking. One that cannot be queued in time is
    // dropped; its command then times out.
    if (!os::waitSemaphore(link.genQueueLock, queueLockWaitMs)) return;
    link.genQueue.emplace_back();
    std::memcpy(link.genQueue.back().bytes, packet, packetSize);
    os::releaseSemaphore(link.genDataSignal);
    os::releaseSemaphore(link.genQueueLock);
}

void dispatchEventPacket(TAVIXLink& link, const unsigned char* packet) {
    if (packet[0] != 0xA5) return;
    if (packet[1] == 0x00) {
        TAVIXProbeMeasurement measurement;
        TAVIXLink::decodeMeasurement(packet, measurement);
        link.publishMeasurement(measurement);
        return;
    }
    TAVIXLink::loadEvent(packet, &link);
}

// The loop both readers share: one packet per turn, a read time-out is the
// idle case, any other failure is counted and paced.
unsigned long readerLoop(TAVIXLink& link, int pipe, std::atomic<int32_t>& errorCount,
                         void (*handOn)(TAVIXLink&, const unsigned char*)) {
    unsigned char packet[packetSize];
    for (;;) {
        if (!link.connected.load()) return threadExitCode;
        if (!link.tryGetReadSemaphore(pipe, pipeSemaphoreWaitMs)) continue;
        TAVIXError status = link.read(pipe, packet, packetSize);
        link.releaseReadSemaphore(pipe);
        if (status == TAVIX_ERR_READ_TIMEOUT) continue;
        if (status != TAVIX_OK) {
            // Also the end of a read aborted by disconnect: not a fault.
            if (!link.connected.load()) return threadExitCode;
            errorCount.fetch_add(1);
            pauseAfterFailure(link.connected);
            continue;
        }
        handOn(link, packet);
    }
}

} // namespace

unsigned long TAVIX_THREAD_CALL TAVIXLink::ReadGenDataTask(void* link) {
    TAVIXLink& self = *static_cast<TAVIXLink*>(link);
    return readerLoop(self, 1, self.genReadErrorCount, queueResponse);
}

unsigned long TAVIX_THREAD_CALL TAVIXLink::ReadEventDataTask(void* link) {
    TAVIXLink& self = *static_cast<TAVIXLink*>(link);
    return readerLoop(self, 2, self.eventReadErrorCount, dispatchEventPacket);
}

} // namespace TAVIXSystem
