#include "HexFile.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tavix {

namespace {

// Larger programmed ranges are refused: far apart segments are a sign of a
// file built for another device, and verifying them would read megabytes.
const uint32_t maxRangeLength = 16u * 1024u * 1024u;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

[[noreturn]] void fail(int line, const std::string& message) { throw HexError{line, message}; }

std::string byteHex(unsigned value) { return hexNumber(value & 0xFFu, 2); }

std::string addressHex(uint32_t value) { return hexNumber(value, 8); }

} // namespace

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string hexNumber(uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, static_cast<unsigned>(value));
    return buffer;
}

std::vector<uint8_t> decodeHexRecord(const std::string& record, int line) {
    if (record.empty() || record[0] != ':') {
        fail(line, "the record does not start with ':'");
    }
    for (size_t i = 1; i < record.size(); ++i) {
        if (hexDigitValue(record[i]) < 0) {
            std::string shown = static_cast<unsigned char>(record[i]) >= 0x20 && static_cast<unsigned char>(record[i]) < 0x7f
                                    ? std::string("'") + record[i] + "'"
                                    : "byte " + byteHex(static_cast<unsigned char>(record[i]));
            fail(line, shown + " at column " + std::to_string(i + 1) + " is not a hexadecimal digit");
        }
    }
    size_t digits = record.size() - 1;
    if (digits % 2 != 0) fail(line, "the record has an odd number of hexadecimal digits");
    if (digits < 10) fail(line, "the record is too short (a record has at least 5 bytes)");
    std::vector<uint8_t> bytes(digits / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(hexDigitValue(record[1 + 2 * i]) * 16 + hexDigitValue(record[2 + 2 * i]));
    }
    size_t count = bytes[0];
    if (bytes.size() != count + 5) {
        fail(line, "the byte count says " + std::to_string(count) + " data bytes, the record holds " +
                       std::to_string(bytes.size() - 5));
    }
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
    unsigned expected = (0x100u - (sum & 0xFFu)) & 0xFFu;
    if (bytes.back() != expected) {
        fail(line, "checksum is " + byteHex(bytes.back()) + ", the record needs " + byteHex(expected));
    }
    return bytes;
}

std::string HexError::text() const {
    if (line <= 0) return message;
    return "line " + std::to_string(line) + ": " + message;
}

HexImage parseHex(const std::string& text) {
    HexImage image;
    uint32_t linearBase = 0;  // from type 04 records
    uint32_t segmentBase = 0; // from type 02 records
    bool segmented = false;
    bool ended = false;
    int line = 0;
    std::istringstream stream(text);
    std::string raw;
    std::map<uint32_t, int> firstLine; // address -> line that gave it, for overlap reports
    bool overlapReported = false;      // one warning per record
    while (std::getline(stream, raw)) {
        ++line;
        size_t first = 0;
        size_t last = raw.size();
        while (first < last && isBlank(raw[first])) ++first;
        while (last > first && isBlank(raw[last - 1])) --last;
        if (first == last) continue; // blank lines carry nothing
        std::string recordText = raw.substr(first, last - first);
        if (ended) fail(line, "a record follows the end-of-file record");

        std::vector<uint8_t> bytes = decodeHexRecord(recordText, line);
        HexRecord record;
        record.line = line;
        record.text = recordText;
        record.type = bytes[3];
        uint16_t offset = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
        std::vector<uint8_t> data(bytes.begin() + 4, bytes.end() - 1);

        auto needCount = [&](size_t count, const char* kind) {
            if (data.size() != count) {
                fail(line, std::string("a ") + kind + " record holds " + std::to_string(count) + " data bytes, this one " +
                               std::to_string(data.size()));
            }
        };
        switch (record.type) {
        case 0x00: {
            record.address = segmented ? segmentBase + offset : linearBase + offset;
            for (size_t i = 0; i < data.size(); ++i) {
                uint32_t address = segmented ? segmentBase + static_cast<uint16_t>(offset + i)
                                             : linearBase + offset + static_cast<uint32_t>(i);
                auto known = firstLine.find(address);
                if (known != firstLine.end()) {
                    // Flash cannot take a second write without an erase; the
                    // file's last word is kept, and the verification shows
                    // whether the instrument ended up with it.
                    if (!overlapReported) {
                        image.warningList.push_back(HexError{line, "writes address " + addressHex(address) +
                                                                       " again (first written on line " +
                                                                       std::to_string(known->second) + ")"});
                    }
                    overlapReported = true;
                    image.bytes[address] = data[i];
                    continue;
                }
                firstLine.emplace(address, line);
                image.bytes.emplace(address, data[i]);
            }
            overlapReported = false;
            image.byteCount += data.size();
            record.data = data;
            break;
        }
        case 0x01:
            needCount(0, "end-of-file");
            ended = true;
            break;
        case 0x02:
            needCount(2, "segment address");
            segmentBase = static_cast<uint32_t>(data[0] << 8 | data[1]) << 4;
            segmented = true;
            break;
        case 0x03:
            needCount(4, "start segment address");
            break;
        case 0x04:
            needCount(2, "linear address");
            linearBase = static_cast<uint32_t>(data[0] << 8 | data[1]) << 16;
            segmented = false;
            break;
        case 0x05:
            needCount(4, "start linear address");
            break;
        default:
            fail(line, "unknown record type " + byteHex(record.type));
        }
        image.recordList.push_back(std::move(record));
    }
    if (!ended) fail(line + 1, "the file ends without an end-of-file record (:00000001FF)");
    if (image.bytes.empty()) fail(line, "the file holds no data to program");
    uint64_t span = static_cast<uint64_t>(image.bytes.rbegin()->first) - image.bytes.begin()->first + 1;
    if (span > maxRangeLength) {
        fail(0, "the data spans " + std::to_string(span) + " bytes (" + addressHex(image.bytes.begin()->first) + " to " +
                    addressHex(image.bytes.rbegin()->first) + "), more than a firmware image can hold");
    }
    return image;
}

HexImage loadHexFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw HexError{0, "cannot read " + path};
    std::ostringstream text;
    text << file.rdbuf();
    return parseHex(text.str());
}

uint32_t HexImage::startAddress() const { return bytes.empty() ? 0 : bytes.begin()->first; }

uint32_t HexImage::length() const {
    return bytes.empty() ? 0 : bytes.rbegin()->first - bytes.begin()->first + 1;
}

std::vector<uint8_t> HexImage::rangeBytes() const {
    std::vector<uint8_t> range(length(), 0xFF);
    uint32_t start = startAddress();
    for (const auto& entry : bytes) range[entry.first - start] = entry.second;
    return range;
}

uint16_t HexImage::crc() const {
    std::vector<uint8_t> range = rangeBytes();
    return crc16Xmodem(range.data(), range.size());
}

} // namespace tavix
