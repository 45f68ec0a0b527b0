// Fuzz target: the bootloader's answer path. The answer collector
// (waitReadBtldrData) takes tunnelled packets from the general-response
// queue of a link, which is filled here directly with the fuzzer's packets
// (as the general reader would) and whose response time-out is 0, so that a
// queue that runs dry ends the collection at once. The collected stream then
// goes through the frame decoder (GetReceiveFrame) as executeBtldrCommand
// hands it on. Both are compared with a collector and a decoder written from
// the frame layout; a third mode encodes the input as a request frame
// (GetTransmitFrame) and sends it round: what the encoder produced must be
// collected and decoded back to exactly the input.
//
// Input: a mode byte, a capacity byte, then the packets (64 bytes each as
// they come, or 61-byte payloads behind a tunnel header) or the content of
// a frame.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Crc16.h"
#include "FuzzSupport.h"
#include "link/TAVIXLink.h"
#include "support/TAVIXLinkTestAccess.h"

using LinkAccess = TAVIXSystem::TAVIXLinkTestAccess;
using Link = TAVIXSystem::TAVIXLink;
using tavixfuzz::Input;

namespace {

const unsigned PACKET_SIZE = 64;
const unsigned HEADER_SIZE = 3;
const unsigned PAYLOAD_SIZE = PACKET_SIZE - HEADER_SIZE;
const unsigned ANSWER_CAPACITY = 1000; // what executeBtldrCommand collects into
const size_t MAX_PACKETS = 24;

const uint8_t SOH = 0x01, EOT = 0x04, DLE = 0x10;

typedef std::vector<uint8_t> Bytes;

// memcmp for lengths that may be 0 (with pointers that may then be null).
bool sameBytes(const uint8_t* a, const uint8_t* b, size_t length) {
    return length == 0 || std::memcmp(a, b, length) == 0;
}

TAVIXError deviceStatus(uint8_t code) {
    if (code <= 0x01) return TAVIX_OK;
    if (code == 0x02) return TAVIX_ERR_INVALID_PARAMETER;
    if (code <= 0x07) return static_cast<TAVIXError>(-50 - code);
    if (code == 0xFF) return TAVIX_ERR_DEVICE_MESSAGE;
    return TAVIX_ERR_BAD_RESPONSE;
}

struct Collection {
    TAVIXError status = TAVIX_ERR_READ_TIMEOUT; // the queue ran dry
    Bytes stream;
    size_t consumed = 0;
};

// The collection: data packets' payloads one after another (what lies
// beyond the capacity dropped) up to the first packet holding an unescaped
// EOT; the escape state runs on from packet to packet. Any other packet ends
// the collection with its status.
Collection expectedCollection(const std::vector<Bytes>& packets, unsigned capacity) {
    Collection c;
    bool escaped = false;
    for (const Bytes& p : packets) {
        ++c.consumed;
        if (p[0] != 0xA5) {
            c.status = TAVIX_ERR_BAD_SYNC;
            return c;
        }
        if (p[1] == 0xEC) {
            const TAVIXError status = deviceStatus(p[2]);
            c.status = status == TAVIX_OK ? TAVIX_ERR_BAD_RESPONSE : status;
            return c;
        }
        if (p[1] != 0xFE || p[2] != 0xFE) {
            c.status = TAVIX_ERR_BAD_RESPONSE;
            return c;
        }
        bool ended = false;
        for (unsigned i = HEADER_SIZE; i < PACKET_SIZE && c.stream.size() < capacity; ++i) {
            const uint8_t b = p[i];
            c.stream.push_back(b);
            if (ended) continue;
            if (escaped) {
                escaped = false;
            } else if (b == EOT) {
                ended = true;
            } else if (b == DLE) {
                escaped = true;
            }
        }
        if (ended) {
            c.status = TAVIX_OK;
            return c;
        }
        if (c.stream.size() >= capacity) {
            c.status = TAVIX_ERR_BTLDR_NO_FRAME_END;
            return c;
        }
    }
    return c;
}

struct Frame {
    TAVIXError status;
    Bytes content;
    unsigned contentLength = 0;
};

// The frame: from the first unescaped SOH to the first unescaped EOT after
// it, escapes removed, an unescaped SOH inside starting it again; the last
// two bytes are the CRC of the rest, low byte first.
Frame expectedFrame(const Bytes& stream, unsigned capacity) {
    Frame f{TAVIX_ERR_BTLDR_NO_FRAME_START, Bytes(), 0};
    size_t start = stream.size();
    bool escaped = false;
    for (size_t i = 0; i < stream.size(); ++i) {
        if (escaped) {
            escaped = false;
        } else if (stream[i] == SOH) {
            start = i;
            break;
        } else if (stream[i] == DLE) {
            escaped = true;
        }
    }
    if (start == stream.size()) return f;
    Bytes decoded;
    bool ended = false;
    escaped = false;
    for (size_t i = start + 1; i < stream.size() && !ended; ++i) {
        const uint8_t b = stream[i];
        if (!escaped) {
            if (b == EOT) {
                ended = true;
                continue;
            }
            if (b == DLE) {
                escaped = true;
                continue;
            }
            if (b == SOH) {
                decoded.clear();
                continue;
            }
        }
        escaped = false;
        decoded.push_back(b);
    }
    f.status = TAVIX_ERR_BTLDR_NO_FRAME_END;
    if (!ended) return f;
    f.status = TAVIX_ERR_BTLDR_BAD_FRAME;
    if (decoded.size() > capacity) {
        f.contentLength = static_cast<unsigned>(decoded.size());
        return f;
    }
    if (decoded.size() < 2) return f;
    const size_t length = decoded.size() - 2;
    f.content.assign(decoded.begin(), decoded.begin() + static_cast<long>(length));
    f.contentLength = static_cast<unsigned>(length);
    const uint16_t received = static_cast<uint16_t>(decoded[length] | decoded[length + 1] << 8);
    f.status = tavixcommon::crc16Xmodem(f.content.data(), length) == received ? TAVIX_OK : TAVIX_ERR_BTLDR_BAD_FRAME;
    return f;
}

// What the general reader does with each packet, all at once.
void queuePackets(Link& link, const std::vector<Bytes>& packets) {
    for (const Bytes& p : packets) {
        LinkAccess::genQueue(link).emplace_back();
        std::memcpy(LinkAccess::genQueue(link).back().bytes, p.data(), PACKET_SIZE);
    }
    if (!packets.empty()) TAVIXSystem::os::releaseSemaphore(LinkAccess::genDataSignal(link));
}

// Collects from the queue and decodes the result, as executeBtldrCommand
// does, checking both steps. Returns the decoded frame's status (or the
// collection's, when that failed) and the content.
TAVIXError collectAndDecode(Link& link, const std::vector<Bytes>& packets, unsigned capacity, Bytes& content) {
    queuePackets(link, packets);
    const Collection expected = expectedCollection(packets, capacity);

    // Heap memory of exactly the capacity, so that a write past it is caught.
    Bytes collected(capacity);
    unsigned collectedLength = 0xFFFFFFFFu;
    const TAVIXError status = LinkAccess::waitReadBtldrData(link, collected.data(), capacity, &collectedLength);
    FUZZ_REQUIRE(status == expected.status);
    FUZZ_REQUIRE(LinkAccess::genQueue(link).size() == packets.size() - expected.consumed);
    FUZZ_REQUIRE(collectedLength <= capacity);
    if (status == TAVIX_OK) {
        FUZZ_REQUIRE(collectedLength == expected.stream.size());
        FUZZ_REQUIRE(sameBytes(collected.data(), expected.stream.data(), collectedLength));
    }
    LinkAccess::clearGenQueue(link);
    if (status != TAVIX_OK) return status;

    // The answer buffer has the size of the collected stream.
    Bytes stream(collected.begin(), collected.begin() + collectedLength);
    Bytes answer(collectedLength);
    unsigned answerLength = 0xFFFFFFFFu;
    const TAVIXError frameStatus =
        Link::GetReceiveFrame(stream.data(), collectedLength, answer.data(), collectedLength, &answerLength);
    const Frame frame = expectedFrame(stream, collectedLength);
    FUZZ_REQUIRE(frameStatus == frame.status);
    FUZZ_REQUIRE(answerLength == frame.contentLength);
    if (frameStatus == TAVIX_OK) {
        FUZZ_REQUIRE(sameBytes(answer.data(), frame.content.data(), answerLength));
        content = frame.content;
    }
    return frameStatus;
}

std::vector<Bytes> splitIntoPackets(const uint8_t* data, size_t length, bool addHeader) {
    const size_t chunk = addHeader ? PAYLOAD_SIZE : PACKET_SIZE;
    std::vector<Bytes> packets;
    for (size_t at = 0; at < length && packets.size() < MAX_PACKETS; at += chunk) {
        Bytes p(PACKET_SIZE, 0);
        const size_t n = length - at < chunk ? length - at : chunk;
        if (addHeader) {
            p[0] = 0xA5;
            p[1] = 0xFE;
            p[2] = 0xFE;
        }
        std::memcpy(p.data() + (addHeader ? HEADER_SIZE : 0), data + at, n);
        packets.push_back(p);
    }
    return packets;
}

void roundTrip(Link& link, const uint8_t* content, size_t length, unsigned shortCapacity) {
    if (length == 0) {
        FUZZ_REQUIRE(Link::GetTransmitFrame(content, 0, nullptr, 0) == 0);
        return;
    }
    const unsigned n = static_cast<unsigned>(length);
    const unsigned frameLength = Link::GetTransmitFrame(content, n, nullptr, 0);
    Bytes frame(frameLength);
    FUZZ_REQUIRE(Link::GetTransmitFrame(content, n, frame.data(), frameLength) == frameLength);
    // A buffer too small takes the beginning of the same stream.
    if (shortCapacity < frameLength) {
        Bytes partial(shortCapacity);
        FUZZ_REQUIRE(Link::GetTransmitFrame(content, n, partial.data(), shortCapacity) == frameLength);
        FUZZ_REQUIRE(sameBytes(partial.data(), frame.data(), shortCapacity));
    }
    // Whole packets, each opening with the tunnel header; the pipe write
    // pads the last one with zeros.
    std::vector<Bytes> packets;
    for (unsigned at = 0; at < frameLength; at += PACKET_SIZE) {
        FUZZ_REQUIRE(frame[at] == 0xA5 && at + 2 < frameLength && frame[at + 1] == 0xFE && frame[at + 2] == 0xFE);
        Bytes p(PACKET_SIZE, 0);
        const unsigned k = frameLength - at < PACKET_SIZE ? frameLength - at : PACKET_SIZE;
        std::memcpy(p.data(), frame.data() + at, k);
        packets.push_back(p);
    }
    // An instrument answers with frames of the same form; one that fits
    // into the answer buffer comes back as it was.
    if (packets.size() * PAYLOAD_SIZE > ANSWER_CAPACITY) return;
    Bytes decoded;
    FUZZ_REQUIRE(collectAndDecode(link, packets, ANSWER_CAPACITY, decoded) == TAVIX_OK);
    FUZZ_REQUIRE(decoded.size() == length && sameBytes(decoded.data(), content, length));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    const uint8_t mode = input.byte();
    const uint8_t capacityByte = input.byte();
    size_t length = 0;
    const uint8_t* rest = input.rest(length);

    Link link;
    LinkAccess::connected(link) = true; // the collector takes packets only from a connected link
    LinkAccess::dataReadTimeout(link) = 0;
    switch (mode % 3) {
    case 0:
    case 1: {
        const unsigned capacity = (capacityByte & 0x80) != 0 ? ANSWER_CAPACITY : capacityByte;
        Bytes content;
        collectAndDecode(link, splitIntoPackets(rest, length, mode % 3 == 1), capacity, content);
        break;
    }
    default:
        if (length <= 400) roundTrip(link, rest, length, capacityByte);
        break;
    }
    LinkAccess::connected(link) = false;
    return 0;
}
