// Faults armed on an instrument: what they do to its answers and to writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "Instrument.h"

using namespace simtest;

namespace {

class Faults : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(instrument.ready());
        baseline = instrument.ask(versionRequest);
        ASSERT_FALSE(baseline.empty()) << "the model answers the version request";
    }

    Instrument instrument;
    const Bytes versionRequest = packet({0xA5, 0x00});
    std::vector<Bytes> baseline;
};

} // namespace

TEST_F(Faults, EachAnswerFaultChangesTheNextAnswerOnly) {
    const struct {
        const char* what;
        int kind;
        int value;
        std::function<void(const std::vector<Bytes>& baseline, const std::vector<Bytes>& faulted)> check;
    } cases[] = {
        {"no answer", TAVIXSIM_FAULT_NO_ANSWER, 0,
         [](const std::vector<Bytes>&, const std::vector<Bytes>& faulted) { EXPECT_TRUE(faulted.empty()); }},
        {"status packet", TAVIXSIM_FAULT_STATUS, 0xFF,
         [](const std::vector<Bytes>&, const std::vector<Bytes>& faulted) {
             ASSERT_EQ(1u, faulted.size());
             Bytes expected = packet({0xA5, 0xEC, 0xFF});
             std::memcpy(&expected[6], "motor jammed", 12);
             EXPECT_EQ(expected, faulted[0]);
         }},
        {"bad sync", TAVIXSIM_FAULT_BAD_SYNC, 0,
         [](const std::vector<Bytes>& baseline, const std::vector<Bytes>& faulted) {
             ASSERT_EQ(baseline.size(), faulted.size());
             for (size_t i = 0; i < faulted.size(); ++i) {
                 EXPECT_NE(0xA5, faulted[i][0]);
                 EXPECT_EQ(Bytes(baseline[i].begin() + 1, baseline[i].end()),
                           Bytes(faulted[i].begin() + 1, faulted[i].end()));
             }
         }},
        {"bad echo", TAVIXSIM_FAULT_BAD_ECHO, 0,
         [](const std::vector<Bytes>& baseline, const std::vector<Bytes>& faulted) {
             ASSERT_EQ(baseline.size(), faulted.size());
             for (size_t i = 0; i < faulted.size(); ++i) {
                 EXPECT_EQ(0xA5, faulted[i][0]);
                 EXPECT_NE(baseline[i][1], faulted[i][1]);
                 EXPECT_NE(0xEC, faulted[i][1]) << "another command, not a status packet";
             }
         }},
        {"short answer", TAVIXSIM_FAULT_SHORT_ANSWER, 10,
         [](const std::vector<Bytes>& baseline, const std::vector<Bytes>& faulted) {
             ASSERT_EQ(baseline.size(), faulted.size());
             for (size_t i = 0; i < faulted.size(); ++i)
                 EXPECT_EQ(Bytes(baseline[i].begin(), baseline[i].begin() + 10), faulted[i]);
         }},
    };
    ASSERT_EQ(0, tavixsim_set_fault_text(instrument.id, "motor jammed"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, tavixsim_set_fault(instrument.id, c.kind, c.value, 0, 1));
        c.check(baseline, instrument.ask(versionRequest));
        EXPECT_EQ(baseline, instrument.ask(versionRequest)) << "the fault is used up";
    }
}

TEST_F(Faults, CountsArmSeveralRequestsAndKindsCombine) {
    ASSERT_EQ(0, tavixsim_set_fault(instrument.id, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 2));
    EXPECT_TRUE(instrument.ask(versionRequest).empty());
    EXPECT_TRUE(instrument.ask(versionRequest).empty());
    EXPECT_EQ(baseline, instrument.ask(versionRequest));

    ASSERT_EQ(0, tavixsim_set_fault(instrument.id, TAVIXSIM_FAULT_BAD_SYNC, 0, 0, 1));
    ASSERT_EQ(0, tavixsim_set_fault(instrument.id, TAVIXSIM_FAULT_SHORT_ANSWER, 3, 0, 1));
    std::vector<Bytes> both = instrument.ask(versionRequest);
    ASSERT_EQ(baseline.size(), both.size());
    EXPECT_EQ(3u, both[0].size());
    EXPECT_NE(0xA5, both[0][0]);
    EXPECT_EQ(baseline[0][1], both[0][1]);

    ASSERT_EQ(0, tavixsim_set_fault(instrument.id, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 5));
    ASSERT_EQ(0, tavixsim_clear_faults(instrument.id));
    EXPECT_EQ(baseline, instrument.ask(versionRequest));
}

