// One command at a time per link, what happens when the instrument is slow,
// silent or refuses, and the unsolicited traffic of IN 0x82 reaching the
// host's queues.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/SimLink.h"

using tavixtest::Packet;
using tavixtest::SimLink;
using tavixtest::SimLinkOptions;
using tavixtest::packet;
using tavixtest::waitFor;

namespace {

std::string lastError(TAVIXLink* handle) {
    char text[100];
    std::memset(text, 0x7E, sizeof text);
    EXPECT_EQ(tavix_get_last_err_desc(handle, text, sizeof text), TAVIX_OK);
    return std::string(text, strnlen(text, sizeof text));
}

void inject(int sim, const Packet& p, int length = 64) {
    ASSERT_EQ(tavixsim_inject(sim, 0x82, p.data(), length), 0);
}

// A measurement packet with time stamp `stamp` and value1 `value`.
Packet measurement(uint8_t stamp, int32_t value) {
    Packet p = packet({0xA5, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, stamp, 1, 0});
    uint32_t v = static_cast<uint32_t>(value);
    p[13] = static_cast<uint8_t>(v >> 24);
    p[14] = static_cast<uint8_t>(v >> 16);
    p[15] = static_cast<uint8_t>(v >> 8);
    p[16] = static_cast<uint8_t>(v);
    return p;
}

class ExchangeTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(t.connectStatus, TAVIX_OK);
        tavixsim_set_stream_rate(t.sim, 0);
        tavixsim_set_probe_count(t.sim, 2);
        tavix_set_read_timeout(t.handle, 200);
    }
    SimLink t;
};

} // namespace

TEST_F(ExchangeTest, ASecondCommandIsRefusedWhileOneWaits) {
    tavix_set_read_timeout(t.handle, 10000);
    tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_LATE_ANSWER, 500, 0, 1);
    std::atomic<int32_t> first{1};
    std::thread waiting([&] { first = tavix_abort_move(t.handle); });
    ASSERT_TRUE(waitFor([&] { return tavixsim_writes(t.sim) == 1; }));

    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_ERR_BUSY);
    double a = 0, b = 0;
    EXPECT_EQ(tavix_get_heater_temperature(t.handle, 1, &a, &b), TAVIX_ERR_BUSY);
    char text[64];
    EXPECT_EQ(tavix_get_version(t.handle, nullptr, nullptr, text, nullptr), TAVIX_ERR_BUSY);
    // Queue operations are not commands.
    EXPECT_GE(tavix_probe_get_queue_count(t.handle), 0);
    EXPECT_EQ(tavixsim_writes(t.sim), 1);

    waiting.join();
    EXPECT_EQ(first, TAVIX_OK);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_OK);
}

TEST_F(ExchangeTest, ASilentInstrumentTimesOutAndTheNextCommandWorks) {
    tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_ERR_READ_TIMEOUT);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_OK);
    // The second command first put the link in step with a version query.
    ASSERT_EQ(tavixsim_writes(t.sim), 3);
    TavixSimLogEntry entry{};
    int writes = 0;
    for (int i = 0; i < tavixsim_log_count(t.sim); ++i) {
        ASSERT_EQ(tavixsim_log_get(t.sim, i, &entry), 0);
        if (entry.kind == TAVIXSIM_LOG_WRITE && entry.pipe == 0x01 && ++writes == 2) break;
    }
    EXPECT_EQ(entry.data[0], 0xA5);
    EXPECT_EQ(entry.data[1], 0x00);
}

TEST_F(ExchangeTest, DisconnectingEndsAWaitingCommand) {
    tavix_set_read_timeout(t.handle, 10000);
    tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1);
    std::atomic<int32_t> waitingResult{1};
    std::thread waiting([&] { waitingResult = tavix_abort_move(t.handle); });
    ASSERT_TRUE(waitFor([&] { return tavixsim_writes(t.sim) == 1; }));
    EXPECT_EQ(tavix_disconnect(t.handle), TAVIX_OK);
    waiting.join();
    EXPECT_EQ(waitingResult, TAVIX_ERR_LINK_CLOSED);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_ERR_NOT_CONNECTED);
}

TEST_F(ExchangeTest, StatusPacketsMapToStatuses) {
    struct Case {
        int code;
        int32_t status;
    };
    const Case cases[] = {{0x00, TAVIX_OK},
                          {0x01, TAVIX_OK},
                          {0x02, TAVIX_ERR_INVALID_PARAMETER},
                          {0x03, TAVIX_ERR_DEVICE_CODE_3},
                          {0x07, TAVIX_ERR_DEVICE_CODE_7},
                          {0x08, TAVIX_ERR_BAD_RESPONSE},
                          {0xFE, TAVIX_ERR_BAD_RESPONSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        tavixsim_set_fault_text(t.sim, "set before");
        tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_STATUS, 0xFF, 0, 1);
        ASSERT_EQ(tavix_abort_move(t.handle), TAVIX_ERR_DEVICE_MESSAGE);
        tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_STATUS, c.code, 0, 1);
        EXPECT_EQ(tavix_abort_move(t.handle), c.status);
        EXPECT_EQ(lastError(t.handle), "");
    }
}

