// Decoding of the unsolicited packets of IN pipe 0x82 into the public
// records, and their publication in the link's bounded queues.
//
// Decoding runs on the event reader thread and builds each record in local
// storage; the queue lock is held only to append it, to trim the queue to its
// bound and to update the latest record.
#include <cstring>

#include "link/RecordQueue.h"

namespace TAVIXSystem {

namespace {


// Event packets: bytes 3..10 time stamp, payload from byte 11.
const int timeStampOffset = 3;
const int payloadOffset = 11;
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
    // Probe number and the 9-character serial field as they come.
    std::memcpy(event.data, packet + payloadOffset, 10);
    for (int k = 0; k < 3; ++k) {
        int32_t value = TAVIXLink::bytesToINT32(packet, 21 + 4 * k);
        std::memcpy(event.data + 10 + 4 * k, &value, sizeof value);
    }
}

// The event type selected by class (byte 1) and sub-class (byte 2), or -1
// when the packet is not an event.
int eventType(unsigned char eventClass, unsigned char subClass) {
    switch (eventClass) {
    case 0x01:
        return TAVIX_EVENT_SETTINGS;
    case 0x02:
        return subClass == 0 ? TAVIX_EVENT_CLASS2_SUB0 : subClass == 1 ? TAVIX_EVENT_CLASS2_SUB1 : -1;
    case 0x03:
        return subClass == 0 ? TAVIX_EVENT_CLASS3_SUB0 : subClass == 1 ? TAVIX_EVENT_CLASS3_SUB1 : -1;
    case 0x04:
        return subClass == 0 ? TAVIX_EVENT_PROBE_DETAILS : subClass == 1 ? TAVIX_EVENT_PROBE : -1;
    default:
        return -1;
    }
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
    measurement.timeStamp = bytesToUINT64(packet, timeStampOffset);
    measurement.flag1 = packet[11] != 0;
    measurement.flag2 = packet[12] != 0;
    measurement.value1 = bytesToINT32(packet, 13);
    measurement.value2 = bytesToINT32(packet, 17);
    measurement.value3 = bytesToINT32(packet, 21);
    measurement.value4 = bytesToINT32(packet, 25);
}

void TAVIXLink::publishMeasurement(const TAVIXProbeMeasurement& measurement) {
    measurementRecords(*this).publish(measurement, &eventReaderHolds);
}

void TAVIXLink::publishEvent(const TAVIXEvent& event) { eventRecords(*this).publish(event, &eventReaderHolds); }

} // namespace TAVIXSystem
