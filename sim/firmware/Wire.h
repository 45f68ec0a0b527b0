// Byte-level helpers of the instrument's side of the wire: big-endian fields,
// status packets, decimal text fields and the frame checksum. Shared by the
// application and the bootloader parts of the firmware model.
#pragma once

#include "Firmware.h"
#include "TAVIXProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavixsim {
namespace fw {

// Status codes the firmware puts in byte 2 of a status packet (A5 EC ..).
enum class Status : uint8_t {
    ok = 0x00,
    invalidParameter = 0x02, // a value out of range: absent probe, bad set, index, unit
    badFrame = 0x03,         // bootloader: frame too short or checksum wrong
    notReady = 0x04,         // system not ready; byte 5 says why
    unknownCommand = 0x08,   // identifier or sub-code not known in this mode
    message = 0xFF           // refusal with a text in bytes 6..63
};

// The framing is the protocol description's (TAVIXProtocol.h).
constexpr uint8_t syncByte = tavixprotocol::syncByte;
constexpr uint8_t statusPacketId = tavixprotocol::statusPacketId;
constexpr size_t packetSize = tavixprotocol::packetSize;
constexpr size_t statusTextOffset = tavixprotocol::statusTextOffset;
constexpr size_t decimalFieldSize = 16;

inline void putU8(Packet& p, size_t pos, uint8_t v) { p[pos] = v; }

inline void putU16(Packet& p, size_t pos, uint16_t v) {
    p[pos] = static_cast<uint8_t>(v >> 8);
    p[pos + 1] = static_cast<uint8_t>(v);
}

inline void putU32(Packet& p, size_t pos, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) p[pos + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline void putU64(Packet& p, size_t pos, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) p[pos + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// An unsigned value in `width` bytes (1..4), big-endian.
inline void putUnsigned(Packet& p, size_t pos, size_t width, uint32_t v) {
    for (size_t i = 0; i < width; ++i) p[pos + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

inline uint16_t getU16(const Packet& p, size_t pos) { return static_cast<uint16_t>((p[pos] << 8) | p[pos + 1]); }

inline uint32_t getU32(const Packet& p, size_t pos) {
    return (static_cast<uint32_t>(p[pos]) << 24) | (static_cast<uint32_t>(p[pos + 1]) << 16) |
           (static_cast<uint32_t>(p[pos + 2]) << 8) | static_cast<uint32_t>(p[pos + 3]);
}

// A packet starting with the sync byte and the given identifier and sub-code.
inline Packet makePacket(uint8_t command, uint8_t sub) {
    Packet p{};
    p[0] = syncByte;
    p[1] = command;
    p[2] = sub;
    return p;
}

// A status packet; `text` (status 0xFF and not-ready answers) goes to bytes
// 6.., at most 57 characters so that a zero byte always ends it; `detail` to
// byte 5.
Packet statusPacket(Status status, const std::string& text = std::string(), uint8_t detail = 0);

// Text into a field of `size` bytes, cut so that a terminating zero fits
// when `terminate` is set; the rest of the field is zero.
void putText(Packet& p, size_t pos, size_t size, const std::string& text, bool terminate = true);

// A decimal value as "%f" text in a 16-byte field (at most 15 characters and
// a zero byte), and back: the field's text up to its first zero byte or its
// end, read as a number (leading blanks skipped; no number gives 0.0).
void putDecimal(Packet& p, size_t pos, double value);
double getDecimal(const Packet& p, size_t pos);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, not reflected), the checksum
// of bootloader frames and of the bootloader's read-CRC command.
uint16_t crc16(const uint8_t* data, size_t length);

} // namespace fw
} // namespace tavixsim
