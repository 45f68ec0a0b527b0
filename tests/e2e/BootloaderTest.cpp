// Firmware update through the exported bootloader operations, against the
// simulated instrument: the frames on the wire, every status of the answer
// decoder and of the record checks, the collector's handling of what is not
// an answer frame, and a complete update from an Intel HEX file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TAVIXConnect.h"
#include "support/BootloaderFrames.h"
#include "support/HexImage.h"
#include "support/SimLink.h"
#include "tavixsim.h"

namespace {

using tavixtest::DLE;
using tavixtest::EOT;
using tavixtest::Packet;
using tavixtest::SOH;
using tavixtest::SimLink;
using tavixtest::SimLinkOptions;
using tavixtest::bootloaderFrame;
using tavixtest::hex;
using tavixtest::tunnel;
typedef std::vector<uint8_t> Bytes;

bool isControl(uint8_t b) { return b == SOH || b == EOT || b == DLE; }

std::vector<Packet> answerWith(const Bytes& content) { return tunnel(bootloaderFrame(content)); }

// The content of the frame the host wrote: every packet a tunnel packet, the
// frame complete and its CRC right.
Bytes writtenContent(const std::vector<Packet>& writes) {
    Bytes stream, content;
    EXPECT_TRUE(tavixtest::untunnel(writes, stream));
    EXPECT_TRUE(tavixtest::frameContent(stream, content));
    return content;
}

SimLinkOptions faultOptions() {
    SimLinkOptions options;
    options.readTimeoutMs = 200;
    return options;
}

class Bootloader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim.connectStatus, TAVIX_OK);
        tavixsim_set_mode(sim.sim, 1);
        sim.clearLog();
    }
    // The next request gets no answer at all.
    // After an exchange that ended before its whole answer came, the next
    // one first gets the link in step with a mark (the application check, or
    // the read-version frame when a check is owed): here the instrument's
    // bootloader answers the mark and a check.
    void backInStep() const {
        tavixsim_clear_script(sim.sim);
        EXPECT_EQ(tavix_btldr_check_application(sim.handle, nullptr, nullptr, nullptr, nullptr), TAVIX_OK);
        sim.clearLog();
    }
    void scriptSilence() const {
        const unsigned char unused = 0;
        tavixsim_script_answer(sim.sim, &unused, 0, 0);
    }
    SimLink sim{faultOptions()};
};

