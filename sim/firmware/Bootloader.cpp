// The bootloader: framed commands tunnelled in A5 FE FE packets, the
// application flash, and the unframed application check A5 FE 00.
//
// A frame is SOH, the escaped content, the CRC-16/XMODEM of the content low
// byte then high byte (escaped), EOT; DLE escapes SOH, EOT and DLE. A
// request frame may span packets and is answered after its EOT. Answers:
//   01            -> 01 <major> <minor>
//   02            -> erases the flash to 0xFF -> 02
//   03 <record>   one binary Intel HEX record (types 00 data, 01 end of
//                 file, 02 segment and 04 linear extended address; the start
//                 address records 03 and 05 are accepted and ignored) -> 03.
//                 Data is programmed as flash is: bits only go from 1 to 0.
//   04 <start> <length> (4 bytes each, least significant first)
//                 -> 04 <crc low> <crc high> over flash[start, start+length)
//   05            jump to the application: no answer
// Refusals come as status packets: a bad record (length, checksum, type,
// address outside the flash) or read-CRC range gives A5 EC 02, a frame
// whose checksum fails or that is too short A5 EC 03, an unknown command
// A5 EC 08.
//
// The application check answers A5 FE 00 <present> <complete> <name 16>
// <version 16>: present when the flash is not blank, complete when an end of
// file record was accepted after the last erase with no bad record since;
// the fields name the application and the version it reports (zero when no
// application is present).
#include "Model.h"

#include <algorithm>

namespace tavixsim {
namespace fw {

namespace {

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kDle = 0x10;
constexpr size_t kTunnelHeader = 3;
constexpr size_t kTunnelPayload = kPacketSize - kTunnelHeader;

struct BootCommand {
    uint8_t command;
    void (Model::*handler)(const std::vector<uint8_t>&, Exchange&);
};

uint32_t littleEndian32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

} // namespace

void FrameDecoder::reset() {
    inFrame = false;
    escaped = false;
    overflow = false;
    content.clear();
}

void FrameDecoder::feed(const uint8_t* data, size_t length, std::vector<std::vector<uint8_t>>& frames) {
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        if (!inFrame) {
            if (b == kSoh) {
                reset();
                inFrame = true;
            }
            continue; // padding and noise between frames
        }
        if (escaped) {
            escaped = false;
        } else if (b == kDle) {
            escaped = true;
            continue;
        } else if (b == kSoh) {
            reset(); // a new frame start: what came before is abandoned
            inFrame = true;
            continue;
        } else if (b == kEot) {
            if (!overflow)
                frames.push_back(content);
            reset();
            continue;
        }
        if (content.size() < kMaxFrame)
            content.push_back(b);
        else
            overflow = true; // still decoded to its end, then dropped
    }
}

// A5 FE FE + 61 stream bytes.
void Model::cmdFramePacket(Exchange& x) {
    std::vector<std::vector<uint8_t>> frames;
    decoder_.feed(&x.request[kTunnelHeader], kTunnelPayload, frames);
    for (const std::vector<uint8_t>& frame : frames) {
        if (mode_ != 1)
            break; // the application started: the rest is not for it
        handleFrame(frame, x);
    }
}

void Model::handleFrame(const std::vector<uint8_t>& frame, Exchange& x) {
    static const BootCommand commands[] = {
        {0x01, &Model::bootReadVersion}, {0x02, &Model::bootErase}, {0x03, &Model::bootProgram},
        {0x04, &Model::bootReadCrc},     {0x05, &Model::bootJump},
    };
    if (frame.size() < 2) {
        x.status(kStatusBadFrame);
        return;
    }
    std::vector<uint8_t> content(frame.begin(), frame.end() - 2);
    uint16_t received = static_cast<uint16_t>(frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
    if (crc16(content.data(), content.size()) != received) {
        x.status(kStatusBadFrame);
        return;
    }
    for (const BootCommand& c : commands)
        if (!content.empty() && content[0] == c.command) {
            (this->*c.handler)(content, x);
            return;
        }
    x.status(kStatusUnknownCommand);
}

void Model::answerFrame(Exchange& x, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> stream{kSoh};
    auto escaped = [&stream](uint8_t b) {
        if (b == kSoh || b == kEot || b == kDle)
            stream.push_back(kDle);
        stream.push_back(b);
    };
    for (uint8_t b : content)
        escaped(b);
    uint16_t crc = crc16(content.data(), content.size());
    escaped(static_cast<uint8_t>(crc));
    escaped(static_cast<uint8_t>(crc >> 8));
    stream.push_back(kEot);
    for (size_t at = 0; at < stream.size(); at += kTunnelPayload) {
        Packet p = makePacket(0xFE, 0xFE);
        size_t n = std::min(kTunnelPayload, stream.size() - at);
        std::copy(stream.begin() + at, stream.begin() + at + n, p.begin() + kTunnelHeader);
        x.answer(p);
    }
}

void Model::bootReadVersion(const std::vector<uint8_t>&, Exchange& x) {
    answerFrame(x, {0x01, bootMajor_, bootMinor_});
}

void Model::bootErase(const std::vector<uint8_t>&, Exchange& x) {
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    imageComplete_ = false;
    imageFaulty_ = false;
    recordBase_ = 0;
    answerFrame(x, {0x02});
}

// 03 <count> <address hi> <address lo> <type> <data...> <checksum>
void Model::bootProgram(const std::vector<uint8_t>& content, Exchange& x) {
    const uint8_t* r = content.data() + 1;
    size_t length = content.size() - 1;
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + r[i]);
    bool valid = length >= 5 && r[0] == length - 5 && sum == 0;
    if (valid) {
        uint8_t count = r[0], type = r[3];
        const uint8_t* data = r + 4;
        uint32_t address = recordBase_ + (static_cast<uint32_t>(r[1]) << 8 | r[2]);
        switch (type) {
        case 0x00:
            valid = address + count <= flash_.size();
            if (valid) {
                for (uint8_t i = 0; i < count; ++i)
                    flash_[address + i] &= data[i];
                imageComplete_ = false;
            }
            break;
        case 0x01:
            valid = count == 0;
            if (valid) {
                imageComplete_ = !imageFaulty_;
                recordBase_ = 0;
            }
            break;
        case 0x02:
        case 0x04:
            valid = count == 2;
            if (valid)
                recordBase_ = (static_cast<uint32_t>(data[0]) << 8 | data[1]) << (type == 0x02 ? 4 : 16);
            break;
        case 0x03:
        case 0x05:
            valid = count == 4;
            break;
        default:
            valid = false;
        }
    }
    if (!valid) {
        imageFaulty_ = true;
        x.status(kStatusInvalidParameter);
        return;
    }
    answerFrame(x, {0x03});
}

void Model::bootReadCrc(const std::vector<uint8_t>& content, Exchange& x) {
    if (content.size() != 9) {
        x.status(kStatusInvalidParameter);
        return;
    }
    uint32_t start = littleEndian32(content, 1), length = littleEndian32(content, 5);
    if (start > flash_.size() || length > flash_.size() - start) {
        x.status(kStatusInvalidParameter);
        return;
    }
    uint16_t crc = crc16(flash_.data() + start, length);
    answerFrame(x, {0x04, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)});
}

