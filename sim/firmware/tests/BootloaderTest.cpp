// The bootloader through Firmware's interface: framing across packets,
// escapes, the flash commands and the application check, against the host's
// side of the framing written in the test support.
#include "FirmwareTestSupport.h"

#include "tavixsim.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tavixsim {
namespace test {
namespace {

// Fixture whose model starts in mode 1, the bootloader, so tests can send framed commands without
// a reboot request first.
struct Bootloader : ModelHarness {
    Bootloader() { fw.setMode(1); }

    std::vector<Packet> sendStream(const std::vector<uint8_t>& stream) {
        std::vector<Packet> answers;
        // The packets go one by one, in order, because the model has to keep an unfinished frame
        // between them. Answers are gathered from each send, so an early one would show up too.
        for (const Packet& p : packets(stream)) {
            std::vector<Packet> a = send(p);
            answers.insert(answers.end(), a.begin(), a.end());
        }
        return answers;
    }
    // One framed command; the decoded answer content (empty when none).
    std::vector<uint8_t> command(const std::vector<uint8_t>& content) {
        // For commands expected to succeed or stay silent: a refusal comes as a plain status
        // packet, not as a frame, so tests of refusals use sendStream and look at the raw bytes.
        std::vector<Packet> answers = sendStream(hostStream(content));
        std::vector<uint8_t> answer;
        if (!answers.empty()) {
            EXPECT_TRUE(decodeAnswer(answers, answer)) << "answer is a valid frame";
        }
        return answer;
    }
};

// A binary Intel HEX record with its checksum.
std::vector<uint8_t> record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    // Sized once and filled in place: growing a short vector by an insert
    // trips false bounds warnings of g++ 12 in optimised builds.
    std::vector<uint8_t> r(data.size() + 5);
    // The count is one byte, so data may hold at most 255 bytes. The address that follows is
    // big-endian, unlike the little-endian numbers in readCrc.
    r[0] = static_cast<uint8_t>(data.size());
    r[1] = static_cast<uint8_t>(address >> 8);
    r[2] = static_cast<uint8_t>(address);
    r[3] = type;
    std::copy(data.begin(), data.end(), r.begin() + 4);
    // The checksum makes all bytes of the record add up to 0 modulo 256, and the loop stops short
    // of its own slot. record(0x01, 0, {}) starts with 00 00 00 01: the sum is 1, so the last byte
    // is FF.
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < r.size(); ++i)
        sum = static_cast<uint8_t>(sum + r[i]);
    r.back() = static_cast<uint8_t>(-sum);
    return r;
}

std::vector<uint8_t> program(const std::vector<uint8_t>& rec) {
    std::vector<uint8_t> content(rec.size() + 1);
    content[0] = 0x03;
    std::copy(rec.begin(), rec.end(), content.begin() + 1);
    return content;
}

std::vector<uint8_t> readCrc(uint32_t start, uint32_t length) {
    std::vector<uint8_t> c{0x04};
    // Both numbers go low byte first. Start 0x10120 and length 48 give 04, then 20 01 01 00, then
    // 30 00 00 00.
    for (uint32_t v : {start, length})
        for (int i = 0; i < 4; ++i)
            c.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return c;
}

// Checks the framing byte by byte. For content 01 the CRC is 0x1021, sent low byte first as 21 10;
// the content byte 01 and the CRC byte 10 are control values and get a DLE (0x10) in front, while
// 21 does not.
TEST(FirmwareBootloader, ReadVersionWorkedExample) {
    // The host's encoding of read version, erase and start application.
    EXPECT_EQ(hostStream({0x01}), (std::vector<uint8_t>{0xA5, 0xFE, 0xFE, 0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}));
    EXPECT_EQ(hostStream({0x02}), (std::vector<uint8_t>{0xA5, 0xFE, 0xFE, 0x01, 0x02, 0x42, 0x20, 0x04}));
    EXPECT_EQ(hostStream({0x05}), (std::vector<uint8_t>{0xA5, 0xFE, 0xFE, 0x01, 0x05, 0xA5, 0x50, 0x04}));
    Bootloader b;
    // Version number 16 is 0x10, the DLE value itself, so the answer has to escape it as 10 10.
    b.fw.setBootloaderVersion(3, 16);
    std::vector<Packet> a = b.send(packet({0xA5, 0xFE, 0xFE, 0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}));
    ASSERT_EQ(a.size(), 1u);
    // 01 03 10, CRC 0x7052: SOH DLE 01 03 DLE 10 52 70 EOT
    std::vector<int> expected{0xA5, 0xFE, 0xFE, 0x01, 0x10, 0x01, 0x03, 0x10, 0x10, 0x52, 0x70, 0x04};
    ASSERT_EQ(hostCrc({0x01, 0x03, 0x10}), 0x7052);
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ(a[0][i], i < expected.size() ? expected[i] : 0) << "byte " << i;
}

