// Late answers and the link's step: a status packet carries no echo, so a
// late one must never be reported for a later command, whatever the
// instrument's latency and the host's read time-out (0, finite, for ever);
// and no call waits longer than the time-out it was given, nor does connect
// wait for what a last connection still owed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "support/SimLink.h"

using tavixtest::SimInstrument;
using tavixtest::SimLink;
using tavixtest::SimLinkOptions;

namespace {

// A call that must end by itself; a link left hanging is woken by
// disconnecting it, so that the test still ends (and fails).
int32_t boundedCall(TAVIXLink* handle, const std::function<int32_t()>& call) {
    std::future<int32_t> result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not end";
        tavix_disconnect(handle);
    }
    return result.get();
}

SimLinkOptions withoutProbes(int readTimeoutMs) {
    SimLinkOptions options;
    options.readTimeoutMs = readTimeoutMs;
    return options;
}

TEST(Resync, AStatusIsNeverReportedForACommandItDoesNotAnswer) {
    // The probe query is refused (-52: no probe there), the abort is
    // acknowledged (0): each call gives its own status, or -22.
    struct Case {
        const char* name;
        int readTimeoutMs;
        int latencyUs;
        int pairs;
    };
    const Case cases[] = {
        {"answers later than twice the time-out", 20, 50000, 25},
        {"answers around the time-out", 30, 28000, 25},
        {"time-out 0, prompt instrument", 0, 0, 200},
        {"time-out 0, slow instrument", 0, 3000, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimLink t(withoutProbes(1000));
        ASSERT_EQ(t.connectStatus, TAVIX_OK);
        ASSERT_EQ(tavixsim_set_probe_count(t.sim, 0), 0);
        ASSERT_EQ(tavix_set_read_timeout(t.handle, c.readTimeoutMs), TAVIX_OK);
        ASSERT_EQ(tavixsim_set_latency_us(t.sim, c.latencyUs), 0);
        int misattributed = 0;
        for (int i = 0; i < c.pairs; ++i) {
            const int32_t probe = tavix_is_probe_present(t.handle, 1);
            const int32_t abort = tavix_abort_move(t.handle);
            if (probe != TAVIX_ERR_INVALID_PARAMETER && probe != TAVIX_ERR_READ_TIMEOUT) ++misattributed;
            if (abort != TAVIX_OK && abort != TAVIX_ERR_READ_TIMEOUT) ++misattributed;
        }
        EXPECT_EQ(misattributed, 0);
        // A prompt instrument and a patient host: in step at the first call.
        ASSERT_EQ(tavixsim_set_latency_us(t.sim, 0), 0);
        ASSERT_EQ(tavix_set_read_timeout(t.handle, 2000), TAVIX_OK);
        EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_OK);
        EXPECT_EQ(tavix_is_probe_present(t.handle, 1), TAVIX_ERR_INVALID_PARAMETER);
    }
}

TEST(Resync, ALateAnswerBeyondTwiceTheTimeOutIsDroppedAndTheLinkRecovers) {
    SimLink t(withoutProbes(100));
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    ASSERT_EQ(tavixsim_set_probe_count(t.sim, 0), 0);
    // The refusal comes 350 ms late: the query and the next call (whose
    // mark is queued behind it) time out; then the link is in step again.
    ASSERT_EQ(tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_LATE_ANSWER, 350, 0, 1), 0);
    EXPECT_EQ(tavix_is_probe_present(t.handle, 1), TAVIX_ERR_READ_TIMEOUT);
    std::vector<int32_t> aborts;
    for (int i = 0; i < 10; ++i) {
        aborts.push_back(tavix_abort_move(t.handle));
        if (aborts.back() == TAVIX_OK) break;
    }
    ASSERT_FALSE(aborts.empty());
    EXPECT_EQ(aborts.back(), TAVIX_OK);
    for (int32_t status : aborts) EXPECT_TRUE(status == TAVIX_OK || status == TAVIX_ERR_READ_TIMEOUT) << status;
}

