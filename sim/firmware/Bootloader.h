// The bootloader: its framed commands, the application flash and the
// application check (Bootloader.cpp).
#pragma once

#include "Exchange.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace tavixsim {
namespace fw {

// Incoming bootloader byte stream: hunts for SOH, then collects the frame's
// unescaped bytes up to EOT. The escape state runs from the frame start, so
// a DLE escapes exactly the next byte, also across packets.
class FrameDecoder {
public:
    void reset();
    // Feeds stream bytes; every frame that ends among them is appended.
    void feed(const uint8_t* data, size_t length, std::vector<std::vector<uint8_t>>& frames);

private:
    static constexpr size_t maxFrame = 1024; // longer is garbage: dropped
    bool inFrame_ = false;
    bool escaped_ = false;
    bool overflow_ = false;
    std::vector<uint8_t> content_;
};

class BootloaderState {
public:
    BootloaderState();

    const std::vector<uint8_t>& flash() const { return flash_; }
    void setVersion(int major, int minor);
    // A change of mode: a frame half received is abandoned.
    void resetDecoder() { decoder_.reset(); }
    // A restart: the extended address of the records starts at 0 again.
    void restart();
    // The version an application image carries ("" when none).
    std::string versionInImage() const;

    // A5 FE FE + 61 stream bytes. True when a frame in them started the
    // application; what follows it is not for the bootloader.
    bool framePacket(Exchange& x);
    // A5 FE 00: the application check, naming the application and the
    // version it will report.
    void answerApplicationCheck(Exchange& x, const std::string& name, const std::string& version) const;

    // State.cpp
    void save(std::ostream& out) const;
    bool load(const std::string& key, std::istream& in);

private:
    typedef std::vector<uint8_t> Bytes;
    bool handleFrame(const Bytes& frame, Exchange& x);
    void answerFrame(Exchange& x, const Bytes& content) const;
    void readVersion(const Bytes& content, Exchange& x);
    void erase(const Bytes& content, Exchange& x);
    void program(const Bytes& content, Exchange& x);
    void readCrc(const Bytes& content, Exchange& x);
    bool programRecord(const Bytes& content);
    bool applicationPresent() const;

    FrameDecoder decoder_;
    std::vector<uint8_t> flash_;
    uint8_t major_ = 1;
    uint8_t minor_ = 2;
    uint32_t recordBase_ = 0;
    bool imageComplete_ = false;
    bool imageFaulty_ = false;
};

} // namespace fw
} // namespace tavixsim
