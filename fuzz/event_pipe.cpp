// Fuzz target: the event pipe's decoders and the two bounded queues they
// publish into.
//
// The input is a run of steps. A step is either one transfer on IN 0x82,
// handed on as the event reader does it (at most 64 bytes, zero-padded;
// a packet without the sync byte ignored, class 0 to the measurement
// decoder, any other class to loadEvent), or one host operation on the
// queues (dequeue, latest, flush, a new bound). A model of both queues, fed
// by a decoder written from the packet layouts, must agree with the link
// after every step: the same records in the same order, the oldest dropped
// by the bound and counted as dropped, the same latest record and the same
// "nothing yet" statuses.
#include <cstdint>
#include <cstring>
#include <deque>

#include "FuzzSupport.h"
#include "link/TAVIXLink.h"

using Link = TAVIXSystem::TAVIXLink;
using tavixfuzz::Input;

namespace {

const int PACKET_SIZE = 64;

uint64_t bigEndian64(const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | p[i];
    return value;
}

uint32_t bigEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

TAVIXProbeMeasurement expectedMeasurement(const uint8_t* p) {
    TAVIXProbeMeasurement m;
    std::memset(&m, 0, sizeof m);
    m.timeStamp = bigEndian64(p + 3);
    m.flag1 = p[11] != 0;
    m.flag2 = p[12] != 0;
    m.value1 = static_cast<int32_t>(bigEndian32(p + 13));
    m.value2 = static_cast<int32_t>(bigEndian32(p + 17));
    m.value3 = static_cast<int32_t>(bigEndian32(p + 21));
    m.value4 = static_cast<int32_t>(bigEndian32(p + 25));
    return m;
}

// The event an event packet stands for; false when it is none.
bool expectedEvent(const uint8_t* p, TAVIXEvent& e) {
    std::memset(&e, 0, sizeof e);
    const uint8_t eventClass = p[1];
    const uint8_t subClass = p[2];
    if (eventClass == 0x01) {
        e.type = TAVIX_EVENT_SETTINGS;
    } else if (eventClass >= 0x02 && eventClass <= 0x04 && subClass <= 1) {
        e.type = 1 + 2 * (eventClass - 2) + subClass;
    } else {
        return false;
    }
    e.timeStamp = bigEndian64(p + 3);
    const uint8_t* payload = p + 11; // 53 bytes, the size of the data area
    switch (e.type) {
    case TAVIX_EVENT_SETTINGS: {
        std::memcpy(e.data, payload, 4);
        const unsigned first = payload[1], last = payload[2], size = payload[3];
        if (first > last || size > 48) break;
        // Elements in place, each reversed into host order, as long as one
        // ends within data byte 51.
        unsigned offset = 4;
        for (unsigned index = first; index <= last && offset + size <= 52; ++index, offset += size) {
            for (unsigned j = 0; j < size; ++j) e.data[offset + j] = payload[offset + size - 1 - j];
        }
        break;
    }
    case TAVIX_EVENT_PROBE_DETAILS:
        std::memcpy(e.data, payload, 10);
        for (int k = 0; k < 3; ++k) {
            const int32_t value = static_cast<int32_t>(bigEndian32(payload + 10 + 4 * k));
            std::memcpy(e.data + 10 + 4 * k, &value, sizeof value);
        }
        break;
    case TAVIX_EVENT_PROBE:
        e.data[0] = payload[0];
        break;
    default:
        std::memcpy(e.data, payload, sizeof e.data);
        break;
    }
    return true;
}

bool sameMeasurement(const TAVIXProbeMeasurement& a, const TAVIXProbeMeasurement& b) {
    return a.timeStamp == b.timeStamp && a.flag1 == b.flag1 && a.flag2 == b.flag2 && a.value1 == b.value1 &&
           a.value2 == b.value2 && a.value3 == b.value3 && a.value4 == b.value4;
}

bool sameEvent(const TAVIXEvent& a, const TAVIXEvent& b) {
    return a.type == b.type && a.timeStamp == b.timeStamp && std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

// One bounded queue as the host should see it.
template <typename Record> struct QueueModel {
    std::deque<Record> queue;
    uint32_t bound = 60;
    uint32_t dropped = 0;
    bool received = false;
    Record latest{};

    void publish(const Record& record) {
        queue.push_back(record);
        trim();
        latest = record;
        received = true;
    }
    void setBound(uint32_t value) {
        bound = value;
        trim();
    }
    void trim() {
        while (queue.size() > bound) {
            queue.pop_front();
            ++dropped;
        }
    }
};

struct Models {
    QueueModel<TAVIXProbeMeasurement> measurements;
    QueueModel<TAVIXEvent> events;
};

// What the event reader does with one transfer.
void handOn(Link& link, Models& models, const uint8_t* packet) {
    if (packet[0] != 0xA5) return;
    if (packet[1] == 0x00) {
        TAVIXProbeMeasurement decoded;
        Link::decodeMeasurement(packet, decoded);
        const TAVIXProbeMeasurement expected = expectedMeasurement(packet);
        FUZZ_REQUIRE(sameMeasurement(decoded, expected));
        link.publishMeasurement(decoded);
        models.measurements.publish(expected);
        return;
    }
    TAVIXEvent expected;
    const bool isEvent = expectedEvent(packet, expected);
    // Without a link the packet is only recognised.
    FUZZ_REQUIRE(Link::loadEvent(packet, nullptr) == isEvent);
    FUZZ_REQUIRE(Link::loadEvent(packet, &link) == isEvent);
    if (!isEvent) return;
    models.events.publish(expected);
    TAVIXEvent latest;
    FUZZ_REQUIRE(link.getLatestEvent(&latest) == TAVIX_OK);
    FUZZ_REQUIRE(sameEvent(latest, expected));
}

void dequeueMeasurement(Link& link, QueueModel<TAVIXProbeMeasurement>& model, bool intoNull) {
    TAVIXProbeMeasurement record;
    std::memset(&record, 0xCD, sizeof record);
    const TAVIXError status = link.dequeueMeasurement(intoNull ? nullptr : &record);
    if (model.queue.empty()) {
        FUZZ_REQUIRE(status == (model.received ? TAVIX_ERR_QUEUE_EMPTY : TAVIX_ERR_NO_MEASUREMENT));
        // A failed dequeue leaves no old reading behind in the host's record.
        if (!intoNull) FUZZ_REQUIRE(sameMeasurement(record, TAVIXProbeMeasurement{}));
        return;
    }
    FUZZ_REQUIRE(status == TAVIX_OK);
    if (!intoNull) FUZZ_REQUIRE(sameMeasurement(record, model.queue.front()));
    model.queue.pop_front();
}

void dequeueEvent(Link& link, QueueModel<TAVIXEvent>& model, bool intoNull) {
    TAVIXEvent record;
    std::memset(&record, 0xCD, sizeof record);
    TAVIXEvent untouched = record;
    const TAVIXError status = link.dequeueEvent(intoNull ? nullptr : &record);
    if (model.queue.empty()) {
        FUZZ_REQUIRE(status == (model.received ? TAVIX_ERR_QUEUE_EMPTY : TAVIX_ERR_NO_EVENT));
        // Only the time stamp of the host's record is cleared.
        untouched.timeStamp = 0;
        if (!intoNull) FUZZ_REQUIRE(sameEvent(record, untouched));
        return;
    }
    FUZZ_REQUIRE(status == TAVIX_OK);
    if (!intoNull) FUZZ_REQUIRE(sameEvent(record, model.queue.front()));
    model.queue.pop_front();
}

void checkLatest(Link& link, const Models& models) {
    TAVIXProbeMeasurement m;
    const TAVIXError mStatus = link.getLatestMeasurement(&m);
    FUZZ_REQUIRE(mStatus == (models.measurements.received ? TAVIX_OK : TAVIX_ERR_NO_MEASUREMENT));
    if (mStatus == TAVIX_OK) FUZZ_REQUIRE(sameMeasurement(m, models.measurements.latest));
    TAVIXEvent e;
    const TAVIXError eStatus = link.getLatestEvent(&e);
    FUZZ_REQUIRE(eStatus == (models.events.received ? TAVIX_OK : TAVIX_ERR_NO_EVENT));
    if (eStatus == TAVIX_OK) FUZZ_REQUIRE(sameEvent(e, models.events.latest));
}

void checkCounts(Link& link, const Models& models) {
    FUZZ_REQUIRE(link.getProbeQueueSize() == static_cast<int>(models.measurements.queue.size()));
    FUZZ_REQUIRE(link.getEventQueueSize() == static_cast<int>(models.events.queue.size()));
    FUZZ_REQUIRE(link.droppedMeasurementCount() == models.measurements.dropped);
    FUZZ_REQUIRE(link.droppedEventCount() == models.events.dropped);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    Link link;
    Models models;
    while (!input.empty()) {
        const uint8_t op = input.byte();
        const uint8_t variant = static_cast<uint8_t>(op >> 3);
        switch (op & 7) {
        case 0: // a transfer as it came
        case 1: // one with the sync byte
        case 2: // a measurement
        case 3: // an event of a known class
        {
            uint8_t packet[PACKET_SIZE];
            const size_t length = input.byte() % (PACKET_SIZE + 1);
            input.bytes(packet, length);
            std::memset(packet + length, 0, PACKET_SIZE - length);
            if ((op & 7) != 0) packet[0] = 0xA5;
            if ((op & 7) == 2) packet[1] = 0x00;
            if ((op & 7) == 3) {
                packet[1] = static_cast<uint8_t>(1 + variant % 4);
                packet[2] = static_cast<uint8_t>((variant >> 2) & 1);
            }
            handOn(link, models, packet);
            break;
        }
        case 4:
            dequeueMeasurement(link, models.measurements, (variant & 1) != 0);
            break;
        case 5:
            dequeueEvent(link, models.events, (variant & 1) != 0);
            break;
        case 6: {
            const uint32_t bound = input.byte() % 12;
            if ((variant & 1) == 0) {
                link.setMaxProbeQueueLength(bound);
                models.measurements.setBound(bound);
            } else {
                link.setMaxEventQueueLength(bound);
                models.events.setBound(bound);
            }
            break;
        }
        default:
            if ((variant & 1) == 0) {
                FUZZ_REQUIRE(link.clearProbeQueue() == TAVIX_OK);
                models.measurements.queue.clear();
            } else {
                FUZZ_REQUIRE(link.clearEventQueue() == TAVIX_OK);
                models.events.queue.clear();
            }
            break;
        }
        checkLatest(link, models);
        checkCounts(link, models);
    }
    return 0;
}