TEST(FirmwareBootloader, ProgramThenReadCrcMatchesTheHost) {
    Bootloader b;
    EXPECT_EQ(b.command({0x02}), (std::vector<uint8_t>{0x02}));
    std::vector<uint8_t> image(48);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 1); // holds 0x01, 0x10 and bytes that need escapes
    // A record holds a 16-bit address, so reaching 0x10120 takes a type 04 record first: its data
    // 00 01 is the upper half, joined to the 0x0120 of the data records.
    const uint32_t base = 0x10000 + 0x0120;
    EXPECT_EQ(b.command(program(record(0x04, 0, {0x00, 0x01}))), (std::vector<uint8_t>{0x03}));
    for (size_t at = 0; at < image.size(); at += 16)
        EXPECT_EQ(b.command(program(record(0x00, static_cast<uint16_t>(0x0120 + at),
                                           std::vector<uint8_t>(image.begin() + at, image.begin() + at + 16)))),
                  (std::vector<uint8_t>{0x03}));
    EXPECT_EQ(b.command(program(record(0x01, 0, {}))), (std::vector<uint8_t>{0x03}));

    const std::vector<uint8_t>& flash = b.fw.flash();
    ASSERT_EQ(flash.size(), static_cast<size_t>(TAVIXSIM_FLASH_SIZE));
    EXPECT_EQ(std::vector<uint8_t>(flash.begin() + base, flash.begin() + base + image.size()), image);
    EXPECT_EQ(flash[base - 1], 0xFF);
    EXPECT_EQ(flash[base + image.size()], 0xFF);

    // The image alone, the image with 16 erased bytes on either side (16 + 48 + 16 = 80), the
    // whole flash, and an empty range, whose CRC is the initial value 0.
    struct Range {
        uint32_t start, length;
    } ranges[] = {{base, 48}, {base - 16, 80}, {0, TAVIXSIM_FLASH_SIZE}, {base + 5, 0}};
    for (const Range& r : ranges) {
        uint16_t expected = hostCrc(std::vector<uint8_t>(flash.begin() + r.start, flash.begin() + r.start + r.length));
        EXPECT_EQ(b.command(readCrc(r.start, r.length)),
                  (std::vector<uint8_t>{0x04, static_cast<uint8_t>(expected), static_cast<uint8_t>(expected >> 8)}))
            << r.start << "+" << r.length;
    }

    Packet check = b.ask({0xA5, 0xFE, 0x00, 0x00});
    EXPECT_EQ(check[1], 0xFE);
    EXPECT_EQ(check[2], 0x00);
    EXPECT_EQ(check[3], 1) << "application present";
    EXPECT_EQ(check[4], 1) << "image complete";
    // The name has exactly 16 characters and fills its field with no terminating zero, so the
    // comparison takes the fixed range.
    EXPECT_EQ(std::string(check.begin() + 5, check.begin() + 21), "TAVIX Controller");
    EXPECT_EQ(text(check, 21, 16), "0.1.4");

    EXPECT_EQ(b.command({0x02}), (std::vector<uint8_t>{0x02}));
    for (uint8_t byte : b.fw.flash())
        ASSERT_EQ(byte, 0xFF) << "erased";
    check = b.ask({0xA5, 0xFE, 0x00, 0x00});
    EXPECT_EQ(check[3], 0);
    EXPECT_EQ(check[4], 0);
    uint16_t blank = hostCrc(std::vector<uint8_t>(256, 0xFF));
    EXPECT_EQ(b.command(readCrc(0, 256)),
              (std::vector<uint8_t>{0x04, static_cast<uint8_t>(blank), static_cast<uint8_t>(blank >> 8)}));
}

