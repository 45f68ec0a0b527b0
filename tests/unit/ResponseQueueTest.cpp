// The general-response queue and its signal as a command sees them, and the
// pipe operations of a link that is not connected.
#include <gtest/gtest.h>

#include <cstring>

#include "ConnectedLink.h"
#include "link/TAVIXLink.h"
#include "support/SimInstrument.h"
#include "support/TAVIXLinkTestAccess.h"

using LinkAccess = TAVIXSystem::TAVIXLinkTestAccess;
using Link = TAVIXSystem::TAVIXLink;
namespace os = TAVIXSystem::os;

namespace {

// What the general reader does with a packet.
void arrive(Link& link, unsigned char first) {
    // A zero wait suffices because no reader thread runs on these bare links. If the assertion
    // fails it leaves only this helper, and the test goes on without the packet.
    ASSERT_TRUE(os::waitSemaphore(LinkAccess::genQueueLock(link), 0));
    Link::DataPacket packet{};
    packet.bytes[0] = first;
    // A mark in the last byte lets a test see that the whole packet was copied, not just its
    // start.
    packet.bytes[63] = 0x3F;
    LinkAccess::genQueue(link).push_back(packet);
    // The signal is raised after the packet is queued and while the lock is still held, so a
    // waiter it wakes finds the packet in place.
    os::releaseSemaphore(LinkAccess::genDataSignal(link));
    os::releaseSemaphore(LinkAccess::genQueueLock(link));
}

} // namespace

TEST(ResponseQueueTest, ResponsesAreTakenInArrivalOrder) {
    Link link;
    LinkAccess::connected(link) = true; // as during a connection; no pipe is touched here
    // Kept short because the last read of this test has to run into the time-out.
    LinkAccess::dataReadTimeout(link) = 50;
    arrive(link, 1);
    arrive(link, 2);
    unsigned char buffer[64];
    // Two packets are already queued, so this call returns the older one without waiting for an
    // arrival.
    ASSERT_EQ(LinkAccess::waitReadGenData(link, buffer, 64), TAVIX_OK);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[63], 0x3F);
    // The packet left behind keeps the signal set.
    ASSERT_EQ(LinkAccess::waitReadGenData(link, buffer, 64), TAVIX_OK);
    EXPECT_EQ(buffer[0], 2);
    // Both packets are gone, and the signal must have gone with them.
    EXPECT_EQ(LinkAccess::waitReadGenData(link, buffer, 64), TAVIX_ERR_READ_TIMEOUT);
    EXPECT_TRUE(LinkAccess::genQueue(link).empty());
    LinkAccess::connected(link) = false;
}

TEST(ResponseQueueTest, PartialCopiesAndStaleSignals) {
    Link link;
    LinkAccess::connected(link) = true;
    LinkAccess::dataReadTimeout(link) = 50;
    arrive(link, 7);
    unsigned char buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Asks for one byte of a 64-byte packet: one byte is written and the 0xEE behind it stays. The
    // packet is used up all the same, since the next read below finds no remainder.
    ASSERT_EQ(LinkAccess::waitReadGenData(link, buffer, 1), TAVIX_OK);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(buffer[1], 0xEE);

    // A signal without a packet (its packet emptied meanwhile) is a time-out.
    os::releaseSemaphore(LinkAccess::genDataSignal(link));
    EXPECT_EQ(LinkAccess::waitReadGenData(link, buffer, 4), TAVIX_ERR_READ_TIMEOUT);
    LinkAccess::connected(link) = false;
}

TEST(ResponseQueueTest, ClearingEmptiesTheQueueAndItsSignal) {
    Link link;
    LinkAccess::connected(link) = true;
    LinkAccess::dataReadTimeout(link) = 30;
    arrive(link, 1);
    arrive(link, 2);
    // Packets and signal have to go together. A signal left set would wake the next command for a
    // packet that no longer exists.
    EXPECT_EQ(LinkAccess::clearGenQueue(link), TAVIX_OK);
    EXPECT_TRUE(LinkAccess::genQueue(link).empty());
    EXPECT_FALSE(os::waitSemaphore(LinkAccess::genDataSignal(link), 0));

    // The test holds the lock itself. clearGenQueue() takes the same lock and does not recognise
    // its holder, so it gives up with an error instead of touching the queue.
    ASSERT_TRUE(os::waitSemaphore(LinkAccess::genQueueLock(link), 0));
    EXPECT_EQ(LinkAccess::clearGenQueue(link), TAVIX_ERR_QUEUE_LOCK_TIMEOUT);
    os::releaseSemaphore(LinkAccess::genQueueLock(link));
    LinkAccess::connected(link) = false;
}

TEST(ResponseQueueTest, AWakeUpAfterDisconnectIsPassedOn) {
    Link link;
    LinkAccess::dataReadTimeout(link) = 50;
    // The link was not connected, so a waiter that wakes here reports the closed link and not a
    // time-out.
    os::releaseSemaphore(LinkAccess::genDataSignal(link)); // what disconnect does
    unsigned char buffer[64];
    // One release has to serve two calls: the first must put the signal back, or the second would
    // end in a time-out.
    EXPECT_EQ(LinkAccess::waitReadGenData(link, buffer, 64), TAVIX_ERR_LINK_CLOSED);
    // A second waiter wakes as well.
    EXPECT_EQ(LinkAccess::waitReadGenData(link, buffer, 64), TAVIX_ERR_LINK_CLOSED);
}

