// Stress through the exported functions: many host threads on one link while
// measurements pour in, and many link lifetimes in a row. Everything is
// bounded by counts and by the library's own time-outs; what is checked is
// exact (the simulator derives every answer from its request and numbers
// every measurement), not how fast it went.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e/StressSupport.h"
#include "support/SimLink.h"

using tavixtest::processThreadCount;
using tavixtest::runDerivedCommand;
using tavixtest::scaled;
using tavixtest::SimLink;
using tavixtest::waitFor;

namespace {

// What one host thread saw.
struct Tally {
    int successes = 0;
    int exchanges = 0; // results other than -28: each wrote one request
    long attempts = 0;
    int wrongAnswers = 0;
    std::vector<int32_t> otherStatuses;
};

// Issues commands until `wanted` have succeeded. A refusal because another
// thread's command is running (-28) is retried; the attempt bound only stops
// a run that could never end.
void issueCommands(TAVIXLink* handle, int thread, int wanted, Tally& tally) {
    const long maxAttempts = 5000000;
    while (tally.successes < wanted && tally.attempts < maxAttempts && tally.otherStatuses.size() < 10) {
        ++tally.attempts;
        // Distinct requests per thread and per turn, so that an answer given
        // to the wrong request shows.
        const uint8_t probe = static_cast<uint8_t>(thread * 32 + tally.successes % 32);
        bool answerMatches = false;
        const int32_t status = runDerivedCommand(handle, thread + tally.successes, probe, answerMatches);
        if (status == TAVIX_ERR_BUSY) {
            std::this_thread::yield();
            continue;
        }
        ++tally.exchanges;
        if (status != TAVIX_OK) {
            tally.otherStatuses.push_back(status);
            continue;
        }
        if (!answerMatches) ++tally.wrongAnswers;
        ++tally.successes;
    }
}

// ---- Measurements ------------------------------------------------------------

// The measurements the host has drained, in order.
struct Drained {
    std::vector<int32_t> numbers; // value4: the instrument's running number
    std::vector<uint64_t> stamps;

    void drain(TAVIXLink* handle) {
        TAVIXProbeMeasurement m;
        while (tavix_probe_dequeue_reading(handle, &m) == TAVIX_OK) {
            numbers.push_back(m.value4);
            stamps.push_back(m.timeStamp);
        }
    }
};

} // namespace

TEST(StressTest, EightThreadsOnOneLinkWhileMeasurementsPourIn) {
    SimLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    tavixsim_set_stream_rate(t.sim, 0);
    ASSERT_EQ(tavixsim_set_derived_answers(t.sim, 1), 0);
    // Generous for slow builds: no answer may time out.
    ASSERT_EQ(tavix_set_read_timeout(t.handle, 5000), TAVIX_OK);
    tavixsim_log_clear(t.sim);

    const int threads = 8;
    const int commandsPerThread = scaled(400);
    const int bursts = scaled(80);
    const int burstSize = 250;
    const int measurements = bursts * burstSize;
    // Room for every measurement: none may be lost, so every one must come
    // out exactly once and in order.
    ASSERT_EQ(tavix_probe_set_max_queue_length(t.handle, static_cast<uint32_t>(measurements)), TAVIX_OK);

    std::vector<Tally> tallies(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&, i] { issueCommands(t.handle, i, commandsPerThread, tallies[i]); });
    // Measurements arrive in bursts while the commands run and are drained
    // as they come.
    Drained drained;
    for (int b = 0; b < bursts; ++b) {
        EXPECT_EQ(tavixsim_flood_measurements(t.sim, burstSize), 0);
        drained.drain(t.handle);
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_TRUE(waitFor(
        [&] {
            drained.drain(t.handle);
            return drained.numbers.size() >= static_cast<size_t>(measurements);
        },
        20000));

    int exchanges = 0;
    for (int i = 0; i < threads; ++i) {
        SCOPED_TRACE("thread " + std::to_string(i));
        const Tally& tally = tallies[i];
        EXPECT_EQ(tally.successes, commandsPerThread) << "after " << tally.attempts << " attempts";
        EXPECT_EQ(tally.wrongAnswers, 0);
        EXPECT_TRUE(tally.otherStatuses.empty()) << "first status other than 0 and -28: " << tally.otherStatuses[0];
        exchanges += tally.exchanges;
    }
    // A refused command sends nothing: exactly one request per exchange.
    EXPECT_EQ(tavixsim_writes(t.sim), exchanges);

    // Every measurement once, in the order the instrument numbered them.
    ASSERT_EQ(drained.numbers.size(), static_cast<size_t>(measurements));
    size_t outOfOrder = 0;
    for (size_t i = 1; i < drained.numbers.size(); ++i) {
        if (drained.numbers[i] != drained.numbers[0] + static_cast<int32_t>(i) ||
            drained.stamps[i] <= drained.stamps[i - 1])
            ++outOfOrder;
    }
    EXPECT_EQ(outOfOrder, 0u);
    TAVIXProbeMeasurement latest;
    ASSERT_EQ(tavix_probe_get_latest_reading(t.handle, &latest), TAVIX_OK);
    EXPECT_EQ(latest.value4, drained.numbers.back());
    // The link still works for a plain caller.
    bool matches = false;
    EXPECT_EQ(runDerivedCommand(t.handle, 0, 7, matches), TAVIX_OK);
    EXPECT_TRUE(matches);
}

