// The reader threads against the simulated instrument: what they make of
// short, empty and foreign transfers, how disconnect stops them, and how a
// removed device shows in their error counters.
#include <gtest/gtest.h>

#include <vector>

#include "ConnectedLink.h"
#include "support/SimInstrument.h"
#include "support/TAVIXLinkTestAccess.h"

using LinkAccess = TAVIXSystem::TAVIXLinkTestAccess;
using tavixtest::ConnectedLink;
using tavixtest::waitFor;
namespace os = TAVIXSystem::os;

namespace {

// Queue contents read under their locks, as the host operations do.
std::vector<TAVIXProbeMeasurement> measurements(TAVIXSystem::TAVIXLink& link) {
    EXPECT_TRUE(os::waitSemaphore(LinkAccess::probeQueueLock(link), 1000));
    std::vector<TAVIXProbeMeasurement> out(LinkAccess::probeQueue(link).begin(), LinkAccess::probeQueue(link).end());
    os::releaseSemaphore(LinkAccess::probeQueueLock(link));
    return out;
}

std::vector<TAVIXEvent> events(TAVIXSystem::TAVIXLink& link) {
    EXPECT_TRUE(os::waitSemaphore(LinkAccess::eventQueueLock(link), 1000));
    std::vector<TAVIXEvent> out(LinkAccess::eventQueue(link).begin(), LinkAccess::eventQueue(link).end());
    os::releaseSemaphore(LinkAccess::eventQueueLock(link));
    return out;
}

void inject(int id, int pipe, const std::vector<unsigned char>& bytes) {
    ASSERT_EQ(tavixsim_inject(id, pipe, bytes.data(), static_cast<int>(bytes.size())), 0);
}

} // namespace

TEST(ReaderThreadsTest, ShortAndEmptyResponsesAreQueuedZeroPadded) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    inject(t.device.id, 0x81, {0xA5, 0x0E, 0x02, 4, 5, 6, 7, 8, 9, 10});
    inject(t.device.id, 0x81, {});
    unsigned char packet[64];
    ASSERT_EQ(LinkAccess::waitReadGenData(t.link, packet, 64), TAVIX_OK);
    EXPECT_EQ(std::vector<unsigned char>(packet, packet + 10),
              (std::vector<unsigned char>{0xA5, 0x0E, 0x02, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(std::vector<unsigned char>(packet + 10, packet + 64), std::vector<unsigned char>(54, 0));
    // An empty transfer is queued as it is: an all-zero packet.
    std::fill(packet, packet + 64, 0xEE);
    ASSERT_EQ(LinkAccess::waitReadGenData(t.link, packet, 64), TAVIX_OK);
    EXPECT_EQ(std::vector<unsigned char>(packet, packet + 64), std::vector<unsigned char>(64, 0));
}

TEST(ReaderThreadsTest, EventPipeDecodesWhatItCanAndIgnoresTheRest) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    const int id = t.device.id;
    inject(id, 0x82, {});                                    // empty: byte 0 is not the sync byte
    inject(id, 0x82, {0x5A, 0x00, 0, 0, 0, 0, 0, 0, 0, 7});  // foreign sync byte
    inject(id, 0x82, {0xA5, 0x09, 0x00});                    // not an event class
    inject(id, 0x82, {0xA5, 0x02, 0x05});                    // not a sub-class
    // A short measurement: its value bytes beyond the transfer read as zero.
    inject(id, 0x82, {0xA5, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0x11, 0x22});
    inject(id, 0x82, {0xA5, 0x04, 0x01, 0, 0, 0, 0, 0, 0, 0, 9, 3}); // probe event, the last one
    ASSERT_TRUE(waitFor([&] { return LinkAccess::eventReceived(t.link).load(); }));

    std::vector<TAVIXProbeMeasurement> m = measurements(t.link);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].timeStamp, 256u);
    EXPECT_TRUE(m[0].flag1);
    EXPECT_EQ(m[0].value1, 0x11220000);
    EXPECT_EQ(m[0].value4, 0);
    std::vector<TAVIXEvent> e = events(t.link);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].type, TAVIX_EVENT_PROBE);
    EXPECT_EQ(e[0].timeStamp, 9u);
    EXPECT_EQ(e[0].data[0], 3);
    EXPECT_EQ(LinkAccess::eventReadErrorCount(t.link), 0);
}