TEST(Resync, AHostThatWaitsForEverGetsItsAnswerAfterATimeOut) {
    SimLink t(withoutProbes(50));
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    ASSERT_EQ(tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1), 0);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_ERR_READ_TIMEOUT);
    // The answer owed never comes; the mark's does.
    ASSERT_EQ(tavix_set_read_timeout(t.handle, -1), TAVIX_OK);
    EXPECT_EQ(boundedCall(t.handle, [&] { return tavix_abort_move(t.handle); }), TAVIX_OK);
    // Connect and disconnect end too, with an answer owed and the host
    // waiting for ever.
    ASSERT_EQ(tavix_set_read_timeout(t.handle, 50), TAVIX_OK);
    ASSERT_EQ(tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1), 0);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_ERR_READ_TIMEOUT);
    ASSERT_EQ(tavix_set_read_timeout(t.handle, -1), TAVIX_OK);
    EXPECT_EQ(boundedCall(t.handle, [&] { return tavix_connect(t.handle); }), TAVIX_OK);
    EXPECT_EQ(boundedCall(t.handle, [&] { return tavix_disconnect(t.handle); }), TAVIX_OK);
    EXPECT_EQ(boundedCall(t.handle, [&] { return tavix_connect(t.handle); }), TAVIX_OK);
    EXPECT_EQ(boundedCall(t.handle, [&] { return tavix_abort_move(t.handle); }), TAVIX_OK);
}

TEST(Resync, AnotherInstrumentOwesNothing) {
    SimLink t(withoutProbes(50));
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    tavixtest::InstrumentOptions otherOptions;
    otherOptions.serial = "TST0002";
    otherOptions.freshBus = false;
    SimInstrument other(otherOptions);

    // The first instrument ignores the next request and then every other;
    // the host waits for ever.
    ASSERT_EQ(tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1000), 0);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_ERR_READ_TIMEOUT);
    ASSERT_EQ(tavix_set_read_timeout(t.handle, -1), TAVIX_OK);
    ASSERT_EQ(tavix_select_serial(t.handle, const_cast<char*>("TST0002")), TAVIX_OK);
    other.clearLog();
    EXPECT_EQ(boundedCall(t.handle, [&] { return tavix_connect(t.handle); }), TAVIX_OK);
    EXPECT_EQ(boundedCall(t.handle, [&] { return tavix_abort_move(t.handle); }), TAVIX_OK);
    // The version query of connect and the command: no mark was needed.
    const std::vector<tavixtest::Packet> writes = other.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0][1], 0x00);
    EXPECT_EQ(writes[1][1], 0x03);
    ASSERT_EQ(tavixsim_clear_faults(t.sim), 0);
}

TEST(Resync, TheSameInstrumentStillOwesAfterAReconnect) {
    // The refusal of the probe query waits in the device's buffer across the
    // reconnect: neither connect nor a later command takes it for its own.
    SimLink t(withoutProbes(50));
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    ASSERT_EQ(tavixsim_set_probe_count(t.sim, 0), 0);
    ASSERT_EQ(tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_LATE_ANSWER, 200, 0, 1), 0);
    EXPECT_EQ(tavix_is_probe_present(t.handle, 1), TAVIX_ERR_READ_TIMEOUT);
    ASSERT_EQ(tavix_disconnect(t.handle), TAVIX_OK);
    EXPECT_EQ(tavix_connect(t.handle), TAVIX_OK);
    std::vector<int32_t> aborts;
    for (int i = 0; i < 20; ++i) {
        aborts.push_back(tavix_abort_move(t.handle));
        if (aborts.back() == TAVIX_OK) break;
    }
    EXPECT_EQ(aborts.back(), TAVIX_OK);
    for (int32_t status : aborts) EXPECT_TRUE(status == TAVIX_OK || status == TAVIX_ERR_READ_TIMEOUT) << status;
    char text[64] = {};
    ASSERT_EQ(tavix_set_read_timeout(t.handle, 1000), TAVIX_OK);
    EXPECT_EQ(tavix_get_version(t.handle, nullptr, nullptr, text, nullptr), TAVIX_OK);
    EXPECT_STREQ(text, "0.1.4");
}

