// Connection set-up and tear-down, the version query and the firmware gate.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/Exchange.h"
#include "link/Locks.h"

namespace TAVIXSystem {

namespace {

const unsigned long connectSettleMs = 2;

// Stopping a reader: its pending read is aborted, so it normally ends at
// once. The abort is repeated while we wait, because a reader may have been
// just about to start its read when the first abort went out.
const unsigned long readerStopWaitMs = 2000;
const unsigned long readerStopSliceMs = 20;
// Where a thread cannot be ended by force, its read still ends with the
// pipe's transfer time-out at the latest; this much is allowed on top.
const unsigned long readerReadSlackMs = 1000;
// How long disconnect waits at most for a command still in its write.
const unsigned long commandDrainMaxMs = 5000;

// The version query is answered by four packets (texts 0..3). A device that
// never completes the set must not hold the command for ever: at most this
// many packets are taken, and the whole query is bounded by this many
// response time-outs.
const int versionMaxPackets = 64;
const int versionTextCount = 4;
// Each packet: the text's index, then the text up to a zero byte or the
// packet's end.
constexpr tavixprotocol::FieldPlace versionIndex = tavixprotocol::reply::getVersion::index;
constexpr tavixprotocol::FieldPlace versionText = tavixprotocol::reply::getVersion::text;


TAVIXError winusbStatus(LibraryCalls::LibraryCallResult result) {
    return TAVIXLink::libraryResultToTAVIXError(result, TAVIX_ERR_WINUSB_NOT_LOADED, TAVIX_ERR_WINUSB_PROC_MISSING,
                                                TAVIX_ERR_GENERAL);
}

// Standard text-to-integer conversion (leading blanks, sign, digits; none
// gives 0), kept within 32 bits.
int32_t leadingInteger(const char* text) {
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Devices whose owed answers are remembered while the link talks to another.
const size_t owedElsewhereMax = 8;

void emptyQueue(os::Semaphore lock, void (*empty)(TAVIXLink&), TAVIXLink& link) {
    SemaphoreGuard guard(lock, queueLockWaitMs);
    if (guard.taken()) empty(link);
}

} // namespace

// What a connection to `path` starts with owing. A device keeps in its
// buffer what it had not yet delivered (a pipe reset does not empty it), so
// what it owed stays owed, also while the link talks to another device; the
// version query of connect then first puts the link in step, within its
// bound. A device whose readers' reads failed went away (an unplug), and
// what it had queued went with it.
void TAVIXLink::takeOwedAnswersOf(const char* path) {
    const bool wentAway = genReadErrorCount.load() > 0 || eventReadErrorCount.load() > 0;
    if (owedDevice == path) {
        if (wentAway) owedAnswers.clear();
        return;
    }
    if (!owedDevice.empty() && !owedAnswers.empty() && !wentAway) {
        owedElsewhere.emplace_back(owedDevice, owedAnswers);
        if (owedElsewhere.size() > owedElsewhereMax) owedElsewhere.pop_front();
    }
    owedAnswers.clear();
    for (auto it = owedElsewhere.begin(); it != owedElsewhere.end(); ++it) {
        if (it->first == path) {
            owedAnswers = it->second;
            owedElsewhere.erase(it);
            break;
        }
    }
    owedDevice = path;
}

TAVIXError TAVIXLink::connect() {
    SemaphoreGuard management(managementLock, waitForever);
    SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail = nullptr;
    TAVIXError status = getSelectedInterfaceStructure(detail);
    if (status != TAVIX_OK) {
        // The selected instrument is gone: a connection to it is no use.
        if (connected.load()) disconnectLink();
        return status;
    }
    status = connectPath(detail->DevicePath);
    closeDetailedInterface(detail);
    return status;
}

TAVIXError TAVIXLink::connect(const char* path) {
    SemaphoreGuard management(managementLock, waitForever);
    return connectPath(path);
}

TAVIXError TAVIXLink::connectPath(const char* path) {
    if (path == nullptr) return TAVIX_ERR_OPEN_DEVICE;
    if (connected.load()) {
        // The running connection to the same device is kept while its
        // readers have seen no failure; any failure forces a fresh one. Only
        // the version is read again; it is 0.0.0 when that fails, and a
        // command of another thread that holds the link keeps the version
        // read before.
        if (devicePath != nullptr && std::strcmp(devicePath, path) == 0 && genReadErrorCount.load() == 0 &&
            eventReadErrorCount.load() == 0) {
            readFirmwareVersion();
            return TAVIX_OK;
        }
        TAVIXError status = disconnectLink();
        if (status != TAVIX_OK) return status;
    }
    // A reader of an earlier connection that could not be stopped may have
    // ended since; one that still runs must not see a new connection (it
    // would read its pipes beside the new reader and split the traffic), so
    // nothing is opened for one.
    reapReaders();
    if (readersRunning()) return TAVIX_ERR_START_THREADS;
    // No command runs on a connection that is half set up: from the moment
    // the link counts as connected until its version is known, commands are
    // refused as busy (-28, retry). On a link that is not connected a
    // command holds the semaphore only for a moment.
    CommandExchange setUp(*this, queueLockWaitMs);
    if (setUp.status() != TAVIX_OK) return TAVIX_ERR_BUSY;
    takeOwedAnswersOf(path);
    if (!setDeviceHandle(path)) return TAVIX_ERR_OPEN_DEVICE;

    TAVIXError status = libraryResultToTAVIXError(winusb.LWinUsb_Initialize(deviceHandle, &winusbHandle),
                                                  TAVIX_ERR_WINUSB_NOT_LOADED, TAVIX_ERR_WINUSB_PROC_MISSING,
                                                  TAVIX_ERR_OPEN_DEVICE);
    if (status != TAVIX_OK) {
        os::closeDevice(deviceHandle);
        deviceHandle = INVALID_HANDLE_VALUE;
        return status;
    }
    diagnostics.open(this, path);
    status = initializeCommunication();
    if (status != TAVIX_OK) {
        // Disconnect waits for the command semaphore.
        setUp.release();
        disconnectLink();
        return status;
    }
    // The version query's outcome is not the connection's: an instrument
    // that refuses it or does not answer at all (a bootloader, perhaps one
    // left by an interrupted update) is connected with the version 0.0.0,
    // which every gate passes. A link lost meanwhile is noticed by its
    // readers and by the next command.
    readFirmwareVersion(&setUp);
    return TAVIX_OK;
}

bool TAVIXLink::setDeviceHandle(const char* path) {
    delete[] devicePath;
    size_t length = std::strlen(path);
    devicePath = new char[length + 1];
    std::memcpy(devicePath, path, length + 1);

    os::setLastError(0);
    deviceHandle = os::openDevice(path);
    // Opened means a real handle and no error reported.
    if (os::getLastError() == 0 && deviceHandle != INVALID_HANDLE_VALUE) return true;
    os::closeDevice(deviceHandle);
    deviceHandle = INVALID_HANDLE_VALUE;
    return false;
}

TAVIXError TAVIXLink::initializeCommunication() {
    if (readersRunning()) return TAVIX_ERR_START_THREADS;

    connected.store(true);

    // Pipe settings; each step only while the link is still connected, and
    // their results do not stop the set-up.
    refreshTimeoutValues();
    setAutoClearStall(true);
    static const unsigned char resetOrder[] = {pipe1Out, pipe2Out, pipe1In, pipe2In};
    for (unsigned char pipeId : resetOrder) {
        if (connected.load()) resetPipe(pipeId);
    }
    if (connected.load()) setRawIo(pipe1In, true);
    if (connected.load()) setRawIo(pipe2In, true);

    // No lock is released here: each is free unless some thread holds it
    // right now (a host thread draining a queue, a command), and a reader
    // ended by force had its locks released for it by disconnect.
    //
    // Nothing from an earlier connection is handed to this one. The latest
    // records and the received flags are kept.
    emptyQueue(genQueueLock, [](TAVIXLink& link) {
        link.genQueue.clear();
        os::waitSemaphore(link.genDataSignal, 0);
    }, *this);
    emptyQueue(probeQueueLock, [](TAVIXLink& link) { link.probeQueue.clear(); }, *this);
    emptyQueue(eventQueueLock, [](TAVIXLink& link) { link.eventQueue.clear(); }, *this);

    genReadErrorCount.store(0);
    eventReadErrorCount.store(0);

    genThread = os::startThread(ReadGenDataTask, this);
    eventThread = os::startThread(ReadEventDataTask, this);
    if (genThread != nullptr && eventThread != nullptr) {
        os::sleepMs(connectSettleMs);
        return TAVIX_OK;
    }
    // The caller disconnects.
    return TAVIX_ERR_START_THREADS;
}

// Waits for a reader to end after `connected` was cleared. Returns true when
// it has ended (its handle is then closed and cleared). A reader that cannot
// be stopped keeps its handle recorded: the link must not be torn down under
// a thread that still uses it.
bool TAVIXLink::stopReader(os::Thread& thread, std::atomic<os::Semaphore>& holds, unsigned char pipeId,
                           int32_t readTimeout, bool canAbort) {
    if (thread == nullptr) return true;
    bool ended = false;
    for (unsigned long waited = 0; !ended && waited < readerStopWaitMs; waited += readerStopSliceMs) {
        ended = os::waitThread(thread, readerStopSliceMs);
        if (!ended && canAbort) abortPipe(pipeId);
    }
    // Forcible ending is the last resort, where the platform allows it. The
    // thread is blocked in a wait then, so its record of the lock it holds
    // is exact: that lock, and no other, is released for it.
    if (!ended && os::terminateThread(thread)) {
        ended = os::waitThread(thread, readerStopWaitMs);
        os::Semaphore held = holds.exchange(nullptr);
        if (held != nullptr) os::releaseSemaphore(held);
    }
    // Otherwise the thread's read ends with the pipe's transfer time-out.
    if (!ended) {
        uint32_t timeout = static_cast<uint32_t>(readTimeout);
        unsigned long wait = timeout >= waitForever - readerReadSlackMs ? waitForever : timeout + readerReadSlackMs;
        ended = os::waitThread(thread, wait);
    }
    if (!ended) return false;
    os::closeThread(thread);
    thread = nullptr;
    return true;
}

bool TAVIXLink::readersRunning() const { return genThread != nullptr || eventThread != nullptr; }

void TAVIXLink::reapReaders() {
    for (os::Thread* thread : {&genThread, &eventThread}) {
        if (*thread != nullptr && os::waitThread(*thread, 0)) {
            os::closeThread(*thread);
            *thread = nullptr;
        }
    }
}

TAVIXError TAVIXLink::disconnect() {
    SemaphoreGuard management(managementLock, waitForever);
    return disconnectLink();
}

TAVIXError TAVIXLink::disconnectLink() {
    // The stop signal of both readers. Their pending reads are then aborted
    // so that they return now rather than at the end of a long pipe read.
    bool wasConnected = connected.exchange(false);
    if (wasConnected) {
        abortPipe(pipe1In);
        abortPipe(pipe2In);
    }
    stopReader(genThread, genReaderHolds, pipe1In, pipe1ReadTimeout.load(), wasConnected);
    stopReader(eventThread, eventReaderHolds, pipe2In, pipe2ReadTimeout.load(), wasConnected);

    // A command waiting for its response wakes up and ends with -23.
    os::releaseSemaphore(genDataSignal);

    if (!wasConnected) return TAVIX_ERR_NOT_CONNECTED;

    // A reader that could not be stopped still uses the interface and the
    // device: they stay open (and are given up) rather than freed under it.
    if (genThread != nullptr || eventThread != nullptr) {
        winusbHandle = nullptr;
        deviceHandle = INVALID_HANDLE_VALUE;
        return TAVIX_ERR_GENERAL;
    }

    // A command that started before the flag went down may still be in its
    // write (bounded by the write time-out): the interface is freed after
    // it, not under it.
    uint32_t writeTimeout = static_cast<uint32_t>(pipe1WriteTimeout.load());
    unsigned long commandWait = writeTimeout == 0 || writeTimeout > commandDrainMaxMs ? commandDrainMaxMs
                                                                                       : writeTimeout + readerReadSlackMs;
    CommandExchange drained(*this, commandWait);
    diagnostics.close();

    TAVIXError status = winusbStatus(winusb.LWinUsb_Free(winusbHandle));
    winusbHandle = nullptr;
    os::closeDevice(deviceHandle);
    deviceHandle = INVALID_HANDLE_VALUE;
    delete[] devicePath;
    devicePath = nullptr;
    return status;
}

namespace {

// The version query on an exchange that holds the command semaphore: texts
// 0..3 into `outputs` (any may be null).
TAVIXError queryVersionTexts(CommandExchange& exchange, char* const* outputs) {
    if (exchange.status() != TAVIX_OK) return exchange.status();
    for (int i = 0; i < versionTextCount; ++i) {
        if (outputs[i] != nullptr) outputs[i][0] = '\0';
    }
    unsigned char request[packetSize] = {syncByte, tavixprotocol::command::getVersion};
    exchange.expect(versionTextCount);
    TAVIXError status = exchange.send(request);

    // Texts arrive in any order; one that comes again overwrites the first.
    bool received[versionTextCount] = {false, false, false, false};
    int receivedCount = 0;
    for (int consumed = 0; status == TAVIX_OK && receivedCount < versionTextCount; ++consumed) {
        if (consumed == versionMaxPackets) {
            // The device keeps talking but never completes the set.
            status = TAVIX_ERR_BAD_RESPONSE;
            break;
        }
        unsigned char packet[64];
        status = exchange.nextReply(packet, request[1]);
        if (status == TAVIX_OK && packet[versionIndex.offset] >= versionTextCount) status = TAVIX_ERR_BAD_RESPONSE;
        if (status != TAVIX_OK) break;
        int index = packet[versionIndex.offset];
        if (!received[index]) {
            received[index] = true;
            ++receivedCount;
        }
        char* output = outputs[index];
        if (output != nullptr) {
            int length = 0;
            while (length < versionText.width && packet[versionText.offset + length] != 0) ++length;
            std::memcpy(output, packet + versionText.offset, static_cast<size_t>(length));
            output[length] = '\0';
        }
    }
    return status;
}

} // namespace

TAVIXError TAVIXLink::getVersion(char* text0, char* text1, char* text2, char* text3) {
    char* outputs[versionTextCount] = {text0, text1, text2, text3};
    CommandExchange exchange(*this);
    return queryVersionTexts(exchange, outputs);
}

TAVIXError TAVIXLink::updateFirmwareVersion() {
    SemaphoreGuard management(managementLock, waitForever);
    return readFirmwareVersion();
}

TAVIXError TAVIXLink::readFirmwareVersion(CommandExchange* held) {
    char text[64] = {};
    char* outputs[versionTextCount] = {nullptr, nullptr, text, nullptr};
    // Unless the caller holds the link for it, a command of another thread
    // is let finish (its own wait is bounded) rather than failing the query.
    TAVIXError status;
    if (held != nullptr) {
        held->limitWait(versionQueryWaitMaxMs);
        status = queryVersionTexts(*held, outputs);
    } else {
        CommandExchange exchange(*this, queueLockWaitMs);
        exchange.limitWait(versionQueryWaitMaxMs);
        status = queryVersionTexts(exchange, outputs);
    }
    if (status == TAVIX_ERR_BUSY) return status;
    if (status != TAVIX_OK) {
        firmwareVersion.store(TAVIXFirmwareVersion{0, 0, 0});
        return status;
    }
    // major.minor.revision; a missing part counts as 0.
    TAVIXFirmwareVersion version{0, 0, 0};
    version.major = leadingInteger(text);
    const char* firstDot = std::strchr(text, '.');
    if (firstDot != nullptr) {
        version.minor = leadingInteger(firstDot + 1);
        const char* secondDot = std::strchr(firstDot + 1, '.');
        if (secondDot != nullptr) version.revision = leadingInteger(secondDot + 1);
    }
    firmwareVersion.store(version);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::isValidFunction(TAVIXFirmwareVersion required) {
    const TAVIXFirmwareVersion current = firmwareVersion.load();
    // An instrument whose version was not read is never refused.
    if (current.major == 0 && current.minor == 0 && current.revision == 0) return TAVIX_OK;
    if (current.major != required.major) {
        return current.major > required.major ? TAVIX_OK : TAVIX_ERR_FIRMWARE_TOO_OLD;
    }
    return current.minor >= required.minor ? TAVIX_OK : TAVIX_ERR_FIRMWARE_TOO_OLD;
}

} // namespace TAVIXSystem

namespace TAVIXSystem {

void FirmwareVersionCell::store(TAVIXFirmwareVersion version) {
    // Odd while the parts change; readers retry until they see the same even
    // count before and after reading.
    sequence.fetch_add(1, std::memory_order_acq_rel);
    major.store(version.major, std::memory_order_release);
    minor.store(version.minor, std::memory_order_release);
    revision.store(version.revision, std::memory_order_release);
    sequence.fetch_add(1, std::memory_order_acq_rel);
}

TAVIXFirmwareVersion FirmwareVersionCell::load() const {
    for (;;) {
        uint32_t before = sequence.load(std::memory_order_acquire);
        TAVIXFirmwareVersion version{major.load(std::memory_order_acquire), minor.load(std::memory_order_acquire),
                                     revision.load(std::memory_order_acquire)};
        if ((before & 1u) == 0 && sequence.load(std::memory_order_acquire) == before) return version;
    }
}

} // namespace TAVIXSystem