namespace {

const char CYCLE_SERIAL[] = "CYC0001";

::testing::AssertionResult openConnectDisconnectClose() {
    TAVIXLink* handle = nullptr;
    if (tavix_open(&handle) != TAVIX_OK || handle == nullptr) return ::testing::AssertionFailure() << "open";
    char serial[sizeof CYCLE_SERIAL];
    std::memcpy(serial, CYCLE_SERIAL, sizeof serial);
    int32_t status = tavix_select_serial(handle, serial);
    if (status == TAVIX_OK) status = tavix_connect(handle);
    if (status != TAVIX_OK) {
        tavix_close(&handle);
        return ::testing::AssertionFailure() << "connect: " << status;
    }
    if (tavix_is_connected(handle) != TAVIX_OK) return ::testing::AssertionFailure() << "not connected";
    if ((status = tavix_disconnect(handle)) != TAVIX_OK)
        return ::testing::AssertionFailure() << "disconnect: " << status;
    if ((status = tavix_close(&handle)) != TAVIX_OK) return ::testing::AssertionFailure() << "close: " << status;
    if (handle != nullptr) return ::testing::AssertionFailure() << "the handle was not cleared";
    return ::testing::AssertionSuccess();
}

// A reader thread that has signalled its end may take a moment to leave the
// process, so the count is polled, within a bound. A baseline taken while
// such a thread was still leaving is one too high; every thread that a link
// leaves behind still shows above it.
::testing::AssertionResult threadsBackTo(int baseline) {
    if (baseline < 0) return ::testing::AssertionSuccess(); // cannot be told here
    int now = baseline;
    if (waitFor([&] { return (now = processThreadCount()) <= baseline; }, 5000)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << now << " threads, " << baseline << " before";
}

} // namespace

TEST(StressTest, ManyOpenConnectDisconnectCloseCyclesLeaveNothingBehind) {
    tavixsim_reset();
    const int sim = tavixsim_attach(CYCLE_SERIAL);
    tavixsim_set_version_text(sim, 2, "0.1.4");
    // A first cycle loads what stays loaded for the process's life.
    ASSERT_TRUE(openConnectDisconnectClose());
    const int baseline = processThreadCount();

    const int cycles = scaled(1000);
    for (int i = 0; i < cycles; ++i) ASSERT_TRUE(openConnectDisconnectClose()) << "cycle " << i;

    EXPECT_EQ(tavixsim_open_interface_count(), 0);
    EXPECT_EQ(tavixsim_open_set_count(), 0);
    EXPECT_TRUE(threadsBackTo(baseline));
    // Every cycle read the version once: the instrument saw them all.
    EXPECT_GE(tavixsim_writes(sim), cycles);
}

TEST(StressTest, ClosingALinkWhileConnectedAndStreaming) {
    tavixsim_reset();
    const int sim = tavixsim_attach(CYCLE_SERIAL);
    ASSERT_TRUE(openConnectDisconnectClose());
    const int baseline = processThreadCount();

    for (int round = 0; round < scaled(20); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TAVIXLink* handle = nullptr;
        ASSERT_EQ(tavix_open(&handle), TAVIX_OK);
        char serial[sizeof CYCLE_SERIAL];
        std::memcpy(serial, CYCLE_SERIAL, sizeof serial);
        ASSERT_EQ(tavix_select_serial(handle, serial), TAVIX_OK);
        ASSERT_EQ(tavix_connect(handle), TAVIX_OK);
        tavixsim_set_stream_rate(sim, 20000);
        ASSERT_TRUE(waitFor([&] { return tavix_probe_get_queue_count(handle) > 0; }));
        // No disconnect first: closing stops the readers mid-stream.
        EXPECT_EQ(tavix_close(&handle), TAVIX_OK);
        EXPECT_EQ(handle, nullptr);
        tavixsim_set_stream_rate(sim, 0);
        EXPECT_EQ(tavixsim_open_interface_count(), 0);
    }
    EXPECT_TRUE(threadsBackTo(baseline));
}
