// The checks shared by every instrument command, run over each family's
// table of commands (see CommandTable.h).
#include "e2e/CommandTable.h"

#include <cstring>
#include <thread>

namespace tavixtest {

namespace {

const char* const DEVICE_TEXT = "calibrator motor stalled";

// What a command returns for a status packet with this code.
int32_t expectedStatus(ReplyKind kind, uint8_t code) {
    if (kind == ReplyKind::Ready) return code == 4 ? TAVIX_OK : TAVIX_ERR_BAD_RESPONSE;
    if (code <= 1) return kind == ReplyKind::Data ? TAVIX_ERR_BAD_RESPONSE : TAVIX_OK;
    if (code == 2) return TAVIX_ERR_INVALID_PARAMETER;
    if (code <= 7) return -(50 + code);
    if (code == 0xFF) return TAVIX_ERR_DEVICE_MESSAGE;
    return TAVIX_ERR_BAD_RESPONSE;
}

// Leaves a device text behind as the last error text, through a command
// the instrument answers with status 0xFF.
void setDeviceText(const SimLink& link) {
    link.scriptAnswer({statusPacket(0xFF, DEVICE_TEXT)});
    ASSERT_EQ(tavix_reset_preamp(link.handle), TAVIX_ERR_DEVICE_MESSAGE);
    ASSERT_EQ(lastErrorText(link.handle), DEVICE_TEXT);
}

} // namespace

std::ostream& operator<<(std::ostream& os, const CommandCase& c) { return os << c.name; }

std::string commandCaseName(const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; }

Packet statusPacket(uint8_t code, const std::string& text) {
    Packet p = packet({0xA5, 0xEC, code});
    for (size_t i = 0; i < text.size() && 6 + i < p.size(); ++i) p[6 + i] = static_cast<uint8_t>(text[i]);
    return p;
}

std::string lastErrorText(TAVIXLink* handle) {
    char text[100];
    std::memset(text, 0, sizeof text);
    tavix_get_last_err_desc(handle, text, static_cast<int>(sizeof text));
    return std::string(text);
}

Packet withByte(Packet p, int index, uint8_t value) {
    p[static_cast<size_t>(index)] = value;
    return p;
}

void expectWrites(const SimLink& link, const std::vector<Packet>& expected) {
    std::vector<Packet> actual = link.writes();
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i], expected[i]) << "request " << i;
    }
}

int32_t runWhileWaiting(const SimLink& link, const std::function<int32_t()>& call, const std::function<void()>& during,
                        const std::vector<Packet>& answers) {
    size_t before = link.writes().size();
    int32_t status = TAVIX_ERR_GENERAL;
    std::thread waiting([&] { status = call(); });
    bool sent = waitFor([&] { return link.writes().size() == before + 1; });
    if (sent) {
        during();
        for (const Packet& p : answers) tavixsim_inject(link.sim, 0x81, p.data(), 64);
    }
    waiting.join();
    EXPECT_TRUE(sent) << "the waiting command's request never went out";
    return status;
}

void expectAllBusyWhileOneWaits(const std::vector<CommandCase>& table) {
    ASSERT_FALSE(table.empty());
    SimLinkOptions options;
    options.readTimeoutMs = 300;
    SimLink link(options);
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    const CommandCase& first = table.front();
    tavixsim_set_fault(link.sim, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1);
    int32_t status = runWhileWaiting(
        link, [&] { return first.call(link.handle); },
        [&] {
            for (const CommandCase& c : table) EXPECT_EQ(c.call(link.handle), TAVIX_ERR_BUSY) << c.name;
        },
        {first.goodReply});
    EXPECT_EQ(status, TAVIX_OK) << first.name;
    expectWrites(link, {first.request});
}

TEST_P(CommandTable, SendsItsRequestAndTakesAGoodAnswer) {
    const CommandCase& c = GetParam();
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({c.goodReply});
    EXPECT_EQ(c.call(link.handle), TAVIX_OK);
    expectWrites(link, {c.request});
}

TEST_P(CommandTable, MapsEveryStatusCode) {
    const CommandCase& c = GetParam();
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    for (uint8_t code : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFE, 0xFF}) {
        SCOPED_TRACE(testing::Message() << "status " << int(code));
        setDeviceText(link);
        link.scriptAnswer({statusPacket(code, "instrument says no")});
        EXPECT_EQ(c.call(link.handle), expectedStatus(c.kind, code));
        // Decoding a status packet replaces the text (0xFF) or empties it;
        // the readiness query never decodes one.
        std::string expectedText = c.kind == ReplyKind::Ready ? DEVICE_TEXT : code == 0xFF ? "instrument says no" : "";
        EXPECT_EQ(lastErrorText(link.handle), expectedText);
    }
    EXPECT_EQ(link.writes().back(), c.request);
}

TEST_P(CommandTable, RefusesABadSyncByte) {
    const CommandCase& c = GetParam();
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    setDeviceText(link);
    link.scriptAnswer({withByte(c.goodReply, 0, 0x5A)});
    EXPECT_EQ(c.call(link.handle), TAVIX_ERR_BAD_SYNC);
    EXPECT_EQ(lastErrorText(link.handle), DEVICE_TEXT);
}

TEST_P(CommandTable, RefusesAnAnswerToAnotherCommand) {
    const CommandCase& c = GetParam();
    if (c.kind == ReplyKind::Reboot) GTEST_SKIP() << "the reboot answer's byte 1 is not examined";
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    setDeviceText(link);
    // An acknowledged command answered with its own identifier, a query
    // answered with another one.
    uint8_t other = c.kind == ReplyKind::Ack ? c.request[1] : static_cast<uint8_t>(c.request[1] ^ 0x40);
    link.scriptAnswer({withByte(c.goodReply, 1, other)});
    EXPECT_EQ(c.call(link.handle), TAVIX_ERR_BAD_RESPONSE);
    EXPECT_EQ(lastErrorText(link.handle), DEVICE_TEXT);
}

TEST_P(CommandTable, OldFirmwareRefusesGatedCommandsWithoutTraffic) {
    const CommandCase& c = GetParam();
    SimLinkOptions options;
    options.firmware = "0.0.7";
    SimLink link(options);
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    if (c.gated) {
        EXPECT_EQ(c.call(link.handle), TAVIX_ERR_FIRMWARE_TOO_OLD);
        EXPECT_TRUE(link.writes().empty());
    } else {
        link.scriptAnswer({c.goodReply});
        EXPECT_EQ(c.call(link.handle), TAVIX_OK);
        expectWrites(link, {c.request});
    }
}

TEST_P(CommandTable, RunsWhereNoFirmwareVersionIsKnown) {
    const CommandCase& c = GetParam();
    SimLinkOptions options;
    options.firmware = "0.0.0";
    SimLink link(options);
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({c.goodReply});
    EXPECT_EQ(c.call(link.handle), TAVIX_OK);
    expectWrites(link, {c.request});
}

TEST_P(CommandTable, RefusesABadHandle) { EXPECT_EQ(GetParam().call(nullptr), TAVIX_ERR_INVALID_HANDLE); }

} // namespace tavixtest
