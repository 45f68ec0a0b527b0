// The Intel HEX checks and the image the tool programs and verifies, and
// the wording of statuses.
#include "HexFile.h"
#include "Status.h"

#include "TAVIXConnect.h"

#include <gtest/gtest.h>

using namespace tavix;

namespace {

// One record with a correct checksum.
std::string record(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    // The line end is included so that calls can be joined into a file. Only the checksum is taken
    // care of: type and data pass as given, so the cases below also use it for an unknown type or
    // a wrong data length.
    return hexLine(hexRecord(type, offset, data), "\n");
}

// All bytes of a record sum to 0 modulo 256: 0x10 for the count and 0x78 for the data 0 to 15 make
// 0x88, so the checksum is 0x78. It starts after 41 characters, where the checksum case below
// cuts.
const std::string data16 = ":10000000000102030405060708090A0B0C0D0E0F78\n";
const std::string eofRecord = ":00000001FF\n";

// The line counts from 1, and the message is only a fragment that the full one must contain.
struct BadFile {
    const char* what;
    std::string text;
    int line;
    const char* message;
};

} // namespace

TEST(HexFile, RefusesTheFirstBadRecordByItsLine) {
    const BadFile cases[] = {
        {"no start code", "10000000000102030405060708090A0B0C0D0E0F78\n" + eofRecord, 1, "does not start with ':'"},
        {"not a hex digit", data16 + ":10001000000102030405060708090G0B0C0D0E0F68\n" + eofRecord, 2,
         "'G' at column 31 is not a hexadecimal digit"},
        {"odd digit count", ":1000000000010203040506070809A0B0C0D0E0F78\n" + eofRecord, 1, "odd number"},
        {"too short", ":0000\n" + eofRecord, 1, "too short"},
        {"count disagrees", ":0F000000000102030405060708090A0B0C0D0E0F79\n" + eofRecord, 1,
         "the byte count says 15 data bytes, the record holds 16"},
        {"checksum", data16 + data16.substr(0, 41) + "77\n" + eofRecord, 2, "checksum is 0x77, the record needs 0x78"},
        {"unknown type", data16 + record(0x06, 0, {}) + eofRecord, 2, "unknown record type 0x06"},
        {"bad address record", data16 + record(0x04, 0, {0x01}) + eofRecord, 2, "holds 2 data bytes, this one 1"},
        {"record after the end", data16 + eofRecord + data16, 3, "follows the end-of-file record"},
        {"no end record", data16 + "\n" + data16, 4, "without an end-of-file record"},
        {"no data", record(0x04, 0, {0, 1}) + eofRecord, 2, "no data to program"},
    };
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parseHex(c.text);
            // Not fatal, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const HexError& e) {
            EXPECT_EQ(e.line, c.line);
            EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(e.text().rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << e.text();
        }
    }
}

TEST(HexFile, ImageCoversTheProgrammedRangeWithGapsErased) {
    // Two data records with a gap, the second behind an extended linear
    // address; blank lines and CRLF line ends are allowed.
    std::string text = record(0x04, 0, {0x00, 0x01}) + record(0x00, 0x0010, {0xAA, 0xBB}) + "\r\n" +
                       record(0x00, 0x0020, {0xCC}) + eofRecord;
    HexImage image = parseHex(text);
    EXPECT_EQ(image.startAddress(), 0x10010u);
    // Both ends count: 0x10020 - 0x10010 + 1 = 0x11, of which 14 bytes are gap and 3 come from
    // records.
    EXPECT_EQ(image.length(), 0x11u);
    EXPECT_EQ(image.dataBytes(), 3u);
    ASSERT_EQ(image.records().size(), 4u);
    EXPECT_EQ(image.records()[2].line, 4);
    std::vector<uint8_t> range = image.rangeBytes();
    std::vector<uint8_t> expected(0x11, 0xFF);
    expected[0] = 0xAA;
    expected[1] = 0xBB;
    expected[0x10] = 0xCC;
    EXPECT_EQ(range, expected);
    // The checksum runs over the gap's 0xFF bytes too, not just the bytes given in records.
    EXPECT_EQ(image.crc(), crc16Xmodem(expected.data(), expected.size()));

    // Segment addresses are 16-byte paragraphs.
    HexImage segmented = parseHex(record(0x02, 0, {0x10, 0x00}) + record(0x00, 0x0004, {0x01}) + eofRecord);
    // 0x1000 * 16 + 4 = 0x10004.
    EXPECT_EQ(segmented.startAddress(), 0x10004u);
}

