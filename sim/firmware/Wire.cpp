/*
 * Turns texts and numbers into fixed-width packet fields: status packets are laid over
 * makePacket's zeroed buffer through putText, and decimals travel as zero-padded text, so a reader
 * can stop at the first zero byte.
 */
#include "Wire.h"

#include "Crc16.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavixsim {
namespace fw {

Packet statusPacket(Status status, const std::string& text, uint8_t detail) {
    Packet p = makePacket(statusPacketId, static_cast<uint8_t>(status));
    p[5] = detail;
    putText(p, statusTextOffset, packetSize - statusTextOffset, text);
    return p;
}

void putText(Packet& p, size_t pos, size_t size, const std::string& text, bool terminate) {
    // With terminate set, size must be at least 1: for 0 the unsigned subtraction would wrap.
    size_t room = terminate ? size - 1 : size;
    size_t n = text.size() < room ? text.size() : room;
    std::memcpy(&p[pos], text.data(), n);
    std::memset(&p[pos + n], 0, size - n);
}

void putDecimal(Packet& p, size_t pos, double value) {
    char text[decimalFieldSize];
    std::snprintf(text, sizeof text, "%f", value); // cut to 15 characters and a zero byte
    std::memset(&p[pos], 0, decimalFieldSize);
    std::memcpy(&p[pos], text, std::strlen(text));
}

double getDecimal(const Packet& p, size_t pos) {
    char text[decimalFieldSize + 1];
    std::memcpy(text, &p[pos], decimalFieldSize);
    text[decimalFieldSize] = 0;
    double value = std::strtod(text, nullptr);
    // strtod also reads "inf" and "nan"; both become 0.0, like text without a number.
    return std::isfinite(value) ? value : 0.0;
}

uint16_t crc16(const uint8_t* data, size_t length) { return tavixcommon::crc16Xmodem(data, length); }

} // namespace fw
} // namespace tavixsim
