// The request/response engine against the simulated instrument: the
// requests it builds, the responses it hands back, and what becomes of an
// answer that arrives too late.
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

size_t responsesQueued(TAVIXSystem::TAVIXLink& link) {
    EXPECT_TRUE(os::waitSemaphore(LinkAccess::genQueueLock(link), 1000));
    size_t n = LinkAccess::genQueue(link).size();
    os::releaseSemaphore(LinkAccess::genQueueLock(link));
    return n;
}

std::vector<unsigned char> lastRequest(const tavixtest::SimInstrument& device) {
    std::vector<TavixSimLogEntry> writes = device.log(TAVIXSIM_LOG_WRITE, 0x01);
    if (writes.empty()) return {};
    return std::vector<unsigned char>(writes.back().data, writes.back().data + 64);
}

} // namespace

TEST(ExchangeEngineTest, SimpleCommandsSendTheirFourBytes) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    EXPECT_EQ(t.link.executeSimpleCommand(0x03, 0x00, 0x00), TAVIX_OK); // abort a motion
    std::vector<unsigned char> expected(64, 0);
    expected[0] = 0xA5;
    expected[1] = 0x03;
    EXPECT_EQ(lastRequest(t.device), expected);

    // A data command sent as if it were acknowledged is answered with data.
    EXPECT_EQ(t.link.executeSimpleCommand(0xE0, 0x00, 0x00), TAVIX_ERR_BAD_RESPONSE);
    expected[1] = 0xE0;
    EXPECT_EQ(lastRequest(t.device), expected);
}

TEST(ExchangeEngineTest, SinglePacketRequestsReturnTheAnswerUnchecked) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    tavixsim_set_probe_count(t.device.id, 2);
    unsigned char buffer[64];
    std::fill(buffer, buffer + 64, 0xEE);
    ASSERT_EQ(t.link.executeSinglePacketRequest(0x0E, 0x00, 0x02, buffer), TAVIX_OK);
    // The request went out with its header and the rest of the buffer.
    std::vector<unsigned char> request = lastRequest(t.device);
    ASSERT_EQ(request.size(), 64u);
    EXPECT_EQ(request[0], 0xA5);
    EXPECT_EQ(request[1], 0x0E);
    EXPECT_EQ(request[3], 0x02);
    EXPECT_EQ(request[4], 0xEE);
    // The buffer now holds the answer.
    EXPECT_EQ(buffer[0], 0xA5);
    EXPECT_EQ(buffer[1], 0x0E);
    EXPECT_EQ(buffer[3], 0x02);

    // A refusal is handed back as it came.
    unsigned char refused[64] = {0xA5, 0x0E, 0x00, 0x09};
    unsigned char response[64];
    ASSERT_EQ(t.link.executeSinglePacketRequest(refused, response), TAVIX_OK);
    EXPECT_EQ(response[1], 0xEC);
    EXPECT_EQ(t.link.checkDataResponse(response, 0x0E), TAVIX_ERR_INVALID_PARAMETER);
}

TEST(ExchangeEngineTest, ALateAnswerIsDiscardedByTheNextCommand) {
    ConnectedLink t(100);
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    t.device.armFault(TAVIXSIM_FAULT_LATE_ANSWER, 300, 0, 1);
    EXPECT_EQ(t.link.executeSimpleCommand(0x03, 0x00, 0x00), TAVIX_ERR_READ_TIMEOUT);
    // The late acknowledgement arrives with no command waiting for it.
    ASSERT_TRUE(waitFor([&] { return responsesQueued(t.link) == 1; }));

    // The next command, a data query, gets its own answer and not the stale
    // acknowledgement.
    unsigned char response[64];
    ASSERT_EQ(t.link.executeSinglePacketRequest(0xE0, 0x00, 0x00, response), TAVIX_OK);
    EXPECT_EQ(t.link.checkDataResponse(response, 0xE0), TAVIX_OK);
    EXPECT_EQ(responsesQueued(t.link), 0u);
}

TEST(ExchangeEngineTest, ResponsesLeftBehindAreTakenInOrder) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    // Two packets answer one request: the second waits for the next taker.
    std::vector<unsigned char> two(128, 0);
    two[0] = 0xA5, two[1] = 0xEC, two[2] = 0x00;
    two[64] = 0xA5, two[65] = 0xEC, two[66] = 0x04;
    tavixsim_script_answer(t.device.id, two.data(), 2, 0);
    EXPECT_EQ(t.link.executeSimpleCommand(0x04, 0x00, 0x00), TAVIX_OK);
    ASSERT_TRUE(waitFor([&] { return responsesQueued(t.link) == 1; }));
    unsigned char packet[64];
    ASSERT_EQ(LinkAccess::waitReadGenData(t.link, packet, 64), TAVIX_OK);
    EXPECT_EQ(packet[2], 0x04);
}
