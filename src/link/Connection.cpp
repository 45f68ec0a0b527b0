// Connection set-up and tear-down, the version query and the firmware gate.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/TAVIXLink.h"

namespace TAVIXSystem {

namespace {

const unsigned long queueLockWaitMs = 1000;
const unsigned long connectSettleMs = 2;

// Stopping a reader: its pending read is aborted, so it normally ends at
// once. The abort is repeated while we wait, because a reader may have been
// just about to start its read when the first abort went out.
const unsigned long readerStopWaitMs = 2000;
const unsigned long readerStopSliceMs = 20;
// Where a thread cannot be ended by force, its read still ends with the
// pipe's transfer time-out at the latest; this much is allowed on top.
const unsigned long readerReadSlackMs = 1000;

// The version query is answered by four packets (texts 0..3). A device that
// never completes the set must not hold the command for ever: at most this
// many packets are taken, and the whole query is bounded by this many
// response time-outs.
const int versionMaxPackets = 64;
const int versionTextCount = 4;
const int versionTextOffset = 3;
const int versionTextMax = 61; // bytes 3..63

const uint32_t infiniteWait = 0xFFFFFFFFu;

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

void emptyQueue(os::Semaphore lock, void (*empty)(TAVIXLink&), TAVIXLink& link) {
    if (!os::waitSemaphore(lock, queueLockWaitMs)) return;
    empty(link);
    os::releaseSemaphore(lock);
}

} // namespace

TAVIXError TAVIXLink::connect() {
    SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail = nullptr;
    TAVIXError status = getSelectedInterfaceStructure(detail);
    if (status != TAVIX_OK) {
        // The selected instrument is gone: a connection to it is no use.
        if (connected.load()) disconnect();
        return status;
    }
    status = connect(detail->DevicePath);
    closeDetailedInterface(detail);
    return status;
}

TAVIXError TAVIXLink::connect(const char* path) {
    if (path == nullptr) return TAVIX_ERR_OPEN_DEVICE;
    if (connected.load()) {
        // The running connection to the same device is kept while its
        // readers have seen no failure; any failure forces a fresh one.
        if (devicePath != nullptr && std::strcmp(devicePath, path) == 0 && genReadErrorCount.load() == 0 &&
            eventReadErrorCount.load() == 0) {
            updateFirmwareVersion();
            return TAVIX_OK;
        }
        TAVIXError status = disconnect();
        if (status != TAVIX_OK) return status;
    }
    if (!setDeviceHandle(path)) return TAVIX_ERR_OPEN_DEVICE;

    TAVIXError status = libraryResultToTAVIXError(winusb.LWinUsb_Initialize(deviceHandle, &winusbHandle),
                                                  TAVIX_ERR_WINUSB_NOT_LOADED, TAVIX_ERR_WINUSB_PROC_MISSING,
                                                  TAVIX_ERR_OPEN_DEVICE);
    if (status != TAVIX_OK) {
        os::closeDevice(deviceHandle);
        deviceHandle = INVALID_HANDLE_VALUE;
        return status;
    }
    status = initializeCommunication();
    if (status != TAVIX_OK) return status;
    // A version that cannot be read leaves 0.0.0, which every gate passes.
    updateFirmwareVersion();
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
    // A reader of an earlier connection that could not be stopped may have
    // ended since; one that still runs must not see this connection (it
    // would read its pipes beside the new reader and split the traffic).
    reapReaders();
    if (genThread != nullptr || eventThread != nullptr) return TAVIX_ERR_START_THREADS;

    connected.store(true);

    // Pipe settings; each step only while the link is still connected, and
    // their results do not stop the set-up.
    refreshTimeoutValues();
    setAutoClearStall(true);
    static const unsigned char resetOrder[] = {0x01, 0x02, 0x81, 0x82};
    for (unsigned char pipeId : resetOrder) {
        if (connected.load()) resetPipe(pipeId);
    }
    if (connected.load()) setRawIo(0x81, true);
    if (connected.load()) setRawIo(0x82, true);

    // Whatever a stopped thread left taken becomes free again (a free
    // semaphore stays free: the maximum is 1).
    os::releaseSemaphore(pipe1ReadSemaphore);
    os::releaseSemaphore(pipe2ReadSemaphore);
    os::releaseSemaphore(pipe1WriteSemaphore);
    os::releaseSemaphore(pipe2WriteSemaphore);
    os::releaseSemaphore(genQueueLock);
    os::releaseSemaphore(probeQueueLock);
    os::releaseSemaphore(eventQueueLock);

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
    disconnect();
    return TAVIX_ERR_START_THREADS;
}

namespace {

// Waits for a reader to end after `connected` was cleared. Returns true when
// it has ended (its handle is then closed and cleared). A reader that cannot
// be stopped keeps its handle recorded: the link must not be torn down under
// a thread that still uses it.
bool stopReader(TAVIXLink& link, os::Thread& thread, unsigned char pipeId, int32_t readTimeout, bool canAbort) {
    if (thread == nullptr) return true;
    bool ended = false;
    for (unsigned long waited = 0; !ended && waited < readerStopWaitMs; waited += readerStopSliceMs) {
        ended = os::waitThread(thread, readerStopSliceMs);
        if (!ended && canAbort) link.abortPipe(pipeId);
    }
    // Forcible ending is the last resort, where the platform allows it.
    if (!ended && os::terminateThread(thread)) ended = os::waitThread(thread, readerStopWaitMs);
    // Otherwise the thread's read ends with the pipe's transfer time-out.
    if (!ended) {
        uint32_t timeout = static_cast<uint32_t>(readTimeout);
        unsigned long wait = timeout >= infiniteWait - readerReadSlackMs ? infiniteWait : timeout + readerReadSlackMs;
        ended = os::waitThread(thread, wait);
    }
    if (!ended) return false;
    os::closeThread(thread);
    thread = nullptr;
    return true;
}

} // namespace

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
    // The stop signal of both readers. Their pending reads are then aborted
    // so that they return now rather than at the end of a long pipe read.
    bool wasConnected = connected.exchange(false);
    if (wasConnected) {
        abortPipe(0x81);
        abortPipe(0x82);
    }
    stopReader(*this, genThread, 0x81, pipe1ReadTimeout.load(), wasConnected);
    stopReader(*this, eventThread, 0x82, pipe2ReadTimeout.load(), wasConnected);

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