TEST_F(ExchangeTest, TheInstrumentsErrorTextReachesTheHost) {
    tavixsim_set_fault_text(t.sim, "Motor stalled");
    tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_STATUS, 0xFF, 0, 1);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_ERR_DEVICE_MESSAGE);
    EXPECT_EQ(lastError(t.handle), "Motor stalled");

    // Data, a failed exchange and an unexpected answer leave it as it is.
    double a = 0, b = 0;
    EXPECT_EQ(tavix_get_heater_temperature(t.handle, 1, &a, &b), TAVIX_OK);
    tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_BAD_ECHO, 0, 0, 1);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_ERR_BAD_RESPONSE);
    // An answer that names another command leaves the link out of step.
    EXPECT_EQ(tavix_get_heater_temperature(t.handle, 1, &a, &b), TAVIX_OK);
    tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_BAD_SYNC, 0, 0, 1);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_ERR_BAD_SYNC);
    tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_ERR_READ_TIMEOUT);
    // Back in step (a mark, then the query) before the next fault is armed.
    EXPECT_EQ(tavix_get_heater_temperature(t.handle, 1, &a, &b), TAVIX_OK);
    EXPECT_EQ(lastError(t.handle), "Motor stalled");

    // The longest text fills the packet without a terminator.
    std::string longest(58, 'L');
    tavixsim_set_fault_text(t.sim, longest.c_str());
    tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_STATUS, 0xFF, 0, 1);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_ERR_DEVICE_MESSAGE);
    EXPECT_EQ(lastError(t.handle), longest);

    // The next acknowledgement empties it.
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_OK);
    EXPECT_EQ(lastError(t.handle), "");
}

TEST_F(ExchangeTest, DataQueriesCheckTheirAnswer) {
    struct Case {
        int fault;
        int value;
        int32_t status;
    };
    const Case cases[] = {{TAVIXSIM_FAULT_NONE, 0, TAVIX_OK},
                          {TAVIXSIM_FAULT_BAD_SYNC, 0, TAVIX_ERR_BAD_SYNC},
                          {TAVIXSIM_FAULT_BAD_ECHO, 0, TAVIX_ERR_BAD_RESPONSE},
                          {TAVIXSIM_FAULT_STATUS, 0x05, TAVIX_ERR_DEVICE_CODE_5},
                          {TAVIXSIM_FAULT_STATUS, 0x00, TAVIX_ERR_BAD_RESPONSE}}; // success without data
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        if (c.fault != TAVIXSIM_FAULT_NONE) tavixsim_set_fault(t.sim, c.fault, c.value, 0, 1);
        double a = 0, b = 0;
        EXPECT_EQ(tavix_get_heater_temperature(t.handle, 1, &a, &b), c.status);
        // An answer that names another command (the echo fault) leaves the
        // query's own still to come: the next command first gets in step.
        EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_OK);
    }
}

TEST_F(ExchangeTest, MeasurementsAndEventsReachTheQueues) {
    for (uint8_t i = 1; i <= 3; ++i) inject(t.sim, measurement(i, -1000 * i));
    inject(t.sim, packet({0xA5, 0x04, 0x01, 0, 0, 0, 0, 0, 0, 0, 4, 2})); // probe 2 event
    ASSERT_TRUE(waitFor([&] { return tavix_event_get_queue_count(t.handle) == 1; }));
    EXPECT_EQ(tavix_probe_get_queue_count(t.handle), 3);
    for (uint8_t i = 1; i <= 3; ++i) {
        TAVIXProbeMeasurement m;
        ASSERT_EQ(tavix_probe_dequeue_reading(t.handle, &m), TAVIX_OK);
        EXPECT_EQ(m.timeStamp, i);
        EXPECT_TRUE(m.flag1);
        EXPECT_EQ(m.value1, -1000 * i);
    }
    TAVIXEvent e;
    ASSERT_EQ(tavix_event_dequeue(t.handle, &e), TAVIX_OK);
    EXPECT_EQ(e.type, TAVIX_EVENT_PROBE);
    EXPECT_EQ(e.timeStamp, 4u);
    EXPECT_EQ(e.data[0], 2);
}

TEST_F(ExchangeTest, GarbageOnTheEventPipeIsIgnored) {
    inject(t.sim, packet({0x00, 0x00, 0x00}));
    inject(t.sim, packet({0xA5, 0x02, 0x07}), 3);
    inject(t.sim, packet({0xA5, 0x06, 0x00}));
    inject(t.sim, packet({}), 0);
    inject(t.sim, packet({0xA5, 0x04, 0x01, 0, 0, 0, 0, 0, 0, 0, 9, 1})); // the marker
    ASSERT_TRUE(waitFor([&] { return tavix_event_get_queue_count(t.handle) == 1; }));
    EXPECT_EQ(tavix_probe_get_queue_count(t.handle), 0);
    TAVIXEvent e;
    ASSERT_EQ(tavix_event_dequeue(t.handle, &e), TAVIX_OK);
    EXPECT_EQ(e.timeStamp, 9u);
    // Commands are not disturbed by it.
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_OK);
}