TEST(ResponseQueueTest, CommandsOfAnUnconnectedLinkSendNothing) {
    Link link;
    EXPECT_EQ(link.executeSimpleCommand(0x03, 0x00, 0x00), TAVIX_ERR_NOT_CONNECTED);
    unsigned char buffer[64] = {};
    EXPECT_EQ(link.executeSinglePacketRequest(0x0E, 0x00, 0x02, buffer), TAVIX_ERR_NOT_CONNECTED);
    // The command semaphore is free again.
    EXPECT_TRUE(LinkAccess::tryGetWriteSemaphore(link, 1, 0));
    // The semaphore is tried before the connection is looked at, which is why the same command now
    // reports busy instead of not connected.
    EXPECT_EQ(link.executeSimpleCommand(0x03, 0x00, 0x00), TAVIX_ERR_BUSY);
    char text[62];
    EXPECT_EQ(link.getVersion(nullptr, nullptr, text, nullptr), TAVIX_ERR_BUSY);
    LinkAccess::releaseWriteSemaphore(link, 1);
    EXPECT_EQ(link.getVersion(nullptr, nullptr, text, nullptr), TAVIX_ERR_NOT_CONNECTED);
    // The buffer was uninitialised, so a failing getVersion() must still leave a terminated, empty
    // string for the caller.
    EXPECT_STREQ(text, "");
}

TEST(ResponseQueueTest, PipeOperationsOfAnUnconnectedLink) {
    Link link;
    unsigned char data[64] = {};
    int attempt = 0;
    // The count stays at 1: without a connection there is no pipe to reset and no second try.
    EXPECT_EQ(LinkAccess::write(link, 1, data, 64, attempt), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_EQ(attempt, 1);
    // The pipe number is checked before the connection, so a wrong one gives its own error even
    // here.
    EXPECT_EQ(LinkAccess::write(link, 3, data, 64), TAVIX_ERR_INVALID_PIPE);
    EXPECT_EQ(LinkAccess::write(link, 0, data, 64), TAVIX_ERR_INVALID_PIPE);
    EXPECT_EQ(link.read(2, data, 64), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_EQ(link.read(-1, data, 64), TAVIX_ERR_INVALID_PIPE);
    EXPECT_EQ(LinkAccess::resetPipe(link, 0x81), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_EQ(LinkAccess::setAutoClearStall(link, true), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_EQ(LinkAccess::setRawIo(link, true), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_EQ(LinkAccess::refreshTimeoutValues(link), TAVIX_OK);
    // Unlike write(), which takes 1 or 2, this takes endpoint addresses, with 0x80 set for the IN
    // pipes. The four known ones succeed without a device.
    for (unsigned char pipe : {0x01, 0x02, 0x81, 0x82}) EXPECT_EQ(LinkAccess::setPipeTimeout(link, pipe), TAVIX_OK);
    for (unsigned char pipe : {0x00, 0x03, 0x80, 0x83, 0xFF}) EXPECT_EQ(LinkAccess::setPipeTimeout(link, pipe), TAVIX_ERR_INVALID_PIPE);

    // Time-outs are stored for the next connection.
    EXPECT_EQ(link.setWriteTimeouts(250), TAVIX_OK);
    EXPECT_EQ(LinkAccess::pipe1WriteTimeout(link), 250);
    EXPECT_EQ(LinkAccess::pipe2WriteTimeout(link), 250);
    // Negative values are stored as given, not rejected or clamped.
    EXPECT_EQ(link.setDataReadTimeout(-1), TAVIX_OK);
    EXPECT_EQ(LinkAccess::dataReadTimeout(link), -1);
    EXPECT_EQ(link.disconnect(), TAVIX_ERR_NOT_CONNECTED);
}

TEST(ResponseQueueTest, ADeviceTalkingWhileNoCommandListensCannotGrowTheQueue) {
    tavixtest::ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    tavixsim_set_stream_rate(t.device.id, 0);
    // The test counts from here, so drops during connecting do not matter.
    const uint32_t droppedBefore = t.link.droppedResponseCount();
    // With a bound of N this sends 3N packets, so at least 2N must be dropped; anything queued
    // beforehand only adds to that.
    const int flood = 3 * static_cast<int>(LinkAccess::maxGenQueueLength);
    unsigned char junk[64] = {0xA5, 0x77};
    for (int i = 0; i < flood; ++i) ASSERT_EQ(tavixsim_inject(t.device.id, 0x81, junk, 64), 0);
    // Everything is read; what exceeds the bound is dropped and counted.
    ASSERT_TRUE(tavixtest::waitFor([&] {
        return t.link.droppedResponseCount() - droppedBefore >=
               static_cast<uint32_t>(flood) - LinkAccess::maxGenQueueLength;
    }));
    {
        // The reader thread is live here, unlike in the tests above, so the queue may be looked at
        // only under its lock.
        ASSERT_TRUE(os::waitSemaphore(LinkAccess::genQueueLock(t.link), 1000));
        EXPECT_EQ(LinkAccess::genQueue(t.link).size(), LinkAccess::maxGenQueueLength);
        EXPECT_EQ(LinkAccess::genQueue(t.link).back().length, 64);
        os::releaseSemaphore(LinkAccess::genQueueLock(t.link));
    }
    // The next command still gets its own answer.
    double first = 0, second = 0;
    // The queue is still full of junk at this point, so the command must get past it to reach its
    // own reply.
    EXPECT_EQ(t.link.getHeaterTemperature(1, &first, &second), TAVIX_OK);
}