void Model::bootJump(const std::vector<uint8_t>&, Exchange& x) {
    restart(x.now, 0);
}

// An application image carries its version as the text "TAVIXFW " and the
// version (digits and points, up to 15) within its first 4 KiB.
std::string Model::versionInImage() const {
    static const std::string marker = "TAVIXFW ";
    const size_t window = std::min<size_t>(flash_.size(), 4096);
    auto end = flash_.begin() + static_cast<std::ptrdiff_t>(window);
    auto at = std::search(flash_.begin(), end, marker.begin(), marker.end());
    if (at == end) return std::string();
    std::string version;
    for (auto c = at + static_cast<std::ptrdiff_t>(marker.size()); c != end && version.size() < 15; ++c) {
        if (!((*c >= '0' && *c <= '9') || *c == '.')) break;
        version.push_back(static_cast<char>(*c));
    }
    return version;
}

bool Model::applicationPresent() const {
    return std::any_of(flash_.begin(), flash_.end(), [](uint8_t b) { return b != 0xFF; });
}

// A5 FE 00 00 (not framed).
void Model::cmdCheckApplication(Exchange& x) {
    Packet p = makePacket(0xFE, 0x00);
    bool present = applicationPresent();
    p[3] = present ? 1 : 0;
    p[4] = present && imageComplete_ ? 1 : 0;
    if (present) {
        const std::string& version = updatedFirmwareText_.empty() ? versionText_[2] : updatedFirmwareText_;
        putText(p, 5, 16, versionText_[0], false);
        putText(p, 21, 16, version, false);
    }
    x.answer(p);
}

} // namespace fw
} // namespace tavixsim
