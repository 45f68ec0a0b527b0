// A link used the way hostile hosts and misbehaving instruments use it:
// reconnects while other threads drain the queues or run commands, answers
// that come late or short, a second link to an instrument that is in use,
// values the wire cannot carry, handles used after close. What is checked is
// exact (derived answers tell every answer's request); every wait is bounded
// by counts and the library's own time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/StressSupport.h"
#include "support/SimLink.h"

using tavixtest::Packet;
using tavixtest::packet;
using tavixtest::runDerivedCommand;
using tavixtest::scaled;
using tavixtest::SimLink;
using tavixtest::SimLinkOptions;
using tavixtest::waitFor;

namespace {

// Statuses a call may give while another thread disconnects and connects
// the link under it: none of them claims an answer.
bool isReconnectStatus(int32_t status) {
    switch (status) {
    case TAVIX_ERR_NOT_CONNECTED:
    case TAVIX_ERR_WRITE_TIMEOUT:
    case TAVIX_ERR_READ_TIMEOUT:
    case TAVIX_ERR_LINK_CLOSED:
    case TAVIX_ERR_BUSY:
    case TAVIX_ERR_INVALID_DEVICE_HANDLE:
    case TAVIX_ERR_GENERAL:
        return true;
    default:
        return false;
    }
}

// Reconnects the link `cycles` times, then stops the others.
void reconnect(TAVIXLink* handle, int cycles, std::atomic<bool>& stop, std::vector<int32_t>& failures) {
    for (int i = 0; i < cycles; ++i) {
        int32_t status = tavix_disconnect(handle);
        if (status != TAVIX_OK) failures.push_back(status);
        status = tavix_connect(handle);
        if (status != TAVIX_OK) failures.push_back(status);
    }
    stop = true;
}

} // namespace

