// Pipe I/O: packet writes to the OUT pipes with one retry, single-packet
// reads from the IN pipes, the pipes' semaphores and their WinUSB policies.
//
// All transfers are synchronous. Writes go out packet by packet from a
// 64-byte buffer on the stack, so no transfer allocates.
#include <cstring>

#include "link/Protocol.h"
#include "link/TAVIXLink.h"

namespace TAVIXSystem {

namespace {


bool validPipeIndex(int pipe) { return pipe == 1 || pipe == 2; }

unsigned char outPipeId(int pipe) { return static_cast<unsigned char>(pipe); }

unsigned char inPipeId(int pipe) { return static_cast<unsigned char>(pipe + inPipeFlag); }

TAVIXError winusbStatus(LibraryCalls::LibraryCallResult result) {
    return TAVIXLink::libraryResultToTAVIXError(result, TAVIX_ERR_WINUSB_NOT_LOADED, TAVIX_ERR_WINUSB_PROC_MISSING,
                                                TAVIX_ERR_GENERAL);
}

// A failed transfer, by the system's last error.
TAVIXError transferFailure(TAVIXError onTimeout) {
    switch (os::getLastError()) {
    case ERROR_INVALID_HANDLE:
        return TAVIX_ERR_INVALID_DEVICE_HANDLE;
    case ERROR_NOT_ENOUGH_MEMORY:
        return TAVIX_ERR_OUT_OF_MEMORY;
    case ERROR_SEM_TIMEOUT:
        return onTimeout;
    case ERROR_IO_PENDING:
        return TAVIX_ERR_IO_PENDING;
    default:
        return TAVIX_ERR_GENERAL;
    }
}

} // namespace

TAVIXError TAVIXLink::write(int pipe, const unsigned char* data, int length, int& attempt) {
    ++attempt;
    if (!validPipeIndex(pipe)) return TAVIX_ERR_INVALID_PIPE;
    if (!connected.load()) return TAVIX_ERR_NOT_CONNECTED;
    // Nothing to send is nothing that can fail.
    if (length <= 0) return TAVIX_OK;

    const unsigned char pipeId = outPipeId(pipe);
    int packets = length / packetSize + (length % packetSize != 0 ? 1 : 0);
    int failed = -1;
    for (int k = 0; k < packets; ++k) {
        unsigned char packet[packetSize];
        int offset = k * packetSize;
        int count = length - offset < packetSize ? length - offset : packetSize;
        std::memcpy(packet, data + offset, static_cast<size_t>(count));
        if (count < packetSize) std::memset(packet + count, 0, static_cast<size_t>(packetSize - count));
        // The transferred count is not examined: a packet either goes out
        // whole or the call fails.
        unsigned long transferred = 0;
        diagnostics.submit(pipeId, packet, packetSize);
        bool sent = winusb.LWinUsb_WritePipe(winusbHandle, pipeId, packet, packetSize, &transferred, nullptr) ==
                    LibraryCalls::CallOk;
        diagnostics.transfer(pipeId, packet, packetSize, sent);
        if (!sent) {
            failed = k;
            break;
        }
    }
    if (failed < 0) return TAVIX_OK;

    TAVIXError status = transferFailure(TAVIX_ERR_WRITE_TIMEOUT);
    if (attempt > 1) return status;
    // One retry after a pipe reset, from the packet that failed on; the
    // packets before it have gone out and are not repeated.
    if (connected.load()) resetPipe(pipeId);
    int offset = failed * packetSize;
    return write(pipe, data + offset, length - offset, attempt);
}

TAVIXError TAVIXLink::write(int pipe, const unsigned char* data, int length) {
    int attempt = 0;
    return write(pipe, data, length, attempt);
}

TAVIXError TAVIXLink::read(int pipe, unsigned char* buffer, int length, int* receivedOut) {
    if (receivedOut != nullptr) *receivedOut = 0;
    if (!validPipeIndex(pipe)) return TAVIX_ERR_INVALID_PIPE;
    if (!connected.load()) return TAVIX_ERR_NOT_CONNECTED;

    unsigned char scratch[packetSize];
    unsigned long transferred = 0;
    bool ok = winusb.LWinUsb_ReadPipe(winusbHandle, inPipeId(pipe), scratch, packetSize, &transferred, nullptr) ==
              LibraryCalls::CallOk;
    // A failed transfer delivers nothing, so the caller's buffer is cleared.
    int received = ok ? static_cast<int>(transferred < static_cast<unsigned long>(packetSize) ? transferred
                                                                                           : packetSize)
                      : 0;
    diagnostics.transfer(inPipeId(pipe), scratch, static_cast<unsigned long>(received), ok);
    TAVIXError status = ok ? TAVIX_OK : transferFailure(TAVIX_ERR_READ_TIMEOUT);
    if (receivedOut != nullptr) *receivedOut = received;
    if (length > 0) {
        int count = received < length ? received : length;
        if (count > 0) std::memcpy(buffer, scratch, static_cast<size_t>(count));
        if (count < length) std::memset(buffer + count, 0, static_cast<size_t>(length - count));
    }
    return status;
}

bool TAVIXLink::tryGetWriteSemaphore(int pipe, unsigned long wait) {
    return os::waitSemaphore(pipe == 2 ? pipe2WriteSemaphore : pipe1WriteSemaphore, wait);
}

void TAVIXLink::releaseWriteSemaphore(int pipe) {
    os::releaseSemaphore(pipe == 2 ? pipe2WriteSemaphore : pipe1WriteSemaphore);
}

bool TAVIXLink::tryGetReadSemaphore(int pipe, unsigned long wait) {
    return os::waitSemaphore(pipe == 2 ? pipe2ReadSemaphore : pipe1ReadSemaphore, wait);
}

void TAVIXLink::releaseReadSemaphore(int pipe) {
    os::releaseSemaphore(pipe == 2 ? pipe2ReadSemaphore : pipe1ReadSemaphore);
}

TAVIXError TAVIXLink::setPipeTimeout(unsigned char pipeId) {
    int32_t stored;
    switch (pipeId) {
    case pipe1Out:
        stored = pipe1WriteTimeout.load();
        break;
    case pipe2Out:
        stored = pipe2WriteTimeout.load();
        break;
    case pipe1In:
        stored = pipe1ReadTimeout.load();
        break;
    case pipe2In:
        stored = pipe2ReadTimeout.load();
        break;
    default:
        return TAVIX_ERR_INVALID_PIPE;
    }
    // Unconnected, the value is only kept; connection set-up applies it.
    if (!connected.load()) return TAVIX_OK;
    // The policy value is a 4-byte unsigned millisecond count.
    uint32_t value = static_cast<uint32_t>(stored);
    return winusbStatus(winusb.LWinUsb_SetPipePolicy(winusbHandle, pipeId, PIPE_TRANSFER_TIMEOUT, sizeof value, &value));
}

TAVIXError TAVIXLink::setWriteTimeouts(int milliseconds) {
    pipe1WriteTimeout.store(milliseconds);
    if (!connected.load()) {
        pipe2WriteTimeout.store(milliseconds);
        return TAVIX_OK;
    }
    TAVIXError status = setPipeTimeout(pipe1Out);
    if (status != TAVIX_OK) return status;
    pipe2WriteTimeout.store(milliseconds);
    if (!connected.load()) return TAVIX_OK;
    return setPipeTimeout(pipe2Out);
}

TAVIXError TAVIXLink::setDataReadTimeout(int milliseconds) {
    dataReadTimeout.store(milliseconds);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::refreshTimeoutValues() {
    static const unsigned char order[] = {pipe1Out, pipe1In, pipe2Out, pipe2In};
    TAVIXError result = TAVIX_OK;
    for (unsigned char pipeId : order) {
        if (!connected.load()) continue;
        TAVIXError status = setPipeTimeout(pipeId);
        if (status != TAVIX_OK) result = status;
    }
    return result;
}

TAVIXError TAVIXLink::setAutoClearStall(bool on) {
    static const unsigned char order[] = {pipe1Out, pipe1In, pipe2Out, pipe2In};
    TAVIXError result = TAVIX_OK;
    for (unsigned char pipeId : order) {
        TAVIXError status = setAutoClearStall(pipeId, on);
        if (result == TAVIX_OK) result = status;
    }
    return result;
}

TAVIXError TAVIXLink::setAutoClearStall(unsigned char pipeId, bool on) {
    if (!connected.load()) return TAVIX_ERR_NOT_CONNECTED;
    unsigned char value = on ? 1 : 0;
    return winusbStatus(winusb.LWinUsb_SetPipePolicy(winusbHandle, pipeId, AUTO_CLEAR_STALL, sizeof value, &value));
}

TAVIXError TAVIXLink::setRawIo(bool on) {
    TAVIXError first = setRawIo(pipe1In, on);
    TAVIXError second = setRawIo(pipe2In, on);
    return first != TAVIX_OK ? first : second;
}

TAVIXError TAVIXLink::setRawIo(unsigned char pipeId, bool on) {
    if (!connected.load()) return TAVIX_ERR_NOT_CONNECTED;
    unsigned char value = on ? 1 : 0;
    return winusbStatus(winusb.LWinUsb_SetPipePolicy(winusbHandle, pipeId, RAW_IO, sizeof value, &value));
}

TAVIXError TAVIXLink::resetPipe(unsigned char pipeId) {
    if (!connected.load()) return TAVIX_ERR_NOT_CONNECTED;
    return winusbStatus(winusb.LWinUsb_ResetPipe(winusbHandle, pipeId));
}

// Ends the transfers pending on a pipe. Unlike the other pipe operations it
// does not look at `connected`: disconnect clears the flag first and then
// aborts the readers' pending reads so that they return and see it. The
// WinUSB interface must still be open.
TAVIXError TAVIXLink::abortPipe(unsigned char pipeId) {
    return winusbStatus(winusb.LWinUsb_AbortPipe(winusbHandle, pipeId));
}

} // namespace TAVIXSystem