TEST(FirmwareBootloader, FramesSpanPacketsAndEscapesStraddleThem) {
    // A 64-byte data record spans two packets. Its data starts at stream
    // offset 9 (header, SOH, 03, count, address, type), so a control byte at
    // data index 54 puts its DLE last in the first packet and the escaped
    // byte first in the second, after the host's second tunnel header.
    for (uint8_t control : {0x10, 0x04, 0x01}) {
        // The filler 0x55 needs no escape, and neither do count 0x40, address 02 00 and type 00,
        // so data index 54 lands at offset 9 + 54 = 63, the last byte of the packet.
        std::vector<uint8_t> data(64, 0x55);
        data[54] = control;
        std::vector<uint8_t> stream = hostStream(program(record(0x00, 0x0200, data)));
        // Guards the test's own premise: if the DLE did not sit at the packet's end, the case
        // would pass without trying the split escape.
        ASSERT_EQ(stream[63], 0x10);
        ASSERT_EQ(std::vector<uint8_t>(stream.begin() + 64, stream.begin() + 68),
                  (std::vector<uint8_t>{0xA5, 0xFE, 0xFE, control}));
        Bootloader b;
        std::vector<Packet> p = packets(stream);
        ASSERT_EQ(p.size(), 2u);
        EXPECT_TRUE(b.send(p[0]).empty()) << "no answer before the frame's end";
        std::vector<uint8_t> answer;
        ASSERT_TRUE(decodeAnswer(b.send(p[1]), answer)) << int(control);
        EXPECT_EQ(answer, (std::vector<uint8_t>{0x03})) << int(control);
        EXPECT_EQ(std::vector<uint8_t>(b.fw.flash().begin() + 0x0200, b.fw.flash().begin() + 0x0240), data);
    }
}

TEST(FirmwareBootloader, EscapedControlBytesInContentAreData) {
    Bootloader b;
    // DLE DLE is a data 0x10, DLE EOT a data 0x04, DLE SOH a data 0x01.
    std::vector<uint8_t> data{0x04, 0x10, 0x01, 0x10, 0x10, 0x04, 0x00, 0x01};
    // The address bytes 04 and 01 need escapes too, so both the record header and the data are
    // tried.
    EXPECT_EQ(b.command(program(record(0x00, 0x0401, data))), (std::vector<uint8_t>{0x03}));
    EXPECT_EQ(std::vector<uint8_t>(b.fw.flash().begin() + 0x0401, b.fw.flash().begin() + 0x0409), data);
}

TEST(FirmwareBootloader, RefusalsComeAsStatusPackets) {
    std::vector<uint8_t> badChecksum = record(0x00, 0, {1, 2, 3});
    // The record sums to 9 before its checksum F7; turning that into F6 breaks the zero sum, while
    // the frame built around it later keeps a correct CRC.
    badChecksum.back() ^= 1;
    std::vector<uint8_t> badCount = record(0x00, 0, {1, 2, 3});
    badCount[0] = 4;
    std::vector<uint8_t> corrupted = hostStream({0x01});
    // Turns 0x21 into 0x61, neither of them a control byte, so the frame still ends where it
    // should and the CRC alone is wrong.
    corrupted[6] ^= 0x40; // a CRC byte
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        int status;
    } cases[] = {
        {"record checksum", hostStream(program(badChecksum)), 2},
        {"record count", hostStream(program(badCount)), 2},
        {"record type 06", hostStream(program(record(0x06, 0, {}))), 2},
        {"read CRC beyond the flash", hostStream(readCrc(TAVIXSIM_FLASH_SIZE - 4, 5)), 2},
        {"read CRC too short", hostStream({0x04, 0x00}), 2},
        {"frame checksum", corrupted, 3},
        {"unknown command", hostStream({0x09}), 8},
    };
    for (const Case& c : cases) {
        Bootloader b;
        std::vector<Packet> a = b.sendStream(c.stream);
        ASSERT_EQ(a.size(), 1u) << c.name;
        EXPECT_EQ(a[0][0], 0xA5) << c.name;
        EXPECT_EQ(a[0][1], 0xEC) << c.name;
        EXPECT_EQ(a[0][2], c.status) << c.name;
    }
    Bootloader b;
    // Setting the upper address half to 2 is accepted by itself; the refusal comes with the data
    // record that would write at 0x20000.
    EXPECT_EQ(b.command(program(record(0x04, 0, {0x00, 0x02}))), (std::vector<uint8_t>{0x03}));
    std::vector<Packet> a = b.sendStream(hostStream(program(record(0x00, 0, {1}))));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0][1], 0xEC) << "0x20000 lies beyond the flash";
    for (int command : {0x00, 0x06, 0xED}) {
        Packet r = b.ask({0xA5, command, 0x00});
        EXPECT_EQ(r[1], 0xEC);
        EXPECT_EQ(r[2], 0x08) << "application command " << command << " in the bootloader";
    }
}

