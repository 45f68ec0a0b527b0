// The measurement and event queues as a host drains them: records injected
// on IN 0x82 by the simulated instrument, decoded by the event reader and
// taken with the queue exports.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "e2e/CommandTable.h"

namespace tavixtest {
namespace {

void putTimeStamp(Packet& p, uint64_t timeStamp) {
    for (int i = 0; i < 8; ++i) p[static_cast<size_t>(3 + i)] = static_cast<uint8_t>(timeStamp >> (56 - 8 * i));
}

Packet measurementPacket(uint64_t timeStamp) {
    Packet p = packet({0xA5, 0x00, 0x00});
    putTimeStamp(p, timeStamp);
    p[11] = 1;
    p[16] = static_cast<uint8_t>(timeStamp);
    return p;
}

// A probe event (class 4, sub-class 1) for probe number `timeStamp` mod 256.
Packet probeEventPacket(uint64_t timeStamp) {
    Packet p = packet({0xA5, 0x04, 0x01});
    putTimeStamp(p, timeStamp);
    p[11] = static_cast<uint8_t>(timeStamp);
    return p;
}

// One kind of record, reached through its exports. Dequeue and latest give
// the record's time stamp; a null `timeStamp` hands a null record.
struct QueueKind {
    const char* name;
    std::function<Packet(uint64_t)> make;
    std::function<int32_t(TAVIXLink*)> count;
    std::function<int32_t(TAVIXLink*, uint64_t*)> dequeue;
    std::function<int32_t(TAVIXLink*, uint64_t*)> latest;
    std::function<int32_t(TAVIXLink*)> flush;
    std::function<int32_t(TAVIXLink*, uint32_t)> setBound;
    int32_t noneYet; // what dequeue and latest give before the first record
};

std::ostream& operator<<(std::ostream& os, const QueueKind& k) { return os << k.name; }

// A queue's kind from its record type and its five exports.
template <typename Record>
QueueKind queueKind(const char* name, Packet (*make)(uint64_t), int32_t(TAVIX_CALL* count)(TAVIXLink*),
                    int32_t(TAVIX_CALL* dequeue)(TAVIXLink*, Record*), int32_t(TAVIX_CALL* latest)(TAVIXLink*, Record*),
                    int32_t(TAVIX_CALL* flush)(TAVIXLink*), int32_t(TAVIX_CALL* setBound)(TAVIXLink*, uint32_t),
                    int32_t noneYet) {
    // Dequeue and latest hand the record's time stamp out (0 when nothing
    // was written), or a null record for a null time stamp.
    auto stamped = [](int32_t(TAVIX_CALL * read)(TAVIXLink*, Record*)) {
        return [read](TAVIXLink* h, uint64_t* ts) {
            Record r;
            r.timeStamp = 0;
            int32_t status = read(h, ts ? &r : nullptr);
            if (ts) *ts = r.timeStamp;
            return status;
        };
    };
    return {name, make, count, stamped(dequeue), stamped(latest), flush, setBound, noneYet};
}

const QueueKind MEASUREMENTS = queueKind<TAVIXProbeMeasurement>(
    "measurements", measurementPacket, tavix_probe_get_queue_count, tavix_probe_dequeue_reading,
    tavix_probe_get_latest_reading, tavix_probe_flush_queue, tavix_probe_set_max_queue_length, TAVIX_ERR_NO_MEASUREMENT);

const QueueKind EVENTS =
    queueKind<TAVIXEvent>("events", probeEventPacket, tavix_event_get_queue_count, tavix_event_dequeue,
                          tavix_event_get_latest, tavix_event_flush_queue, tavix_event_set_max_queue_length, TAVIX_ERR_NO_EVENT);

uint64_t latestTimeStamp(const QueueKind& kind, TAVIXLink* h) {
    uint64_t ts = 0;
    return kind.latest(h, &ts) == TAVIX_OK ? ts : 0;
}

// The instrument sends records stamped `from` to `to`; returns once the
// last of them has been published.
::testing::AssertionResult send(const SimLink& link, const QueueKind& kind, uint64_t from, uint64_t to) {
    for (uint64_t ts = from; ts <= to; ++ts) tavixsim_inject(link.sim, 0x82, kind.make(ts).data(), 64);
    if (waitFor([&] { return latestTimeStamp(kind, link.handle) == to; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "record " << to << " never arrived";
}

class Queue : public ::testing::TestWithParam<QueueKind> {};

TEST_P(Queue, AFreshLinkHasReceivedNothing) {
    const QueueKind& k = GetParam();
    SimLinkOptions options;
    options.connect = false;
    SimLink link(options);
    uint64_t ts = 0;
    EXPECT_EQ(k.count(link.handle), 0);
    EXPECT_EQ(k.dequeue(link.handle, &ts), k.noneYet);
    EXPECT_EQ(k.dequeue(link.handle, nullptr), k.noneYet);
    EXPECT_EQ(k.latest(link.handle, &ts), k.noneYet);
    EXPECT_EQ(k.latest(link.handle, nullptr), k.noneYet);
    EXPECT_EQ(k.flush(link.handle), TAVIX_OK);
    EXPECT_EQ(k.setBound(link.handle, 5), TAVIX_OK);
}

TEST_P(Queue, OverflowDropsTheOldest) {
    const QueueKind& k = GetParam();
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    ASSERT_TRUE(send(link, k, 1, 61));
    EXPECT_EQ(k.count(link.handle), 60);
    uint64_t ts = 0;
    ASSERT_EQ(k.dequeue(link.handle, &ts), TAVIX_OK);
    EXPECT_EQ(ts, 2u);
    EXPECT_EQ(k.count(link.handle), 59);
}

TEST_P(Queue, ALowerBoundKeepsTheNewest) {
    const QueueKind& k = GetParam();
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    ASSERT_TRUE(send(link, k, 1, 60));
    ASSERT_EQ(k.count(link.handle), 60);
    EXPECT_EQ(k.setBound(link.handle, 10), TAVIX_OK);
    EXPECT_EQ(k.count(link.handle), 10);
    uint64_t ts = 0;
    ASSERT_EQ(k.dequeue(link.handle, &ts), TAVIX_OK);
    EXPECT_EQ(ts, 51u);
    // The new bound holds for later records too.
    ASSERT_TRUE(send(link, k, 61, 80));
    EXPECT_EQ(k.count(link.handle), 10);
    ASSERT_EQ(k.dequeue(link.handle, &ts), TAVIX_OK);
    EXPECT_EQ(ts, 71u);
}

TEST_P(Queue, BoundZeroQueuesNothingButKeepsTheLatest) {
    const QueueKind& k = GetParam();
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    ASSERT_TRUE(send(link, k, 1, 3));
    EXPECT_EQ(k.setBound(link.handle, 0), TAVIX_OK);
    EXPECT_EQ(k.count(link.handle), 0);
    ASSERT_TRUE(send(link, k, 4, 6));
    EXPECT_EQ(k.count(link.handle), 0);
    uint64_t ts = 0;
    EXPECT_EQ(k.dequeue(link.handle, &ts), TAVIX_ERR_QUEUE_EMPTY);
    ASSERT_EQ(k.latest(link.handle, &ts), TAVIX_OK);
    EXPECT_EQ(ts, 6u);
}

TEST_P(Queue, FlushKeepsTheLatest) {
    const QueueKind& k = GetParam();
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    ASSERT_TRUE(send(link, k, 1, 5));
    EXPECT_EQ(k.flush(link.handle), TAVIX_OK);
    EXPECT_EQ(k.count(link.handle), 0);
    uint64_t ts = 0;
    EXPECT_EQ(k.dequeue(link.handle, &ts), TAVIX_ERR_QUEUE_EMPTY);
    ASSERT_EQ(k.latest(link.handle, &ts), TAVIX_OK);
    EXPECT_EQ(ts, 5u);
    EXPECT_EQ(k.latest(link.handle, nullptr), TAVIX_OK);
}

TEST_P(Queue, DequeueIntoNullDiscardsTheOldest) {
    const QueueKind& k = GetParam();
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    ASSERT_TRUE(send(link, k, 1, 3));
    EXPECT_EQ(k.dequeue(link.handle, nullptr), TAVIX_OK);
    EXPECT_EQ(k.count(link.handle), 2);
    uint64_t ts = 0;
    ASSERT_EQ(k.dequeue(link.handle, &ts), TAVIX_OK);
    EXPECT_EQ(ts, 2u);
    // Taking records does not take the latest one away.
    ASSERT_EQ(k.dequeue(link.handle, &ts), TAVIX_OK);
    EXPECT_EQ(k.dequeue(link.handle, &ts), TAVIX_ERR_QUEUE_EMPTY);
    EXPECT_EQ(latestTimeStamp(k, link.handle), 3u);
}

TEST_P(Queue, RecordsOutliveADisconnectAndTheBoundAReconnect) {
    const QueueKind& k = GetParam();
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    EXPECT_EQ(k.setBound(link.handle, 5), TAVIX_OK);
    ASSERT_TRUE(send(link, k, 1, 2));
    ASSERT_EQ(tavix_disconnect(link.handle), TAVIX_OK);
    EXPECT_EQ(k.count(link.handle), 2);
    uint64_t ts = 0;
    ASSERT_EQ(k.dequeue(link.handle, &ts), TAVIX_OK);
    EXPECT_EQ(ts, 1u);

    // A new connection starts with empty queues; the latest record and the
    // bound stay.
    ASSERT_EQ(tavix_connect(link.handle), TAVIX_OK);
    EXPECT_EQ(k.count(link.handle), 0);
    EXPECT_EQ(k.dequeue(link.handle, &ts), TAVIX_ERR_QUEUE_EMPTY);
    EXPECT_EQ(latestTimeStamp(k, link.handle), 2u);
    ASSERT_TRUE(send(link, k, 3, 10));
    EXPECT_EQ(k.count(link.handle), 5);
}

TEST_P(Queue, WorksWhileACommandWaitsForItsAnswer) {
    const QueueKind& k = GetParam();
    SimLinkOptions options;
    options.readTimeoutMs = 300;
    SimLink link(options);
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    ASSERT_TRUE(send(link, k, 1, 2));
    tavixsim_set_fault(link.sim, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1);
    int32_t status = runWhileWaiting(
        link, [&] { return tavix_reset_preamp(link.handle); },
        [&] {
            uint64_t ts = 0;
            EXPECT_EQ(k.count(link.handle), 2);
            EXPECT_EQ(k.dequeue(link.handle, &ts), TAVIX_OK);
            EXPECT_EQ(k.latest(link.handle, &ts), TAVIX_OK);
            EXPECT_EQ(k.setBound(link.handle, 60), TAVIX_OK);
            EXPECT_EQ(k.flush(link.handle), TAVIX_OK);
        },
        {statusPacket(0)});
    EXPECT_EQ(status, TAVIX_OK);
}

TEST_P(Queue, RefusesABadHandle) {
    const QueueKind& k = GetParam();
    uint64_t ts = 0;
    EXPECT_EQ(k.count(nullptr), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(k.dequeue(nullptr, &ts), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(k.latest(nullptr, &ts), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(k.flush(nullptr), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(k.setBound(nullptr, 1), TAVIX_ERR_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Queue, ::testing::Values(MEASUREMENTS, EVENTS),
                         [](const ::testing::TestParamInfo<QueueKind>& info) { return std::string(info.param.name); });

// ---- Measurements ----------------------------------------------------------

TEST(QueueMeasurements, DecodedAndTheHostsRecordClearedOnEveryDequeue) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    Packet p = packet({0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00,
                       0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07});
    tavixsim_inject(link.sim, 0x82, p.data(), 64);
    ASSERT_TRUE(waitFor([&] { return tavix_probe_get_queue_count(link.handle) == 1; }));

    TAVIXProbeMeasurement m;
    std::memset(&m, 0xEE, sizeof m);
    ASSERT_EQ(tavix_probe_dequeue_reading(link.handle, &m), TAVIX_OK);
    EXPECT_EQ(m.timeStamp, 256u);
    EXPECT_TRUE(m.flag1);
    EXPECT_FALSE(m.flag2);
    EXPECT_EQ(m.value1, 258);
    EXPECT_EQ(m.value2, -1);
    EXPECT_EQ(m.value3, INT32_MIN);
    EXPECT_EQ(m.value4, 7);

    std::memset(&m, 0xEE, sizeof m);
    EXPECT_EQ(tavix_probe_dequeue_reading(link.handle, &m), TAVIX_ERR_QUEUE_EMPTY);
    EXPECT_EQ(m.timeStamp, 0u);
    EXPECT_FALSE(m.flag1);
    EXPECT_FALSE(m.flag2);
    EXPECT_EQ(m.value1, 0);
    EXPECT_EQ(m.value2, 0);
    EXPECT_EQ(m.value3, 0);
    EXPECT_EQ(m.value4, 0);
}

TEST(QueueMeasurements, AFloodKeepsTheNewestInOrder) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    tavixsim_flood_measurements(link.sim, 500);
    // A marker after the flood, stamped later than any of it: once it is the
    // latest record, the whole flood has been published.
    const uint64_t marker = 0xFFFFFFFFFFFF0000ull;
    tavixsim_inject(link.sim, 0x82, measurementPacket(marker).data(), 64);
    ASSERT_TRUE(waitFor([&] { return latestTimeStamp(MEASUREMENTS, link.handle) == marker; }, 10000));

    EXPECT_EQ(tavix_probe_get_queue_count(link.handle), 60);
    uint64_t previous = 0;
    TAVIXProbeMeasurement m;
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(tavix_probe_dequeue_reading(link.handle, &m), TAVIX_OK);
        EXPECT_GT(m.timeStamp, previous);
        previous = m.timeStamp;
    }
    EXPECT_EQ(previous, marker);
    EXPECT_EQ(tavix_probe_dequeue_reading(link.handle, &m), TAVIX_ERR_QUEUE_EMPTY);
}

// ---- Events ----------------------------------------------------------------

TEST(QueueEvents, AFailedDequeueClearsOnlyTheTimeStamp) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    TAVIXEvent e;
    std::memset(&e, 0xEE, sizeof e);
    e.type = TAVIX_EVENT_CLASS3_SUB0;
    EXPECT_EQ(tavix_event_dequeue(link.handle, &e), TAVIX_ERR_NO_EVENT);
    EXPECT_EQ(e.timeStamp, 0u);
    EXPECT_EQ(e.type, TAVIX_EVENT_CLASS3_SUB0);
    for (uint8_t b : e.data) EXPECT_EQ(b, 0xEE);
}

TEST(QueueEvents, ASettingsEventUpdatesTheSettingsTheHostRead) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({packet({0xA5, 0x0B, 0x00, 0x00, 0x00, 0x03, 0xE8, 0x01, 0x02, 0x03,
                               0x04, 0x05, 0x0B, 0xB8, 0x0C, 0x1C, 0x06, 0x07, 0x08, 0x09})});
    TAVIXSettings settings;
    ASSERT_EQ(tavix_get_settings(link.handle, &settings), TAVIX_OK);
    TAVIXSettings before = settings;

    // Element 1 of setting 4 is now 0x1234 (sent big-endian).
    Packet p = packet({0xA5, 0x01, 0x00});
    putTimeStamp(p, 99);
    p[11] = 0x04;
    p[12] = 1;
    p[13] = 1;
    p[14] = 2;
    p[15] = 0x12;
    p[16] = 0x34;
    tavixsim_inject(link.sim, 0x82, p.data(), 64);
    ASSERT_TRUE(waitFor([&] { return tavix_event_get_queue_count(link.handle) == 1; }));
    TAVIXEvent e;
    ASSERT_EQ(tavix_event_dequeue(link.handle, &e), TAVIX_OK);
    EXPECT_EQ(e.type, TAVIX_EVENT_SETTINGS);
    EXPECT_EQ(e.timeStamp, 99u);

    TAVIXPositionSettings positions;
    std::memset(&positions, 0, sizeof positions);
    ASSERT_EQ(tavix_event_settings_update(e, &settings, &positions), TAVIX_OK);
    before.setting4[1] = 0x1234;
    EXPECT_EQ(0, std::memcmp(&settings, &before, sizeof settings));
    EXPECT_EQ(settings.setting4[0], 3000);
    uint8_t probe = 0;
    EXPECT_EQ(tavix_event_get_probe_details(e, &probe, nullptr, 0, nullptr, nullptr, nullptr), TAVIX_ERR_WRONG_EVENT);
}

TEST(QueueEvents, AProbeDetailsEventGivesItsDetails) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    Packet p = packet({0xA5, 0x04, 0x00});
    putTimeStamp(p, 5);
    const uint8_t tail[] = {2,    'P',  'R',  'B',  '4',  '2',  0,    'z',  'z',  'z',  0x00,
                            0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(p.data() + 11, tail, sizeof tail);
    tavixsim_inject(link.sim, 0x82, p.data(), 64);
    ASSERT_TRUE(waitFor([&] { return tavix_event_get_queue_count(link.handle) == 1; }));
    TAVIXEvent e;
    ASSERT_EQ(tavix_event_dequeue(link.handle, &e), TAVIX_OK);

    uint8_t probe = 0;
    char serial[16];
    int32_t v1 = 0, v2 = 0, v3 = 0;
    ASSERT_EQ(tavix_event_get_probe_details(e, &probe, serial, sizeof serial, &v1, &v2, &v3), TAVIX_OK);
    EXPECT_EQ(probe, 2);
    EXPECT_STREQ(serial, "PRB42");
    EXPECT_EQ(v1, 258);
    EXPECT_EQ(v2, 5);
    EXPECT_EQ(v3, -1);
    EXPECT_EQ(tavix_event_settings_update(e, nullptr, nullptr), TAVIX_ERR_WRONG_EVENT);
}

} // namespace
} // namespace tavixtest