TEST(Resync, ADeviceStillOwesAfterTheLinkTalkedToAnother) {
    // The first instrument's refusal comes late, while the link talks to the
    // second; back on the first, it is not taken for a later command's.
    SimLink t(withoutProbes(50));
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    tavixtest::InstrumentOptions otherOptions;
    otherOptions.serial = "TST0002";
    otherOptions.freshBus = false;
    SimInstrument other(otherOptions);
    ASSERT_EQ(tavixsim_set_probe_count(t.sim, 0), 0);
    ASSERT_EQ(tavixsim_set_fault(t.sim, TAVIXSIM_FAULT_LATE_ANSWER, 300, 0, 1), 0);
    EXPECT_EQ(tavix_is_probe_present(t.handle, 1), TAVIX_ERR_READ_TIMEOUT);
    ASSERT_EQ(tavix_select_serial(t.handle, const_cast<char*>("TST0002")), TAVIX_OK);
    ASSERT_EQ(tavix_connect(t.handle), TAVIX_OK);
    EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_OK);
    ASSERT_EQ(tavix_select_serial(t.handle, const_cast<char*>("TST0001")), TAVIX_OK);
    ASSERT_EQ(tavix_connect(t.handle), TAVIX_OK);
    std::vector<int32_t> aborts;
    for (int i = 0; i < 20; ++i) {
        aborts.push_back(tavix_abort_move(t.handle));
        if (aborts.back() == TAVIX_OK) break;
    }
    EXPECT_EQ(aborts.back(), TAVIX_OK);
    for (int32_t status : aborts) EXPECT_TRUE(status == TAVIX_OK || status == TAVIX_ERR_READ_TIMEOUT) << status;
}

TEST(Resync, AnAnswerThatNamesAnotherCommandLeavesItsOwnOwed) {
    // The probe query is answered first by a packet of another command (a
    // heater reading): -32, and its own refusal comes after it. The next
    // command does not take that refusal for its own.
    SimLink t(withoutProbes(200));
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        t.scriptAnswer({tavixtest::packet({0xA5, 0x0E, 0x00, 0x01})});
        EXPECT_EQ(tavix_is_probe_present(t.handle, 1), TAVIX_ERR_BAD_RESPONSE);
        const tavixtest::Packet refusal = tavixtest::packet({0xA5, 0xEC, 0x02});
        ASSERT_EQ(tavixsim_inject(t.sim, 0x81, refusal.data(), 64), 0);
        EXPECT_EQ(tavix_abort_move(t.handle), TAVIX_OK);
    }
}

TEST(Resync, ASilentBootloaderIsConnectedWithItsVersionUnknown) {
    // Both kinds of bootloader, the host waiting for ever: connect ends
    // (each version answer is awaited a bounded time) and the bootloader
    // answers its own commands.
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "refusing");
        SimLinkOptions options;
        options.silentBootloader = silent;
        SimLink t(options);
        ASSERT_EQ(t.connectStatus, TAVIX_OK);
        ASSERT_EQ(tavix_reboot_to_bootloader(t.handle), TAVIX_OK);
        ASSERT_TRUE(tavixtest::waitFor([&] { return tavixsim_get_mode(t.sim) == 1; }));
        ASSERT_EQ(tavix_set_read_timeout(t.handle, -1), TAVIX_OK);
        ASSERT_EQ(tavix_disconnect(t.handle), TAVIX_OK);
        EXPECT_EQ(boundedCall(t.handle, [&] { return tavix_connect(t.handle); }), TAVIX_OK);
        EXPECT_EQ(tavix_is_connected(t.handle), TAVIX_OK);
        uint8_t major = 0, minor = 0;
        EXPECT_EQ(boundedCall(t.handle, [&] { return tavix_btldr_read_version(t.handle, &major, &minor); }),
                  TAVIX_OK);
        EXPECT_EQ(boundedCall(t.handle, [&] { return tavix_btldr_erase_app(t.handle); }), TAVIX_OK);
        // An application command gets its refusal, or with a silent
        // bootloader nothing, which a finite time-out ends.
        ASSERT_EQ(tavix_set_read_timeout(t.handle, 100), TAVIX_OK);
        EXPECT_EQ(tavix_abort_move(t.handle), silent ? TAVIX_ERR_READ_TIMEOUT : TAVIX_ERR_BAD_RESPONSE);
        EXPECT_EQ(tavix_btldr_check_application(t.handle, nullptr, nullptr, nullptr, nullptr), TAVIX_OK);
    }
}

} // namespace
