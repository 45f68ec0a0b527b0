// Firmware images for tests, benchmarks and tools: a deterministic image of
// any size, its Intel HEX file (text lines or binary records), and the
// CRC-16/XMODEM that the instrument's bootloader reports over its flash,
// computed on the host independently of the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavixtest {

// `size` bytes that look like code: a pseudo-random sequence fixed by `seed`
// (the same seed gives the same image on every platform), with every control
// byte of the bootloader frames (0x01, 0x04, 0x10) among them.
std::vector<uint8_t> makeFirmwareImage(size_t size, uint32_t seed = 1);

struct HexOptions {
    uint32_t baseAddress = 0;  // flash address of the image's first byte
    int recordSize = 16;       // data bytes per record (16 or 32 are usual)
};

// The Intel HEX records of an image, in file order, in binary form (count,
// address high, address low, type, data, checksum): data records of up to
// recordSize bytes that never cross a 64 KB boundary, an extended linear
// address record (type 04) before the first record whenever the upper 16
// address bits are not those of the last one (not 0 at the start), and the
// end-of-file record.
std::vector<std::vector<uint8_t>> hexRecords(const std::vector<uint8_t>& image, const HexOptions& options = HexOptions());

// The same records as text lines (":10000000...", upper-case digits), each
// ending in CR LF.
std::vector<std::string> hexLines(const std::vector<uint8_t>& image, const HexOptions& options = HexOptions());

// One binary record as a text line ending in CR LF.
std::string hexLine(const std::vector<uint8_t>& record);

// One record from its parts, with its checksum.
std::vector<uint8_t> hexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, not reflected, no final XOR),
// bit by bit.
uint16_t crc16Xmodem(const uint8_t* data, size_t length);
inline uint16_t crc16Xmodem(const std::vector<uint8_t>& data) { return crc16Xmodem(data.data(), data.size()); }

} // namespace tavixtest
