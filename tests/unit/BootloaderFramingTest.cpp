// Bootloader frames: CRC, the tunnelled encoder, the escape-aware scanners,
// the answer decoder, and the conversion of text records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/TAVIXLink.h"
#include "support/TAVIXLinkTestAccess.h"
#include "support/BootloaderFrames.h"
#include "support/HexImage.h"

using LinkAccess = TAVIXSystem::TAVIXLinkTestAccess;

namespace {

using Link = TAVIXSystem::TAVIXLink;
using tavixtest::hex;
typedef std::vector<uint8_t> Bytes;

Bytes encode(const Bytes& command) {
    const unsigned int size = Link::GetTransmitFrame(command.data(), static_cast<unsigned int>(command.size()),
                                                     nullptr, 0);
    Bytes stream(size);
    const unsigned int filled = Link::GetTransmitFrame(command.data(), static_cast<unsigned int>(command.size()),
                                                       stream.data(), size);
    EXPECT_EQ(filled, size);
    return stream;
}

// The framed stream as the instrument sees it: the 61-byte payloads of the
// 64-byte packets, concatenated.
Bytes payloads(const Bytes& stream) {
    Bytes out;
    for (size_t at = 0; at < stream.size(); at += 64) {
        EXPECT_EQ(Bytes(stream.begin() + at, stream.begin() + at + 3), (Bytes{0xA5, 0xFE, 0xFE})) << "packet at " << at;
        const size_t end = at + 64 < stream.size() ? at + 64 : stream.size();
        out.insert(out.end(), stream.begin() + at + 3, stream.begin() + end);
    }
    return out;
}

TEST(BootloaderCrc, NibbleTableIsTheCarrylessProductWithThePolynomial) {
    for (unsigned int i = 0; i < 16; ++i) {
        unsigned int product = 0;
        for (int bit = 0; bit < 4; ++bit) {
            if (i & (1u << bit)) product ^= 0x1021u << bit;
        }
        EXPECT_EQ(LinkAccess::crcTable()[i], product) << "entry " << i;
    }
}

TEST(BootloaderCrc, KnownValuesAndAgreementWithBitwiseCrc) {
    const char* check = "123456789";
    EXPECT_EQ(Link::CalculateCrc(reinterpret_cast<const unsigned char*>(check), 9), 0x31C3);
    EXPECT_EQ(Link::CalculateCrc(nullptr, 0), 0);
    const unsigned char one[] = {0x01, 0x02, 0x05};
    EXPECT_EQ(Link::CalculateCrc(one, 0), 0);
    EXPECT_EQ(Link::CalculateCrc(one, 1), 0x1021);
    EXPECT_EQ(Link::CalculateCrc(one + 1, 1), 0x2042);
    EXPECT_EQ(Link::CalculateCrc(one + 2, 1), 0x50A5);

    const Bytes image = tavixtest::makeFirmwareImage(4099, 7);
    for (size_t length : {size_t(1), size_t(2), size_t(63), size_t(4099)}) {
        EXPECT_EQ(Link::CalculateCrc(image.data(), static_cast<unsigned int>(length)),
                  tavixtest::crc16Xmodem(image.data(), length))
            << length << " bytes";
    }
}

TEST(BootloaderTransmitFrame, WorkedRequestsByteForByte) {
    struct Case {
        uint8_t command;
        Bytes stream;
    };
    const Case cases[] = {
        {0x01, {0xA5, 0xFE, 0xFE, 0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}}, // read version, CRC 0x1021
        {0x02, {0xA5, 0xFE, 0xFE, 0x01, 0x02, 0x42, 0x20, 0x04}},             // erase, CRC 0x2042
        {0x05, {0xA5, 0xFE, 0xFE, 0x01, 0x05, 0xA5, 0x50, 0x04}},             // start application, CRC 0x50A5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const unsigned int size = static_cast<unsigned int>(c.stream.size());
        EXPECT_EQ(Link::GetTransmitFrame(&c.command, 1, nullptr, 0), size);

        unsigned char untouched[16];
        std::memset(untouched, 0xCC, sizeof untouched);
        EXPECT_EQ(Link::GetTransmitFrame(&c.command, 1, untouched, 0), size) << "capacity 0 only measures";
        EXPECT_EQ(untouched[0], 0xCC);

        unsigned char buffer[16];
        std::memset(buffer, 0xCC, sizeof buffer);
        EXPECT_EQ(Link::GetTransmitFrame(&c.command, 1, buffer, size), size);
        EXPECT_EQ(hex(Bytes(buffer, buffer + size)), hex(c.stream));
        EXPECT_EQ(buffer[size], 0xCC) << "nothing written past the stream";

        // A short buffer receives the start of the stream and nothing more.
        std::memset(buffer, 0xCC, sizeof buffer);
        EXPECT_EQ(Link::GetTransmitFrame(&c.command, 1, buffer, 5), size);
        EXPECT_EQ(hex(Bytes(buffer, buffer + 5)), hex(Bytes(c.stream.begin(), c.stream.begin() + 5)));
        EXPECT_EQ(buffer[5], 0xCC);
    }
}

TEST(BootloaderTransmitFrame, EmptyCommandProducesNothing) {
    unsigned char buffer[8] = {0xCC};
    const unsigned char command = 0x01;
    EXPECT_EQ(Link::GetTransmitFrame(nullptr, 5, buffer, sizeof buffer), 0u);
    EXPECT_EQ(Link::GetTransmitFrame(&command, 0, buffer, sizeof buffer), 0u);
    EXPECT_EQ(buffer[0], 0xCC);
}

TEST(BootloaderTransmitFrame, SecondTunnelHeaderAtStreamOffset64) {
    // Offset 0..2 header, 3 SOH, command byte j at 4 + j while nothing before
    // it is escaped.
    Bytes plain(70, 0x20);
    Bytes stream = encode(plain);
    EXPECT_EQ(stream[63], 0x20);
    EXPECT_EQ(Bytes(stream.begin() + 64, stream.begin() + 67), (Bytes{0xA5, 0xFE, 0xFE}));
    EXPECT_EQ(stream[67], 0x20);

    // A control byte whose DLE is the last byte of the first packet: the
    // header comes between the DLE and the byte it escapes.
    for (uint8_t control : {uint8_t(0x01), uint8_t(0x04), uint8_t(0x10)}) {
        SCOPED_TRACE(control);
        Bytes split(70, 0x20);
        split[59] = control;
        stream = encode(split);
        EXPECT_EQ(stream[63], 0x10);
        EXPECT_EQ(Bytes(stream.begin() + 64, stream.begin() + 67), (Bytes{0xA5, 0xFE, 0xFE}));
        EXPECT_EQ(stream[67], control);
        EXPECT_EQ(stream.size(), 3 + 1 + 70 + 1 + 2 + 1 + 3u); // + the DLE; CRC bytes as the trailer
    }
}

TEST(BootloaderTransmitFrame, EveryLengthRoundTripsThroughTheDecoder) {
    // Lengths around the packet boundaries, with every control byte inside.
    const Bytes image = tavixtest::makeFirmwareImage(300, 3);
    for (size_t length = 1; length <= 300; length += (length < 140 ? 1 : 37)) {
        SCOPED_TRACE(length);
        const Bytes command(image.begin(), image.begin() + length);
        const Bytes stream = encode(command);
        const Bytes frame = payloads(stream);
        Bytes content(frame.size());
        unsigned int contentLength = 0;
        ASSERT_EQ(Link::GetReceiveFrame(frame.data(), static_cast<unsigned int>(frame.size()), content.data(),
                                        static_cast<unsigned int>(content.size()), &contentLength),
                  TAVIX_OK);
        content.resize(contentLength);
        EXPECT_EQ(content, command);
    }
}

TEST(BootloaderScan, UnescapedControlBytesAreFoundByWalkingFromTheStart) {
    struct Case {
        const char* name;
        Bytes data;
        uint8_t control;
        int64_t index;
    };
    const Case cases[] = {
        {"plain EOT", {0x20, 0x04}, 0x04, 1},
        {"escaped EOT", {0x10, 0x04}, 0x04, -1},
        {"data DLE then EOT", {0x10, 0x10, 0x04}, 0x04, 2},
        {"data DLE then escaped EOT", {0x10, 0x10, 0x10, 0x04}, 0x04, -1},
        {"CRC high byte 0x10 before the end", {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}, 0x04, 6},
        {"escaped EOT, then the end", {0x01, 0x10, 0x04, 0x04}, 0x04, 3},
        {"escaped SOH, then SOH", {0x10, 0x01, 0x01}, 0x01, 2},
        {"no control byte", {0x20, 0x30}, 0x04, -1},
        {"empty", {}, 0x04, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned int n = static_cast<unsigned int>(c.data.size());
        EXPECT_EQ(Link::findControlCharIndex(c.data.data(), n, c.control), c.index);
        if (c.control == 0x04) {
            EXPECT_EQ(Link::containsEndOfFrame(c.data.data(), n), c.index >= 0);
        }
    }
    EXPECT_EQ(Link::findControlCharIndex(nullptr, 4, 0x04), -1);
    EXPECT_FALSE(Link::containsEndOfFrame(nullptr, 4));
}

TEST(BootloaderReceiveFrame, StatusesAndContent) {
    struct Case {
        const char* name;
        Bytes stream;
        unsigned int capacity;
        TAVIXError status;
        Bytes content;           // expected content when the status is 0
        unsigned int length;     // expected content length
    };
    const Case cases[] = {
        {"no SOH", {0x05, 0xA5, 0x50, 0x04}, 16, TAVIX_ERR_BTLDR_NO_FRAME_START, {}, 0},
        {"only an escaped SOH", {0x10, 0x01, 0x05, 0x04}, 16, TAVIX_ERR_BTLDR_NO_FRAME_START, {}, 0},
        {"no EOT", {0x01, 0x05, 0xA5, 0x50}, 16, TAVIX_ERR_BTLDR_NO_FRAME_END, {}, 0},
        {"EOT only before SOH", {0x04, 0x01, 0x05, 0xA5, 0x50}, 16, TAVIX_ERR_BTLDR_NO_FRAME_END, {}, 0},
        {"one content byte", {0x01, 0x05, 0xA5, 0x50, 0x04}, 16, TAVIX_OK, {0x05}, 1},
        {"CRC mismatch", {0x01, 0x05, 0xA5, 0x51, 0x04}, 16, TAVIX_ERR_BTLDR_BAD_FRAME, {}, 1},
        {"no CRC", {0x01, 0x04}, 16, TAVIX_ERR_BTLDR_BAD_FRAME, {}, 0},
        {"one byte only", {0x01, 0x05, 0x04}, 16, TAVIX_ERR_BTLDR_BAD_FRAME, {}, 0},
        {"empty content", {0x01, 0x00, 0x00, 0x04}, 16, TAVIX_OK, {}, 0},
        {"larger than the capacity", {0x01, 0x05, 0xA5, 0x50, 0x04}, 2, TAVIX_ERR_BTLDR_BAD_FRAME, {}, 3},
        {"exactly the capacity", {0x01, 0x05, 0xA5, 0x50, 0x04}, 3, TAVIX_OK, {0x05}, 1},
        {"leading junk", {0x20, 0xA5, 0xFE, 0x00, 0x01, 0x05, 0xA5, 0x50, 0x04}, 16, TAVIX_OK, {0x05}, 1},
        {"restarted frame", {0x01, 0x33, 0x44, 0x01, 0x05, 0xA5, 0x50, 0x04}, 16, TAVIX_OK, {0x05}, 1},
        {"trailing padding", {0x01, 0x05, 0xA5, 0x50, 0x04, 0x00, 0x00}, 16, TAVIX_OK, {0x05}, 1},
        // The frame's last escaped byte is a data DLE: CRC 0x1077 ends DLE 0x10 EOT.
        {"CRC high byte 0x10", {0x01, 0x10, 0x01, 0x21, 0x99, 0x77, 0x10, 0x10, 0x04}, 16, TAVIX_OK,
         {0x01, 0x21, 0x99}, 3},
        // Content ending in 0x10, CRC 0x10D6.
        {"content and CRC end in 0x10", {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0xD6, 0x10, 0x10, 0x04}, 16, TAVIX_OK,
         {0x01, 0x21, 0x10}, 3},
        {"escaped EOT inside", {0x01, 0x10, 0x04, 0x10, 0x10, 0xD6, 0xBF, 0x04}, 16, TAVIX_ERR_BTLDR_BAD_FRAME, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes content(c.capacity + 1, 0xCC);
        unsigned int length = 12345;
        EXPECT_EQ(Link::GetReceiveFrame(c.stream.data(), static_cast<unsigned int>(c.stream.size()), content.data(),
                                        c.capacity, &length),
                  c.status);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(content[c.capacity], 0xCC) << "nothing written past the capacity";
        if (c.status == TAVIX_OK) {
            EXPECT_EQ(hex(Bytes(content.begin(), content.begin() + length)), hex(c.content));
        }
    }
}

TEST(BootloaderReceiveFrame, EscapedEotInsideContentDecodes) {
    // Content 04 10 (an EOT and a DLE as data) with its real CRC.
    const Bytes content = {0x04, 0x10};
    const uint16_t crc = tavixtest::crc16Xmodem(content);
    Bytes stream = {0x01, 0x10, 0x04, 0x10, 0x10};
    for (uint8_t b : {uint8_t(crc & 0xFF), uint8_t(crc >> 8)}) {
        if (b == 0x01 || b == 0x04 || b == 0x10) stream.push_back(0x10);
        stream.push_back(b);
    }
    stream.push_back(0x04);
    Bytes out(8);
    unsigned int length = 0;
    ASSERT_EQ(Link::GetReceiveFrame(stream.data(), static_cast<unsigned int>(stream.size()), out.data(), 8, &length),
              TAVIX_OK);
    out.resize(length);
    EXPECT_EQ(out, content);
}

TEST(BootloaderHexText, RecordsFromText) {
    struct Case {
        const char* name;
        std::string text;
        TAVIXError status;
        Bytes record;
    };
    const Bytes eof = {0x00, 0x00, 0x00, 0x01, 0xFF};
    const Case cases[] = {
        {"end-of-file record", ":00000001FF", TAVIX_OK, eof},
        {"CR LF line end", ":00000001FF\r\n", TAVIX_OK, eof},
        {"leading blanks and line breaks", "  \r\n :00000001FF", TAVIX_OK, eof},
        {"trailing spaces", ":00000001FF  \n", TAVIX_OK, eof},
        {"lower-case digits", ":0400100001a0ff10ab", TAVIX_OK, {0x04, 0x00, 0x10, 0x00, 0x01, 0xA0, 0xFF, 0x10, 0xAB}},
        {"two digits", ":12", TAVIX_OK, {0x12}},
        {"odd count: last digit alone", ":000000011", TAVIX_OK, {0x00, 0x00, 0x00, 0x01, 0x01}},
        {"three digits", ":123", TAVIX_OK, {0x12, 0x03}},
        {"empty text", "", TAVIX_ERR_BTLDR_NO_DATA, {}},
        {"blanks only", " \r\n ", TAVIX_ERR_BTLDR_BAD_RECORD, {}},
        {"no colon", "00000001FF", TAVIX_ERR_BTLDR_BAD_RECORD, {}},
        {"colon only", ":\r\n", TAVIX_ERR_BTLDR_BAD_RECORD, {}},
        {"colon and one digit", ":0", TAVIX_ERR_BTLDR_BAD_RECORD, {}},
        {"letter outside hex", ":0000G001FF", TAVIX_ERR_BTLDR_BAD_RECORD, {}},
        {"space inside", ":00 000001FF", TAVIX_ERR_BTLDR_BAD_RECORD, {}},
        {"tab at the end", ":00000001FF\t", TAVIX_ERR_BTLDR_BAD_RECORD, {}},
        {"sign", ":+1000000", TAVIX_ERR_BTLDR_BAD_RECORD, {}},
        {"hex prefix", ":0x10", TAVIX_ERR_BTLDR_BAD_RECORD, {}},
        {"two records", ":00000001FF\r\n:00000001FF\r\n", TAVIX_ERR_BTLDR_BAD_RECORD, {}},
        {"zero byte inside", std::string(":0000\0" "001FF", 11), TAVIX_ERR_BTLDR_BAD_RECORD, {}},
        {"longer than any record", ":" + std::string(2 * 261, '0'), TAVIX_ERR_BTLDR_BAD_RECORD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char* record = nullptr;
        unsigned int length = 999;
        EXPECT_EQ(Link::hexTextToRecord(c.text.data(), static_cast<unsigned int>(c.text.size()), &record, length),
                  c.status);
        if (c.status == TAVIX_OK) {
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(hex(Bytes(record, record + length)), hex(c.record));
        } else {
            EXPECT_EQ(record, nullptr);
            EXPECT_EQ(length, 0u);
        }
        delete[] record;
    }
    unsigned char* record = nullptr;
    unsigned int length = 0;
    EXPECT_EQ(Link::hexTextToRecord(nullptr, 11, &record, length), TAVIX_ERR_BTLDR_NO_DATA);
    EXPECT_EQ(record, nullptr);
}

TEST(BootloaderHexText, GeneratedFileLinesConvertToTheirRecords) {
    const Bytes image = tavixtest::makeFirmwareImage(100, 5);
    tavixtest::HexOptions options;
    options.baseAddress = 0xFFE0; // crosses a 64 KB boundary
    const std::vector<Bytes> records = tavixtest::hexRecords(image, options);
    const std::vector<std::string> lines = tavixtest::hexLines(image, options);
    ASSERT_EQ(records.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        unsigned char* record = nullptr;
        unsigned int length = 0;
        ASSERT_EQ(Link::hexTextToRecord(lines[i].data(), static_cast<unsigned int>(lines[i].size()), &record, length),
                  TAVIX_OK)
            << lines[i];
        EXPECT_EQ(Bytes(record, record + length), records[i]) << lines[i];
        delete[] record;
    }
}

} // namespace
