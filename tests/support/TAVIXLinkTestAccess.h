// What the tests see of a link beyond its interface: the link's own state and
// steps, by name, for the tests that check them one by one. The link names
// this class its friend; nothing in the library or the tool uses it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "link/TAVIXLink.h"

namespace TAVIXSystem {

// Forwards to the inner fields and methods of a link so that tests can preset, read and call them
// one at a time. The methods are static and take the link as an argument (the CRC table needs
// none), so no state is kept here. Fields mostly come back as references, which makes an
// assignment in a test change the live link, while semaphores come back as copies. No accessor
// takes a lock, so a test that touches a queue while the link's threads use it has to hold the
// matching semaphore itself.
class TAVIXLinkTestAccess {
public:
    // ---- Selection and notifications ----
    static HDEVNOTIFY& notificationHandle(TAVIXLink& link) { return link.notificationHandle; }
    static bool& selectByIndex(TAVIXLink& link) { return link.selectByIndex; }
    static int32_t& selectedIndex(TAVIXLink& link) { return link.selectedIndex; }
    // The reference is to the pointer, not to the text: assigning it swaps the address the link
    // holds and frees nothing, so the test has to account for both the old and the new block.
    static char*& selectedSerial(TAVIXLink& link) { return link.selectedSerial; }
    static SetupApiLibrary& setupApi(TAVIXLink& link) { return link.setupApi; }

    // ---- Connection ----
    static HANDLE& deviceHandle(TAVIXLink& link) { return link.deviceHandle; }
    static char*& devicePath(TAVIXLink& link) { return link.devicePath; }
    static os::Thread& genThread(TAVIXLink& link) { return link.genThread; }
    static os::Thread& eventThread(TAVIXLink& link) { return link.eventThread; }
    static FirmwareVersionCell& firmwareVersion(TAVIXLink& link) { return link.firmwareVersion; }
    // The marker words the entry frame checks a handle by.
    static unsigned int* cookie(TAVIXLink& link) { return link.cookie; }

    // ---- Pipe I/O and time-outs ----
    static std::atomic<int32_t>& pipe1WriteTimeout(TAVIXLink& link) { return link.pipe1WriteTimeout; }
    // std::atomic cannot be copied, hence the reference; a store through it reaches the link's own
    // field and needs no lock.
    static std::atomic<int32_t>& pipe1ReadTimeout(TAVIXLink& link) { return link.pipe1ReadTimeout; }
    static std::atomic<int32_t>& pipe2WriteTimeout(TAVIXLink& link) { return link.pipe2WriteTimeout; }
    static std::atomic<int32_t>& pipe2ReadTimeout(TAVIXLink& link) { return link.pipe2ReadTimeout; }
    // The type is also held in a std::atomic further down, which demands a trivially copyable
    // type. This copy therefore has no destructor work: dropping it neither releases nor closes
    // the semaphore.
    static os::Semaphore pipe1WriteSemaphore(TAVIXLink& link) { return link.pipe1WriteSemaphore; }
    static os::Semaphore pipe2WriteSemaphore(TAVIXLink& link) { return link.pipe2WriteSemaphore; }
    static bool tryGetWriteSemaphore(TAVIXLink& link, int pipe, unsigned long wait) {
        return link.tryGetWriteSemaphore(pipe, wait);
    }
    static void releaseWriteSemaphore(TAVIXLink& link, int pipe) { link.releaseWriteSemaphore(pipe); }
    // The pipe is an unsigned char here but an int in the semaphore calls and in write. A wider
    // value is cut to its low 8 bits on the way in: 0x182 would arrive as 0x82.
    static TAVIXError setPipeTimeout(TAVIXLink& link, unsigned char pipeId) { return link.setPipeTimeout(pipeId); }
    static TAVIXError refreshTimeoutValues(TAVIXLink& link) { return link.refreshTimeoutValues(); }
    static TAVIXError setAutoClearStall(TAVIXLink& link, bool on) { return link.setAutoClearStall(on); }
    static TAVIXError setRawIo(TAVIXLink& link, bool on) { return link.setRawIo(on); }
    static TAVIXError resetPipe(TAVIXLink& link, unsigned char pipeId) { return link.resetPipe(pipeId); }

    static TAVIXError write(TAVIXLink& link, int pipe, const unsigned char* data, int length) {
        return link.write(pipe, data, length);
    }
    // The attempt argument is a non-const reference, so this overload needs a variable and can
    // change it; leaving it out selects the overload above.
    static TAVIXError write(TAVIXLink& link, int pipe, const unsigned char* data, int length, int& attempt) {
        return link.write(pipe, data, length, attempt);
    }

