// One bounded record queue of a link (measurements or events), written once
// over the link's own members: its lock, the records, the bound, the latest
// record, the received flag and the drop counter. The event reader publishes
// into it; the host's calls count, dequeue, read the latest, flush and bound
// it. Every operation holds the queue's lock and nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "link/Locks.h"
#include "link/TAVIXLink.h"

namespace TAVIXSystem {

template <typename Record> class RecordQueue {
public:
    RecordQueue(os::Semaphore lock, std::deque<Record>& records, std::atomic<uint32_t>& bound, Record& latest,
                std::atomic<bool>& received, std::atomic<uint32_t>& dropped, TAVIXError neverReceived)
        : lock_(lock), records_(records), bound_(bound), latest_(latest), received_(received), dropped_(dropped),
          neverReceived_(neverReceived) {}

    int size() const {
        SemaphoreGuard guard(lock_, queueLockWaitMs);
        if (!guard.taken()) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
        return static_cast<int>(records_.size());
    }

    // The oldest record into `record` (if given): -29 when the queue is
    // empty, `neverReceived` when nothing ever came.
    TAVIXError dequeue(Record* record) {
        SemaphoreGuard guard(lock_, queueLockWaitMs);
        if (!guard.taken()) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
        if (records_.empty()) return received_ ? TAVIX_ERR_QUEUE_EMPTY : neverReceived_;
        if (record != nullptr) *record = records_.front();
        records_.pop_front();
        return TAVIX_OK;
    }

    TAVIXError latest(Record* record) const {
        // The flag is never reset once set, so an unset flag needs no lock.
        if (!received_) return neverReceived_;
        SemaphoreGuard guard(lock_, queueLockWaitMs);
        if (!guard.taken()) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
        if (record != nullptr) *record = latest_;
        return TAVIX_OK;
    }

    TAVIXError clear() {
        SemaphoreGuard guard(lock_, queueLockWaitMs);
        if (!guard.taken()) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
        records_.clear();
        return TAVIX_OK;
    }

    // The bound holds from now on even when the lock is busy: the next
    // publish then removes the excess. Records removed count as dropped.
    void setBound(uint32_t bound) {
        bound_ = bound;
        SemaphoreGuard guard(lock_, queueLockWaitMs);
        if (!guard.taken()) return;
        while (records_.size() > bound) {
            records_.pop_front();
            dropped_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // Appends a record, discarding the oldest beyond the bound (counted);
    // the queue never grows past its bound even for a moment, and with a
    // bound of 0 nothing is stored. A record whose lock cannot be had in
    // time is lost rather than the reader stalled. `holder` records the lock
    // for a reader that may be ended by force.
    void publish(const Record& record, std::atomic<os::Semaphore>* holder) {
        SemaphoreGuard guard(lock_, queueLockWaitMs, holder);
        if (!guard.taken()) return;
        uint32_t bound = bound_.load(std::memory_order_relaxed);
        if (bound == 0) {
            dropped_.fetch_add(static_cast<uint32_t>(records_.size()) + 1, std::memory_order_relaxed);
            records_.clear();
        } else {
            while (records_.size() >= bound) {
                records_.pop_front();
                dropped_.fetch_add(1, std::memory_order_relaxed);
            }
            records_.push_back(record);
        }
        latest_ = record;
        received_.store(true);
    }

private:
    os::Semaphore lock_;
    std::deque<Record>& records_;
    std::atomic<uint32_t>& bound_;
    Record& latest_;
    std::atomic<bool>& received_;
    std::atomic<uint32_t>& dropped_;
    TAVIXError neverReceived_;
};

inline RecordQueue<TAVIXProbeMeasurement> TAVIXLink::measurementRecords() {
    return RecordQueue<TAVIXProbeMeasurement>(probeQueueLock, probeQueue, maxProbeQueueLength, latestMeasurement,
                                              measurementReceived, droppedMeasurements, TAVIX_ERR_NO_MEASUREMENT);
}

inline RecordQueue<TAVIXEvent> TAVIXLink::eventRecords() {
    return RecordQueue<TAVIXEvent>(eventQueueLock, eventQueue, maxEventQueueLength, latestEvent, eventReceived,
                                   droppedEvents, TAVIX_ERR_NO_EVENT);
}

} // namespace TAVIXSystem