    TAVIXError status = winusbStatus(winusb.LWinUsb_Free(winusbHandle));
    os::closeDevice(deviceHandle);
    deviceHandle = INVALID_HANDLE_VALUE;
    delete[] devicePath;
    devicePath = nullptr;
    return status;
}

TAVIXError TAVIXLink::getVersion(char* text0, char* text1, char* text2, char* text3) {
    if (!tryGetWriteSemaphore(1, 0)) return TAVIX_ERR_BUSY;
    char* outputs[versionTextCount] = {text0, text1, text2, text3};
    for (char* output : outputs) {
        if (output != nullptr) output[0] = '\0';
    }

    clearGenQueue();
    unsigned char request[64] = {0xA5, 0x00};
    TAVIXError status = write(1, request, sizeof request);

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
        status = waitReadGenData(packet, sizeof packet);
        if (status != TAVIX_OK) break;
        status = checkDataResponse(packet, request[1]);
        if (status == TAVIX_OK && packet[2] >= versionTextCount) status = TAVIX_ERR_BAD_RESPONSE;
        if (status != TAVIX_OK) break;
        int index = packet[2];
        if (!received[index]) {
            received[index] = true;
            ++receivedCount;
        }
        char* output = outputs[index];
        if (output != nullptr) {
            int length = 0;
            while (length < versionTextMax && packet[versionTextOffset + length] != 0) ++length;
            std::memcpy(output, packet + versionTextOffset, static_cast<size_t>(length));
            output[length] = '\0';
        }
    }
    releaseWriteSemaphore(1);
    return status;
}

TAVIXError TAVIXLink::updateFirmwareVersion() {
    char text[64] = {};
    TAVIXError status = getVersion(nullptr, nullptr, text, nullptr);
    if (status != TAVIX_OK) {
        firmwareVersion = TAVIXFirmwareVersion{0, 0, 0};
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
    firmwareVersion = version;
    return TAVIX_OK;
}

TAVIXError TAVIXLink::isValidFunction(TAVIXFirmwareVersion required) {
    const TAVIXFirmwareVersion& current = firmwareVersion;
    // An instrument whose version was not read is never refused.
    if (current.major == 0 && current.minor == 0 && current.revision == 0) return TAVIX_OK;
    if (current.major != required.major) {
        return current.major > required.major ? TAVIX_OK : TAVIX_ERR_FIRMWARE_TOO_OLD;
    }
    return current.minor >= required.minor ? TAVIX_OK : TAVIX_ERR_FIRMWARE_TOO_OLD;
}

} // namespace TAVIXSystem
