#include "HexImage.h"

namespace tavixtest {

std::vector<uint8_t> makeFirmwareImage(size_t size, uint32_t seed) {
    std::vector<uint8_t> image(size);
    uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    for (size_t i = 0; i < size; ++i) {
        // xorshift32: fixed-width arithmetic, identical everywhere.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image[i] = static_cast<uint8_t>(state >> 24);
    }
    // Make sure every byte that the frames must escape occurs.
    const uint8_t controls[] = {0x01, 0x04, 0x10};
    for (size_t k = 0; k < sizeof controls && k * 7 < size; ++k) image[k * 7] = controls[k];
    return image;
}

std::vector<uint8_t> hexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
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

std::vector<std::vector<uint8_t>> hexRecords(const std::vector<uint8_t>& image, const HexOptions& options) {
    const size_t recordSize = options.recordSize > 0 && options.recordSize <= 255 ? options.recordSize : 16;
    std::vector<std::vector<uint8_t>> records;
    uint32_t upper = 0;
    size_t offset = 0;
    while (offset < image.size()) {
        const uint32_t address = options.baseAddress + static_cast<uint32_t>(offset);
        if ((address >> 16) != upper) {
            upper = address >> 16;
            records.push_back(hexRecord(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}));
        }
        size_t n = recordSize;
        if (n > image.size() - offset) n = image.size() - offset;
        const size_t toBoundary = 0x10000 - (address & 0xFFFF);
        if (n > toBoundary) n = toBoundary;
        std::vector<uint8_t> data(image.begin() + offset, image.begin() + offset + n);
        records.push_back(hexRecord(0x00, static_cast<uint16_t>(address & 0xFFFF), data));
        offset += n;
    }
    records.push_back(hexRecord(0x01, 0, {}));
    return records;
}

std::string hexLine(const std::vector<uint8_t>& record) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(1 + 2 * record.size() + 2);
    line.push_back(':');
    for (uint8_t b : record) {
        line.push_back(digits[b >> 4]);
        line.push_back(digits[b & 0x0F]);
    }
    line += "\r\n";
    return line;
}

std::vector<std::string> hexLines(const std::vector<uint8_t>& image, const HexOptions& options) {
    std::vector<std::string> lines;
    for (const std::vector<uint8_t>& record : hexRecords(image, options)) lines.push_back(hexLine(record));
    return lines;
}

uint16_t crc16Xmodem(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

} // namespace tavixtest
