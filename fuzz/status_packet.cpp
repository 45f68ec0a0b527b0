// Fuzz target: the instrument's status packet and the checks every reply
// gets (the acknowledgement checks and the data-query checks), with the
// last-error text that a status packet with code 0xFF carries and the copy
// of that text into host buffers of any length.
//
// Input: one reply packet (up to 64 bytes, zero-padded), then the command
// identifier of the query it answers, then the length of the host's text
// buffer (a signed byte, so that zero and negative lengths come up).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "link/TAVIXLink.h"
#include "support/TAVIXLinkTestAccess.h"

using LinkAccess = TAVIXSystem::TAVIXLinkTestAccess;
using Link = TAVIXSystem::TAVIXLink;
using tavixfuzz::Input;

namespace {

const int PACKET_SIZE = 64;
const char EARLIER_TEXT[] = "text of an earlier status";

TAVIXError expectedStatus(uint8_t code) {
    if (code <= 0x01) return TAVIX_OK;
    if (code == 0x02) return TAVIX_ERR_INVALID_PARAMETER;
    if (code <= 0x07) return static_cast<TAVIXError>(-50 - code);
    if (code == 0xFF) return TAVIX_ERR_DEVICE_MESSAGE;
    return TAVIX_ERR_BAD_RESPONSE;
}

// The text a status packet leaves behind: for code 0xFF bytes 6 onward up
// to the first zero byte (at most 58), otherwise none.
std::string expectedText(const uint8_t* packet) {
    if (packet[2] != 0xFF) return std::string();
    std::string text;
    for (int i = 6; i < PACKET_SIZE && packet[i] != 0; ++i) text.push_back(static_cast<char>(packet[i]));
    return text;
}

// The stored text as the host reads it into a buffer of exactly `length`
// bytes (heap memory of that size, so that a write past it is caught).
void checkHostCopy(Link& link, const std::string& stored, int length) {
    if (length <= 0) {
        char guard = 0x5A;
        link.getLastErrStr(&guard, length);
        FUZZ_REQUIRE(guard == 0x5A);
        link.getLastErrStr(nullptr, length);
        return;
    }
    std::vector<char> buffer(static_cast<size_t>(length), 0x5A);
    link.getLastErrStr(buffer.data(), length);
    const size_t kept =
        stored.size() < static_cast<size_t>(length - 1) ? stored.size() : static_cast<size_t>(length - 1);
    FUZZ_REQUIRE(std::memcmp(buffer.data(), stored.data(), kept) == 0);
    FUZZ_REQUIRE(buffer[kept] == '\0');
}

std::string storedText(Link& link) {
    char text[128];
    link.getLastErrStr(text, sizeof text);
    return std::string(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    uint8_t packet[PACKET_SIZE];
    input.bytes(packet, PACKET_SIZE);
    const uint8_t command = input.byte();
    const int hostLength = static_cast<int8_t>(input.byte());

    Link link;

    // The status decoding itself.
    LinkAccess::setLastErrorText(link, EARLIER_TEXT, sizeof EARLIER_TEXT);
    FUZZ_REQUIRE(link.ecPacketToError(packet) == expectedStatus(packet[2]));
    const std::string text = expectedText(packet);
    FUZZ_REQUIRE(storedText(link) == text);
    FUZZ_REQUIRE(LinkAccess::lastErrorText(link)[sizeof LinkAccess::lastErrorText(link) - 1] == '\0');
    checkHostCopy(link, text, hostLength);

    // An acknowledged command: only a status packet is an answer, and only
    // its decoding touches the text.
    LinkAccess::setLastErrorText(link, EARLIER_TEXT, sizeof EARLIER_TEXT);
    const bool sync = packet[0] == 0xA5;
    const bool statusPacket = sync && packet[1] == 0xEC;
    TAVIXError expected = !sync           ? TAVIX_ERR_BAD_SYNC
                          : !statusPacket ? TAVIX_ERR_BAD_RESPONSE
                                          : expectedStatus(packet[2]);
    FUZZ_REQUIRE(link.checkAckResponse(packet) == expected);
    FUZZ_REQUIRE(storedText(link) == (statusPacket ? text : std::string(EARLIER_TEXT)));

    // A data query: a status packet is a refusal (a success status without
    // data is no answer either), anything else must echo the command.
    LinkAccess::setLastErrorText(link, EARLIER_TEXT, sizeof EARLIER_TEXT);
    if (!sync) {
        expected = TAVIX_ERR_BAD_SYNC;
    } else if (statusPacket) {
        expected = expectedStatus(packet[2]) == TAVIX_OK ? TAVIX_ERR_BAD_RESPONSE : expectedStatus(packet[2]);
    } else {
        expected = packet[1] == command ? TAVIX_OK : TAVIX_ERR_BAD_RESPONSE;
    }
    FUZZ_REQUIRE(link.checkDataResponse(packet, command) == expected);
    FUZZ_REQUIRE(storedText(link) == (statusPacket ? text : std::string(EARLIER_TEXT)));
    return 0;
}
