// The instrument unplugged in the middle of things: while it streams, while
// a command waits for its answer, and in the middle of a firmware update.
// The call in progress ends with a clear status within its time-out, both
// readers count their failed reads, and once the instrument is back a new
// connection works as before (for the update: the whole update again, which
// the instrument's CRC confirms).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ConnectedLink.h"
#include "e2e/StressSupport.h"
#include "support/HexImage.h"
#include "support/SimInstrument.h"
#include "support/TAVIXLinkTestAccess.h"

using tavixtest::ConnectedLink;
using tavixtest::derivedField;
using tavixtest::isHundredths;
using tavixtest::waitFor;
using Link = TAVIXSystem::TAVIXLink;
using LinkAccess = TAVIXSystem::TAVIXLinkTestAccess;

namespace {

enum class During { Streaming, Command, FirmwareUpdate };

std::string nameOf(const ::testing::TestParamInfo<During>& info) {
    switch (info.param) {
    case During::Streaming:
        return "Streaming";
    case During::Command:
        return "Command";
    default:
        return "FirmwareUpdate";
    }
}

const int READ_TIMEOUT_MS = 1000;

typedef std::vector<std::vector<uint8_t>> Records;

Records updateRecords(const std::vector<uint8_t>& image) { return tavixtest::hexRecords(image); }

// Erases and programs `records` in order; stops at the first failure.
// Returns its status and, through `done`, the number of records programmed.
// `beforeRecord` runs before each record is sent.
template <typename Hook> TAVIXError programImage(Link& link, const Records& records, size_t& done, Hook beforeRecord) {
    done = 0;
    TAVIXError status = link.btldrEraseFlash();
    for (const std::vector<uint8_t>& record : records) {
        if (status != TAVIX_OK) break;
        beforeRecord(done);
        status = link.btldrProgramFlash(record.data(), static_cast<unsigned int>(record.size()));
        if (status == TAVIX_OK) ++done;
    }
    return status;
}

bool heaterAnswerIsRight(Link& link, unsigned char probe) {
    double first = -1, second = -1;
    return link.getHeaterTemperature(probe, &first, &second) == TAVIX_OK &&
           isHundredths(first, static_cast<uint16_t>(derivedField(probe, 1))) &&
           isHundredths(second, static_cast<uint16_t>(derivedField(probe, 2)));
}

class StressUnplug : public ::testing::TestWithParam<During> {};

} // namespace

TEST_P(StressUnplug, TheCallEndsTheReadersCountAndAReconnectWorks) {
    ConnectedLink t(READ_TIMEOUT_MS);
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    const int id = t.device.id;
    ASSERT_EQ(tavixsim_set_derived_answers(id, 1), 0);
    const std::vector<uint8_t> image = tavixtest::makeFirmwareImage(4096, 21);
    const Records records = updateRecords(image);

    // ---- The activity, and the unplug in its middle ----
    switch (GetParam()) {
    case During::Streaming:
        ASSERT_EQ(tavixsim_set_stream_rate(id, 5000), 0);
        ASSERT_TRUE(waitFor([&] { return LinkAccess::measurementReceived(t.link).load(); }));
        ASSERT_EQ(tavixsim_unplug(id), 0);
        // The host's queue operations go on working on what has arrived.
        EXPECT_GE(t.link.getProbeQueueSize(), 0);
        break;
    case During::Command: {
        // The answer would come after the time-out; the command is waiting
        // for it when the instrument goes.
        ASSERT_EQ(tavixsim_set_fault(id, TAVIXSIM_FAULT_LATE_ANSWER, READ_TIMEOUT_MS + 1000, 0, 1), 0);
        std::atomic<int> status{1};
        std::thread command([&] {
            double first = 0, second = 0;
            status = t.link.getHeaterTemperature(2, &first, &second);
        });
        EXPECT_TRUE(waitFor([&] { return tavixsim_writes(id) == 1; }));
        EXPECT_EQ(tavixsim_unplug(id), 0);
        command.join();
        EXPECT_EQ(status.load(), TAVIX_ERR_READ_TIMEOUT);
        break;
    }
    case During::FirmwareUpdate: {
        ASSERT_EQ(tavixsim_set_mode(id, 1), 0);
        // After 20 records the answer of the next one is held back beyond
        // the time-out, and the instrument goes while the updater waits.
        const size_t holdAt = 20;
        size_t done = 0;
        std::atomic<int> status{1};
        std::thread updater([&] {
            status = programImage(t.link, records, done, [&](size_t index) {
                if (index == holdAt) tavixsim_set_fault(id, TAVIXSIM_FAULT_LATE_ANSWER, READ_TIMEOUT_MS + 1000, 0, 1);
            });
        });
        // The erase and the records up to the held one have been written.
        EXPECT_TRUE(waitFor([&] { return tavixsim_writes(id) >= static_cast<int>(holdAt) + 2; }, 10000));
        EXPECT_EQ(tavixsim_unplug(id), 0);
        updater.join();
        EXPECT_EQ(status.load(), TAVIX_ERR_READ_TIMEOUT);
        EXPECT_EQ(done, holdAt);
        break;
    }
    }

    // ---- The removed instrument ----
    EXPECT_TRUE(waitFor(
        [&] { return LinkAccess::genReadErrorCount(t.link) > 0 && LinkAccess::eventReadErrorCount(t.link) > 0; }));
    EXPECT_TRUE(t.link.isConnected()) << "only the host disconnects";
    // A command to the removed instrument fails at its write.
    unsigned char ignored = 0;
    EXPECT_EQ(t.link.getGain(1, &ignored), TAVIX_ERR_GENERAL);

    // ---- Back again ----
    ASSERT_EQ(tavixsim_replug(id), 0);
    ASSERT_EQ(t.link.connect(t.device.path.c_str()), TAVIX_OK);
    EXPECT_EQ(LinkAccess::genReadErrorCount(t.link), 0);
    EXPECT_EQ(LinkAccess::eventReadErrorCount(t.link), 0);
    switch (GetParam()) {
    case During::Streaming:
        EXPECT_TRUE(heaterAnswerIsRight(t.link, 9));
        // The instrument kept its rate: measurements flow again.
        EXPECT_EQ(t.link.clearProbeQueue(), TAVIX_OK);
        EXPECT_TRUE(waitFor([&] { return t.link.getProbeQueueSize() > 0; }));
        break;
    case During::Command:
        EXPECT_TRUE(heaterAnswerIsRight(t.link, 2));
        break;
    case During::FirmwareUpdate: {
        // The update, all over again.
        size_t done = 0;
        ASSERT_EQ(programImage(t.link, records, done, [](size_t) {}), TAVIX_OK);
        EXPECT_EQ(done, records.size());
        unsigned short crc = 0;
        ASSERT_EQ(t.link.btldrReadCrc(0, static_cast<unsigned int>(image.size()), &crc), TAVIX_OK);
        EXPECT_EQ(crc, tavixtest::crc16Xmodem(image));
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Unplugged, StressUnplug,
                         ::testing::Values(During::Streaming, During::Command, During::FirmwareUpdate), nameOf);
