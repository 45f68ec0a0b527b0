// The firmware model's own test harness: the model alone, driven request by
// request on a clock the test moves, so that pacing, time stamps and
// time-outs are exact. It is no instrument on the bus: tests that need one
// (through the system procedures, the library or the tool) take the one
// simulated-instrument fixture, tavixtest::SimInstrument (tests/support).
// Beside it: packets written as byte lists, and the host's side of the
// bootloader framing written here on its own (the tunnelling encoder and
// decoder) so the model is checked against an independent implementation.
#pragma once

#include "Crc16.h"
#include "Firmware.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tavixsim {
namespace test {

inline Packet packet(std::initializer_list<int> bytes) {
    Packet p{};
    size_t i = 0;
    for (int b : bytes)
        p[i++] = static_cast<uint8_t>(b);
    return p;
}

inline uint16_t be16(const Packet& p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
inline uint32_t be32(const Packet& p, size_t at) {
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}
inline uint64_t be64(const Packet& p, size_t at) { return uint64_t(be32(p, at)) << 32 | be32(p, at + 4); }

inline std::string text(const Packet& p, size_t at, size_t size) {
    std::string s;
    for (size_t i = at; i < at + size && p[i]; ++i)
        s.push_back(static_cast<char>(p[i]));
    return s;
}

// The model with its own simulated clock (microseconds).
struct ModelHarness {
    Firmware fw{"TVX00001"};
    uint64_t now = 1000000;
    std::vector<Packet> events;

    std::vector<Packet> send(const Packet& request) {
        std::vector<Packet> answers;
        fw.handleRequest(request, now, answers, events);
        return answers;
    }
    // The one answer of a single-packet command.
    Packet ask(std::initializer_list<int> bytes) {
        std::vector<Packet> answers = send(packet(bytes));
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? Packet{} : answers[0];
    }
    // Status byte of an acknowledgement; -1 when the answer is no status packet.
    int status(std::initializer_list<int> bytes) {
        Packet a = ask(bytes);
        return a[0] == 0xA5 && a[1] == 0xEC ? a[2] : -1;
    }
    void advance(uint64_t microseconds) { now += microseconds; }
    uint64_t poll() { return fw.poll(now, events); }
    std::vector<Packet> takeEvents() {
        std::vector<Packet> e;
        e.swap(events);
        return e;
    }
};

// The frames' CRC-16/XMODEM (the tree's one implementation, pinned to its
// check value by the library's framing test).
inline uint16_t hostCrc(const std::vector<uint8_t>& data) { return tavixcommon::crc16Xmodem(data.data(), data.size()); }

// The host's request stream: a tunnel header before every 64th stream byte,
// SOH, escaped content, escaped CRC low and high, EOT.
inline std::vector<uint8_t> hostStream(const std::vector<uint8_t>& content) {
    std::vector<uint8_t> s;
    auto add = [&s](uint8_t b, bool escape) {
        if (s.size() % 64 == 0)
            s.insert(s.end(), {0xA5, 0xFE, 0xFE});
        if (escape && (b == 0x01 || b == 0x04 || b == 0x10)) {
            s.push_back(0x10);
            if (s.size() % 64 == 0)
                s.insert(s.end(), {0xA5, 0xFE, 0xFE});
        }
        s.push_back(b);
    };
    add(0x01, false);
    for (uint8_t b : content)
        add(b, true);
    uint16_t crc = hostCrc(content);
    add(static_cast<uint8_t>(crc), true);
    add(static_cast<uint8_t>(crc >> 8), true);
    add(0x04, false);
    return s;
}

// The stream cut into 64-byte packets, the last padded with zeros.
inline std::vector<Packet> packets(const std::vector<uint8_t>& stream) {
    std::vector<Packet> out;
    for (size_t at = 0; at < stream.size(); at += 64) {
        Packet p{};
        for (size_t i = 0; i < 64 && at + i < stream.size(); ++i)
            p[i] = stream[at + i];
        out.push_back(p);
    }
    return out;
}

// Decodes an answer: the payloads of A5 FE FE packets, unescaped between SOH
// and EOT, CRC checked. Returns false when the answer is no valid frame.
inline bool decodeAnswer(const std::vector<Packet>& answers, std::vector<uint8_t>& content) {
    std::vector<uint8_t> stream;
    for (const Packet& p : answers) {
        if (p[0] != 0xA5 || p[1] != 0xFE || p[2] != 0xFE)
            return false;
        stream.insert(stream.end(), p.begin() + 3, p.end());
    }
    std::vector<uint8_t> data;
    bool started = false, escaped = false, ended = false;
    for (uint8_t b : stream) {
        if (!started) {
            started = b == 0x01;
            continue;
        }
        if (escaped) {
            data.push_back(b);
            escaped = false;
        } else if (b == 0x10) {
            escaped = true;
        } else if (b == 0x04) {
            ended = true;
            break;
        } else {
            data.push_back(b);
        }
    }
    if (!ended || data.size() < 2)
        return false;
    content.assign(data.begin(), data.end() - 2);
    return hostCrc(content) == (data[data.size() - 2] | data[data.size() - 1] << 8);
}

} // namespace test
} // namespace tavixsim
