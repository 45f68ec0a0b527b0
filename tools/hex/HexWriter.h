// Intel HEX text from an image: the one writer of the tool (its demo image)
// and of the tests and benchmarks (tests/support/HexImage.h). Header-only,
// so that a program that only writes images needs nothing linked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavix {

struct HexOptions {
    uint32_t baseAddress = 0;     // flash address of the image's first byte
    int recordSize = 16;          // data bytes per record, 1 to 255 (16 otherwise)
    const char* lineEnd = "\r\n"; // after every text line
};

// One record from its parts, with its checksum, in binary form (count,
// address high, address low, type, data, checksum).
inline std::vector<uint8_t> hexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> record;
    record.reserve(data.size() + 5);
    record.push_back(static_cast<uint8_t>(data.size()));
    record.push_back(static_cast<uint8_t>(address >> 8));
    record.push_back(static_cast<uint8_t>(address & 0xFF));
    record.push_back(type);
    record.insert(record.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : record) sum = static_cast<uint8_t>(sum + b);
    record.push_back(static_cast<uint8_t>(0x100 - sum));
    return record;
}

// The records of an image, in file order, in binary form: data records of up
// to recordSize bytes that never cross a 64 KiB boundary, an extended linear
// address record (type 04) before the first record whenever the upper 16
// address bits are not those of the last one (not 0 at the start), and the
// end-of-file record.
inline std::vector<std::vector<uint8_t>> hexRecords(const std::vector<uint8_t>& image,
                                                    const HexOptions& options = HexOptions()) {
    const size_t recordSize =
        options.recordSize > 0 && options.recordSize <= 255 ? static_cast<size_t>(options.recordSize) : 16;
    std::vector<std::vector<uint8_t>> records;
    uint32_t upper = 0;
    size_t offset = 0;
    while (offset < image.size()) {
        const uint32_t address = options.baseAddress + static_cast<uint32_t>(offset);
        if ((address >> 16) != upper) {
            upper = address >> 16;
            records.push_back(hexRecord(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}));
        }
        size_t n = std::min(recordSize, image.size() - offset);
        n = std::min<size_t>(n, 0x10000 - (address & 0xFFFF));
        std::vector<uint8_t> data(image.begin() + static_cast<std::ptrdiff_t>(offset),
                                  image.begin() + static_cast<std::ptrdiff_t>(offset + n));
        records.push_back(hexRecord(0x00, static_cast<uint16_t>(address & 0xFFFF), data));
        offset += n;
    }
    records.push_back(hexRecord(0x01, 0, {}));
    return records;
}

// One binary record as a text line (":10000000...", upper-case digits).
inline std::string hexLine(const std::vector<uint8_t>& record, const char* lineEnd = "\r\n") {
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(1 + 2 * record.size() + 2);
    line.push_back(':');
    for (uint8_t b : record) {
        line.push_back(digits[b >> 4]);
        line.push_back(digits[b & 0x0F]);
    }
    line += lineEnd;
    return line;
}

// The records of an image as text lines, and as the whole file.
inline std::vector<std::string> hexLines(const std::vector<uint8_t>& image, const HexOptions& options = HexOptions()) {
    std::vector<std::string> lines;
    for (const std::vector<uint8_t>& record : hexRecords(image, options)) lines.push_back(hexLine(record, options.lineEnd));
    return lines;
}

inline std::string hexText(const std::vector<uint8_t>& image, const HexOptions& options = HexOptions()) {
    std::string text;
    for (const std::string& line : hexLines(image, options)) text += line;
    return text;
}

} // namespace tavix