    // ---- State the readers, the queues and the exchange share ----
    static std::atomic<bool>& connected(TAVIXLink& link) { return link.connected; }
    static std::atomic<int32_t>& dataReadTimeout(TAVIXLink& link) { return link.dataReadTimeout; }
    static os::Semaphore genDataSignal(TAVIXLink& link) { return link.genDataSignal; }
    static os::Semaphore pipe1ReadSemaphore(TAVIXLink& link) { return link.pipe1ReadSemaphore; }
    static os::Semaphore pipe2ReadSemaphore(TAVIXLink& link) { return link.pipe2ReadSemaphore; }
    static os::Semaphore probeQueueLock(TAVIXLink& link) { return link.probeQueueLock; }
    static std::atomic<uint32_t>& maxProbeQueueLength(TAVIXLink& link) { return link.maxProbeQueueLength; }
    // A std::deque has no locking of its own, and a reference to an element dies when that element
    // is popped, so copy what is needed before letting a reader thread continue.
    static std::deque<TAVIXProbeMeasurement>& probeQueue(TAVIXLink& link) { return link.probeQueue; }
    // A plain struct, unlike the atomic flag on the next line: reading it while another thread
    // writes it is a data race.
    static TAVIXProbeMeasurement& latestMeasurement(TAVIXLink& link) { return link.latestMeasurement; }
    static std::atomic<bool>& measurementReceived(TAVIXLink& link) { return link.measurementReceived; }
    static os::Semaphore eventQueueLock(TAVIXLink& link) { return link.eventQueueLock; }
    static std::atomic<uint32_t>& maxEventQueueLength(TAVIXLink& link) { return link.maxEventQueueLength; }
    static std::deque<TAVIXEvent>& eventQueue(TAVIXLink& link) { return link.eventQueue; }
    static TAVIXEvent& latestEvent(TAVIXLink& link) { return link.latestEvent; }
    static std::atomic<bool>& eventReceived(TAVIXLink& link) { return link.eventReceived; }
    static os::Semaphore genQueueLock(TAVIXLink& link) { return link.genQueueLock; }
    static std::deque<TAVIXLink::DataPacket>& genQueue(TAVIXLink& link) { return link.genQueue; }
    static std::atomic<int32_t>& genReadErrorCount(TAVIXLink& link) { return link.genReadErrorCount; }
    static std::atomic<int32_t>& eventReadErrorCount(TAVIXLink& link) { return link.eventReadErrorCount; }
    // Unsigned, so the count would wrap from 4294967295 to 0; an unsigned difference of two
    // readings stays right across one wrap.
    static std::atomic<uint32_t>& droppedMeasurements(TAVIXLink& link) { return link.droppedMeasurements; }
    static std::atomic<uint32_t>& droppedEvents(TAVIXLink& link) { return link.droppedEvents; }
    static std::atomic<uint32_t>& droppedResponses(TAVIXLink& link) { return link.droppedResponses; }
    // Holds a semaphore value, not a flag: load() gives a copy to compare or use.
    static std::atomic<os::Semaphore>& genReaderHolds(TAVIXLink& link) { return link.genReaderHolds; }
    static std::atomic<os::Semaphore>& eventReaderHolds(TAVIXLink& link) { return link.eventReaderHolds; }
    // Taken from the link, so tests that fill the queue to its limit follow a change of that
    // limit.
    static constexpr size_t maxGenQueueLength = TAVIXLink::maxGenQueueLength;

    // ---- Request/response engine ----
    static TAVIXError clearGenQueue(TAVIXLink& link) { return link.clearGenQueue(); }
    // Callers that only need the status leave out the last argument, and the link then gets a null
    // pointer.
    static TAVIXError waitReadGenData(TAVIXLink& link, unsigned char* buffer, int length, int* received = nullptr) {
        return link.waitReadGenData(buffer, length, received);
    }

    // ---- Last error text ----
    // The text itself, as an array (its size is the text's room).
    static char (&lastErrorText(TAVIXLink& link))[TAVIXLink::lastErrorTextSize] { return link.lastErrorText; }
    static void setLastErrorText(TAVIXLink& link, const char* text, int length) {
        link.setLastErrorText(text, length);
    }
    static void clearLastErrorText(TAVIXLink& link) { link.clearLastErrorText(); }

    // ---- Bootloader framing ----
    static TAVIXError waitReadBtldrData(TAVIXLink& link, unsigned char* buffer, unsigned int capacity,
                                        unsigned int* streamLength) {
        return link.waitReadBtldrData(buffer, capacity, streamLength);
    }
    // The array size is part of the return type, so a table of another length would not compile.
    static const uint16_t (&crcTable())[16] { return TAVIXLink::crc_table; }
};

} // namespace TAVIXSystem
