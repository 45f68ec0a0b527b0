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
#include "Bootloader.h"
#include "TAVIXProtocol.h"

#include "tavixsim.h"

#include <algorithm>

namespace tavixsim {
namespace fw {

namespace {

using tavixprotocol::DLE;
using tavixprotocol::EOT;
using tavixprotocol::SOH;
using tavixprotocol::tunnelChannel;
using tavixprotocol::tunnelFrameData;
namespace command = tavixprotocol::bootloader;
constexpr size_t tunnelHeaderSize = tavixprotocol::tunnelHeaderSize;
constexpr size_t tunnelPayload = packetSize - tunnelHeaderSize;
constexpr uint8_t jumpCommand = command::btldrJumpToApplication;

uint32_t littleEndian32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

} // namespace

void FrameDecoder::reset() {
    inFrame_ = false;
    escaped_ = false;
    overflow_ = false;
    content_.clear();
}

void FrameDecoder::feed(const uint8_t* data, size_t length, std::vector<std::vector<uint8_t>>& frames) {
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        if (!inFrame_) {
            if (b == SOH) {
                reset();
                inFrame_ = true;
            }
            continue; // padding and noise between frames
        }
        if (escaped_) {
            escaped_ = false;
        } else if (b == DLE) {
            escaped_ = true;
            continue;
        } else if (b == SOH) {
            reset(); // a new frame start: what came before is abandoned
            inFrame_ = true;
            continue;
        } else if (b == EOT) {
            if (!overflow_) frames.push_back(content_);
            reset();
            continue;
        }
        if (content_.size() < maxFrame)
            content_.push_back(b);
        else
            overflow_ = true; // still decoded to its end, then dropped
    }
}

BootloaderState::BootloaderState() : flash_(TAVIXSIM_FLASH_SIZE, 0xFF) {}

void BootloaderState::setVersion(int major, int minor) {
    major_ = static_cast<uint8_t>(major);
    minor_ = static_cast<uint8_t>(minor);
}

void BootloaderState::restart() {
    recordBase_ = 0;
    decoder_.reset();
}

bool BootloaderState::framePacket(Exchange& x) {
    std::vector<Bytes> frames;
    decoder_.feed(&x.request[tunnelHeaderSize], tunnelPayload, frames);
    for (const Bytes& frame : frames)
        if (handleFrame(frame, x)) return true;
    return false;
}

bool BootloaderState::handleFrame(const Bytes& frame, Exchange& x) {
    static const struct {
        uint8_t command;
        void (BootloaderState::*handler)(const Bytes&, Exchange&);
    } commands[] = {
        {command::btldrReadVersion, &BootloaderState::readVersion},
        {command::btldrEraseFlash, &BootloaderState::erase},
        {command::btldrProgramFlash, &BootloaderState::program},
        {command::btldrReadCrc, &BootloaderState::readCrc},
    };
    if (frame.size() < 2) {
        x.status(Status::badFrame);
        return false;
    }
    Bytes content(frame.begin(), frame.end() - 2);
    uint16_t received = static_cast<uint16_t>(frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
    if (crc16(content.data(), content.size()) != received) {
        x.status(Status::badFrame);
        return false;
    }
    if (!content.empty() && content[0] == jumpCommand) return true; // no answer: the application starts
    for (const auto& c : commands)
        if (!content.empty() && content[0] == c.command) {
            (this->*c.handler)(content, x);
            return false;
        }
    x.status(Status::unknownCommand);
    return false;
}

void BootloaderState::answerFrame(Exchange& x, const Bytes& content) const {
    Bytes stream{SOH};
    auto escaped = [&stream](uint8_t b) {
        if (b == SOH || b == EOT || b == DLE) stream.push_back(DLE);
        stream.push_back(b);
    };
    for (uint8_t b : content) escaped(b);
    uint16_t crc = crc16(content.data(), content.size());
    escaped(static_cast<uint8_t>(crc));
    escaped(static_cast<uint8_t>(crc >> 8));
    stream.push_back(EOT);
    for (size_t at = 0; at < stream.size(); at += tunnelPayload) {
        Packet p = makePacket(tunnelChannel, tunnelFrameData);
        size_t n = std::min(tunnelPayload, stream.size() - at);
        std::copy(stream.begin() + at, stream.begin() + at + n, p.begin() + tunnelHeaderSize);
        x.answer(p);
    }
}

void BootloaderState::readVersion(const Bytes&, Exchange& x) { answerFrame(x, {command::btldrReadVersion, major_, minor_}); }

void BootloaderState::erase(const Bytes&, Exchange& x) {
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    imageComplete_ = false;
    imageFaulty_ = false;
    recordBase_ = 0;
    answerFrame(x, {command::btldrEraseFlash});
}

void BootloaderState::program(const Bytes& content, Exchange& x) {
    if (!programRecord(content)) {
        imageFaulty_ = true;
        x.status(Status::invalidParameter);
        return;
    }
    answerFrame(x, {command::btldrProgramFlash});
}

// 03 <count> <address hi> <address lo> <type> <data...> <checksum>; false
// for a record that is not programmed.
bool BootloaderState::programRecord(const Bytes& content) {
    const uint8_t* r = content.data() + 1;
    size_t length = content.size() - 1;
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + r[i]);
    if (!(length >= 5 && r[0] == length - 5 && sum == 0)) return false;
    uint8_t count = r[0], type = r[3];
    const uint8_t* data = r + 4;
    uint32_t address = recordBase_ + (static_cast<uint32_t>(r[1]) << 8 | r[2]);
    switch (type) {
    case 0x00:
        if (address + count > flash_.size()) return false;
        for (uint8_t i = 0; i < count; ++i) flash_[address + i] &= data[i];
        imageComplete_ = false;
        return true;
    case 0x01:
        if (count != 0) return false;
        imageComplete_ = !imageFaulty_;
        recordBase_ = 0;
        return true;
    case 0x02:
    case 0x04:
        if (count != 2) return false;
        recordBase_ = (static_cast<uint32_t>(data[0]) << 8 | data[1]) << (type == 0x02 ? 4 : 16);
        return true;
    case 0x03:
    case 0x05:
        return count == 4;
    default:
        return false;
    }
}

void BootloaderState::readCrc(const Bytes& content, Exchange& x) {
    if (!x.accepts(content.size() == 9)) return;
    uint32_t start = littleEndian32(content, 1), length = littleEndian32(content, 5);
    if (!x.accepts(start <= flash_.size() && length <= flash_.size() - start)) return;
    uint16_t crc = crc16(flash_.data() + start, length);
    answerFrame(x, {command::btldrReadCrc, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)});
}

// An application image carries its version as the text "TAVIXFW " and the
// version (digits and points, up to 15) within its first 4 KiB.
std::string BootloaderState::versionInImage() const {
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

bool BootloaderState::applicationPresent() const {
    return std::any_of(flash_.begin(), flash_.end(), [](uint8_t b) { return b != 0xFF; });
}

// A5 FE 00 00 (not framed).
void BootloaderState::answerApplicationCheck(Exchange& x, const std::string& name, const std::string& version) const {
    namespace at = tavixprotocol::reply::btldrCheckApplication;
    Packet p = makePacket(tavixprotocol::command::btldrCheckApplication, tavixprotocol::sub::btldrCheckApplication);
    bool present = applicationPresent();
    p[at::flag1.offset] = present ? 1 : 0;
    p[at::flag2.offset] = present && imageComplete_ ? 1 : 0;
    if (present) {
        putText(p, at::field1.offset, at::field1.width, name, false);
        putText(p, at::field2.offset, at::field2.width, version, false);
    }
    x.answer(p);
}

} // namespace fw
} // namespace tavixsim
