// The host's side of the measurement and event queues: count, dequeue,
// latest, flush and bound, each under its kind's lock; and the two stateless
// interpretations of an event (settings events, probe events).
//
// The event reader publishes into the same queues (EventDecoding.cpp). Every
// operation here holds at most one queue lock and never the command
// semaphore, so it can run while a command is in progress.
#include <cstddef>
#include <cstring>

#include "link/TAVIXLink.h"

namespace TAVIXSystem {

namespace {

const unsigned long QUEUE_LOCK_WAIT_MS = 1000;

// The last byte of TAVIXEvent::data that holds anything.
const int EVENT_DATA_LAST = static_cast<int>(sizeof(TAVIXEvent().data)) - 1;

// Removes the oldest records beyond the bound; they count as dropped, like
// those a publish discards.
template <typename Record> void trimToBound(std::deque<Record>& queue, uint32_t bound, std::atomic<uint32_t>& dropped) {
    while (queue.size() > bound) {
        queue.pop_front();
        dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

// The fields of the host's records that a settings event may address, by
// setting identifier: which record, where in it, the width of one element in
// bytes and the number of elements.
struct SettingField {
    uint8_t id;
    bool inPositions; // TAVIXPositionSettings, else TAVIXSettings
    size_t offset;
    int width;
    int count;
};

const SettingField SETTING_FIELDS[] = {
    {0x00, false, offsetof(TAVIXSettings, setting0), 4, 1},
    {0x01, false, offsetof(TAVIXSettings, setting1), 1, 1},
    {0x02, false, offsetof(TAVIXSettings, setting2), 1, 2},
    {0x03, false, offsetof(TAVIXSettings, setting3), 1, 2},
    {0x04, false, offsetof(TAVIXSettings, setting4), 2, 2},
    {0x05, false, offsetof(TAVIXSettings, setting5), 1, 2},
    {0x06, false, offsetof(TAVIXSettings, setting6), 1, 1},
    {0x07, false, offsetof(TAVIXSettings, setting7), 1, 1},
    {0xF0, true, offsetof(TAVIXPositionSettings, selectedPositionSet), 1, 1},
    {0xF4, true, offsetof(TAVIXPositionSettings, positionSet4Steps), 2, 4},
    {0xF5, true, offsetof(TAVIXPositionSettings, positionSet5Steps), 2, 5},
    {0xF6, true, offsetof(TAVIXPositionSettings, positionSet6Steps), 2, 6},
};

const SettingField* findSettingField(uint8_t id) {
    for (const SettingField& field : SETTING_FIELDS) {
        if (field.id == id) return &field;
    }
    return nullptr;
}

// Element `k` of a settings event as a number. The event reader stored each
// element little-endian (its low-order bytes first), so an element wider
// than the field gives its low-order bytes and a narrower one is
// zero-extended; bytes beyond the event's data area count as zero.
uint32_t settingElement(const TAVIXEvent& event, int k, int size, int width) {
    int offset = 4 + k * size;
    int used = size < width ? size : width;
    uint32_t value = 0;
    for (int j = 0; j < used; ++j) {
        int at = offset + j;
        if (at > EVENT_DATA_LAST) break;
        value |= static_cast<uint32_t>(event.data[at]) << (8 * j);
    }
    return value;
}

void storeElement(void* field, int width, int index, uint32_t value) {
    if (width == 4) {
        static_cast<uint32_t*>(field)[index] = value;
    } else if (width == 2) {
        static_cast<uint16_t*>(field)[index] = static_cast<uint16_t>(value);
    } else {
        static_cast<uint8_t*>(field)[index] = static_cast<uint8_t>(value);
    }
}

} // namespace

// ---- Measurements ----------------------------------------------------------

int TAVIXLink::getProbeQueueSize() {
    if (!os::waitSemaphore(probeQueueLock, QUEUE_LOCK_WAIT_MS)) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
    int size = static_cast<int>(probeQueue.size());
    os::releaseSemaphore(probeQueueLock);
    return size;
}

TAVIXError TAVIXLink::dequeueMeasurement(TAVIXProbeMeasurement* measurement) {
    // The host's record is cleared whatever comes next, so that a failed
    // dequeue never leaves an older reading looking like a new one.
    if (measurement != nullptr) std::memset(measurement, 0, sizeof *measurement);
    if (!os::waitSemaphore(probeQueueLock, QUEUE_LOCK_WAIT_MS)) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
    TAVIXError status = TAVIX_OK;
    if (probeQueue.empty()) {
        status = measurementReceived ? TAVIX_ERR_QUEUE_EMPTY : TAVIX_ERR_NO_MEASUREMENT;
    } else {
        if (measurement != nullptr) *measurement = probeQueue.front();
        probeQueue.pop_front();
    }
    os::releaseSemaphore(probeQueueLock);
    return status;
}

TAVIXError TAVIXLink::getLatestMeasurement(TAVIXProbeMeasurement* measurement) {
    // The flag is never reset once set, so an unset flag needs no lock.
    if (!measurementReceived) return TAVIX_ERR_NO_MEASUREMENT;
    if (!os::waitSemaphore(probeQueueLock, QUEUE_LOCK_WAIT_MS)) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
    if (measurement != nullptr) *measurement = latestMeasurement;
    os::releaseSemaphore(probeQueueLock);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::clearProbeQueue() {
    if (!os::waitSemaphore(probeQueueLock, QUEUE_LOCK_WAIT_MS)) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
    probeQueue.clear();
    os::releaseSemaphore(probeQueueLock);
    return TAVIX_OK;
}

void TAVIXLink::setMaxProbeQueueLength(uint32_t length) {
    // The bound holds from now on even when the lock is busy: the next
    // publish then removes the excess.
    maxProbeQueueLength = length;
    if (!os::waitSemaphore(probeQueueLock, QUEUE_LOCK_WAIT_MS)) return;
    trimToBound(probeQueue, length, droppedMeasurements);
    os::releaseSemaphore(probeQueueLock);
}

// ---- Events ----------------------------------------------------------------

int TAVIXLink::getEventQueueSize() {
    if (!os::waitSemaphore(eventQueueLock, QUEUE_LOCK_WAIT_MS)) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
    int size = static_cast<int>(eventQueue.size());
    os::releaseSemaphore(eventQueueLock);
    return size;
}

TAVIXError TAVIXLink::dequeueEvent(TAVIXEvent* event) {
    // Only the time stamp is cleared: a host may keep its own data in a
    // record it reuses, and a zero time stamp already marks it as no event.
    if (event != nullptr) event->timeStamp = 0;
    if (!os::waitSemaphore(eventQueueLock, QUEUE_LOCK_WAIT_MS)) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
    TAVIXError status = TAVIX_OK;
    if (eventQueue.empty()) {
        status = eventReceived ? TAVIX_ERR_QUEUE_EMPTY : TAVIX_ERR_NO_EVENT;
    } else {
        if (event != nullptr) *event = eventQueue.front();
        eventQueue.pop_front();
    }
    os::releaseSemaphore(eventQueueLock);
    return status;
}

TAVIXError TAVIXLink::getLatestEvent(TAVIXEvent* event) {
    if (!eventReceived) return TAVIX_ERR_NO_EVENT;
    if (!os::waitSemaphore(eventQueueLock, QUEUE_LOCK_WAIT_MS)) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
    if (event != nullptr) *event = latestEvent;
    os::releaseSemaphore(eventQueueLock);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::clearEventQueue() {
    if (!os::waitSemaphore(eventQueueLock, QUEUE_LOCK_WAIT_MS)) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
    eventQueue.clear();
    os::releaseSemaphore(eventQueueLock);
    return TAVIX_OK;
}

void TAVIXLink::setMaxEventQueueLength(uint32_t length) {
    maxEventQueueLength = length;
    if (!os::waitSemaphore(eventQueueLock, QUEUE_LOCK_WAIT_MS)) return;
    trimToBound(eventQueue, length, droppedEvents);
    os::releaseSemaphore(eventQueueLock);
}

// ---- Interpreting events ---------------------------------------------------

TAVIXError TAVIXLink::settingsEventUpdate(TAVIXEvent event, TAVIXSettings* settings, TAVIXPositionSettings* positions) {
    if (event.type != TAVIX_EVENT_SETTINGS) return TAVIX_ERR_WRONG_EVENT;
    uint8_t id = event.data[0];
    int first = event.data[1];
    int last = event.data[2];
    int size = event.data[3];
    if (first > last || size == 0) return TAVIX_ERR_WRONG_EVENT;

    const SettingField* target = findSettingField(id);
    if (target == nullptr) return TAVIX_ERR_WRONG_EVENT;
    void* record = target->inPositions ? static_cast<void*>(positions) : static_cast<void*>(settings);
    if (record == nullptr) return TAVIX_OK;
    void* field = static_cast<unsigned char*>(record) + target->offset;

    // Indexes beyond the field's elements are the instrument's and have no
    // place in the host's record.
    for (int i = first; i <= last && i < target->count; ++i) {
        storeElement(field, target->width, i, settingElement(event, i - first, size, target->width));
    }
    return TAVIX_OK;
}

TAVIXError TAVIXLink::getEventProbeDetails(TAVIXEvent event, uint8_t* probe, char* serial, int serialLength,
                                           int32_t* value1, int32_t* value2, int32_t* value3) {
    if (event.type != TAVIX_EVENT_PROBE_DETAILS && event.type != TAVIX_EVENT_PROBE) return TAVIX_ERR_WRONG_EVENT;

    if (event.type == TAVIX_EVENT_PROBE_DETAILS) {
        if (serial != nullptr && serialLength > 0) {
            // The serial field holds 9 characters, zero-terminated only when
            // shorter; the host's buffer is zero-filled after the copy.
            const int serialField = 9;
            int limit = serialLength - 1 < serialField ? serialLength - 1 : serialField;
            int n = 0;
            while (n < limit && event.data[1 + n] != 0) {
                serial[n] = static_cast<char>(event.data[1 + n]);
                ++n;
            }
            std::memset(serial + n, 0, static_cast<size_t>(serialLength - n));
        }
        // The event reader stored the three values in host order.
        if (value1 != nullptr) std::memcpy(value1, event.data + 10, sizeof *value1);
        if (value2 != nullptr) std::memcpy(value2, event.data + 14, sizeof *value2);
        if (value3 != nullptr) std::memcpy(value3, event.data + 18, sizeof *value3);
    }
    if (probe != nullptr) *probe = event.data[0];
    return TAVIX_OK;
}

} // namespace TAVIXSystem
