// The decoded trace: command lines from the exchange, packet lines from the
// pipe I/O, written whole under one process-wide lock.
#include "link/Trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/Locks.h"
#include "link/Protocol.h"
#include "link/TAVIXLink.h"
#include "TAVIXProtocolTable.h"

namespace TAVIXSystem {

namespace {

uint64_t nowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

const unsigned long forever = 0xFFFFFFFFu;

// ---- Where the lines go ------------------------------------------------------

std::atomic<os::OwnedSemaphore*> outputLock{nullptr}; // made once, kept to the end
std::FILE* output = nullptr; // under outputLock; stderr unless TAVIX_TRACE_FILE
// Set when a line could not be written: the trace is off for the rest of the
// process.
std::atomic<bool> outputFailed{false};

os::Semaphore theOutputLock() {
    os::OwnedSemaphore* lock = outputLock.load();
    if (lock != nullptr) return lock->get();
    os::OwnedSemaphore* mine = new os::OwnedSemaphore(1, 1);
    if (outputLock.compare_exchange_strong(lock, mine)) return mine->get();
    delete mine;
    return lock->get();
}

void writeLine(const std::string& line) {
    SemaphoreGuard guard(theOutputLock(), forever);
    if (outputFailed.load()) return;
    if (output == nullptr) {
        const char* fileName = std::getenv("TAVIX_TRACE_FILE");
        if (fileName != nullptr && fileName[0] != '\0') {
            // The same care as for the capture: the user's own regular file
            // or a new private one, appended to.
            const char* why = nullptr;
            output = os::openPrivateFile(fileName, "a", &why);
            if (output == nullptr) {
                os::debugOutput((std::string("TAVIXConnect: trace file ") + fileName + " " +
                                 (why != nullptr ? why : "cannot be opened") + "; tracing to standard error\n")
                                    .c_str());
            }
        }
        if (output == nullptr) output = stderr;
    }
    // A standard error that is a pipe nobody reads any more fails here
    // rather than raising SIGPIPE in the host.
    if (!os::writeFlushed(output, line.data(), line.size())) {
        outputFailed.store(true);
        os::debugOutput(output == stderr ? "TAVIXConnect: trace turned off: cannot write to standard error\n"
                                         : "TAVIXConnect: trace turned off: cannot write the trace file\n");
    }
}

// The level TAVIX_TRACE asks for: a whole number (0 off, 1 commands, 2 and
// more every packet too); unset or empty is off. Anything else is said once
// per process, on standard error (where the trace would go) and as debug
// output, and leaves the trace off.
std::atomic<bool> unknownLevelSaid{false};

int requestedLevel() {
    const char* text = std::getenv("TAVIX_TRACE");
    if (text == nullptr || text[0] == '\0') return 0;
    size_t digits = std::strspn(text, "0123456789");
    if (text[digits] == '\0') {
        // A number too large to read is large all the same.
        unsigned long level = std::strtoul(text, nullptr, 10);
        return level > 2 ? 2 : static_cast<int>(level);
    }
    if (!unknownLevelSaid.exchange(true)) {
        // The value as given, up to a length that fits a line, with anything
        // that is not printable shown as '?'.
        std::string shown;
        for (size_t i = 0; text[i] != '\0' && i < 40; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            shown += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
        }
        if (std::strlen(text) > 40) shown += "...";
        std::string warning = "TAVIXConnect: TAVIX_TRACE=\"" + shown +
                              "\" is not a trace level (0 off, 1 commands, 2 every packet); no trace\n";
        os::debugOutput(warning.c_str());
        SemaphoreGuard guard(theOutputLock(), forever);
        os::writeFlushed(stderr, warning.data(), warning.size());
    }
    return 0;
}

// ---- Names -------------------------------------------------------------------

struct StatusName {
    int32_t code;
    const char* name;
};

const StatusName statusNames[] = {
    {TAVIX_OK, "TAVIX_OK"},
    {TAVIX_ERR_NOT_CONNECTED, "TAVIX_ERR_NOT_CONNECTED"},
    {TAVIX_ERR_WRITE_TIMEOUT, "TAVIX_ERR_WRITE_TIMEOUT"},
    {TAVIX_ERR_READ_TIMEOUT, "TAVIX_ERR_READ_TIMEOUT"},
    {TAVIX_ERR_LINK_CLOSED, "TAVIX_ERR_LINK_CLOSED"},
    {TAVIX_ERR_IO_PENDING, "TAVIX_ERR_IO_PENDING"},
    {TAVIX_ERR_INVALID_DEVICE_HANDLE, "TAVIX_ERR_INVALID_DEVICE_HANDLE"},
    {TAVIX_ERR_BAD_SYNC, "TAVIX_ERR_BAD_SYNC"},
    {TAVIX_ERR_BAD_RESPONSE, "TAVIX_ERR_BAD_RESPONSE"},
    {TAVIX_ERR_INVALID_PARAMETER, "TAVIX_ERR_INVALID_PARAMETER"},
    {TAVIX_ERR_DEVICE_CODE_3, "TAVIX_ERR_DEVICE_CODE_3"},
    {TAVIX_ERR_DEVICE_CODE_4, "TAVIX_ERR_DEVICE_CODE_4"},
    {TAVIX_ERR_DEVICE_CODE_5, "TAVIX_ERR_DEVICE_CODE_5"},
    {TAVIX_ERR_DEVICE_CODE_6, "TAVIX_ERR_DEVICE_CODE_6"},
    {TAVIX_ERR_DEVICE_CODE_7, "TAVIX_ERR_DEVICE_CODE_7"},
    {TAVIX_ERR_DEVICE_MESSAGE, "TAVIX_ERR_DEVICE_MESSAGE"},
    {TAVIX_ERR_BTLDR_NO_FRAME_START, "TAVIX_ERR_BTLDR_NO_FRAME_START"},
    {TAVIX_ERR_BTLDR_NO_FRAME_END, "TAVIX_ERR_BTLDR_NO_FRAME_END"},
    {TAVIX_ERR_BTLDR_BAD_FRAME, "TAVIX_ERR_BTLDR_BAD_FRAME"},
    {TAVIX_ERR_BTLDR_EMPTY_RESPONSE, "TAVIX_ERR_BTLDR_EMPTY_RESPONSE"},
    {TAVIX_ERR_OUT_OF_MEMORY, "TAVIX_ERR_OUT_OF_MEMORY"},
    {TAVIX_ERR_GENERAL, "TAVIX_ERR_GENERAL"},
};

const char* statusName(int32_t code) {
    for (const StatusName& entry : statusNames) {
        if (entry.code == code) return entry.name;
    }
    return "status";
}

// The first content byte of a tunnelled request frame (0 when there is none).
unsigned char bootloaderCommand(const unsigned char* request, int length) {
    int i = 3;
    while (i < length && request[i] != SOH) ++i;
    ++i;
    if (i < length && request[i] == DLE) ++i;
    return i < length ? request[i] : 0;
}

bool isBootloaderFrame(const unsigned char* request, int length) {
    return length >= 3 && request[0] == syncByte && request[1] == tunnelChannel && request[2] == tunnelChannel;
}

// The jump to the application is the one bootloader request with no answer.
bool awaitsNoAnswer(const unsigned char* request, int length) {
    return isBootloaderFrame(request, length) &&
           bootloaderCommand(request, length) == tavixprotocol::bootloader::btldrJumpToApplication;
}

// The protocol description's entry for a request too short to hold byte 2:
// its identifier's catch-all.
const tavixprotocol::Command* catchAll(unsigned char id) {
    for (const tavixprotocol::Command& entry : tavixprotocol::commands) {
        if (entry.id == id && entry.fallback) return &entry;
    }
    return nullptr;
}

// The command's name as the protocol description gives it.
std::string commandName(const unsigned char* request, int length) {
    if (length < 2 || request[0] != syncByte) return "unknown command";
    if (isBootloaderFrame(request, length)) {
        const char* name = tavixprotocol::bootloaderCommandName(bootloaderCommand(request, length));
        return name != nullptr ? name : "bootloader frame";
    }
    const tavixprotocol::Command* entry =
        length > 2 ? tavixprotocol::findCommand(request[1], request[2]) : catchAll(request[1]);
    if (entry != nullptr) return entry->name;
    char text[32];
    std::snprintf(text, sizeof text, "command 0x%02X", request[1]);
    return text;
}

// Bytes in hexadecimal up to the last one that is not zero (at least `keep`).
std::string hexBytes(const unsigned char* data, int length, int keep) {
    int last = length;
    while (last > keep && data[last - 1] == 0) --last;
    std::string text;
    char byte[4];
    for (int i = 0; i < last; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", data[i]);
        text += byte;
    }
    if (last < length) text += " (" + std::to_string(length - last) + " zero bytes)";
    return text;
}

// What an answer packet means to the command it answers, by the checks the
// commands apply: a status packet gives its decoded status.
int32_t answerStatus(const unsigned char* request, const unsigned char* packet, unsigned long length,
                     char* deviceText) {
    deviceText[0] = '\0';
    if (length == 0 || packet[0] != syncByte) return TAVIX_ERR_BAD_SYNC;
    if (length < 3) return TAVIX_ERR_BAD_RESPONSE;
    if (packet[1] == statusPacketId) {
        unsigned char code = packet[statusCodeOffset];
        if (code <= statusLastSuccess) return TAVIX_OK;
        if (code <= statusLastDeviceCode) return -(50 + code);
        if (code == statusMessage) {
            int n = 0;
            while (n < statusTextMax && statusTextOffset + static_cast<unsigned long>(n) < length &&
                   packet[statusTextOffset + n] != 0) {
                deviceText[n] = static_cast<char>(packet[statusTextOffset + n]);
                ++n;
            }
            deviceText[n] = '\0';
            return TAVIX_ERR_DEVICE_MESSAGE;
        }
        return TAVIX_ERR_BAD_RESPONSE;
    }
    return packet[1] == request[1] ? TAVIX_OK : TAVIX_ERR_BAD_RESPONSE;
}

int32_t writeFailure(unsigned long error) {
    switch (error) {
    case ERROR_INVALID_HANDLE:
        return TAVIX_ERR_INVALID_DEVICE_HANDLE;
    case ERROR_NOT_ENOUGH_MEMORY:
        return TAVIX_ERR_OUT_OF_MEMORY;
    case ERROR_SEM_TIMEOUT:
        return TAVIX_ERR_WRITE_TIMEOUT;
    case ERROR_IO_PENDING:
        return TAVIX_ERR_IO_PENDING;
    default:
        return TAVIX_ERR_GENERAL;
    }
}

// Whether a packet of the event pipe is one the library decodes.
bool eventPacketKnown(const unsigned char* packet, unsigned long length) {
    if (length < 3 || packet[0] != syncByte) return false;
    return packet[1] == tavixprotocol::event::measurementClass ||
           tavixprotocol::findEventClass(packet[1], packet[2]) != nullptr;
}

std::string pipeName(unsigned char pipeId) {
    char text[16];
    std::snprintf(text, sizeof text, "%s 0x%02X", (pipeId & inPipeFlag) != 0 ? "IN" : "OUT", pipeId);
    return text;
}

std::string outcomeText(TransferOutcome outcome) {
    if (outcome.ok) return "completed";
    switch (outcome.systemError) {
    case ERROR_SEM_TIMEOUT:
        return "time-out";
    case ERROR_OPERATION_ABORTED:
        return "aborted";
    default:
        return "failed, system error " + std::to_string(outcome.systemError);
    }
}

} // namespace

LinkTrace::LinkTrace()
    : level_(0), link_(nullptr), lock_(1, 1), pending_(false), requestLength_(0), startUs_(0),
      answered_(false), answerStatus_(0), answerUs_(0), writeStatus_(0), collecting_(false), frameLength_(0),
      escaped_(false) {
    serial_[0] = '\0';
    deviceText_[0] = '\0';
    reportedDrops_[0] = reportedDrops_[1] = reportedDrops_[2] = 0;
}

void LinkTrace::open(const TAVIXLink* link, const char* devicePath) {
    int level = requestedLevel();
    if (level <= 0 || outputFailed.load()) {
        level_.store(0);
        return;
    }
    SemaphoreGuard guard(lock_.get(), forever);
    link_ = link;
    if (devicePath == nullptr || TAVIXLink::getSerialFromPath(devicePath, serial_, sizeof serial_) == nullptr ||
        serial_[0] == '\0') {
        std::snprintf(serial_, sizeof serial_, "link");
    }
    pending_ = false;
    collecting_ = false;
    reportedDrops_[0] = link->droppedMeasurementCount();
    reportedDrops_[1] = link->droppedEventCount();
    reportedDrops_[2] = link->droppedResponseCount();
    level_.store(level);
}

void LinkTrace::close() {
    if (level() == 0) return;
    {
        SemaphoreGuard guard(lock_.get(), forever);
        reportDrops();
    }
    level_.store(0);
}

void LinkTrace::onRequest(const unsigned char* data, int length) {
    SemaphoreGuard guard(lock_.get(), forever);
    pending_ = true;
    answered_ = false;
    writeStatus_ = TAVIX_OK;
    requestLength_ = length < 64 ? (length < 0 ? 0 : length) : 64;
    std::memcpy(request_, data, static_cast<size_t>(requestLength_));
    std::memset(request_ + requestLength_, 0, static_cast<size_t>(64 - requestLength_));
    collecting_ = isBootloaderFrame(request_, requestLength_) && !awaitsNoAnswer(request_, requestLength_);
    frameLength_ = 0;
    escaped_ = false;
    startUs_ = nowUs();
}

void LinkTrace::onFinish(bool connected) {
    std::string line;
    {
        SemaphoreGuard guard(lock_.get(), forever);
        if (!pending_) return;
        pending_ = false;
        std::string name = commandName(request_, requestLength_);
        int32_t status;
        uint64_t endUs = answered_ ? answerUs_ : nowUs();
        if (answered_) {
            status = answerStatus_;
        } else if (writeStatus_ != TAVIX_OK) {
            status = writeStatus_;
        } else if (awaitsNoAnswer(request_, requestLength_)) {
            status = TAVIX_OK; // no answer is awaited
        } else {
            status = connected ? TAVIX_ERR_READ_TIMEOUT : TAVIX_ERR_LINK_CLOSED;
        }
        char timing[48];
        std::snprintf(timing, sizeof timing, "%.3f ms", static_cast<double>(endUs - startUs_) / 1000.0);
        line = std::string("tavix-trace ") + serial_ + " command " + name + " request " +
               hexBytes(request_, requestLength_, 4) + " -> " + statusName(status) + " (" + std::to_string(status) +
               ")";
        if (status == TAVIX_ERR_DEVICE_MESSAGE) line += " \"" + std::string(deviceText_) + "\"";
        if (!answered_ && writeStatus_ == TAVIX_OK && status != TAVIX_OK) line += " no answer";
        line += std::string(" ") + timing + "\n";
        collecting_ = false;
    }
    writeLine(line);
}

void LinkTrace::reportDrops() {
    if (link_ == nullptr) return;
    const uint32_t now[3] = {link_->droppedMeasurementCount(), link_->droppedEventCount(),
                             link_->droppedResponseCount()};
    static const char* const what[3] = {"measurements (queue bound)", "events (queue bound)",
                                        "answer packets (queue bound)"};
    for (int i = 0; i < 3; ++i) {
        if (now[i] == reportedDrops_[i]) continue;
        writeLine(std::string("tavix-trace ") + serial_ + " dropped " + std::to_string(now[i] - reportedDrops_[i]) +
                  " " + what[i] + "\n");
        reportedDrops_[i] = now[i];
    }
}

void LinkTrace::onTransfer(unsigned char pipeId, const unsigned char* data, unsigned long length,
                           TransferOutcome outcome) {
    const bool in = (pipeId & 0x80) != 0;
    std::string note;
    {
        SemaphoreGuard guard(lock_.get(), forever);
        reportDrops();
        if (!in && pipeId == pipe1Out && pending_) {
            // A write that fails is retried once; the last outcome counts.
            writeStatus_ = outcome.ok ? TAVIX_OK : writeFailure(outcome.systemError);
        }
        if (in && outcome.ok && pipeId == pipe1In) {
            // Further packets of an answered command belong to its answer
            // (the version query and the serial list take several).
            if (!pending_) {
                note = "answer with no command waiting for it (dropped)";
            } else if (collecting_) {
                // A bootloader answer: tunnel payloads up to the frame's end.
                if (length < 3 || data[0] != syncByte || data[1] != tunnelChannel || data[2] != tunnelChannel) {
                    collecting_ = false;
                    answered_ = true;
                    answerUs_ = nowUs();
                    answerStatus_ = answerStatus(request_, data, length, deviceText_);
                    if (answerStatus_ == TAVIX_OK) answerStatus_ = TAVIX_ERR_BAD_RESPONSE;
                } else {
                    bool ended = false;
                    for (unsigned long i = 3; i < length && frameLength_ < sizeof frame_; ++i) {
                        unsigned char b = data[i];
                        frame_[frameLength_++] = b;
                        if (escaped_) {
                            escaped_ = false;
                        } else if (b == DLE) {
                            escaped_ = true;
                        } else if (b == EOT) {
                            ended = true;
                            break;
                        }
                    }
                    if (ended || frameLength_ >= sizeof frame_) {
                        collecting_ = false;
                        answered_ = true;
                        answerUs_ = nowUs();
                        unsigned char content[1000];
                        unsigned int contentLength = 0;
                        answerStatus_ = TAVIXLink::GetReceiveFrame(frame_, frameLength_, content, sizeof content,
                                                                   &contentLength);
                        if (answerStatus_ == TAVIX_OK && contentLength == 0) {
                            answerStatus_ = TAVIX_ERR_BTLDR_EMPTY_RESPONSE;
                        }
                    }
                }
            } else if (!answered_) {
                answered_ = true;
                answerUs_ = nowUs();
                answerStatus_ = answerStatus(request_, data, length, deviceText_);
            }
            if (note.empty() && (length == 0 || data[0] != syncByte)) note = "answer without the sync byte";
        }
        if (in && outcome.ok && pipeId == pipe2In && !eventPacketKnown(data, length)) {
            note = "event-pipe packet the library does not decode (dropped)";
        }
    }
    if (!note.empty()) {
        writeLine(std::string("tavix-trace ") + serial_ + " " + pipeName(pipeId) + " " + note + ": " +
                  hexBytes(data, static_cast<int>(length), 3) + "\n");
    }
    if (level() >= 2) {
        // An idle read that timed out is the readers' normal rhythm, not news.
        if (in && !outcome.ok && outcome.systemError == ERROR_SEM_TIMEOUT) return;
        writeLine(std::string("tavix-trace ") + serial_ + " packet " + pipeName(pipeId) + " " +
                  std::to_string(length) + " bytes " + outcomeText(outcome) +
                  (length > 0 ? ": " + hexBytes(data, static_cast<int>(length), 3) : std::string()) + "\n");
    }
}

} // namespace TAVIXSystem
