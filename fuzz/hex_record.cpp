// Fuzz target: the Intel HEX record converter and the record checks of the
// firmware update.
//
// The input is a record text, bounded by its length and not terminated (the
// fuzzer's buffer has exactly the input's size, so a read past its end is
// caught). The converter (hexTextToRecord) is compared with one written from
// the record format: blanks (CR, LF, space) around the record ignored, a ':'
// first, at least two and at most 520 characters after it (the longest
// record has 260 bytes), nothing but hexadecimal digits, two digits to a
// byte (a last odd digit alone). A record that the tool's HEX reader
// (tools/hex) accepts converts to the bytes the reader gives. Then the
// binary record checks of btldrProgramFlash run on the converted record and
// on the input taken as a binary record: on a link that is not connected a
// record that passes them reaches the pipe write, which refuses with -20.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "HexFile.h"
#include "link/TAVIXLink.h"

#include <string>

using Link = TAVIXSystem::TAVIXLink;

namespace {

typedef std::vector<uint8_t> Bytes;

bool isBlank(uint8_t c) { return c == '\r' || c == '\n' || c == ' '; }

int hexValue(uint8_t c) { return tavix::hexDigitValue(static_cast<char>(c)); }

// The record as the tool's reader takes a line: CR, LF and spaces around it
// dropped (the reader drops tabs too, the converter does not: inputs with a
// tab are left out); false where the reader refuses it.
bool readerRecord(const uint8_t* text, size_t length, Bytes& record) {
    size_t first = 0;
    size_t end = length;
    while (first < end && isBlank(text[first])) ++first;
    while (end > first && isBlank(text[end - 1])) --end;
    try {
        record = tavix::decodeHexRecord(std::string(reinterpret_cast<const char*>(text) + first, end - first));
    } catch (const tavix::HexError&) {
        return false;
    }
    return true;
}

TAVIXError expectedConversion(const uint8_t* text, size_t length, Bytes& record) {
    record.clear();
    if (text == nullptr || length == 0) return TAVIX_ERR_BTLDR_NO_DATA;
    size_t first = 0;
    while (first < length && isBlank(text[first])) ++first;
    if (first == length || text[first] != ':') return TAVIX_ERR_BTLDR_BAD_RECORD;
    size_t end = length;
    while (end > first + 1 && isBlank(text[end - 1])) --end;
    const uint8_t* digits = text + first + 1;
    const size_t count = end - first - 1;
    if (count < 2 || count > 2 * (255 + 5)) return TAVIX_ERR_BTLDR_BAD_RECORD;
    for (size_t i = 0; i < count; ++i) {
        if (hexValue(digits[i]) < 0) return TAVIX_ERR_BTLDR_BAD_RECORD;
    }
    for (size_t i = 0; i + 1 < count; i += 2)
        record.push_back(static_cast<uint8_t>(hexValue(digits[i]) * 16 + hexValue(digits[i + 1])));
    if (count % 2 == 1) record.push_back(static_cast<uint8_t>(hexValue(digits[count - 1])));
    return TAVIX_OK;
}

// What btldrProgramFlash answers without a connection.
TAVIXError expectedProgramStatus(const uint8_t* record, size_t length) {
    if (record == nullptr || length == 0) return TAVIX_ERR_BTLDR_NO_DATA;
    if (length < 5 || record[0] != length - 5) return TAVIX_ERR_BTLDR_BAD_RECORD;
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i) sum += record[i];
    if (sum % 256 != 0) return TAVIX_ERR_BTLDR_BAD_RECORD;
    return TAVIX_ERR_NOT_CONNECTED;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const unsigned length = static_cast<unsigned>(size);

    Bytes expected;
    const TAVIXError expectedStatus = expectedConversion(data, size, expected);
    unsigned char* record = reinterpret_cast<unsigned char*>(1); // must be replaced
    unsigned recordLength = 12345;
    const TAVIXError status = Link::hexTextToRecord(text, length, &record, recordLength);
    FUZZ_REQUIRE(status == expectedStatus);
    if (status == TAVIX_OK) {
        FUZZ_REQUIRE(record != nullptr);
        FUZZ_REQUIRE(recordLength == expected.size());
        FUZZ_REQUIRE(std::memcmp(record, expected.data(), recordLength) == 0);
    } else {
        FUZZ_REQUIRE(record == nullptr && recordLength == 0);
    }
    Bytes read;
    if (size > 0 && std::memchr(data, '\t', size) == nullptr && readerRecord(data, size, read)) {
        // A whole record by the reader's checks (count and checksum too).
        FUZZ_REQUIRE(status == TAVIX_OK);
        FUZZ_REQUIRE(read == expected);
        FUZZ_REQUIRE(expectedProgramStatus(read.data(), read.size()) == TAVIX_ERR_NOT_CONNECTED);
    }

    Link link;
    const TAVIXError programStatus = status == TAVIX_OK ? expectedProgramStatus(record, recordLength) : expectedStatus;
    FUZZ_REQUIRE(link.btldrProgramFlashAscii(text, length) == programStatus);
    if (status == TAVIX_OK) FUZZ_REQUIRE(link.btldrProgramFlash(record, recordLength) == programStatus);
    delete[] record;

    // The input as a binary record.
    FUZZ_REQUIRE(link.btldrProgramFlash(data, length) == expectedProgramStatus(size == 0 ? nullptr : data, size));
    return 0;
}
