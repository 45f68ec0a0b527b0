#include "BootloaderFrames.h"

#include <cstdio>

#include "support/HexImage.h"

namespace tavixtest {

namespace {

const size_t tunnelPayload = 61;

void putEscaped(std::vector<uint8_t>& out, uint8_t b) {
    if (b == SOH || b == EOT || b == DLE) out.push_back(DLE);
    out.push_back(b);
}

} // namespace

std::vector<uint8_t> bootloaderFrame(const std::vector<uint8_t>& content) {
    std::vector<uint8_t> out{SOH};
    for (uint8_t b : content) putEscaped(out, b);
    const uint16_t crc = crc16Xmodem(content);
    putEscaped(out, static_cast<uint8_t>(crc & 0xFF));
    putEscaped(out, static_cast<uint8_t>(crc >> 8));
    out.push_back(EOT);
    return out;
}

std::vector<Packet> tunnel(const std::vector<uint8_t>& stream) {
    std::vector<Packet> packets;
    for (size_t at = 0; at < stream.size() || packets.empty(); at += tunnelPayload) {
        Packet p = packet({0xA5, 0xFE, 0xFE});
        for (size_t i = 0; i < tunnelPayload && at + i < stream.size(); ++i) p[3 + i] = stream[at + i];
        packets.push_back(p);
    }
    return packets;
}

bool frameContent(const std::vector<uint8_t>& stream, std::vector<uint8_t>& content) {
    size_t at = 0;
    while (at < stream.size() && stream[at] != SOH) ++at;
    std::vector<uint8_t> data;
    bool escaped = false, ended = false;
    for (++at; at < stream.size() && !ended; ++at) {
        const uint8_t b = stream[at];
        if (escaped) {
            data.push_back(b);
            escaped = false;
        } else if (b == DLE) {
            escaped = true;
        } else if (b == EOT) {
            ended = true;
        } else {
            data.push_back(b);
        }
    }
    if (!ended || data.size() < 2) return false;
    const uint16_t received = static_cast<uint16_t>(data[data.size() - 2] | (data[data.size() - 1] << 8));
    data.resize(data.size() - 2);
    if (crc16Xmodem(data) != received) return false;
    content = data;
    return true;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char cell[4];
    for (uint8_t b : bytes) {
        std::snprintf(cell, sizeof cell, "%02X ", b);
        out += cell;
    }
    return out;
}

} // namespace tavixtest
