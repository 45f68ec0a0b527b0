// The two reader threads. While the link is connected, the general reader
// reads IN 0x81 into the general-response queue and the event reader reads
// IN 0x82 and hands each packet to the decoders. Both stop when `connected`
// is cleared; disconnect also aborts their pending reads so that a thread
// blocked in a long pipe read returns at once.
#include <cstring>

#include "TAVIXProtocol.h"
#include "link/Locks.h"
#include "link/TAVIXLink.h"

namespace TAVIXSystem {

namespace {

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

void dispatchEventPacket(TAVIXLink& link, const unsigned char* packet, int) {
    if (packet[0] != syncByte) return;
    if (packet[1] == tavixprotocol::event::measurementClass) {
        TAVIXProbeMeasurement measurement;
        TAVIXLink::decodeMeasurement(packet, measurement);
        link.publishMeasurement(measurement);
        return;
    }
    TAVIXLink::loadEvent(packet, &link);
}

} // namespace

void TAVIXLink::queueResponse(TAVIXLink& link, const unsigned char* packet, int received) {
    // Every packet of IN 0x81, valid or not, is queued for the waiting
    // command, which does the checking. One that cannot be queued in time is
    // dropped; its command then times out. A device that talks while no
    // command listens cannot grow the queue without bound: beyond the bound
    // the oldest packet goes.
    SemaphoreGuard lock(link.genQueueLock, queueLockWaitMs, &link.genReaderHolds);
    if (!lock.taken()) return;
    if (link.genQueue.size() >= TAVIXLink::maxGenQueueLength) {
        link.genQueue.pop_front();
        link.droppedResponses.fetch_add(1, std::memory_order_relaxed);
    }
    link.genQueue.emplace_back();
    std::memcpy(link.genQueue.back().bytes, packet, packetSize);
    link.genQueue.back().length = received;
    os::releaseSemaphore(link.genDataSignal);
}

// The loop both readers share: one packet per turn, a read time-out is the
// idle case, any other failure is counted and paced.
unsigned long TAVIXLink::readerLoop(TAVIXLink& link, int pipe, std::atomic<int32_t>& errorCount,
                                    std::atomic<os::Semaphore>& holds,
                                    void (*handOn)(TAVIXLink&, const unsigned char*, int)) {
    unsigned char packet[packetSize];
    os::Semaphore readSemaphore = pipe == 2 ? link.pipe2ReadSemaphore : link.pipe1ReadSemaphore;
    for (;;) {
        if (!link.connected.load()) return threadExitCode;
        int received = 0;
        TAVIXError status;
        {
            SemaphoreGuard reading(readSemaphore, readerPipeWaitMs, &holds);
            if (!reading.taken()) continue;
            status = link.read(pipe, packet, packetSize, &received);
        }
        if (status == TAVIX_ERR_READ_TIMEOUT) continue;
        if (status != TAVIX_OK) {
            // Also the end of a read aborted by disconnect: not a fault.
            if (!link.connected.load()) return threadExitCode;
            errorCount.fetch_add(1);
            pauseAfterFailure(link.connected);
            continue;
        }
        handOn(link, packet, received);
    }
}

unsigned long TAVIX_THREAD_CALL TAVIXLink::ReadGenDataTask(void* link) {
    TAVIXLink& self = *static_cast<TAVIXLink*>(link);
    return readerLoop(self, 1, self.genReadErrorCount, self.genReaderHolds, queueResponse);
}

unsigned long TAVIX_THREAD_CALL TAVIXLink::ReadEventDataTask(void* link) {
    TAVIXLink& self = *static_cast<TAVIXLink*>(link);
    return readerLoop(self, 2, self.eventReadErrorCount, self.eventReaderHolds, dispatchEventPacket);
}

} // namespace TAVIXSystem