TEST(HexFile, Crc16IsXmodem) {
    const char* digits = "123456789";
    EXPECT_EQ(crc16Xmodem(reinterpret_cast<const uint8_t*>(digits), 9), 0x31C3);
    // With no bytes the result is the initial value, and the null pointer must not be read.
    EXPECT_EQ(crc16Xmodem(nullptr, 0), 0);
}

TEST(HexFile, GeneratedTextRoundTripsAcrossA64KiBBoundary) {
    std::vector<uint8_t> bytes(40);
    // The factor is odd, so the 40 values stay distinct even after wrapping past 255, and a
    // misplaced byte shows.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    std::string text = hexText(bytes, {0xFFF0, 16, "\n"});
    HexImage image = parseHex(text);
    EXPECT_EQ(image.startAddress(), 0xFFF0u);
    EXPECT_EQ(image.rangeBytes(), bytes);
    // 16 bytes below the boundary, a linear address record, 16 + 8 above, the end.
    ASSERT_EQ(image.records().size(), 5u);
    // A data record holds just 16 address bits, so crossing 0xFFFF needs a new upper half first.
    EXPECT_EQ(image.records()[1].type, 0x04);
    EXPECT_EQ(image.records()[2].address, 0x10000u);
}

TEST(HexFile, RewrittenAddressesAreReportedAndTheLaterBytesKept) {
    HexImage image = parseHex(record(0x00, 0, {1, 2, 3, 4}) + record(0x00, 2, {9, 9}) + eofRecord);
    // Addresses 2 and 3 are both rewritten, yet one record gives one warning, placed on the later
    // line.
    ASSERT_EQ(image.warnings().size(), 1u);
    EXPECT_EQ(image.warnings()[0].line, 2);
    EXPECT_NE(image.warnings()[0].message.find("first written on line 1"), std::string::npos);
    EXPECT_EQ(image.rangeBytes(), (std::vector<uint8_t>{1, 2, 9, 9}));
}

TEST(StatusText, NamesEveryFailureWithItsNumber) {
    struct Case {
        int32_t code;
        const char* text;
    };
    const Case cases[] = {
        {TAVIX_ERR_READ_TIMEOUT, "TAVIX_ERR_READ_TIMEOUT (-22): "},
        {TAVIX_ERR_INVALID_PARAMETER, "TAVIX_ERR_INVALID_PARAMETER (-52): "},
        {TAVIX_ERR_BTLDR_BAD_RECORD, "TAVIX_ERR_BTLDR_BAD_RECORD (-406): "},
        {TAVIX_ERR_GENERAL, "TAVIX_ERR_GENERAL (-1000): "},
        {-77, "unknown status (-77): "},
    };
    for (const Case& c : cases) EXPECT_EQ(describeStatus(c.code).rfind(c.text, 0), 0u) << describeStatus(c.code);
    EXPECT_EQ(describeStatus(TAVIX_ERR_DEVICE_MESSAGE, "Calibrator busy"),
              "TAVIX_ERR_DEVICE_MESSAGE (-305): the instrument reported an error: \"Calibrator busy\"");
    // Codes without an entry are skipped; the sweep checks names, not that the table is complete.
    for (int32_t code = 0; code >= -1000; --code) {
        if (const StatusInfo* info = findStatus(code)) {
            EXPECT_EQ(std::string(info->name).rfind("TAVIX_", 0), 0u);
        }
    }
}
