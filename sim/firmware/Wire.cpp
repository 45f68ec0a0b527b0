#include "Wire.h"

#include "Crc16.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavixsim {
namespace fw {

Packet statusPacket(uint8_t status, const std::string& text, uint8_t detail) {
    Packet p = makePacket(kStatusPacket, status);
    p[5] = detail;
    putText(p, kStatusTextOffset, kPacketSize - kStatusTextOffset, text);
    return p;
}

void putText(Packet& p, size_t pos, size_t size, const std::string& text, bool terminate) {
    size_t room = terminate ? size - 1 : size;
    size_t n = text.size() < room ? text.size() : room;
    std::memcpy(&p[pos], text.data(), n);
    std::memset(&p[pos + n], 0, size - n);
}

void putDecimal(Packet& p, size_t pos, double value) {
    char text[kDecimalFieldSize];
    std::snprintf(text, sizeof text, "%f", value); // cut to 15 characters and a zero byte
    std::memset(&p[pos], 0, kDecimalFieldSize);
    std::memcpy(&p[pos], text, std::strlen(text));
}

double getDecimal(const Packet& p, size_t pos) {
    char text[kDecimalFieldSize + 1];
    std::memcpy(text, &p[pos], kDecimalFieldSize);
    text[kDecimalFieldSize] = 0;
    double value = std::strtod(text, nullptr);
    return std::isfinite(value) ? value : 0.0;
}

uint16_t crc16(const uint8_t* data, size_t length) { return tavixcommon::crc16Xmodem(data, length); }

} // namespace fw
} // namespace tavixsim
