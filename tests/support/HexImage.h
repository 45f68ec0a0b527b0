// Firmware images for tests and benchmarks: a deterministic image of any
// size, its Intel HEX file (text lines or binary records, written by the
// project's one HEX writer, tools/hex), and the CRC-16/XMODEM that the
// instrument's bootloader reports over its flash, computed on the host
// independently of the library.
#pragma once

#include "../../tools/hex/HexWriter.h"
#include "Crc16.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavixtest {

// `size` bytes that look like code: a pseudo-random sequence fixed by `seed`
// (the same seed gives the same image on every platform), with every control
// byte of the bootloader frames (0x01, 0x04, 0x10) among them.
std::vector<uint8_t> makeFirmwareImage(size_t size, uint32_t seed = 1);

// The image's records (binary, or text lines ending in CR LF) and single
// records: see tools/hex/HexWriter.h.
using tavix::HexOptions;
using tavix::hexLine;
using tavix::hexLines;
using tavix::hexRecord;
using tavix::hexRecords;

// CRC-16/XMODEM (polynomial 0x1021, initial 0, not reflected, no final XOR):
// the tree's one implementation, which the framing test pins to its check value.
using tavixcommon::crc16Xmodem;
inline uint16_t crc16Xmodem(const std::vector<uint8_t>& data) { return crc16Xmodem(data.data(), data.size()); }

} // namespace tavixtest