TEST_F(Faults, ALateAnswerComesAfterItsDelay) {
    ASSERT_EQ(0, tavixsim_set_fault(instrument.id, TAVIXSIM_FAULT_LATE_ANSWER, 60, 0, 1));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(instrument.write(0x01, versionRequest).ok);
    Outcome first = instrument.read(0x81);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(baseline[0], first.data);
    EXPECT_GE(waited, std::chrono::milliseconds(60));
    std::vector<Bytes> rest = instrument.drain(0x81);
    EXPECT_EQ(baseline.size() - 1, rest.size());
}

TEST_F(Faults, WriteErrorsFailTheChosenPacketsWithTheGivenError) {
    const struct {
        int from;
        int error;
        int count;
        const char* outcomes; // one single-packet write each: '.' succeeds, 'F' fails
    } cases[] = {
        {0, ERROR_SEM_TIMEOUT, 1, "F.."},
        {2, ERROR_GEN_FAILURE, 2, "..FF."},
        {1, ERROR_DEVICE_NOT_CONNECTED, 1, ".F."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcomes);
        tavixsim_log_clear(instrument.id);
        ASSERT_EQ(0, tavixsim_set_fault(instrument.id, TAVIXSIM_FAULT_WRITE_ERROR, c.from, c.error, c.count));
        int failed = 0;
        for (const char* expected = c.outcomes; *expected != '\0'; ++expected) {
            Outcome outcome = instrument.write(0x02, packet({0xA5, 0x42}));
            EXPECT_EQ(*expected == '.', outcome.ok != FALSE);
            if (*expected == 'F') {
                ++failed;
                EXPECT_EQ(static_cast<DWORD>(c.error), outcome.error);
                EXPECT_EQ(0u, outcome.transferred);
            }
        }
        std::vector<TavixSimLogEntry> refused = instrument.log(TAVIXSIM_LOG_WRITE_FAILED);
        ASSERT_EQ(static_cast<size_t>(failed), refused.size());
        EXPECT_EQ(static_cast<unsigned>(c.error), refused[0].value);
        EXPECT_EQ(0x42, refused[0].data[1]);
        EXPECT_EQ(std::strlen(c.outcomes) - failed, instrument.log(TAVIXSIM_LOG_WRITE).size());
    }

    // In a transfer of several packets the ones before the failed one are
    // delivered; the transfer reports how far it got.
    tavixsim_log_clear(instrument.id);
    ASSERT_EQ(0, tavixsim_set_fault(instrument.id, TAVIXSIM_FAULT_WRITE_ERROR, 1, ERROR_SEM_TIMEOUT, 1));
    Outcome partial = instrument.write(0x02, Bytes(192, 0x11));
    EXPECT_FALSE(partial.ok);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), partial.error);
    EXPECT_EQ(64u, partial.transferred);
    EXPECT_EQ(1u, instrument.log(TAVIXSIM_LOG_WRITE).size());
}

TEST_F(Faults, ImpossibleFaultsAreRefused) {
    const struct {
        int kind, value, extra, count;
    } cases[] = {
        {99, 0, 0, 1},
        {TAVIXSIM_FAULT_SHORT_ANSWER, 64, 0, 1},
        {TAVIXSIM_FAULT_STATUS, 256, 0, 1},
        {TAVIXSIM_FAULT_LATE_ANSWER, -1, 0, 1},
        {TAVIXSIM_FAULT_WRITE_ERROR, 0, 0, 1}, // a failure needs an error number
    };
    for (const auto& c : cases) EXPECT_EQ(-1, tavixsim_set_fault(instrument.id, c.kind, c.value, c.extra, c.count));
    EXPECT_EQ(-1, tavixsim_set_fault(instrument.id + 1, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1));
    EXPECT_EQ(baseline, instrument.ask(versionRequest));
}
