// The host's side of the measurement and event queues: count, dequeue,
// latest, flush and bound, each under its kind's lock; and the two stateless
// interpretations of an event (settings events, probe events).
//
// The event reader publishes into the same queues (EventDecoding.cpp). Every
// operation here holds at most one queue lock and never the command
// semaphore, so it can run while a command is in progress.
#include <cstddef>
#include <cstring>

#include "TAVIXProtocol.h"
#include "link/RecordQueue.h"

namespace TAVIXSystem {

namespace {

// The last byte of TAVIXEvent::data that holds anything.
const int eventDataLast = static_cast<int>(sizeof(TAVIXEvent().data)) - 1;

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

// Identifiers, widths and counts are the protocol description's settings
// layout; each record field must hold what the instrument sends for it.
#define TAVIX_SETTING_FIELD(record, positions, name)                                                                \
    {tavixprotocol::settings::name.id, positions, offsetof(record, name), tavixprotocol::settings::name.width,         \
     tavixprotocol::settings::name.count}
#define TAVIX_CHECK_SETTING_FIELD(record, name)                                                                    \
    static_assert(sizeof(record::name) ==                                                                          \
                      static_cast<size_t>(tavixprotocol::settings::name.width * tavixprotocol::settings::name.count), \
                  #name " does not hold the setting")
TAVIX_CHECK_SETTING_FIELD(TAVIXSettings, setting0);
TAVIX_CHECK_SETTING_FIELD(TAVIXSettings, setting1);
TAVIX_CHECK_SETTING_FIELD(TAVIXSettings, setting2);
TAVIX_CHECK_SETTING_FIELD(TAVIXSettings, setting3);
TAVIX_CHECK_SETTING_FIELD(TAVIXSettings, setting4);
TAVIX_CHECK_SETTING_FIELD(TAVIXSettings, setting5);
TAVIX_CHECK_SETTING_FIELD(TAVIXSettings, setting6);
TAVIX_CHECK_SETTING_FIELD(TAVIXSettings, setting7);
TAVIX_CHECK_SETTING_FIELD(TAVIXPositionSettings, selectedPositionSet);
TAVIX_CHECK_SETTING_FIELD(TAVIXPositionSettings, positionSet4Steps);
TAVIX_CHECK_SETTING_FIELD(TAVIXPositionSettings, positionSet5Steps);
TAVIX_CHECK_SETTING_FIELD(TAVIXPositionSettings, positionSet6Steps);

const SettingField settingFields[] = {
    TAVIX_SETTING_FIELD(TAVIXSettings, false, setting0),
    TAVIX_SETTING_FIELD(TAVIXSettings, false, setting1),
    TAVIX_SETTING_FIELD(TAVIXSettings, false, setting2),
    TAVIX_SETTING_FIELD(TAVIXSettings, false, setting3),
    TAVIX_SETTING_FIELD(TAVIXSettings, false, setting4),
    TAVIX_SETTING_FIELD(TAVIXSettings, false, setting5),
    TAVIX_SETTING_FIELD(TAVIXSettings, false, setting6),
    TAVIX_SETTING_FIELD(TAVIXSettings, false, setting7),
    TAVIX_SETTING_FIELD(TAVIXPositionSettings, true, selectedPositionSet),
    TAVIX_SETTING_FIELD(TAVIXPositionSettings, true, positionSet4Steps),
    TAVIX_SETTING_FIELD(TAVIXPositionSettings, true, positionSet5Steps),
    TAVIX_SETTING_FIELD(TAVIXPositionSettings, true, positionSet6Steps),
};
#undef TAVIX_SETTING_FIELD
#undef TAVIX_CHECK_SETTING_FIELD

const SettingField* findSettingField(uint8_t id) {
    for (const SettingField& field : settingFields) {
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
        if (at > eventDataLast) break;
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

int TAVIXLink::getProbeQueueSize() { return measurementRecords().size(); }

TAVIXError TAVIXLink::dequeueMeasurement(TAVIXProbeMeasurement* measurement) {
    // The host's record is cleared whatever comes next, so that a failed
    // dequeue never leaves an older reading looking like a new one.
    if (measurement != nullptr) std::memset(measurement, 0, sizeof *measurement);
    return measurementRecords().dequeue(measurement);
}

TAVIXError TAVIXLink::getLatestMeasurement(TAVIXProbeMeasurement* measurement) {
    return measurementRecords().latest(measurement);
}

TAVIXError TAVIXLink::clearProbeQueue() { return measurementRecords().clear(); }

void TAVIXLink::setMaxProbeQueueLength(uint32_t length) { measurementRecords().setBound(length); }

// ---- Events ----------------------------------------------------------------

int TAVIXLink::getEventQueueSize() { return eventRecords().size(); }

TAVIXError TAVIXLink::dequeueEvent(TAVIXEvent* event) {
    // Only the time stamp is cleared: a host may keep its own data in a
    // record it reuses, and a zero time stamp already marks it as no event.
    if (event != nullptr) event->timeStamp = 0;
    return eventRecords().dequeue(event);
}

TAVIXError TAVIXLink::getLatestEvent(TAVIXEvent* event) { return eventRecords().latest(event); }

TAVIXError TAVIXLink::clearEventQueue() { return eventRecords().clear(); }

void TAVIXLink::setMaxEventQueueLength(uint32_t length) { eventRecords().setBound(length); }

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
