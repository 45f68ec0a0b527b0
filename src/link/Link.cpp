// The link object: construction with its defaults, destruction, the validity
// marker, the last device error text and the library version.
#include "link/TAVIXLink.h"

#include <cstring>

namespace TAVIXSystem {

TAVIXLink::TAVIXLink()
    : connected(false), dataReadTimeout(defaultReadTimeoutMs), maxProbeQueueLength(60), maxEventQueueLength(60),
      genDataSignal(nullptr), pipe1ReadSemaphore(nullptr), pipe2ReadSemaphore(nullptr), probeQueueLock(nullptr),
      probeQueue(), latestMeasurement(), measurementReceived(false), eventQueueLock(nullptr), eventQueue(),
      latestEvent(), eventReceived(false), genQueueLock(nullptr), genQueue(), genReadErrorCount(0),
      eventReadErrorCount(0), droppedMeasurements(0), droppedEvents(0), lastErrorText(), genReaderHolds(nullptr),
      eventReaderHolds(nullptr), droppedResponses(0), notificationHandle(nullptr), deviceHandle(INVALID_HANDLE_VALUE),
      selectByIndex(true), selectedIndex(0), selectedSerial(nullptr), devicePath(nullptr),
      pipe1WriteTimeout(defaultWriteTimeoutMs), pipe1ReadTimeout(defaultPipeReadTimeoutMs),
      pipe2WriteTimeout(defaultWriteTimeoutMs), pipe2ReadTimeout(defaultPipeReadTimeoutMs),
      pipe1WriteSemaphore(nullptr), pipe2WriteSemaphore(nullptr), eventThread(nullptr), genThread(nullptr),
      firmwareVersion(), cookie(), winusbHandle(nullptr), lastErrorTextLock(nullptr), managementLock(nullptr),
      owedAnswers(), owedDevice(), owedElsewhere() {
    initialize();
}

// What the initializer list cannot do: the semaphores and the marker words.
void TAVIXLink::initialize() {
    genDataSignal = os::createSemaphore(0, 1);
    pipe1WriteSemaphore = os::createSemaphore(1, 1);
    pipe1ReadSemaphore = os::createSemaphore(1, 1);
    pipe2WriteSemaphore = os::createSemaphore(1, 1);
    pipe2ReadSemaphore = os::createSemaphore(1, 1);
    probeQueueLock = os::createSemaphore(1, 1);
    eventQueueLock = os::createSemaphore(1, 1);
    genQueueLock = os::createSemaphore(1, 1);
    // Guards lastErrorText, which a command writes while the host may read
    // it; held only by host threads for a copy, so a plain mutex.
    lastErrorTextLock = os::createMutex();

    managementLock = os::createSemaphore(1, 1);

    cookie[0] = cookieWord0;
    cookie[1] = cookieWord1;
    enterRegistry();
}

TAVIXLink::~TAVIXLink() {
    // From here on the handle is no link for the entry frame.
    leaveRegistry();
    if (notificationHandle != nullptr) {
        user32.LUnregisterDeviceNotification(notificationHandle);
        notificationHandle = nullptr;
    }
    // An unconnected link answers -20 here, which is fine: the readers are
    // stopped before the semaphores and queues they use go away.
    disconnect();
    delete[] selectedSerial;
    selectedSerial = nullptr;
    delete[] devicePath;
    devicePath = nullptr;

    os::closeSemaphore(pipe1WriteSemaphore);
    os::closeSemaphore(pipe1ReadSemaphore);
    os::closeSemaphore(pipe2WriteSemaphore);
    os::closeSemaphore(pipe2ReadSemaphore);
    os::closeSemaphore(genDataSignal);
    os::closeSemaphore(probeQueueLock);
    os::closeSemaphore(eventQueueLock);
    os::closeSemaphore(genQueueLock);
    os::closeMutex(lastErrorTextLock);
    os::closeSemaphore(managementLock);

    // A copy of the handle that the host kept is refused from now on, as
    // long as the memory is not reused. Written through a volatile pointer:
    // stores into an object whose lifetime ends here may otherwise be dropped.
    volatile unsigned int* marker = cookie;
    marker[0] = 0;
    marker[1] = 0;
}

bool TAVIXLink::isConnected() const { return connected; }

bool TAVIXLink::test() const { return cookie[0] == cookieWord0 && cookie[1] == cookieWord1; }

void TAVIXLink::getLastErrStr(char* text, int length) {
    if (text == nullptr || length <= 0) return;
    int count = length < lastErrorTextSize ? length : lastErrorTextSize;
    // The copy always ends in a zero byte inside the caller's buffer, also
    // when the buffer is shorter than the text (the text is cut).
    // The rest of the buffer up to that byte is zero-filled.
    const size_t room = static_cast<size_t>(count - 1);
    os::lockMutex(lastErrorTextLock);
    const size_t copied = strnlen(lastErrorText, room);
    std::memcpy(text, lastErrorText, copied);
    os::unlockMutex(lastErrorTextLock);
    std::memset(text + copied, 0, room - copied);
    text[count - 1] = '\0';
}

void TAVIXLink::setLastErrorText(const char* text, int length) {
    os::lockMutex(lastErrorTextLock);
    int limit = lastErrorTextSize - 1;
    int count = 0;
    if (text != nullptr) {
        if (length < limit) limit = length;
        while (count < limit && text[count] != '\0') {
            lastErrorText[count] = text[count];
            ++count;
        }
    }
    std::memset(lastErrorText + count, 0, static_cast<size_t>(lastErrorTextSize - count));
    os::unlockMutex(lastErrorTextLock);
}

void TAVIXLink::clearLastErrorText() {
    os::lockMutex(lastErrorTextLock);
    std::memset(lastErrorText, 0, sizeof(lastErrorText));
    os::unlockMutex(lastErrorTextLock);
}

void TAVIXLink::getLibraryVersion(int* major, int* minor, int* build, int* revision) {
    if (major != nullptr) *major = TAVIX_VERSION_MAJOR;
    if (minor != nullptr) *minor = TAVIX_VERSION_MINOR;
    if (build != nullptr) *build = TAVIX_VERSION_BUILD;
    if (revision != nullptr) *revision = TAVIX_VERSION_REVISION;
}

TAVIXError TAVIXLink::libraryResultToTAVIXError(LibraryCalls::LibraryCallResult result, TAVIXError errNotLoaded,
                                                TAVIXError errProcMissing, TAVIXError errCallFailed) {
    switch (result) {
    case LibraryCalls::CallOk:
        return TAVIX_OK;
    case LibraryCalls::CallFailed:
        return errCallFailed;
    case LibraryCalls::LibraryNotLoaded:
        return errNotLoaded;
    case LibraryCalls::ProcNotFound:
        return errProcMissing;
    }
    return TAVIX_ERR_GENERAL;
}

} // namespace TAVIXSystem
