// The request/response engine: one 64-byte request on OUT 0x01, one 64-byte
// response taken from the general-response queue that the general reader
// fills, one exchange per link at a time.
//
// The exchange path allocates nothing and never polls: the command semaphore
// is tried once, the request goes out from the caller's buffer, and the
// response wait is a wait on genDataSignal.
#include <cstring>

#include "link/TAVIXLink.h"

namespace TAVIXSystem {

namespace {

const unsigned char syncByte = 0xA5;
const unsigned char statusPacket = 0xEC;
const unsigned long queueLockWaitMs = 1000;
const int packetSize = 64;
const int commandPipe = 1;

// Error text of a status packet with code 0xFF: bytes 6..63, ended by a zero
// byte or by the end of the packet.
const int errorTextOffset = 6;
const int errorTextMax = packetSize - errorTextOffset; // 58

// Take the command semaphore without waiting, drop stale responses, send the
// request and wait for its response. The semaphore is released before the
// caller checks the response.
TAVIXError exchange(TAVIXLink& link, const unsigned char* request, unsigned char* response) {
    if (!link.tryGetWriteSemaphore(commandPipe, 0)) return TAVIX_ERR_BUSY;
    // A queue whose lock cannot be had is not emptied; the exchange goes on.
    link.clearGenQueue();
    TAVIXError status = link.write(commandPipe, request, packetSize);
    if (status == TAVIX_OK) status = link.waitReadGenData(response, packetSize);
    link.releaseWriteSemaphore(commandPipe);
    return status;
}

void fillHeader(unsigned char* request, unsigned char command, unsigned char subCommand, unsigned char argument) {
    request[0] = syncByte;
    request[1] = command;
    request[2] = subCommand;
    request[3] = argument;
}

} // namespace

TAVIXError TAVIXLink::ecPacketToError(const unsigned char* packet) {
    unsigned char code = packet[2];
    if (code == 0xFF) {
        const char* text = reinterpret_cast<const char*>(packet + errorTextOffset);
        int length = 0;
        while (length < errorTextMax && text[length] != '\0') ++length;
        setLastErrorText(text, length);
        return TAVIX_ERR_DEVICE_MESSAGE;
    }
    clearLastErrorText();
    if (code <= 0x01) return TAVIX_OK;
    if (code == 0x02) return TAVIX_ERR_INVALID_PARAMETER;
    if (code <= 0x07) return static_cast<TAVIXError>(-(50 + static_cast<int>(code)));
    return TAVIX_ERR_BAD_RESPONSE;
}

TAVIXError TAVIXLink::checkDataResponse(const unsigned char* response, unsigned char command) {
    if (response[0] != syncByte) return TAVIX_ERR_BAD_SYNC;
    if (response[1] == statusPacket) {
        // The instrument refused the query; a success status without data is
        // not an answer to it either.
        TAVIXError status = ecPacketToError(response);
        return status != TAVIX_OK ? status : TAVIX_ERR_BAD_RESPONSE;
    }
    if (response[1] != command) return TAVIX_ERR_BAD_RESPONSE;
    return TAVIX_OK;
}

TAVIXError TAVIXLink::checkAckResponse(const unsigned char* response) {
    if (response[0] != syncByte) return TAVIX_ERR_BAD_SYNC;
    if (response[1] != statusPacket) return TAVIX_ERR_BAD_RESPONSE;
    return ecPacketToError(response);
}

TAVIXError TAVIXLink::clearGenQueue() {
    if (!os::waitSemaphore(genQueueLock, queueLockWaitMs)) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
    // The queue is empty now, so the signal must not stay set.
    genQueue.clear();
    os::waitSemaphore(genDataSignal, 0);
    os::releaseSemaphore(genQueueLock);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::waitReadGenData(unsigned char* buffer, int length) {
    // The host's read time-out is an unsigned millisecond count (0xFFFFFFFF
    // waits for ever, as the system's waits do).
    unsigned long wait = static_cast<uint32_t>(dataReadTimeout.load(std::memory_order_relaxed));
    if (!os::waitSemaphore(genDataSignal, wait)) return TAVIX_ERR_READ_TIMEOUT;
    if (!connected.load()) {
        // Disconnect woke us; pass the wake-up on to any other waiter.
        os::releaseSemaphore(genDataSignal);
        return TAVIX_ERR_LINK_CLOSED;
    }
    if (!os::waitSemaphore(genQueueLock, queueLockWaitMs)) return TAVIX_ERR_READ_TIMEOUT;
    if (genQueue.empty()) {
        // A stale signal: the packet it announced was emptied by a clear.
        os::releaseSemaphore(genQueueLock);
        return TAVIX_ERR_READ_TIMEOUT;
    }
    int count = length < packetSize ? length : packetSize;
    if (count > 0) std::memcpy(buffer, genQueue.front().bytes, static_cast<size_t>(count));
    genQueue.pop_front();
    if (!genQueue.empty()) os::releaseSemaphore(genDataSignal);
    os::releaseSemaphore(genQueueLock);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::executeSimpleCommand(unsigned char command, unsigned char subCommand, unsigned char argument) {
    unsigned char request[packetSize] = {};
    fillHeader(request, command, subCommand, argument);
    return executeSimpleCommand(request);
}

TAVIXError TAVIXLink::executeSimpleCommand(const unsigned char* request) {
    unsigned char response[packetSize];
    TAVIXError status = exchange(*this, request, response);
    if (status != TAVIX_OK) return status;
    return checkAckResponse(response);
}

TAVIXError TAVIXLink::executeSinglePacketRequest(const unsigned char* request, unsigned char* response) {
    return exchange(*this, request, response);
}

TAVIXError TAVIXLink::executeSinglePacketRequest(unsigned char command, unsigned char subCommand,
                                                 unsigned char argument, unsigned char* buffer) {
    fillHeader(buffer, command, subCommand, argument);
    // The request is written out before the response is copied over it.
    return exchange(*this, buffer, buffer);
}

} // namespace TAVIXSystem