TEST(ConcurrencyTest, QueuesDrainedWhileAnotherThreadReconnects) {
    SimLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    ASSERT_EQ(tavixsim_set_stream_rate(t.sim, 5000), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> taken{0};
    std::vector<std::vector<int32_t>> odd(2);
    std::vector<std::thread> drainers;
    for (int d = 0; d < 2; ++d) {
        drainers.emplace_back([&, d] {
            while (!stop) {
                TAVIXProbeMeasurement m;
                TAVIXEvent e;
                int32_t status = tavix_probe_dequeue_reading(t.handle, &m);
                if (status == TAVIX_OK) ++taken;
                else if (status != TAVIX_ERR_QUEUE_EMPTY && status != TAVIX_ERR_NO_MEASUREMENT) odd[d].push_back(status);
                status = tavix_event_dequeue(t.handle, &e);
                if (status != TAVIX_OK && status != TAVIX_ERR_QUEUE_EMPTY && status != TAVIX_ERR_NO_EVENT)
                    odd[d].push_back(status);
                if (tavix_probe_get_queue_count(t.handle) < 0) odd[d].push_back(-1);
                tavixsim_flood_measurements(t.sim, 4);
            }
        });
    }
    std::vector<int32_t> failures;
    reconnect(t.handle, scaled(60), stop, failures);
    for (std::thread& drainer : drainers) drainer.join();
    EXPECT_TRUE(failures.empty()) << "first: " << failures[0];
    for (const auto& seen : odd) EXPECT_TRUE(seen.empty()) << "first: " << seen[0];
    EXPECT_GT(taken.load(), 0);

    // The queue locks still exclude: a flood drained from two threads comes
    // out exactly once.
    ASSERT_EQ(tavixsim_set_stream_rate(t.sim, 0), 0);
    ASSERT_EQ(tavix_probe_flush_queue(t.handle), TAVIX_OK);
    ASSERT_EQ(tavix_probe_set_max_queue_length(t.handle, 4000), TAVIX_OK);
    ASSERT_EQ(tavixsim_flood_measurements(t.sim, 4000), 0);
    ASSERT_TRUE(waitFor([&] { return tavix_probe_get_queue_count(t.handle) >= 4000; }, 20000));
    std::vector<std::vector<int32_t>> numbers(2);
    for (int d = 0; d < 2; ++d) {
        drainers[d] = std::thread([&, d] {
            TAVIXProbeMeasurement m;
            while (tavix_probe_dequeue_reading(t.handle, &m) == TAVIX_OK) numbers[d].push_back(m.value4);
        });
    }
    for (std::thread& drainer : drainers) drainer.join();
    std::set<int32_t> distinct(numbers[0].begin(), numbers[0].end());
    distinct.insert(numbers[1].begin(), numbers[1].end());
    // Earlier floods may still arrive behind this one: what counts is that
    // none comes out twice.
    EXPECT_GE(numbers[0].size() + numbers[1].size(), 4000u);
    EXPECT_EQ(distinct.size(), numbers[0].size() + numbers[1].size());
}

TEST(ConcurrencyTest, CommandsKeepTheirOwnAnswersAcrossReconnects) {
    SimLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    ASSERT_EQ(tavixsim_set_stream_rate(t.sim, 0), 0);
    ASSERT_EQ(tavixsim_set_derived_answers(t.sim, 1), 0);
    ASSERT_EQ(tavix_set_read_timeout(t.handle, 2000), TAVIX_OK);
    std::atomic<bool> stop{false};
    struct Seen {
        std::atomic<int> matched{0};
        int wrong = 0;
        std::vector<int32_t> other;
    };
    std::vector<Seen> seen(2);
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
        workers.emplace_back([&, w] {
            for (int turn = 0; !stop; ++turn) {
                bool matches = false;
                const uint8_t probe = static_cast<uint8_t>(w * 64 + turn % 64);
                int32_t status = runDerivedCommand(t.handle, w + turn, probe, matches);
                if (status == TAVIX_OK) {
                    matches ? ++seen[w].matched : ++seen[w].wrong;
                } else if (!isReconnectStatus(status)) {
                    seen[w].other.push_back(status);
                } else {
                    // Refused or cut off: let the others (the readers, the
                    // reconnecting thread) run before trying again.
                    std::this_thread::yield();
                }
            }
        });
    }
    // Each reconnect comes after both threads got an answer on the last
    // connection, so that commands run across every one of them.
    std::vector<int32_t> failures;
    for (int i = 0; i < scaled(50); ++i) {
        const int before[2] = {seen[0].matched.load(), seen[1].matched.load()};
        EXPECT_TRUE(waitFor([&] { return seen[0].matched > before[0] && seen[1].matched > before[1]; }, 10000));
        int32_t status = tavix_disconnect(t.handle);
        if (status != TAVIX_OK) failures.push_back(status);
        if ((status = tavix_connect(t.handle)) != TAVIX_OK) failures.push_back(status);
    }
    stop = true;
    for (std::thread& worker : workers) worker.join();
    EXPECT_TRUE(failures.empty()) << "first: " << failures[0];
    for (const Seen& s : seen) {
        EXPECT_EQ(s.wrong, 0);
        EXPECT_TRUE(s.other.empty()) << "first: " << s.other[0];
    }

    // One command at a time still holds: while one waits for its (slow)
    // answer, another is refused at once.
    ASSERT_EQ(tavixsim_set_latency_us(t.sim, 300000), 0);
    const int writesBefore = tavixsim_writes(t.sim);
    std::thread slow([&] {
        bool matches = false;
        EXPECT_EQ(runDerivedCommand(t.handle, 0, 5, matches), TAVIX_OK);
        EXPECT_TRUE(matches);
    });
    ASSERT_TRUE(waitFor([&] { return tavixsim_writes(t.sim) > writesBefore; }));
    bool matches = false;
    EXPECT_EQ(runDerivedCommand(t.handle, 1, 6, matches), TAVIX_ERR_BUSY);
    slow.join();
}

TEST(ConcurrencyTest, ALateAnswerIsNeverTakenForALaterCommand) {
    SimLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    ASSERT_EQ(tavixsim_set_stream_rate(t.sim, 0), 0);
    ASSERT_EQ(tavixsim_set_derived_answers(t.sim, 1), 0);
    ASSERT_EQ(tavix_set_read_timeout(t.handle, 100), TAVIX_OK);

    // Answers 150 ms after each request: every command times out, and none
    // takes the late answer of the one before it.
    ASSERT_EQ(tavixsim_set_latency_us(t.sim, 150000), 0);
    for (int kind = 0; kind < tavixtest::DERIVED_COMMAND_KINDS; ++kind) {
        SCOPED_TRACE(kind);
        bool matches = false;
        EXPECT_EQ(runDerivedCommand(t.handle, kind, static_cast<uint8_t>(10 + kind), matches), TAVIX_ERR_READ_TIMEOUT);
    }
    // The instrument speeds up: the first command after it is answered by
    // its own answer, data and acknowledgement alike.
    ASSERT_EQ(tavixsim_set_latency_us(t.sim, 0), 0);
    for (int kind = 0; kind < 2 * tavixtest::DERIVED_COMMAND_KINDS; ++kind) {
        SCOPED_TRACE(kind);
        bool matches = false;
        EXPECT_EQ(runDerivedCommand(t.handle, kind, static_cast<uint8_t>(40 + kind), matches), TAVIX_OK);
        EXPECT_TRUE(matches);
    }
    // A late acknowledgement with an error status is not given to the next
    // command either.
    ASSERT_EQ(tavixsim_set_derived_answers(t.sim, 0), 0);
    ASSERT_EQ(tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_STATUS, 0x03, 0, 1), 0);
    ASSERT_EQ(tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_LATE_ANSWER, 150, 0, 1), 0);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_ERR_READ_TIMEOUT);
    EXPECT_EQ(tavix_tune_calibrator(t.handle), TAVIX_OK);
}

