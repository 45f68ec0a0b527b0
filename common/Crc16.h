// CRC-16/XMODEM, the checksum of the bootloader's frames and of its flash
// report: polynomial 0x1021, initial value 0, bits not reflected, no final
// XOR (check value over "123456789": 0x31C3). Computed one nibble at a time
// with a 16-entry table, two lookups per byte; entry i is the carry-less
// product of i and 0x1021.
//
// The one implementation in the tree: the library's framing, the simulated
// bootloader, the command-line tool and the tests all use it. Its unit test
// pins it to the check value and to the table's defining product.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavixcommon {

inline constexpr uint16_t crc16Table[16] = {0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
                                            0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF};

// A running CRC taken further over `length` bytes (start with 0).
inline uint16_t crc16Update(uint16_t crc, const uint8_t* data, size_t length) {
    if (data == nullptr) return crc;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = data[i];
        crc = static_cast<uint16_t>((crc << 4) ^ crc16Table[(crc >> 12) ^ (b >> 4)]);
        crc = static_cast<uint16_t>((crc << 4) ^ crc16Table[(crc >> 12) ^ (b & 0x0F)]);
    }
    return crc;
}

inline uint16_t crc16Xmodem(const uint8_t* data, size_t length) { return crc16Update(0, data, length); }

} // namespace tavixcommon
