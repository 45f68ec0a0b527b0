// The bootloader's framing as a host writes and reads it, written here on its
// own so that the library and the simulated bootloader are checked against an
// independent implementation: a frame is SOH, the content and its
// CRC-16/XMODEM (low byte first) with every SOH, EOT and DLE among them
// escaped by a DLE, then EOT; frames travel as the payload of tunnel packets
// (A5 FE FE and 61 stream bytes each).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/SimInstrument.h"

namespace tavixtest {

const uint8_t SOH = 0x01;
const uint8_t EOT = 0x04;
const uint8_t DLE = 0x10;

// The frame of `content`.
std::vector<uint8_t> bootloaderFrame(const std::vector<uint8_t>& content);

// A frame stream cut into tunnel packets, the last padded with zeros (an
// empty stream gives one packet of padding).
std::vector<Packet> tunnel(const std::vector<uint8_t>& stream);

// The content of the first frame in a stream, its escapes undone; false
// when no frame ends in the stream or its CRC does not match.
bool frameContent(const std::vector<uint8_t>& stream, std::vector<uint8_t>& content);

// The stream that tunnel packets (64-byte transfers) carry; false when one of
// them is no tunnel packet.
template <class Transfer>
bool untunnel(const std::vector<Transfer>& transfers, std::vector<uint8_t>& stream) {
    stream.clear();
    for (const Transfer& t : transfers) {
        if (t.size() != 64 || t[0] != 0xA5 || t[1] != 0xFE || t[2] != 0xFE) return false;
        stream.insert(stream.end(), t.begin() + 3, t.end());
    }
    return true;
}

// Bytes as hexadecimal text ("01 10 01 "), for messages that show a frame.
std::string hex(const std::vector<uint8_t>& bytes);

} // namespace tavixtest