TEST(ConcurrencyTest, GatedCommandsNeverSeeAHalfWrittenVersionDuringReconnects) {
    SimLinkOptions options;
    options.firmware = "0.1.4";
    SimLink t(options);
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    ASSERT_EQ(tavixsim_set_stream_rate(t.sim, 0), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::atomic<int> answered{0};
    std::thread gated([&] {
        while (!stop) {
            uint8_t set = 0;
            int32_t status = tavix_get_position_set(t.handle, &set);
            if (status == TAVIX_ERR_FIRMWARE_TOO_OLD) ++refused;
            if (status == TAVIX_OK) ++answered;
        }
    });
    // Connecting a connected link re-reads the version; a full reconnect
    // writes it anew.
    std::vector<int32_t> failures;
    for (int i = 0; i < scaled(100); ++i) {
        // Each connect comes after the gated thread got an answer since the
        // last one.
        const int before = answered.load();
        EXPECT_TRUE(waitFor([&] { return answered > before; }, 10000));
        int32_t status = tavix_connect(t.handle);
        if (status != TAVIX_OK) failures.push_back(status);
        if (i % 10 == 0) {
            tavix_disconnect(t.handle);
            if ((status = tavix_connect(t.handle)) != TAVIX_OK) failures.push_back(status);
        }
    }
    stop = true;
    gated.join();
    EXPECT_TRUE(failures.empty()) << "first: " << failures[0];
    EXPECT_EQ(refused.load(), 0);
    EXPECT_GT(answered.load(), 0);
}

TEST(ConcurrencyTest, ManagementCallsOnTwoThreadsShareNoEnumeration) {
    SimLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    ASSERT_EQ(tavix_select_index(t.handle, 0), TAVIX_OK);
    std::atomic<bool> stop{false};
    std::vector<int32_t> odd;
    std::thread asker([&] {
        char serial[64];
        while (!stop) {
            int32_t status = tavix_get_selected_serial(t.handle, serial, sizeof serial);
            if (status != TAVIX_OK || std::string(serial) != "TST0001") odd.push_back(status);
            tavix_select_index(t.handle, 0);
        }
    });
    std::vector<int32_t> failures;
    reconnect(t.handle, scaled(60), stop, failures);
    asker.join();
    EXPECT_TRUE(failures.empty()) << "first: " << failures[0];
    EXPECT_TRUE(odd.empty()) << "first: " << odd[0];
    EXPECT_EQ(tavixsim_open_set_count(), 0);
}

TEST(ConcurrencyTest, AShortReplyIsNoAnswer) {
    SimLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    ASSERT_EQ(tavixsim_set_stream_rate(t.sim, 0), 0);
    struct Case {
        int length;
        int32_t heater; // a data query: every byte of the packet counts
        int32_t ack;    // an acknowledgement: its status byte is byte 2
    };
    const Case cases[] = {
        {0, TAVIX_ERR_BAD_RESPONSE, TAVIX_ERR_BAD_RESPONSE},
        {2, TAVIX_ERR_BAD_RESPONSE, TAVIX_ERR_BAD_RESPONSE},
        {4, TAVIX_ERR_BAD_RESPONSE, TAVIX_OK},
        {63, TAVIX_ERR_BAD_RESPONSE, TAVIX_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        double first = -1, second = -1;
        ASSERT_EQ(tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_SHORT_ANSWER, c.length, 0, 1), 0);
        EXPECT_EQ(tavix_get_heater_temperature(t.handle, 1, &first, &second), c.heater);
        EXPECT_EQ(first, -1);
        ASSERT_EQ(tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_SHORT_ANSWER, c.length, 0, 1), 0);
        EXPECT_EQ(tavix_abort_move(t.handle), c.ack);
    }
    double first = -1, second = -1;
    EXPECT_EQ(tavix_get_heater_temperature(t.handle, 1, &first, &second), TAVIX_OK);
}