TEST(FirmwareBootloader, JumpStartsTheUpdatedApplication) {
    Bootloader b;
    b.fw.setUpdatedFirmwareText("0.2.0");
    std::vector<Packet> a = b.sendStream({0xA5, 0xFE, 0xFE, 0x01, 0x05, 0xA5, 0x50, 0x04});
    EXPECT_TRUE(a.empty()) << "no answer to the jump";
    EXPECT_EQ(b.fw.mode(), 0);
    std::vector<Packet> v = b.send(packet({0xA5, 0x00}));
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(text(v[2], 3, 61), "0.2.0");
}

TEST(FirmwareBootloader, TheStartedApplicationReportsTheVersionItsImageCarries) {
    struct Case {
        const char* name;
        // The length 19 is given explicitly because the text has zero bytes inside: 3 + 1 + 14 +
        // 1. A plain literal would end after "app".
        std::string image;   // programmed at address 0 (empty: nothing programmed)
        std::string control; // version set through the control API
        std::string version; // reported after the jump
    } cases[] = {
        {"marker in the image", std::string("app\0TAVIXFW 0.3.12\0", 19), "", "0.3.12"},
        {"control API wins", std::string("app\0TAVIXFW 0.3.12\0", 19), "0.2.0", "0.2.0"},
        {"no marker", "plain application", "", "0.1.4"},
        {"nothing programmed", "", "", "0.1.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bootloader b;
        if (!c.control.empty()) b.fw.setUpdatedFirmwareText(c.control);
        ASSERT_EQ(b.command({0x02}), (std::vector<uint8_t>{0x02}));
        if (!c.image.empty()) {
            ASSERT_EQ(b.command(program(record(0x00, 0, std::vector<uint8_t>(c.image.begin(), c.image.end())))),
                      (std::vector<uint8_t>{0x03}));
        }
        // The jump works here with no end record sent, and even with an erased flash.
        b.sendStream({0xA5, 0xFE, 0xFE, 0x01, 0x05, 0xA5, 0x50, 0x04});
        std::vector<Packet> v = b.send(packet({0xA5, 0x00}));
        ASSERT_EQ(v.size(), 4u);
        EXPECT_EQ(text(v[2], 3, 61), c.version);
    }
}

TEST(FirmwareBootloader, ProgrammingNeedsAnErasedFlash) {
    Bootloader b;
    // Programming ANDs new data into the old: F0 & 3C = 30 and 0F & 3C = 0C. The second write is
    // still acknowledged, so the 03 answer alone does not prove that the flash holds the data
    // sent.
    EXPECT_EQ(b.command(program(record(0x00, 0x40, {0xF0, 0x0F}))), (std::vector<uint8_t>{0x03}));
    EXPECT_EQ(b.command(program(record(0x00, 0x40, {0x3C, 0x3C}))), (std::vector<uint8_t>{0x03}));
    EXPECT_EQ(b.fw.flash()[0x40], 0x30) << "bits only go from 1 to 0";
    EXPECT_EQ(b.fw.flash()[0x41], 0x0C);
}

} // namespace
} // namespace test
} // namespace tavixsim