TEST(BootloaderHandle, EveryOperationChecksTheHandle) {
    TAVIXLink* none = nullptr;
    uint8_t b = 0;
    bool f = false;
    unsigned short crc = 0;
    char text[] = ":00000001FF";
    EXPECT_EQ(tavix_btldr_read_version(none, &b, &b), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(tavix_btldr_erase_app(none), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(tavix_btldr_program_app(none, &b, 1), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(tavix_btldr_program_app_ascii(none, text, 11), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(tavix_btldr_read_crc(none, 0, 1, &crc), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(tavix_btldr_jump_to_app(none), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(tavix_btldr_check_application(none, &f, &f, &b, &b), TAVIX_ERR_INVALID_HANDLE);
}

TEST_F(Bootloader, ReadVersionRequestAndAnswerDecoding) {
    struct Case {
        const char* name;
        std::vector<Packet> answer;
        TAVIXError status;
        uint8_t major, minor;
    };
    const Case cases[] = {
        {"no SOH", tunnel({0x05, 0x33, EOT}), TAVIX_ERR_BTLDR_NO_FRAME_START, 0, 0},
        {"EOT before SOH", tunnel({EOT, SOH, 0x10, 0x01, 0x21}), TAVIX_ERR_BTLDR_NO_FRAME_END, 0, 0},
        {"CRC mismatch", tunnel({SOH, 0x05, 0xA5, 0x51, EOT}), TAVIX_ERR_BTLDR_BAD_FRAME, 0, 0},
        {"no CRC", tunnel({SOH, EOT}), TAVIX_ERR_BTLDR_BAD_FRAME, 0, 0},
        {"empty content", tunnel({SOH, 0x00, 0x00, EOT}), TAVIX_ERR_BTLDR_EMPTY_RESPONSE, 0, 0},
        {"too short", answerWith({0x01, 0x02}), TAVIX_ERR_BTLDR_BAD_RESPONSE, 0, 0},
        {"other command echoed", answerWith({0x02, 0x02, 0x03}), TAVIX_ERR_BTLDR_BAD_RESPONSE, 0, 0},
        {"version 2.3", answerWith({0x01, 0x02, 0x03}), TAVIX_OK, 2, 3},
        {"longer answer", answerWith({0x01, 0x07, 0x08, 0x09}), TAVIX_OK, 7, 8},
        // CRC 0x1077: the frame ends DLE 0x10 EOT (a data DLE, then the end).
        {"CRC high byte 0x10", tunnel({SOH, DLE, 0x01, 0x21, 0x99, 0x77, DLE, 0x10, EOT}), TAVIX_OK, 0x21, 0x99},
        // Content 01 21 10, CRC 0x10D6.
        {"content and CRC ending in 0x10", tunnel({SOH, DLE, 0x01, 0x21, DLE, 0x10, 0xD6, DLE, 0x10, EOT}), TAVIX_OK,
         0x21, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearLog();
        sim.scriptAnswer(c.answer);
        uint8_t major = 0xEE, minor = 0xEE;
        EXPECT_EQ(tavix_btldr_read_version(sim.handle, &major, &minor), c.status);
        EXPECT_EQ(major, c.status == TAVIX_OK ? c.major : 0xEE);
        EXPECT_EQ(minor, c.status == TAVIX_OK ? c.minor : 0xEE);
        // The request ends with a data DLE before its EOT, too.
        const std::vector<Packet> writes = sim.writes();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(hex(Bytes(writes[0].begin(), writes[0].begin() + 11)),
                  hex({0xA5, 0xFE, 0xFE, 0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04, 0x00}));
    }
    sim.scriptAnswer(answerWith({0x01, 0x02, 0x03}));
    EXPECT_EQ(tavix_btldr_read_version(sim.handle, nullptr, nullptr), TAVIX_OK);
}

TEST_F(Bootloader, EachOperationChecksItsAnswer) {
    uint8_t eof[] = {0x00, 0x00, 0x00, 0x01, 0xFF};
    char eofText[] = ":00000001FF\r\n";
    struct Case {
        const char* name;
        Bytes answer;
        TAVIXError status;
    };
    const Case eraseCases[] = {{"erase ok", {0x02}, TAVIX_OK},
                               {"erase wrong echo", {0x03}, TAVIX_ERR_BTLDR_BAD_RESPONSE}};
    for (const Case& c : eraseCases) {
        SCOPED_TRACE(c.name);
        sim.scriptAnswer(answerWith(c.answer));
        EXPECT_EQ(tavix_btldr_erase_app(sim.handle), c.status);
    }
    const Case programCases[] = {{"program ok", {0x03, 0x00}, TAVIX_OK},
                                 {"program wrong echo", {0x02}, TAVIX_ERR_BTLDR_BAD_RESPONSE}};
    for (const Case& c : programCases) {
        SCOPED_TRACE(c.name);
        sim.scriptAnswer(answerWith(c.answer));
        EXPECT_EQ(tavix_btldr_program_app(sim.handle, eof, sizeof eof), c.status);
        sim.scriptAnswer(answerWith(c.answer));
        EXPECT_EQ(tavix_btldr_program_app_ascii(sim.handle, eofText, sizeof eofText - 1), c.status);
    }
    const Case crcCases[] = {{"crc ok", {0x04, 0x34, 0x12}, TAVIX_OK},
                             {"crc too short", {0x04, 0x34}, TAVIX_ERR_BTLDR_BAD_RESPONSE},
                             {"crc wrong echo", {0x05, 0x34, 0x12}, TAVIX_ERR_BTLDR_BAD_RESPONSE}};
    for (const Case& c : crcCases) {
        SCOPED_TRACE(c.name);
        sim.scriptAnswer(answerWith(c.answer));
        unsigned short crc = 0xEEEE;
        EXPECT_EQ(tavix_btldr_read_crc(sim.handle, 0, 16, &crc), c.status);
        EXPECT_EQ(crc, c.status == TAVIX_OK ? 0x1234 : 0xEEEE);
    }
}

TEST_F(Bootloader, ReadCrcSendsBothValuesLeastSignificantFirst) {
    sim.scriptAnswer(answerWith({0x04, 0xCD, 0xAB}));
    unsigned short crc = 0;
    ASSERT_EQ(tavix_btldr_read_crc(sim.handle, 16, 256, &crc), TAVIX_OK);
    EXPECT_EQ(crc, 0xABCD);
    const std::vector<Packet> writes = sim.writes();
    ASSERT_EQ(writes.size(), 1u);
    // Content 04 10 00 00 00 00 01 00 00 (CRC 0x966B): the command byte 0x04,
    // the 0x10 and the 0x01 go escaped.
    const Bytes expected = {0xA5, 0xFE, 0xFE, SOH, DLE, 0x04, DLE, 0x10, 0x00, 0x00, 0x00, 0x00, DLE, 0x01, 0x00, 0x00,
                            0x6B, 0x96, EOT};
    EXPECT_EQ(hex(Bytes(writes[0].begin(), writes[0].begin() + expected.size())), hex(expected));
    EXPECT_EQ(writtenContent(writes), (Bytes{0x04, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
}

TEST_F(Bootloader, MalformedRecordsAreRejectedWithoutSending) {
    uint8_t eof[] = {0x00, 0x00, 0x00, 0x01, 0xFF};
    uint8_t four[] = {0x00, 0x00, 0x00, 0xFF};
    uint8_t countMismatch[] = {0x01, 0x00, 0x00, 0x01, 0xFE};
    uint8_t checksumOff[] = {0x00, 0x00, 0x00, 0x01, 0xFE};
    struct BinaryCase {
        const char* name;
        uint8_t* record;
        unsigned int length;
        TAVIXError status;
    };
    const BinaryCase binary[] = {
        {"null record", nullptr, 5, TAVIX_ERR_BTLDR_NO_DATA},
        {"length 0", eof, 0, TAVIX_ERR_BTLDR_NO_DATA},
        {"four bytes", four, sizeof four, TAVIX_ERR_BTLDR_BAD_RECORD},
        {"count does not match the length", countMismatch, sizeof countMismatch, TAVIX_ERR_BTLDR_BAD_RECORD},
        {"checksum off by one", checksumOff, sizeof checksumOff, TAVIX_ERR_BTLDR_BAD_RECORD},
    };
    for (const BinaryCase& c : binary) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tavix_btldr_program_app(sim.handle, c.record, c.length), c.status);
    }
    struct TextCase {
        const char* name;
        std::string text;
        TAVIXError status;
    };
    const TextCase texts[] = {
        {"empty", "", TAVIX_ERR_BTLDR_NO_DATA},
        {"blanks only", "  \r\n", TAVIX_ERR_BTLDR_BAD_RECORD},
        {"no colon", "00000001FF\r\n", TAVIX_ERR_BTLDR_BAD_RECORD},
        {"colon and one digit", ":0", TAVIX_ERR_BTLDR_BAD_RECORD},
        {"not hexadecimal", ":0000000GFF", TAVIX_ERR_BTLDR_BAD_RECORD},
        // Without the digit check this would become the valid bytes 00 00 00 01 FF.
        {"blank inside a pair", ":00000 01FF", TAVIX_ERR_BTLDR_BAD_RECORD},
        {"bad checksum", ":00000001FE\r\n", TAVIX_ERR_BTLDR_BAD_RECORD},
        {"two records in one call", ":00000001FF\r\n:00000001FF\r\n", TAVIX_ERR_BTLDR_BAD_RECORD},
        {"odd digit count", ":000000010\r\n", TAVIX_ERR_BTLDR_BAD_RECORD},
    };
    for (const TextCase& c : texts) {
        SCOPED_TRACE(c.name);
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        EXPECT_EQ(tavix_btldr_program_app_ascii(sim.handle, text.data(), static_cast<unsigned int>(c.text.size())),
                  c.status);
    }
    EXPECT_EQ(tavix_btldr_program_app_ascii(sim.handle, nullptr, 11), TAVIX_ERR_BTLDR_NO_DATA);
    EXPECT_TRUE(sim.writes().empty());
}

TEST_F(Bootloader, TextAndBinaryRecordsSendTheSameRequest) {
    // The end-of-file record: 03 and the five record bytes, 6 request bytes.
    uint8_t eof[] = {0x00, 0x00, 0x00, 0x01, 0xFF};
    sim.scriptAnswer(answerWith({0x03}));
    ASSERT_EQ(tavix_btldr_program_app(sim.handle, eof, sizeof eof), TAVIX_OK);
    const std::vector<Packet> binary = sim.writes();
    ASSERT_EQ(binary.size(), 1u);
    EXPECT_EQ(writtenContent(binary), (Bytes{0x03, 0x00, 0x00, 0x00, 0x01, 0xFF}));

    for (const char* line : {":00000001FF", ":00000001FF\r\n", "   :00000001ff \r\n", "\r\n:00000001FF"}) {
        SCOPED_TRACE(line);
        sim.clearLog();
        sim.scriptAnswer(answerWith({0x03}));
        std::string text(line);
        EXPECT_EQ(tavix_btldr_program_app_ascii(sim.handle, &text[0], static_cast<unsigned int>(text.size())),
                  TAVIX_OK);
        EXPECT_EQ(sim.writes(), binary);
    }
}

TEST_F(Bootloader, SecondExchangeWhileOneWaitsIsBusyAndSendsNothing) {
    // The first exchange is ended by an injected answer, not by its time-out;
    // the long time-out only bounds the test should the answer get lost.
    tavix_set_read_timeout(sim.handle, 5000);
    scriptSilence();
    int32_t first = 1;
    uint8_t major = 0, minor = 0;
    std::thread waiting([&] { first = tavix_btldr_read_version(sim.handle, &major, &minor); });
    ASSERT_TRUE(tavixtest::waitFor([&] { return tavixsim_writes(sim.sim) == 1; }, 5000));

    bool flag = false;
    uint8_t field[16];
    unsigned short crc = 0;
    uint8_t eof[] = {0x00, 0x00, 0x00, 0x01, 0xFF};
    EXPECT_EQ(tavix_btldr_erase_app(sim.handle), TAVIX_ERR_BUSY);
    EXPECT_EQ(tavix_btldr_read_crc(sim.handle, 0, 16, &crc), TAVIX_ERR_BUSY);
    EXPECT_EQ(tavix_btldr_program_app(sim.handle, eof, sizeof eof), TAVIX_ERR_BUSY);
    EXPECT_EQ(tavix_btldr_jump_to_app(sim.handle), TAVIX_ERR_BUSY);
    EXPECT_EQ(tavix_btldr_check_application(sim.handle, &flag, &flag, field, field), TAVIX_ERR_BUSY);
    EXPECT_EQ(tavixsim_writes(sim.sim), 1);

    const Packet answer = answerWith({0x01, 0x04, 0x05})[0];
    tavixsim_inject(sim.sim, 0x81, answer.data(), 64);
    waiting.join();
    EXPECT_EQ(first, TAVIX_OK);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 5);
}

TEST_F(Bootloader, EscapesAcrossRequestPacketBoundaries) {
    // A 60-byte data record: request content 03, count, address, type, data,
    // checksum. Data byte i goes at stream offset 9 + i while nothing before
    // it is escaped, so data byte 54 is at 63, the last byte of the first
    // packet: a control byte there has its DLE at 63 and itself after the
    // second packet's header.
    for (uint8_t control : {SOH, EOT, DLE}) {
        SCOPED_TRACE(control);
        Bytes data(60, 0x20);
        data[54] = control;
        Bytes record = tavixtest::hexRecord(0x00, 0x0000, data);
        while (isControl(record.back())) {
            ++data[0];
            record = tavixtest::hexRecord(0x00, 0x0000, data);
        }
        sim.clearLog();
        scriptSilence();                   // first packet: the frame is not complete
        sim.scriptAnswer(answerWith({0x03})); // second packet
        ASSERT_EQ(tavix_btldr_program_app(sim.handle, record.data(), static_cast<unsigned int>(record.size())),
                  TAVIX_OK);
        const std::vector<Packet> writes = sim.writes();
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0][63], DLE);
        EXPECT_EQ(Bytes(writes[1].begin(), writes[1].begin() + 4), (Bytes{0xA5, 0xFE, 0xFE, control}));
        // The answer's byte, then the record. Built in a buffer of its final
        // size: GCC 12 at -O2 takes the growth of a one-byte vector by a
        // range insert for an out-of-bounds copy (-Warray-bounds).
        Bytes content(1 + record.size());
        content[0] = 0x03;
        std::copy(record.begin(), record.end(), content.begin() + 1);
        EXPECT_EQ(hex(writtenContent(writes)), hex(content));
    }
}

// Content 01 02 03, `filler` bytes 0x20, then `tail`: the answer of a read
// version command, of any length.
Bytes versionContent(size_t filler, const Bytes& tail) {
    Bytes content = {0x01, 0x02, 0x03};
    content.insert(content.end(), filler, 0x20);
    content.insert(content.end(), tail.begin(), tail.end());
    return content;
}

TEST_F(Bootloader, EscapesAcrossAnswerPacketBoundaries) {
    // The frame SOH 10 01 02 03 puts content byte 3 + k at stream offset 5 + k.
    {
        SCOPED_TRACE("EOT as data: its DLE ends the first payload, the EOT opens the second");
        // The frame goes on into a third packet, so taking that EOT for the
        // end would cut the answer short.
        Bytes tail(80, 0x30);
        tail[0] = EOT;
        const Bytes stream = bootloaderFrame(versionContent(55, tail));
        ASSERT_EQ(stream[60], DLE);
        ASSERT_EQ(stream[61], EOT);
        ASSERT_EQ(tunnel(stream).size(), 3u);
        sim.scriptAnswer(tunnel(stream));
        uint8_t major = 0, minor = 0;
        EXPECT_EQ(tavix_btldr_read_version(sim.handle, &major, &minor), TAVIX_OK);
        EXPECT_EQ(major, 2);
        EXPECT_EQ(minor, 3);
    }
    {
        SCOPED_TRACE("a data DLE (DLE DLE) ends the first payload, the frame's EOT opens the second");
        // Choose two bytes so that the CRC's high byte is 0x10 and its low
        // byte needs no escape: the frame then ends DLE 0x10 EOT, and with 51
        // filler bytes the EOT is the first byte of the second packet.
        Bytes content;
        for (int x = 0x20; x < 0x100 && content.empty(); ++x) {
            for (int y = 0x20; y < 0x100; ++y) {
                const Bytes candidate = versionContent(51, {static_cast<uint8_t>(x), static_cast<uint8_t>(y)});
                const uint16_t crc = tavixtest::crc16Xmodem(candidate);
                if ((crc >> 8) == 0x10 && !isControl(static_cast<uint8_t>(crc & 0xFF))) {
                    content = candidate;
                    break;
                }
            }
        }
        ASSERT_FALSE(content.empty());
        const Bytes stream = bootloaderFrame(content);
        ASSERT_EQ(stream.size(), 62u);
        ASSERT_EQ(stream[59], DLE);
        ASSERT_EQ(stream[60], 0x10);
        ASSERT_EQ(stream[61], EOT);
        sim.scriptAnswer(tunnel(stream));
        uint8_t major = 0, minor = 0;
        EXPECT_EQ(tavix_btldr_read_version(sim.handle, &major, &minor), TAVIX_OK);
        EXPECT_EQ(major, 2);
        EXPECT_EQ(minor, 3);
    }
}

TEST_F(Bootloader, AnswersUpToTheReassemblyBufferAndNoFurther) {
    // A frame of `size` stream bytes (its EOT at offset size - 1), or none.
    auto frameOfSize = [](size_t size) {
        for (size_t filler = size - 12; filler < size; ++filler) {
            const Bytes stream = bootloaderFrame(versionContent(filler, {}));
            if (stream.size() == size) return stream;
        }
        return Bytes();
    };
    struct Case {
        const char* name;
        size_t frameSize;
        TAVIXError status;
    };
    const Case cases[] = {
        {"16 packets", 976, TAVIX_OK},
        {"ends in the 17th packet within 1000 bytes", 1000, TAVIX_OK},
        {"ends beyond 1000 bytes", 1001, TAVIX_ERR_BTLDR_NO_FRAME_END},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = frameOfSize(c.frameSize);
        ASSERT_EQ(stream.size(), c.frameSize);
        sim.scriptAnswer(tunnel(stream));
        uint8_t major = 0, minor = 0;
        EXPECT_EQ(tavix_btldr_read_version(sim.handle, &major, &minor), c.status);
        if (c.status == TAVIX_OK) {
            EXPECT_EQ(major, 2);
            EXPECT_EQ(minor, 3);
        }
    }
}

TEST_F(Bootloader, EndlessDataEndsWhenTheBufferIsFull) {
    // Frame data that does not end: once 17 packets have filled the 1000
    // bytes the call ends with -401 instead of waiting for more (which would
    // be a read time-out here, and no end at all for an instrument that
    // keeps sending).
    Bytes stream = {SOH};
    stream.insert(stream.end(), 17 * 61 - 1, 0x20);
    sim.scriptAnswer(tunnel(stream));
    EXPECT_EQ(tavix_btldr_read_version(sim.handle, nullptr, nullptr), TAVIX_ERR_BTLDR_NO_FRAME_END);
    // The link goes on working, once in step.
    backInStep();
    sim.scriptAnswer(answerWith({0x02}));
    EXPECT_EQ(tavix_btldr_erase_app(sim.handle), TAVIX_OK);
}

TEST_F(Bootloader, PacketThatIsNotFrameDataEndsTheCollectionWithItsStatus) {
    // The answer starts, then something else arrives: the something else
    // decides the result at once (waiting on would end in a read time-out).
    const std::vector<Packet> frame = tunnel(bootloaderFrame(versionContent(70, {})));
    ASSERT_EQ(frame.size(), 2u); // the first packet holds no EOT
    struct Case {
        const char* name;
        Packet intruder;
        TAVIXError status;
    };
    const Case cases[] = {
        {"bad sync byte", tavixtest::packet({0x5A, 0xFE, 0xFE, 0x20}), TAVIX_ERR_BAD_SYNC},
        {"device error 0x03", tavixtest::packet({0xA5, 0xEC, 0x03}), TAVIX_ERR_DEVICE_CODE_3},
        {"device error 0x02", tavixtest::packet({0xA5, 0xEC, 0x02}), TAVIX_ERR_INVALID_PARAMETER},
        {"device status 0x00", tavixtest::packet({0xA5, 0xEC, 0x00}), TAVIX_ERR_BAD_RESPONSE},
        {"application packet", tavixtest::packet({0xA5, 0x01, 0x02, 0x03}), TAVIX_ERR_BAD_RESPONSE},
        {"application check packet", tavixtest::packet({0xA5, 0xFE, 0x00, 0x01}), TAVIX_ERR_BAD_RESPONSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.scriptAnswer({frame[0], c.intruder});
        uint8_t major = 0xEE;
        EXPECT_EQ(tavix_btldr_read_version(sim.handle, &major, nullptr), c.status);
        EXPECT_EQ(major, 0xEE);
        // The rest of the frame may still come.
        backInStep();
    }
    // Also when it comes first, with the device's error text kept.
    Packet message = tavixtest::packet({0xA5, 0xEC, 0xFF});
    std::memcpy(message.data() + 6, "not in boot", 11);
    sim.scriptAnswer({message});
    EXPECT_EQ(tavix_btldr_erase_app(sim.handle), TAVIX_ERR_DEVICE_MESSAGE);
    char text[64] = {0};
    tavix_get_last_err_desc(sim.handle, text, sizeof text);
    EXPECT_STREQ(text, "not in boot");
}

TEST_F(Bootloader, NoAnswerIsAReadTimeout) {
    scriptSilence();
    EXPECT_EQ(tavix_btldr_erase_app(sim.handle), TAVIX_ERR_READ_TIMEOUT);
    // The next exchange puts the link in step first, with the application
    // check, whose answer no frame can imitate; an old erase answer that
    // comes before it is dropped.
    const std::vector<Packet> lateErase = answerWith({0x02});
    std::vector<Packet> lateThenCheck = lateErase;
    lateThenCheck.push_back(tavixtest::packet({0xA5, 0xFE, 0x00, 0x01, 0x01}));
    sim.scriptAnswer(lateThenCheck);
    sim.scriptAnswer(answerWith({0x02}));
    EXPECT_EQ(tavix_btldr_erase_app(sim.handle), TAVIX_OK);
    const std::vector<Packet> writes = sim.writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1][1], 0xFE);
    EXPECT_EQ(writes[1][2], 0x00);
    // An old answer frame that comes before or after the mark is dropped
    // all the same (the instrument's own answers from here on).
    scriptSilence();
    EXPECT_EQ(tavix_btldr_erase_app(sim.handle), TAVIX_ERR_READ_TIMEOUT);
    tavixsim_set_bootloader_version(sim.sim, 2, 3);
    for (const Packet& p : lateErase) tavixsim_inject(sim.sim, 0x81, p.data(), 64);
    uint8_t major = 0, minor = 0;
    EXPECT_EQ(tavix_btldr_read_version(sim.handle, &major, &minor), TAVIX_OK);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 3);
}

TEST_F(Bootloader, JumpToApplicationReturnsOnceWritten) {
    scriptSilence();
    EXPECT_EQ(tavix_btldr_jump_to_app(sim.handle), TAVIX_OK);
    const std::vector<Packet> writes = sim.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], tavixtest::packet({0xA5, 0xFE, 0xFE, 0x01, 0x05, 0xA5, 0x50, 0x04}));
}

TEST_F(Bootloader, CheckApplication) {
    Packet good = tavixtest::packet({0xA5, 0xFE, 0x00, 0x01, 0x00});
    for (int i = 0; i < 16; ++i) {
        good[5 + i] = static_cast<uint8_t>(0x40 + i);
        good[21 + i] = static_cast<uint8_t>(0x80 + i);
    }
    good[37] = 0x99; // beyond the fields: not read
    struct Case {
        const char* name;
        Packet answer;
        TAVIXError status;
    };
    const Case cases[] = {
        {"answer", good, TAVIX_OK},
        {"bad sync", tavixtest::packet({0x00, 0xFE, 0x00, 0x01}), TAVIX_ERR_BAD_SYNC},
        {"frame data sub-channel", tavixtest::packet({0xA5, 0xFE, 0x01, 0x01}), TAVIX_ERR_BAD_RESPONSE},
        {"other channel", tavixtest::packet({0xA5, 0x12, 0x00, 0x01}), TAVIX_ERR_BAD_RESPONSE},
        {"device error", tavixtest::packet({0xA5, 0xEC, 0x05}), TAVIX_ERR_DEVICE_CODE_5},
        {"device status 0x01", tavixtest::packet({0xA5, 0xEC, 0x01}), TAVIX_ERR_BAD_RESPONSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearLog();
        sim.scriptAnswer({c.answer});
        bool flag1 = false, flag2 = true;
        uint8_t field1[17], field2[17];
        std::memset(field1, 0xEE, sizeof field1);
        std::memset(field2, 0xEE, sizeof field2);
        EXPECT_EQ(tavix_btldr_check_application(sim.handle, &flag1, &flag2, field1, field2), c.status);
        const std::vector<Packet> writes = sim.writes();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(Bytes(writes[0].begin(), writes[0].begin() + 4), (Bytes{0xA5, 0xFE, 0x00, 0x00}));
        if (c.status == TAVIX_OK) {
            EXPECT_TRUE(flag1);
            EXPECT_FALSE(flag2);
            EXPECT_EQ(Bytes(field1, field1 + 16), Bytes(good.begin() + 5, good.begin() + 21));
            EXPECT_EQ(Bytes(field2, field2 + 16), Bytes(good.begin() + 21, good.begin() + 37));
        } else {
            EXPECT_FALSE(flag1);
            EXPECT_TRUE(flag2);
            EXPECT_EQ(field1[0], 0xEE);
        }
        EXPECT_EQ(field1[16], 0xEE);
        EXPECT_EQ(field2[16], 0xEE);
        // An answer on another channel or sub-channel leaves the check's own
        // still to come.
        backInStep();
    }
    sim.scriptAnswer({good});
    EXPECT_EQ(tavix_btldr_check_application(sim.handle, nullptr, nullptr, nullptr, nullptr), TAVIX_OK);
}

// ---- A complete firmware update against the instrument's bootloader ------

// Bootloaders differ in how they treat the application's packets (the
// version query of connect among them): some refuse them with a status,
// some ignore them. An update must work with both.
enum class BootloaderKind { refusing, silent };

SimLinkOptions updateOptions(BootloaderKind kind) {
    SimLinkOptions options;
    options.silentBootloader = kind == BootloaderKind::silent;
    options.readTimeoutMs = 200;
    return options;
}

class FirmwareUpdate : public ::testing::TestWithParam<BootloaderKind> {
protected:
    void SetUp() override {
        ASSERT_EQ(sim.connectStatus, TAVIX_OK);
        tavixsim_set_bootloader_version(sim.sim, 3, 7);
        ASSERT_EQ(tavix_reboot_to_bootloader(sim.handle), TAVIX_OK);
        ASSERT_TRUE(tavixtest::waitFor([&] { return tavixsim_get_mode(sim.sim) == 1; }));
        // The host connects anew to the instrument in its bootloader, as
        // after a restart or an interrupted update: connected, version
        // unknown, whether the version query was refused or ignored.
        ASSERT_EQ(tavix_disconnect(sim.handle), TAVIX_OK);
        ASSERT_EQ(tavix_connect(sim.handle), TAVIX_OK);
        uint8_t major = 0, minor = 0;
        ASSERT_EQ(tavix_btldr_read_version(sim.handle, &major, &minor), TAVIX_OK);
        EXPECT_EQ(major, 3);
        EXPECT_EQ(minor, 7);
        ASSERT_EQ(tavix_btldr_erase_app(sim.handle), TAVIX_OK);
        erased = flash();
    }

    Bytes flash() const {
        Bytes bytes(TAVIXSIM_FLASH_SIZE);
        EXPECT_EQ(tavixsim_flash_read(sim.sim, 0, bytes.data(), static_cast<int>(bytes.size())), 0);
        return bytes;
    }

    // Reads the CRC over the image's range, starts the application and
    // checks that the flash holds the image and nothing else changed.
    void verifyAndStart(const Bytes& image, uint32_t base) {
        for (size_t i = 0; i < image.size(); ++i) {
            ASSERT_EQ(erased[base + i], 0xFF) << "erased flash at " << base + i;
        }
        unsigned short crc = 0;
        ASSERT_EQ(tavix_btldr_read_crc(sim.handle, base, static_cast<unsigned int>(image.size()), &crc), TAVIX_OK);
        EXPECT_EQ(crc, tavixtest::crc16Xmodem(image));

        ASSERT_EQ(tavix_btldr_jump_to_app(sim.handle), TAVIX_OK);
        EXPECT_TRUE(tavixtest::waitFor([&] { return tavixsim_get_mode(sim.sim) == 0; }));

        Bytes expected = erased;
        std::copy(image.begin(), image.end(), expected.begin() + base);
        const Bytes now = flash();
        size_t differences = 0;
        for (size_t i = 0; i < now.size(); ++i) {
            if (now[i] != expected[i] && differences++ < 5) ADD_FAILURE() << "flash differs at " << i;
        }
        EXPECT_EQ(differences, 0u);
    }

    SimLink sim{updateOptions(GetParam())};
    Bytes erased;
};

INSTANTIATE_TEST_SUITE_P(Bootloaders, FirmwareUpdate,
                         ::testing::Values(BootloaderKind::refusing, BootloaderKind::silent),
                         [](const ::testing::TestParamInfo<BootloaderKind>& info) {
                             return info.param == BootloaderKind::silent ? "Silent" : "Refusing";
                         });

TEST_P(FirmwareUpdate, IntelHexFileAsTextLinesAcrossA64KBoundary) {
    // 40 KB from 0xC000 on: the file needs an extended linear address record
    // at 0x10000.
    const uint32_t base = 0xC000;
    const Bytes image = tavixtest::makeFirmwareImage(40 * 1024, 11);
    tavixtest::HexOptions options;
    options.baseAddress = base;
    options.recordSize = 16;
    const std::vector<std::string> lines = tavixtest::hexLines(image, options);
    ASSERT_EQ(lines.front().substr(0, 9), ":10C00000");
    ASSERT_EQ(lines.back(), ":00000001FF\r\n");
    size_t lineNumber = 0;
    for (const std::string& line : lines) {
        std::string text = line;
        ASSERT_EQ(tavix_btldr_program_app_ascii(sim.handle, &text[0], static_cast<unsigned int>(text.size())),
                  TAVIX_OK)
            << "line " << lineNumber << ": " << line;
        ++lineNumber;
    }
    verifyAndStart(image, base);
}

TEST_P(FirmwareUpdate, BinaryRecordsOf32Bytes) {
    const Bytes image = tavixtest::makeFirmwareImage(8 * 1024 + 5, 12);
    tavixtest::HexOptions options;
    options.recordSize = 32;
    for (Bytes record : tavixtest::hexRecords(image, options)) {
        ASSERT_EQ(tavix_btldr_program_app(sim.handle, record.data(), static_cast<unsigned int>(record.size())),
                  TAVIX_OK);
    }
    verifyAndStart(image, 0);
}

} // namespace