TEST(ConcurrencyTest, ASecondLinkToAnInstrumentInUseIsRefused) {
    SimLink first;
    ASSERT_EQ(first.connectStatus, TAVIX_OK);
    TAVIXLink* second = nullptr;
    ASSERT_EQ(tavix_open(&second), TAVIX_OK);
    char serial[] = "TST0001";
    ASSERT_EQ(tavix_select_serial(second, serial), TAVIX_OK);
    EXPECT_EQ(tavix_connect(second), TAVIX_ERR_OPEN_DEVICE);
    EXPECT_EQ(tavix_is_connected(second), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_EQ(tavixsim_open_interface_count(), 1);
    // The first link is not disturbed; once it lets go, the second connects.
    bool matches = false;
    EXPECT_EQ(runDerivedCommand(first.handle, 4, 0, matches), TAVIX_OK);
    ASSERT_EQ(tavix_disconnect(first.handle), TAVIX_OK);
    EXPECT_EQ(tavix_connect(second), TAVIX_OK);
    EXPECT_EQ(tavix_close(&second), TAVIX_OK);
}

TEST(ConcurrencyTest, ValuesTheWireCannotCarryAreRefusedUnsent) {
    SimLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        int32_t (*call)(TAVIXLink*, double);
        double value;
    };
    const Case cases[] = {
        {"heater NaN", [](TAVIXLink* h, double v) { return tavix_set_heater_temperature(h, 1, v); }, nan},
        {"heater 1e12", [](TAVIXLink* h, double v) { return tavix_set_heater_temperature(h, 1, v); }, 1e12},
        {"heater 655.36", [](TAVIXLink* h, double v) { return tavix_set_heater_temperature(h, 1, v); }, 655.36},
        {"heater -2", [](TAVIXLink* h, double v) { return tavix_set_heater_temperature(h, 1, v); }, -2.0},
        {"move NaN", [](TAVIXLink* h, double v) { return tavix_move_to_length(h, v, TAVIX_UNIT_MILLIMETRE); }, nan},
        {"move -inf", [](TAVIXLink* h, double v) { return tavix_move_to_length(h, v, TAVIX_UNIT_MILLIMETRE); }, -inf},
        {"move 1e30", [](TAVIXLink* h, double v) { return tavix_move_to_length(h, v, TAVIX_UNIT_INCH); }, 1e30},
        {"move -5", [](TAVIXLink* h, double v) { return tavix_move_to_length(h, v, TAVIX_UNIT_MILLIMETRE); }, -5.0},
        {"position NaN",
         [](TAVIXLink* h, double v) { return tavix_set_calibrator_position(h, 4, 0, v, TAVIX_UNIT_MILLIMETRE); }, nan},
        {"bore diameter 1e20", [](TAVIXLink* h, double v) { return tavix_calibration_set_bore_diameter(h, v); }, 1e20},
        {"bore diameter inf", [](TAVIXLink* h, double v) { return tavix_calibration_set_bore_diameter(h, v); }, inf},
        {"auto calibration NaN",
         [](TAVIXLink* h, double v) { return tavix_calibration_start_auto_calibration(h, v); }, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.clearLog();
        EXPECT_EQ(c.call(t.handle, c.value), TAVIX_ERR_INVALID_PARAMETER);
        EXPECT_TRUE(t.writes().empty());
    }
    // The edges that still fit go out (the instrument judges them).
    t.clearLog();
    tavix_set_heater_temperature(t.handle, 1, 655.35);
    tavix_move_to_length(t.handle, 0.0, TAVIX_UNIT_MILLIMETRE);
    EXPECT_EQ(t.writes().size(), 2u);
}

TEST(ConcurrencyTest, AHandleCopiedBeforeCloseIsRefusedAfterIt) {
    TAVIXLink* handle = nullptr;
    ASSERT_EQ(tavix_open(&handle), TAVIX_OK);
    TAVIXLink* copy = handle;
    ASSERT_EQ(tavix_close(&handle), TAVIX_OK);
    // The copy points at freed memory; it is refused without being read
    // (the address sanitizer would report a read).
    char text[8];
    EXPECT_EQ(tavix_is_connected(copy), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(tavix_get_last_err_desc(copy, text, sizeof text), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(tavix_close(&copy), TAVIX_ERR_INVALID_HANDLE);
}
