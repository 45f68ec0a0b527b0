// The instrument's status packet: its status codes, its error text, and the
// response checks every command applies.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "link/TAVIXLink.h"

using Link = TAVIXSystem::TAVIXLink;

namespace {

typedef std::array<unsigned char, 64> Packet;

Packet statusPacket(unsigned char code, const std::string& text = std::string()) {
    Packet p{};
    p[0] = 0xA5;
    p[1] = 0xEC;
    p[2] = code;
    p[3] = p[4] = p[5] = 0x55; // not read
    std::memcpy(p.data() + 6, text.data(), text.size() < 58 ? text.size() : 58);
    return p;
}

std::string lastError(Link& link) {
    char text[100];
    std::memset(text, 0x7E, sizeof text);
    link.getLastErrStr(text, sizeof text);
    return std::string(text);
}

} // namespace

TEST(StatusPacketTest, CodesMapToStatusesAndMaintainTheErrorText) {
    struct Case {
        unsigned char code;
        TAVIXError status;
    };
    const Case cases[] = {
        {0x00, TAVIX_OK},
        {0x01, TAVIX_OK},
        {0x02, TAVIX_ERR_INVALID_PARAMETER},
        {0x03, TAVIX_ERR_DEVICE_CODE_3},
        {0x04, TAVIX_ERR_DEVICE_CODE_4},
        {0x05, TAVIX_ERR_DEVICE_CODE_5},
        {0x06, TAVIX_ERR_DEVICE_CODE_6},
        {0x07, TAVIX_ERR_DEVICE_CODE_7},
        {0x08, TAVIX_ERR_BAD_RESPONSE},
        {0x7F, TAVIX_ERR_BAD_RESPONSE},
        {0xFE, TAVIX_ERR_BAD_RESPONSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        Link link;
        // A text set before is emptied by every status other than 0xFF,
        // also when the packet carries text bytes.
        ASSERT_EQ(link.ecPacketToError(statusPacket(0xFF, "earlier").data()), TAVIX_ERR_DEVICE_MESSAGE);
        ASSERT_EQ(lastError(link), "earlier");
        EXPECT_EQ(link.ecPacketToError(statusPacket(c.code, "ignored").data()), c.status);
        EXPECT_EQ(lastError(link), "");
    }
}

TEST(StatusPacketTest, DeviceMessageTextIsKeptUpToItsEnd) {
    Link link;
    EXPECT_EQ(link.ecPacketToError(statusPacket(0xFF, "Motor stalled").data()), TAVIX_ERR_DEVICE_MESSAGE);
    EXPECT_EQ(lastError(link), "Motor stalled");

    // A text that fills bytes 6..63 without a terminator is 58 characters.
    std::string full(58, 'x');
    full[0] = 'F';
    full[57] = 'L';
    EXPECT_EQ(link.ecPacketToError(statusPacket(0xFF, full).data()), TAVIX_ERR_DEVICE_MESSAGE);
    EXPECT_EQ(lastError(link), full);

    // An empty text is a message without words.
    EXPECT_EQ(link.ecPacketToError(statusPacket(0xFF).data()), TAVIX_ERR_DEVICE_MESSAGE);
    EXPECT_EQ(lastError(link), "");
}

TEST(StatusPacketTest, AcknowledgementChecks) {
    Link link;
    Packet ack = statusPacket(0x01);
    EXPECT_EQ(link.checkAckResponse(ack.data()), TAVIX_OK);
    EXPECT_EQ(link.checkAckResponse(statusPacket(0x04).data()), TAVIX_ERR_DEVICE_CODE_4);

    link.ecPacketToError(statusPacket(0xFF, "kept").data());
    Packet echo = ack;
    echo[1] = 0x03; // the command echoed instead of a status packet
    EXPECT_EQ(link.checkAckResponse(echo.data()), TAVIX_ERR_BAD_RESPONSE);
    Packet badSync = ack;
    badSync[0] = 0xA4;
    EXPECT_EQ(link.checkAckResponse(badSync.data()), TAVIX_ERR_BAD_SYNC);
    // Only a decoded status packet touches the text.
    EXPECT_EQ(lastError(link), "kept");
}

TEST(StatusPacketTest, DataQueryChecks) {
    Link link;
    Packet data{};
    data[0] = 0xA5;
    data[1] = 0x0E;
    EXPECT_EQ(link.checkDataResponse(data.data(), 0x0E), TAVIX_OK);
    EXPECT_EQ(link.checkDataResponse(data.data(), 0x0D), TAVIX_ERR_BAD_RESPONSE);
    data[0] = 0x00;
    EXPECT_EQ(link.checkDataResponse(data.data(), 0x0E), TAVIX_ERR_BAD_SYNC);

    // A refusal gives its status; success without data is no answer.
    EXPECT_EQ(link.checkDataResponse(statusPacket(0x02).data(), 0x0E), TAVIX_ERR_INVALID_PARAMETER);
    EXPECT_EQ(link.checkDataResponse(statusPacket(0x00).data(), 0x0E), TAVIX_ERR_BAD_RESPONSE);
    EXPECT_EQ(link.checkDataResponse(statusPacket(0x01).data(), 0x0E), TAVIX_ERR_BAD_RESPONSE);
    EXPECT_EQ(link.checkDataResponse(statusPacket(0xFF, "busy").data(), 0x0E), TAVIX_ERR_DEVICE_MESSAGE);
    EXPECT_EQ(lastError(link), "busy");
    // Data does not touch the text.
    data[0] = 0xA5;
    EXPECT_EQ(link.checkDataResponse(data.data(), 0x0E), TAVIX_OK);
    EXPECT_EQ(lastError(link), "busy");
}
