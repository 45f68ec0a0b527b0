// The event reader under a flood of measurements, seen from inside the link
// (the count of what its bound dropped is not part of the public interface):
// with a small bound most of the flood is dropped, and every measurement is
// either drained by the host or counted as dropped, none twice and none
// altered, while commands run on the same link.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "ConnectedLink.h"
#include "e2e/StressSupport.h"
#include "support/SimInstrument.h"

using tavixtest::ConnectedLink;
using tavixtest::derivedField;
using tavixtest::isHundredths;
using tavixtest::scaled;
using tavixtest::waitFor;

namespace {

struct Drained {
    std::vector<TAVIXProbeMeasurement> records;

    // Takes at most `limit` records, so that the queue overflows meanwhile.
    void drain(TAVIXSystem::TAVIXLink& link, size_t limit) {
        TAVIXProbeMeasurement m;
        for (size_t n = 0; n < limit && link.dequeueMeasurement(&m) == TAVIX_OK; ++n) records.push_back(m);
    }
};

} // namespace

TEST(StressStreamTest, EveryMeasurementIsDrainedOrCountedAsDropped) {
    ConnectedLink t(5000);
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    const int id = t.device.id;
    // Without probes the instrument reports 0 for the three probe values,
    // and the calibrator stands still, so both flags are false: anything else
    // in a drained record is corruption.
    ASSERT_EQ(tavixsim_set_probe_count(id, 0), 0);
    ASSERT_EQ(tavixsim_set_derived_answers(id, 1), 0);
    const uint32_t bound = 16;
    t.link.setMaxProbeQueueLength(bound);
    ASSERT_EQ(t.link.droppedMeasurementCount(), 0u);

    // Commands on the same link while the measurements pour in; each answer
    // is derived from its request and checked.
    const int commands = scaled(400);
    int wrongAnswers = 0;
    std::vector<TAVIXError> failures;
    std::thread commander([&] {
        for (int i = 0; i < commands; ++i) {
            const unsigned char probe = static_cast<unsigned char>(i);
            double first = -1, second = -1;
            const TAVIXError status = t.link.getHeaterTemperature(probe, &first, &second);
            if (status != TAVIX_OK) {
                failures.push_back(status);
            } else if (!isHundredths(first, static_cast<uint16_t>(derivedField(probe, 1))) ||
                       !isHundredths(second, static_cast<uint16_t>(derivedField(probe, 2)))) {
                ++wrongAnswers;
            }
        }
    });

    const int bursts = scaled(40);
    const int burstSize = 1000;
    const size_t total = static_cast<size_t>(bursts) * burstSize;
    Drained drained;
    for (int b = 0; b < bursts; ++b) {
        EXPECT_EQ(tavixsim_flood_measurements(id, burstSize), 0);
        drained.drain(t.link, bound / 2);
    }
    commander.join();
    // The rest: whatever is still on its way is either queued or dropped.
    EXPECT_TRUE(waitFor(
        [&] {
            drained.drain(t.link, total);
            return drained.records.size() + t.link.droppedMeasurementCount() >= total;
        },
        20000));

    EXPECT_EQ(wrongAnswers, 0);
    EXPECT_TRUE(failures.empty()) << "first failed command: " << failures[0];

    const size_t dropped = t.link.droppedMeasurementCount();
    EXPECT_EQ(drained.records.size() + dropped, total);
    EXPECT_GT(dropped, 0u) << "the flood should have overflowed the bound";
    ASSERT_FALSE(drained.records.empty());
    size_t bad = 0;
    for (size_t i = 0; i < drained.records.size(); ++i) {
        const TAVIXProbeMeasurement& m = drained.records[i];
        if (m.value1 != 0 || m.value2 != 0 || m.value3 != 0 || m.flag1 || m.flag2) ++bad;
        // Running numbers only grow: no measurement twice, none out of order.
        if (i > 0 && (m.value4 <= drained.records[i - 1].value4 || m.timeStamp <= drained.records[i - 1].timeStamp))
            ++bad;
    }
    EXPECT_EQ(bad, 0u);
    // The drained ones lie within the flood's numbers.
    EXPECT_LE(static_cast<size_t>(drained.records.back().value4 - drained.records.front().value4) + 1, total);
    // The bound drops the oldest: the newest is always among the drained.
    TAVIXProbeMeasurement latest;
    ASSERT_EQ(t.link.getLatestMeasurement(&latest), TAVIX_OK);
    EXPECT_EQ(latest.value4, drained.records.back().value4);
}
