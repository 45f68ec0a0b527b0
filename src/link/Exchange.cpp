// The request/response engine: one 64-byte request on OUT 0x01, one 64-byte
// response taken from the general-response queue that the general reader
// fills, one exchange per link at a time.
//
// The exchange path allocates nothing and never polls: the command semaphore
// is tried once, the request goes out from the caller's buffer, and the
// response wait is a wait on genDataSignal.
#include <chrono>
#include <cstring>

#include "link/Exchange.h"
#include "link/Locks.h"

namespace TAVIXSystem {

namespace {

// An acknowledgement carries its code in byte 2.
const int ackMinimumLength = statusCodeOffset + 1;

// One request, one answer packet. The semaphore is released before the
// caller checks the answer.
TAVIXError exchange(TAVIXLink& link, const unsigned char* request, unsigned char* response, int* received) {
    CommandExchange exchange(link);
    if (exchange.status() != TAVIX_OK) return exchange.status();
    TAVIXError status = exchange.send(request);
    if (status == TAVIX_OK) status = exchange.next(response, received);
    return status;
}

void fillHeader(unsigned char* request, unsigned char command, unsigned char subCommand, unsigned char argument) {
    request[0] = syncByte;
    request[1] = command;
    request[2] = subCommand;
    request[3] = argument;
}

} // namespace

CommandExchange::CommandExchange(TAVIXLink& link, unsigned long waitMs)
    : link_(link), status_(link.tryGetWriteSemaphore(commandPipe, waitMs) ? TAVIX_OK : TAVIX_ERR_BUSY),
      expected_(1), taken_(0), foreign_(false), sent_(false), echo_(), pending_(noAnswerKey), recorded_(false),
      waitLimitMs_(waitForever) {}

CommandExchange::~CommandExchange() { release(); }

void CommandExchange::release() {
    if (status_ != TAVIX_OK) return;
    // An exchange that ends before its whole answer came (an error, a packet
    // of another request taken for it) leaves the rest owed.
    if (sent_ && (foreign_ || taken_ < expected_)) unanswered();
    link_.diagnostics.trace.finish(link_.isConnected());
    status_ = TAVIX_ERR_BUSY;
    link_.releaseWriteSemaphore(commandPipe);
}

unsigned long CommandExchange::answerWaitMs() const {
    // The host's read time-out is an unsigned millisecond count (0xFFFFFFFF
    // waits for ever, as the system's waits do).
    const unsigned long timeout = static_cast<uint32_t>(link_.dataReadTimeout.load(std::memory_order_relaxed));
    return timeout < waitLimitMs_ ? timeout : waitLimitMs_;
}

namespace {

// A mark: a query that changes nothing on the instrument and whose answer
// names itself, with the key and the number of packets of that answer.
struct Mark {
    unsigned char request[packetSize];
    int length;
    AnswerKey key;
    int packets;
};

// The application's marks: the version query (four packets echoing its
// identifier), the controller serial query and the time-stamp query (one
// packet each, echoing theirs). More than one, so that one is free when
// another is the query still owed, or a mark that went unanswered.
const unsigned char versionQuery = tavixprotocol::command::getVersion;
const int versionPackets = 4;
const unsigned char applicationMarks[] = {versionQuery, tavixprotocol::command::getControllerSerial,
                                            tavixprotocol::command::getCurrentTimeStamp};
// The bootloader's marks: the application check (an unframed packet answered
// on its own sub-channel) and the framed read-version command.
const unsigned char applicationCheck[packetSize] = {syncByte, tunnelChannel,
                                                    tavixprotocol::sub::btldrCheckApplication, 0x00};
const unsigned char btldrReadVersionCommand = tavixprotocol::bootloader::btldrReadVersion;

// With every mark owed already, nothing more is sent: the answers still to
// come are awaited this long at most, even by a host that waits for ever.
const unsigned long markedOutWaitMaxMs = versionQueryWaitMaxMs;

bool isBootloaderRequest(const unsigned char* request, int length) {
    return length >= 2 && request[1] == tunnelChannel;
}

// The first mark of the family whose key is not owed; false when every mark
// is owed already.
bool chooseMark(const OwedAnswers& owed, bool bootloader, Mark& mark) {
    std::memset(mark.request, 0, sizeof mark.request);
    if (!bootloader) {
        for (unsigned char command : applicationMarks) {
            if (owed.owes(dataReplyKey(command))) continue;
            mark.request[0] = syncByte;
            mark.request[1] = command;
            mark.length = packetSize;
            mark.key = dataReplyKey(command);
            mark.packets = command == versionQuery ? versionPackets : 1;
            return true;
        }
        return false;
    }
    if (!owed.owes(applicationCheckKey)) {
        std::memcpy(mark.request, applicationCheck, sizeof applicationCheck);
        mark.length = packetSize;
        mark.key = applicationCheckKey;
        mark.packets = 1;
        return true;
    }
    if (!owed.owes(frameAnswerKey(btldrReadVersionCommand))) {
        // One byte of content fits one packet.
        mark.length = static_cast<int>(
            TAVIXLink::GetTransmitFrame(&btldrReadVersionCommand, 1, mark.request, sizeof mark.request));
        mark.key = frameAnswerKey(btldrReadVersionCommand);
        mark.packets = 1;
        return mark.length > 0;
    }
    return false;
}

// Milliseconds left until `deadline` (0 when it has passed).
unsigned long msLeft(std::chrono::steady_clock::time_point deadline) {
    const std::chrono::steady_clock::duration left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<unsigned long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

} // namespace

TAVIXError CommandExchange::resynchronise(bool bootloader) {
    OwedAnswers& owed = link_.owedAnswers;
    const unsigned long timeout = answerWaitMs();
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // What has come already is looked at first: a late answer that names
    // itself may settle the debt without a mark.
    bool looked = false;
    bool marked = false;
    for (;;) {
        if (owed.empty()) return TAVIX_OK;
        if (looked && !marked) {
            // A mark goes out as soon as one is free (an answer that came
            // may have freed one).
            Mark mark;
            if (chooseMark(owed, bootloader, mark)) {
                link_.diagnostics.trace.request(mark.request, mark.length);
                TAVIXError written = link_.write(commandPipe, mark.request, mark.length);
                if (written != TAVIX_OK) return written;
                owed.owe(mark.key, mark.packets);
                marked = true;
            }
        }
        unsigned long wait = 0;
        if (looked) {
            // Without a mark of its own the call waits a bounded time.
            const unsigned long limit = marked || timeout < markedOutWaitMaxMs ? timeout : markedOutWaitMaxMs;
            wait = limit == waitForever ? waitForever : msLeft(start + std::chrono::milliseconds(limit));
        }
        unsigned char packet[packetSize];
        int received = 0;
        TAVIXError status = link_.waitReadGenDataFor(packet, packetSize, &received, wait);
        if (status == TAVIX_OK) {
            owed.take(packet, received);
            continue;
        }
        if (status != TAVIX_ERR_READ_TIMEOUT) return status;
        if (looked) return TAVIX_ERR_READ_TIMEOUT;
        looked = true;
    }
}

TAVIXError CommandExchange::send(const unsigned char* request, int length) {
    // A link that is not connected sends nothing and touches nothing.
    if (!link_.connected.load()) return TAVIX_ERR_NOT_CONNECTED;
    if (!link_.owedAnswers.empty()) {
        TAVIXError status = resynchronise(isBootloaderRequest(request, length));
        if (status != TAVIX_OK) return status;
    }
    // Nothing is owed: whatever is queued answers no request. A queue whose
    // lock cannot be had is not emptied; the exchange goes on.
    link_.clearGenQueue();
    pending_ = OwedAnswers::requestKey(request, length);
    recorded_ = false;
    taken_ = 0;
    foreign_ = false;
    echo_[0] = length >= 2 ? request[1] : 0;
    echo_[1] = length >= 3 ? request[2] : 0;
    link_.diagnostics.trace.request(request, length);
    TAVIXError written = link_.write(commandPipe, request, length);
    sent_ = written == TAVIX_OK;
    return written;
}

void CommandExchange::unanswered() {
    // The request went out: what of its answer has not come may still come.
    // Recorded once per request.
    if (recorded_ || !sent_ || pending_ == noAnswerKey) return;
    recorded_ = true;
    const int missing = expected_ - taken_;
    link_.owedAnswers.owe(pending_, foreign_ && missing < 1 ? 1 : missing);
}

TAVIXError CommandExchange::next(unsigned char* packet, int* received) {
    int length = 0;
    TAVIXError status = link_.waitReadGenDataFor(packet, packetSize, &length, answerWaitMs());
    if (received != nullptr) *received = length;
    if (status == TAVIX_OK) {
        // A packet that names another request (another command's echo, on
        // the bootloader channel another sub-channel) is not this request's
        // answer, which may still come. A status packet, the request's echo,
        // and a packet too garbled to name anything (short, no sync byte) are
        // taken as its answer; so is any answer to the reboot, which names
        // nothing in byte 1.
        const bool tunnel = echo_[0] == tunnelChannel;
        const bool names = length >= 2 && packet[0] == syncByte && packet[1] != statusPacketId && echo_[0] != tavixprotocol::command::reboot;
        const bool other = names && (packet[1] != echo_[0] || (tunnel && length >= ackMinimumLength && packet[2] != echo_[1]));
        if (!other) {
            ++taken_;
        } else {
            foreign_ = true;
        }
    } else if (status == TAVIX_ERR_READ_TIMEOUT || status == TAVIX_ERR_LINK_CLOSED) {
        unanswered();
    }
    return status;
}

TAVIXError CommandExchange::nextReply(unsigned char* packet, unsigned char command) {
    int received = 0;
    TAVIXError status = next(packet, &received);
    return status != TAVIX_OK ? status : link_.checkDataResponse(packet, received, command);
}

TAVIXError TAVIXLink::ecPacketToError(const unsigned char* packet) {
    unsigned char code = packet[statusCodeOffset];
    if (code == statusMessage) {
        const char* text = reinterpret_cast<const char*>(packet + statusTextOffset);
        int length = 0;
        while (length < statusTextMax && text[length] != '\0') ++length;
        setLastErrorText(text, length);
        return TAVIX_ERR_DEVICE_MESSAGE;
    }
    clearLastErrorText();
    if (code <= statusLastSuccess) return TAVIX_OK;
    if (code <= statusLastDeviceCode) return static_cast<TAVIXError>(-(50 + static_cast<int>(code)));
    return TAVIX_ERR_BAD_RESPONSE;
}

TAVIXError TAVIXLink::checkDataResponse(const unsigned char* response, unsigned char command) {
    if (response[0] != syncByte) return TAVIX_ERR_BAD_SYNC;
    if (response[1] == statusPacketId) {
        // The instrument refused the query; a success status without data is
        // not an answer to it either.
        TAVIXError status = ecPacketToError(response);
        return status != TAVIX_OK ? status : TAVIX_ERR_BAD_RESPONSE;
    }
    if (response[1] != command) return TAVIX_ERR_BAD_RESPONSE;
    return TAVIX_OK;
}

TAVIXError TAVIXLink::checkDataResponse(const unsigned char* response, int received, unsigned char command) {
    // Too short to be a status packet even: nothing can be told from it.
    if (received < ackMinimumLength) return TAVIX_ERR_BAD_RESPONSE;
    TAVIXError status = checkDataResponse(response, command);
    if (status == TAVIX_OK && received < packetSize) return TAVIX_ERR_BAD_RESPONSE;
    return status;
}

TAVIXError TAVIXLink::checkAckResponse(const unsigned char* response) {
    if (response[0] != syncByte) return TAVIX_ERR_BAD_SYNC;
    if (response[1] != statusPacketId) return TAVIX_ERR_BAD_RESPONSE;
    return ecPacketToError(response);
}

TAVIXError TAVIXLink::clearGenQueue() {
    SemaphoreGuard lock(genQueueLock, queueLockWaitMs);
    if (!lock.taken()) return TAVIX_ERR_QUEUE_LOCK_TIMEOUT;
    // The queue is empty now, so the signal must not stay set.
    genQueue.clear();
    os::waitSemaphore(genDataSignal, 0);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::waitReadGenData(unsigned char* buffer, int length, int* received) {
    // The host's read time-out is an unsigned millisecond count (0xFFFFFFFF
    // waits for ever, as the system's waits do).
    return waitReadGenDataFor(buffer, length, received,
                              static_cast<uint32_t>(dataReadTimeout.load(std::memory_order_relaxed)));
}

TAVIXError TAVIXLink::waitReadGenDataFor(unsigned char* buffer, int length, int* received, unsigned long timeout) {
    if (received != nullptr) *received = 0;
    const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    unsigned long wait = timeout;
    for (;;) {
        if (!os::waitSemaphore(genDataSignal, wait)) return TAVIX_ERR_READ_TIMEOUT;
        if (!connected.load()) {
            // Disconnect woke us; pass the wake-up on to any other waiter.
            os::releaseSemaphore(genDataSignal);
            return TAVIX_ERR_LINK_CLOSED;
        }
        SemaphoreGuard lock(genQueueLock, queueLockWaitMs);
        if (!lock.taken()) return TAVIX_ERR_READ_TIMEOUT;
        if (!genQueue.empty()) {
            int count = length < packetSize ? length : packetSize;
            if (count > 0) std::memcpy(buffer, genQueue.front().bytes, static_cast<size_t>(count));
            if (received != nullptr) *received = genQueue.front().length;
            genQueue.pop_front();
            if (!genQueue.empty()) os::releaseSemaphore(genDataSignal);
            return TAVIX_OK;
        }
        // A stale signal (the packet it announced was emptied by a clear):
        // the wait goes on for what is left of the time-out.
        if (timeout == waitForever) continue;
        const std::chrono::steady_clock::duration left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return TAVIX_ERR_READ_TIMEOUT;
        wait = static_cast<unsigned long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
}

TAVIXError TAVIXLink::executeSimpleCommand(unsigned char command, unsigned char subCommand, unsigned char argument) {
    unsigned char request[packetSize] = {};
    fillHeader(request, command, subCommand, argument);
    return executeSimpleCommand(request);
}

TAVIXError TAVIXLink::executeSimpleCommand(const unsigned char* request) {
    unsigned char response[packetSize];
    int received = 0;
    TAVIXError status = exchange(*this, request, response, &received);
    if (status != TAVIX_OK) return status;
    if (received < ackMinimumLength) return TAVIX_ERR_BAD_RESPONSE;
    return checkAckResponse(response);
}

TAVIXError TAVIXLink::executeSinglePacketRequest(const unsigned char* request, unsigned char* response,
                                                 int* received) {
    return exchange(*this, request, response, received);
}

TAVIXError TAVIXLink::executeSinglePacketRequest(unsigned char command, unsigned char subCommand,
                                                 unsigned char argument, unsigned char* buffer) {
    fillHeader(buffer, command, subCommand, argument);
    // The request is written out before the response is copied over it.
    return exchange(*this, buffer, buffer, nullptr);
}

} // namespace TAVIXSystem
