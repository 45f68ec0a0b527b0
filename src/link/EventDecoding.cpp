// Decoding of the unsolicited packets of IN pipe 0x82 into the public
// records, and their publication in the link's bounded queues.
//
// Decoding runs on the event reader thread and builds each record in local
// storage; the queue lock is held only to append it, to trim the queue to its
// bound and to update the latest record.
#include <cstring>

#include "TAVIXProtocolTable.h"
#include "link/RecordQueue.h"

namespace TAVIXSystem {

namespace {

namespace eventPlaces = tavixprotocol::event;

// The protocol description's event types are the public header's.
#define TAVIX_CHECK_EVENT_TYPE(name, type) static_assert(name == (type), #name " differs from the description");
TAVIX_PROTOCOL_EVENT_TYPES(TAVIX_CHECK_EVENT_TYPE)
#undef TAVIX_CHECK_EVENT_TYPE

// Event packets: bytes 3..10 time stamp, payload from byte 11.
const int timeStampOffset = eventPlaces::timeStampOffset;
const int payloadOffset = eventPlaces::payloadOffset;
const int dataSize = sizeof(TAVIXEvent::data); // 53

// Settings events: data bytes 0..3 are id, first, last and element size; the
// elements start at data byte 4 and must end by data byte 51, so at most 48
// bytes of elements are kept.
const int settingsElementsOffset = 4;
const int settingsElementsEnd = 52;
const int settingsMaxElementSize = 48;

void decodeSettings(const unsigned char* packet, TAVIXEvent& event) {
    unsigned first = packet[12];
    unsigned last = packet[13];
    int size = packet[14];
    std::memcpy(event.data, packet + payloadOffset, settingsElementsOffset);
    if (first > last || size > settingsMaxElementSize) return;
    int offset = settingsElementsOffset;
    for (unsigned index = first; index <= last; ++index) {
        if (offset + size > settingsElementsEnd) break;
        // Each element is turned to host order where it stands, and the rest
        // of the data area behind it is cleared.
        TAVIXLink::bigToLittleEndian(event.data + offset, dataSize - offset, packet + payloadOffset + offset, size);
        offset += size;
    }
}

void decodeProbeDetails(const unsigned char* packet, TAVIXEvent& event) {
    namespace at = eventPlaces::probeDetails;
    // Probe number and the 9-character serial field as they come.
    std::memcpy(event.data, packet + payloadOffset, at::serial.offset + at::serial.width - payloadOffset);
    const int values[3] = {at::value1.offset, at::value2.offset, at::value3.offset};
    for (int k = 0; k < 3; ++k) {
        int32_t value = TAVIXLink::bytesToINT32(packet, values[k]);
        std::memcpy(event.data + 10 + 4 * k, &value, sizeof value);
    }
}

// The event type selected by class (byte 1) and sub-class (byte 2), or -1
// when the packet is not an event: the protocol description's classes.
int eventType(unsigned char eventClass, unsigned char subClass) {
    const tavixprotocol::EventClass* found = tavixprotocol::findEventClass(eventClass, subClass);
    return found == nullptr ? -1 : found->type;
}

} // namespace

bool TAVIXLink::loadEvent(const unsigned char* packet, TAVIXLink* link) {
    if (packet == nullptr || packet[0] != syncByte) return false;
    int type = eventType(packet[1], packet[2]);
    if (type < 0) return false;

    // Bytes a type does not define stay zero.
    TAVIXEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = type;
    switch (type) {
    case TAVIX_EVENT_SETTINGS:
        decodeSettings(packet, event);
        break;
    case TAVIX_EVENT_PROBE_DETAILS:
        decodeProbeDetails(packet, event);
        break;
    case TAVIX_EVENT_PROBE:
        event.data[0] = packet[payloadOffset];
        break;
    default: // the pass-through classes: the payload as sent
        std::memcpy(event.data, packet + payloadOffset, dataSize);
        break;
    }
    event.timeStamp = bytesToUINT64(packet, timeStampOffset);
    if (link != nullptr) link->publishEvent(event);
    return true;
}

void TAVIXLink::decodeMeasurement(const unsigned char* packet, TAVIXProbeMeasurement& measurement) {
    std::memset(&measurement, 0, sizeof measurement);
    namespace at = eventPlaces::measurement;
    measurement.timeStamp = bytesToUINT64(packet, at::timeStamp.offset);
    measurement.flag1 = packet[at::flag1.offset] != 0;
    measurement.flag2 = packet[at::flag2.offset] != 0;
    measurement.value1 = bytesToINT32(packet, at::value1.offset);
    measurement.value2 = bytesToINT32(packet, at::value2.offset);
    measurement.value3 = bytesToINT32(packet, at::value3.offset);
    measurement.value4 = bytesToINT32(packet, at::value4.offset);
}

void TAVIXLink::publishMeasurement(const TAVIXProbeMeasurement& measurement) {
    measurementRecords().publish(measurement, &eventReaderHolds);
}

void TAVIXLink::publishEvent(const TAVIXEvent& event) { eventRecords().publish(event, &eventReaderHolds); }

} // namespace TAVIXSystem
