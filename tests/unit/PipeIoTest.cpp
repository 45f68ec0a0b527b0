// Pipe writes as the instrument sees them: packetisation, the one retry
// after a pipe reset and the classification of failures.
#include <gtest/gtest.h>

#include <vector>

#include "ConnectedLink.h"
#include "support/TAVIXLinkTestAccess.h"

using LinkAccess = TAVIXSystem::TAVIXLinkTestAccess;
using tavixtest::ConnectedLink;

namespace {

// Data bytes that are never zero and never the sync byte, so that padding
// and the instrument's answers are told apart.
std::vector<unsigned char> pattern(int length) {
    std::vector<unsigned char> data(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) data[static_cast<size_t>(i)] = static_cast<unsigned char>(1 + i % 200);
    return data;
}

// The packet of `data` that starts at `offset`, as it must appear on the wire.
std::vector<unsigned char> expectedPacket(const std::vector<unsigned char>& data, size_t offset) {
    std::vector<unsigned char> packet(64, 0);
    for (size_t i = 0; i < 64 && offset + i < data.size(); ++i) packet[i] = data[offset + i];
    return packet;
}

std::vector<unsigned char> bytesOf(const TavixSimLogEntry& e) { return std::vector<unsigned char>(e.data, e.data + 64); }

} // namespace

TEST(PipeIoTest, WritesGoOutAsZeroPaddedPackets) {
    struct Case {
        int length;
        size_t packets;
    };
    const Case cases[] = {{64, 1}, {65, 2}, {1, 1}, {256, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ConnectedLink t;
        ASSERT_EQ(t.connectStatus, TAVIX_OK);
        std::vector<unsigned char> data = pattern(c.length);
        ASSERT_EQ(LinkAccess::write(t.link, 1, data.data(), c.length), TAVIX_OK);
        std::vector<TavixSimLogEntry> writes = t.device.log(TAVIXSIM_LOG_WRITE);
        ASSERT_EQ(writes.size(), c.packets);
        for (size_t k = 0; k < writes.size(); ++k) {
            EXPECT_EQ(writes[k].pipe, 0x01);
            EXPECT_EQ(writes[k].length, 64);
            EXPECT_EQ(bytesOf(writes[k]), expectedPacket(data, 64 * k)) << "packet " << k;
        }
        EXPECT_TRUE(t.device.log(TAVIXSIM_LOG_RESET).empty());
    }
}

TEST(PipeIoTest, AFailedPacketIsRetriedOnceAfterAPipeReset) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    std::vector<unsigned char> data = pattern(256);
    // The third of the four packets fails once.
    t.device.armFault(TAVIXSIM_FAULT_WRITE_ERROR, 2, ERROR_GEN_FAILURE, 1);
    int attempt = 0;
    ASSERT_EQ(LinkAccess::write(t.link, 1, data.data(), 256, attempt), TAVIX_OK);
    EXPECT_EQ(attempt, 2);

    std::vector<TavixSimLogEntry> wire = t.device.log();
    struct Step {
        int kind;
        size_t packet; // for writes: which packet of the data
    };
    const Step expected[] = {{TAVIXSIM_LOG_WRITE, 0},        {TAVIXSIM_LOG_WRITE, 1}, {TAVIXSIM_LOG_WRITE_FAILED, 2},
                             {TAVIXSIM_LOG_RESET, 0},        {TAVIXSIM_LOG_WRITE, 2}, {TAVIXSIM_LOG_WRITE, 3}};
    // Reads of the answers the instrument gives to these packets may be
    // logged in between; only the OUT side is compared.
    std::vector<TavixSimLogEntry> outSide;
    for (const TavixSimLogEntry& e : wire) {
        if (e.kind != TAVIXSIM_LOG_READ) outSide.push_back(e);
    }
    ASSERT_EQ(outSide.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < outSide.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outSide[i].kind, expected[i].kind);
        EXPECT_EQ(outSide[i].pipe, 0x01);
        if (expected[i].kind != TAVIXSIM_LOG_RESET) {
            EXPECT_EQ(bytesOf(outSide[i]), expectedPacket(data, 64 * expected[i].packet));
        }
    }
}

TEST(PipeIoTest, TheRetryIsNotRetried) {
    struct Case {
        unsigned long error;
        TAVIXError status;
    };
    const Case cases[] = {
        {ERROR_SEM_TIMEOUT, TAVIX_ERR_WRITE_TIMEOUT},       {ERROR_INVALID_HANDLE, TAVIX_ERR_INVALID_DEVICE_HANDLE},
        {ERROR_NOT_ENOUGH_MEMORY, TAVIX_ERR_OUT_OF_MEMORY}, {ERROR_IO_PENDING, TAVIX_ERR_IO_PENDING},
        {ERROR_GEN_FAILURE, TAVIX_ERR_GENERAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ConnectedLink t;
        ASSERT_EQ(t.connectStatus, TAVIX_OK);
        std::vector<unsigned char> data = pattern(64);
        // The packet fails, and so does its retry.
        t.device.armFault(TAVIXSIM_FAULT_WRITE_ERROR, 0, static_cast<int>(c.error), 2);
        EXPECT_EQ(LinkAccess::write(t.link, 1, data.data(), 64), c.status);
        EXPECT_EQ(t.device.log(TAVIXSIM_LOG_WRITE_FAILED).size(), 2u);
        EXPECT_EQ(t.device.log(TAVIXSIM_LOG_RESET).size(), 1u);
        EXPECT_TRUE(t.device.log(TAVIXSIM_LOG_WRITE).empty());
    }
}

TEST(PipeIoTest, WriteArgumentsOutsideTheProtocol) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    unsigned char data[64] = {1};
    EXPECT_EQ(LinkAccess::write(t.link, 0, data, 64), TAVIX_ERR_INVALID_PIPE);
    EXPECT_EQ(LinkAccess::write(t.link, 0x81, data, 64), TAVIX_ERR_INVALID_PIPE);
    // Nothing to send: no packet, no failure.
    EXPECT_EQ(LinkAccess::write(t.link, 1, data, 0), TAVIX_OK);
    EXPECT_EQ(LinkAccess::write(t.link, 1, data, -64), TAVIX_OK);
    EXPECT_TRUE(t.device.log().empty());
}

TEST(PipeIoTest, WriteTimeoutsApplyAtOnceWhileConnected) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    EXPECT_EQ(t.link.setWriteTimeouts(750), TAVIX_OK);
    std::vector<TavixSimLogEntry> policies = t.device.log(TAVIXSIM_LOG_POLICY);
    ASSERT_EQ(policies.size(), 2u);
    EXPECT_EQ(policies[0].pipe, 0x01);
    EXPECT_EQ(policies[1].pipe, 0x02);
    for (const TavixSimLogEntry& e : policies) {
        EXPECT_EQ(e.policy, static_cast<unsigned>(PIPE_TRANSFER_TIMEOUT));
        EXPECT_EQ(e.value, 750u);
        EXPECT_EQ(e.length, 4);
    }
    EXPECT_EQ(LinkAccess::pipe1WriteTimeout(t.link), 750);
    EXPECT_EQ(LinkAccess::pipe2WriteTimeout(t.link), 750);
}