TEST(ReaderThreadsTest, AFloodIsKeptWithinTheBound) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    LinkAccess::maxProbeQueueLength(t.link) = 100;
    ASSERT_EQ(tavixsim_flood_measurements(t.device.id, 1000), 0);
    ASSERT_TRUE(waitFor([&] { return t.link.droppedMeasurementCount() == 900; }, 10000));
    std::vector<TAVIXProbeMeasurement> m = measurements(t.link);
    ASSERT_EQ(m.size(), 100u);
    // The newest hundred, in order.
    for (size_t i = 1; i < m.size(); ++i) EXPECT_LT(m[i - 1].timeStamp, m[i].timeStamp);
    EXPECT_EQ(LinkAccess::latestMeasurement(t.link).timeStamp, m.back().timeStamp);
}

TEST(ReaderThreadsTest, DisconnectAbortsTheBlockedReadsWithoutCountingThem) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    // Both readers sit in reads that would block for 30 s.
    ASSERT_EQ(t.link.disconnect(), TAVIX_OK);
    EXPECT_EQ(LinkAccess::genThread(t.link), nullptr);
    EXPECT_EQ(LinkAccess::eventThread(t.link), nullptr);
    EXPECT_EQ(LinkAccess::genReadErrorCount(t.link), 0);
    EXPECT_EQ(LinkAccess::eventReadErrorCount(t.link), 0);

    std::vector<TavixSimLogEntry> wire = t.device.log();
    std::vector<int> kinds;
    for (const TavixSimLogEntry& e : wire) {
        if (e.kind == TAVIXSIM_LOG_ABORT || e.kind == TAVIXSIM_LOG_FREE) kinds.push_back(e.kind * 256 + e.pipe);
    }
    // Each IN pipe aborted (at least once), then the interface freed.
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), TAVIXSIM_LOG_ABORT * 256 + 0x81);
    EXPECT_EQ(kinds.back(), TAVIXSIM_LOG_FREE * 256);
    EXPECT_EQ(t.device.log(TAVIXSIM_LOG_ABORT, 0x82).empty(), false);
    EXPECT_EQ(tavixsim_open_interface_count(), 0);
}

TEST(ReaderThreadsTest, ARemovedDeviceIsCountedAndForcesAFreshConnection) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    ASSERT_EQ(tavixsim_unplug(t.device.id), 0);
    ASSERT_TRUE(waitFor(
        [&] { return LinkAccess::genReadErrorCount(t.link) > 1 && LinkAccess::eventReadErrorCount(t.link) > 1; }));
    EXPECT_TRUE(t.link.isConnected());

    // Plugged back in, the same path gets a new connection, not the dead one.
    ASSERT_EQ(tavixsim_replug(t.device.id), 0);
    tavixsim_log_clear(t.device.id);
    ASSERT_EQ(t.link.connect(t.device.path.c_str()), TAVIX_OK);
    EXPECT_EQ(t.device.log(TAVIXSIM_LOG_FREE).size(), 1u);
    EXPECT_EQ(t.device.log(TAVIXSIM_LOG_INIT).size(), 1u);
    EXPECT_EQ(LinkAccess::genReadErrorCount(t.link), 0);
    EXPECT_EQ(LinkAccess::eventReadErrorCount(t.link), 0);
    char text[64];
    EXPECT_EQ(t.link.getVersion(nullptr, nullptr, text, nullptr), TAVIX_OK);
    EXPECT_STREQ(text, "0.1.4");
}

TEST(ReaderThreadsTest, ConnectingAgainToAHealthyDeviceKeepsTheConnection) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    os::Thread gen = LinkAccess::genThread(t.link);
    os::Thread event = LinkAccess::eventThread(t.link);
    ASSERT_EQ(t.link.connect(t.device.path.c_str()), TAVIX_OK);
    EXPECT_EQ(LinkAccess::genThread(t.link), gen);
    EXPECT_EQ(LinkAccess::eventThread(t.link), event);
    EXPECT_TRUE(t.device.log(TAVIXSIM_LOG_INIT).empty());
    EXPECT_TRUE(t.device.log(TAVIXSIM_LOG_FREE).empty());
    // Only the version is read again.
    std::vector<TavixSimLogEntry> writes = t.device.log(TAVIXSIM_LOG_WRITE, 0x01);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].data[0], 0xA5);
    EXPECT_EQ(writes[0].data[1], 0x00);
}
