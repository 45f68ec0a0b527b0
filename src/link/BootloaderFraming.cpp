// Bootloader framing: the byte-stuffed, CRC-protected frames of the
// instrument's bootloader, tunnelled in 64-byte packets on the command pipe.
//
// Stream on the wire (both directions): every 64 bytes start with the tunnel
// header A5 FE FE; inside, a frame is SOH, the escaped content, the escaped
// CRC-16/XMODEM of the content (low byte first), EOT. DLE escapes exactly the
// one byte after it, so whether a control byte is "unescaped" can only be
// told by walking the bytes from the start with an escape state: looking at
// the single byte before it would take DLE DLE EOT (a data DLE, then the end
// of the frame) for an escaped EOT.
#include <cstring>
#include <new>

#include "Crc16.h"
#include "link/Exchange.h"
#include "link/Protocol.h"

namespace TAVIXSystem {

namespace {

// The frame travels in the application's packets, unsigned here because
// the framing counts in unsigned bytes.
const unsigned int tunnelPacketSize = static_cast<unsigned int>(packetSize);
const unsigned int payloadSize = tunnelPacketSize - tunnelHeaderSize; // 61

// The answer of one exchange is collected into this many bytes.
const unsigned int reassemblyCapacity = 1000;

bool isControl(unsigned char byte) { return byte == SOH || byte == EOT || byte == DLE; }

// Walks `length` bytes with the escape state `escaped` (carried in and out,
// so that a stream can be scanned in pieces) and returns the index of the
// first unescaped `control`, or -1. When found, the state is left as it was
// at that byte (cleared); otherwise it is the state after the last byte.
int64_t scanForControl(const unsigned char* data, unsigned int length, unsigned char control, bool& escaped) {
    for (unsigned int i = 0; i < length; ++i) {
        if (escaped) {
            escaped = false;
            continue;
        }
        if (data[i] == control) return static_cast<int64_t>(i);
        if (data[i] == DLE) escaped = true;
    }
    return -1;
}

void storeByte(unsigned char* buffer, unsigned int capacity, unsigned char byte, unsigned int& position) {
    if (position < capacity) buffer[position++] = byte;
}

void addTunnelHeaderIfDue(unsigned char* buffer, unsigned int capacity, unsigned int& position, unsigned int& count) {
    if (count % tunnelPacketSize != 0) return;
    storeByte(buffer, capacity, syncByte, position);
    storeByte(buffer, capacity, tunnelChannel, position);
    storeByte(buffer, capacity, tunnelFrameData, position);
    count += tunnelHeaderSize;
}

} // namespace

// The tree's one CRC-16 (common/Crc16.h); the link names its table and its
// function as the framing code always has.
const uint16_t (&TAVIXLink::crc_table)[16] = tavixcommon::crc16Table;

uint16_t TAVIXLink::CalculateCrc(const unsigned char* data, unsigned int length) {
    return tavixcommon::crc16Xmodem(data, length);
}

bool TAVIXLink::containsEndOfFrame(const unsigned char* data, unsigned int length) {
    return findControlCharIndex(data, length, EOT) >= 0;
}

int64_t TAVIXLink::findControlCharIndex(const unsigned char* data, unsigned int length, unsigned char control) {
    if (data == nullptr) return -1;
    bool escaped = false;
    return scanForControl(data, length, control, escaped);
}

void TAVIXLink::addTransmitFrameByte(unsigned char* buffer, unsigned int capacity, unsigned char byte, bool escape,
                                     unsigned int& position, unsigned int& count) {
    addTunnelHeaderIfDue(buffer, capacity, position, count);
    if (escape && isControl(byte)) {
        storeByte(buffer, capacity, DLE, position);
        ++count;
        // A DLE may end a packet: its byte then follows the next header.
        addTunnelHeaderIfDue(buffer, capacity, position, count);
    }
    storeByte(buffer, capacity, byte, position);
    ++count;
}

unsigned int TAVIXLink::GetTransmitFrame(const unsigned char* command, unsigned int length, unsigned char* buffer,
                                         unsigned int capacity) {
    if (command == nullptr) length = 0;
    if (buffer == nullptr) capacity = 0;
    if (length == 0) return 0;

    const uint16_t crc = CalculateCrc(command, length);
    unsigned int position = 0;
    unsigned int count = 0;
    addTransmitFrameByte(buffer, capacity, SOH, false, position, count);
    for (unsigned int i = 0; i < length; ++i) addTransmitFrameByte(buffer, capacity, command[i], true, position, count);
    addTransmitFrameByte(buffer, capacity, static_cast<unsigned char>(crc & 0xFF), true, position, count);
    addTransmitFrameByte(buffer, capacity, static_cast<unsigned char>(crc >> 8), true, position, count);
    addTransmitFrameByte(buffer, capacity, EOT, false, position, count);
    return count;
}

TAVIXError TAVIXLink::GetReceiveFrame(const unsigned char* stream, unsigned int streamLength, unsigned char* content,
                                      unsigned int capacity, unsigned int* contentLength) {
    if (contentLength != nullptr) *contentLength = 0;
    if (stream == nullptr) return TAVIX_ERR_BTLDR_NO_FRAME_START;
    if (content == nullptr) capacity = 0;

    bool escaped = false;
    const int64_t start = scanForControl(stream, streamLength, SOH, escaped);
    if (start < 0) return TAVIX_ERR_BTLDR_NO_FRAME_START;

    // One pass from the byte after SOH to the first unescaped EOT. An
    // unescaped SOH inside means the instrument restarted its frame: what was
    // decoded so far is dropped.
    unsigned int count = 0;
    bool ended = false;
    escaped = false;
    for (unsigned int i = static_cast<unsigned int>(start) + 1; i < streamLength; ++i) {
        const unsigned char b = stream[i];
        if (!escaped) {
            if (b == EOT) {
                ended = true;
                break;
            }
            if (b == DLE) {
                escaped = true;
                continue;
            }
            if (b == SOH) {
                count = 0;
                continue;
            }
        }
        escaped = false;
        if (count < capacity) content[count] = b;
        ++count;
    }
    if (!ended) return TAVIX_ERR_BTLDR_NO_FRAME_END;

    if (count > capacity) {
        if (contentLength != nullptr) *contentLength = count;
        return TAVIX_ERR_BTLDR_BAD_FRAME;
    }
    if (count < 2) return TAVIX_ERR_BTLDR_BAD_FRAME;

    const unsigned int dataLength = count - 2;
    const uint16_t received = static_cast<uint16_t>(content[dataLength] | (content[dataLength + 1] << 8));
    if (contentLength != nullptr) *contentLength = dataLength;
    if (CalculateCrc(content, dataLength) != received) return TAVIX_ERR_BTLDR_BAD_FRAME;
    return TAVIX_OK;
}

TAVIXError TAVIXLink::waitReadBtldrData(unsigned char* buffer, unsigned int capacity, unsigned int* streamLength) {
    if (streamLength != nullptr) *streamLength = 0;
    if (buffer == nullptr) capacity = 0;

    unsigned int stored = 0;  // bytes of the collected stream held in the buffer
    bool escaped = false;     // escape state at the end of what has been scanned
    unsigned char packet[tunnelPacketSize];
    for (;;) {
        const TAVIXError waited = waitReadGenData(packet, packetSize);
        if (waited != TAVIX_OK) return waited;

        // Anything but a tunnelled data packet means the instrument is not
        // sending the answer frame (it is not in its bootloader, or it reports
        // an error): say so now instead of waiting for an end that will not
        // come.
        const TAVIXError checked = checkDataResponse(packet, tunnelChannel);
        if (checked != TAVIX_OK) return checked;
        if (packet[2] != tunnelFrameData) return TAVIX_ERR_BAD_RESPONSE;

        unsigned int take = capacity - stored;
        if (take > payloadSize) take = payloadSize;
        if (take > 0) std::memcpy(buffer + stored, packet + tunnelHeaderSize, take);
        // The escape state runs on from the previous payload, so an EOT that
        // opens this payload after a DLE that closed the last one is data.
        const bool ended = scanForControl(buffer + stored, take, EOT, escaped) >= 0;
        stored += take;
        // The length reported is what the buffer holds: payload beyond the
        // capacity is dropped, and an answer frame must end within it.
        if (streamLength != nullptr) *streamLength = stored;
        if (ended) return TAVIX_OK;
        // Full without an end: a frame can no longer fit, so an instrument
        // that keeps sending does not hold the caller any longer.
        if (stored >= capacity) return TAVIX_ERR_BTLDR_NO_FRAME_END;
    }
}

TAVIXError TAVIXLink::executeBtldrCommand(const unsigned char* command, unsigned int length, unsigned char** answer,
                                          unsigned int& answerLength) {
    answerLength = 0;
    if (answer != nullptr) *answer = nullptr;
    CommandExchange exchange(*this);
    if (exchange.status() != TAVIX_OK) return exchange.status();

    TAVIXError result = TAVIX_OK;
    const unsigned int frameLength = GetTransmitFrame(command, length, nullptr, 0);
    unsigned char* frame = nullptr;
    if (frameLength == 0) {
        // An empty command has no frame at all; there is nothing to send.
        result = TAVIX_ERR_BTLDR_NO_DATA;
    } else {
        frame = new (std::nothrow) unsigned char[frameLength];
        if (frame == nullptr) result = TAVIX_ERR_OUT_OF_MEMORY;
    }

    if (result == TAVIX_OK) {
        GetTransmitFrame(command, length, frame, frameLength);
        // A command whose answer is not awaited owes none.
        if (answer == nullptr) exchange.expect(0);
        result = exchange.send(frame, static_cast<int>(frameLength));
    }

    if (result == TAVIX_OK && answer != nullptr) {
        unsigned char collected[reassemblyCapacity];
        unsigned int collectedLength = 0;
        result = waitReadBtldrData(collected, reassemblyCapacity, &collectedLength);
        // An answer frame that did not come in time, or not whole, may still
        // come: the next exchange puts the link in step before it sends.
        if (result == TAVIX_OK) exchange.answered();
        if (result == TAVIX_OK) {
            *answer = new (std::nothrow) unsigned char[collectedLength];
            if (*answer == nullptr) {
                result = TAVIX_ERR_OUT_OF_MEMORY;
            } else {
                result = GetReceiveFrame(collected, collectedLength, *answer, collectedLength, &answerLength);
                if (result == TAVIX_OK && answerLength == 0) result = TAVIX_ERR_BTLDR_EMPTY_RESPONSE;
            }
        }
    }

    delete[] frame;
    return result;
}

} // namespace TAVIXSystem
