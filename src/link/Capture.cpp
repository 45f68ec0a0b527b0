// The process's capture file: one pcapng section, one interface per
// instrument, written by a writer thread from a pair of bounded buffers.
//
// A transfer is encoded straight into the active buffer under `bufferLock`
// (held for the copy only; the reader threads take it, so it is a semaphore
// held by a guard, which a thread ended by force while it waits leaves
// usable). The writer swaps the buffers under the same lock
// and writes the full one to the file outside it, so a slow disk never holds
// up a pipe. When the active buffer is full the packet is dropped and counted;
// the count goes into the closing statistics of each interface.
#include "link/Capture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/Locks.h"
#include "link/Pcapng.h"
#include "link/Protocol.h"
#include "link/TAVIXLink.h"
#include "os/Os.h"

namespace TAVIXSystem {

namespace {

const size_t bufferCapacity = 1u << 20;           // per buffer, two buffers
const unsigned long writerIntervalMs = 50;        // the writer's turn when nobody wakes it
const unsigned long writerStopWaitMs = 5000;
const unsigned long forever = 0xFFFFFFFFu;
const double defaultLimitMb = 100.0;
const char* const applicationName = "TAVIXConnect";
const char* const boundComment = "capture stopped: the file reached its size bound (TAVIX_CAPTURE_MAX_MB)";
// No longer than boundComment, for which room is kept below the bound.
const char* const droppedComment = "capture incomplete: transfers were dropped while the writer was behind";

// Microseconds since 1970 with the resolution of the steady clock: the wall
// clock is read once, then advanced by the steady clock, which is fine-grained
// on every platform.
class MicrosecondClock {
public:
    MicrosecondClock()
        : wallStartUs(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count())),
          steadyStart(std::chrono::steady_clock::now()) {}
    uint64_t now() const {
        return wallStartUs + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                       std::chrono::steady_clock::now() - steadyStart)
                                                       .count());
    }

private:
    uint64_t wallStartUs;
    std::chrono::steady_clock::time_point steadyStart;
};

// The size bound in bytes from TAVIX_CAPTURE_MAX_MB (MiB; fractions allowed;
// a value that is no positive number gives the default).
uint64_t sizeLimit() {
    double mb = defaultLimitMb;
    if (const char* text = std::getenv("TAVIX_CAPTURE_MAX_MB")) {
        char* end = nullptr;
        double value = std::strtod(text, &end);
        if (end != text && value > 0.0 && value < 1e9) mb = value;
    }
    return static_cast<uint64_t>(mb * 1024.0 * 1024.0);
}

// A system error number as words in a packet comment.
const char* outcomeWords(unsigned long error) {
    switch (error) {
    case ERROR_SEM_TIMEOUT:
        return "time-out";
    case ERROR_OPERATION_ABORTED:
        return "aborted";
    case ERROR_DEVICE_NOT_CONNECTED:
        return "failed: device not connected";
    default:
        return "failed";
    }
}

uint32_t usbStatus(TransferOutcome outcome) {
    if (outcome.ok) return pcapng::usbStatusSuccess;
    switch (outcome.systemError) {
    case ERROR_SEM_TIMEOUT:
        return pcapng::usbStatusTimeout;
    case ERROR_OPERATION_ABORTED:
        return pcapng::usbStatusCanceled;
    case ERROR_DEVICE_NOT_CONNECTED:
        return pcapng::usbStatusDeviceGone;
    default:
        return pcapng::usbStatusRequestFailed;
    }
}

class CaptureFile {
public:
    // The one capture of the process, created by the first link that asks
    // for one and kept for the life of the process (links of other threads
    // may still be recording while another one leaves).
    static CaptureFile* instance();

    // Opens the file on first use. Returns the instrument's interface id,
    // or -1 when the capture is off.
    int32_t attach(const char* fileName, const char* serial);
    void detach();
    // The request record of an OUT packet; returns its IRP id (0: not recorded).
    uint64_t submit(int32_t interfaceId, unsigned char pipeId, const unsigned char* data, unsigned long length);
    // The end of a transfer: for an IN pipe its request and completion, for
    // an OUT pipe the completion of the request `submitted` (0: both records).
    void record(int32_t interfaceId, unsigned char pipeId, const unsigned char* data, unsigned long length,
                TransferOutcome outcome, uint64_t submitted);

private:
    CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;
    static unsigned long TAVIX_THREAD_CALL writerTask(void* self);
    // Writes the full buffer (and the closing blocks once the bound is
    // reached). Returns false when the file failed.
    bool drain();
    void fail(const char* what);
    // Under bufferLock: room for `size` more bytes, counting the closing
    // statistics that must still fit under the bound.
    bool reserve(size_t size);
    bool appendLocked(const pcapng::UsbRecord& record, uint32_t interfaceId);

    MicrosecondClock clock;
    os::OwnedSemaphore stateLock;  // file, interfaces, users, writer thread
    os::OwnedSemaphore bufferLock; // active buffer, fill, committed, counters
    os::OwnedSemaphore fileLock;   // writes to the file
    os::Signal wake;               // wakes the writer early
    std::FILE* file;
    std::atomic<bool> failed;
    std::vector<std::string> serials;
    int users;
    os::Thread writer;
    std::atomic<bool> stopping;

    std::vector<unsigned char> buffers[2];
    int active;
    size_t fill;
    uint64_t committed; // bytes in the file and in the buffers
    uint64_t limit;
    uint64_t irpCounter;
    uint64_t dropped;
    std::atomic<bool> recording;
    bool boundReached;
    bool closingWritten;
};

std::atomic<CaptureFile*> theCapture{nullptr};

CaptureFile* CaptureFile::instance() {
    CaptureFile* existing = theCapture.load(std::memory_order_acquire);
    if (existing != nullptr) return existing;
    // Made by whoever gets there first; a capture made at the same time by
    // another thread is let go unused (it holds no file yet).
    CaptureFile* mine = new CaptureFile();
    if (theCapture.compare_exchange_strong(existing, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return mine;
    }
    delete mine;
    return existing;
}

CaptureFile::CaptureFile()
    : stateLock(1, 1), bufferLock(1, 1), fileLock(1, 1), file(nullptr), failed(false), users(0), writer(nullptr),
      stopping(false), active(0), fill(0), committed(0), limit(0), irpCounter(0), dropped(0), recording(false),
      boundReached(false), closingWritten(false) {}

void CaptureFile::fail(const char* what) {
    // Said once; the capture stays off for the rest of the process.
    if (failed.exchange(true)) return;
    recording.store(false);
    std::string line = std::string("TAVIXConnect: capture turned off: ") + what + "\n";
    os::debugOutput(line.c_str());
}

bool CaptureFile::reserve(size_t size) {
    if (!recording.load(std::memory_order_relaxed)) return false;
    // The closing statistics of every interface must still fit.
    uint64_t closing = serials.size() * pcapng::statisticsSize(boundComment);
    if (committed + size + closing > limit) {
        recording.store(false);
        boundReached = true;
        wake.raise();
        return false;
    }
    if (fill + size > bufferCapacity) {
        ++dropped;
        wake.raise();
        return false;
    }
    return true;
}

bool CaptureFile::appendLocked(const pcapng::UsbRecord& record, uint32_t interfaceId) {
    size_t size = pcapng::usbRecordSize(record);
    if (!reserve(size)) return false;
    std::vector<unsigned char>& buffer = buffers[active];
    size_t written = pcapng::writeUsbRecord(buffer.data() + fill, bufferCapacity - fill, interfaceId, record);
    fill += written;
    committed += written;
    return written > 0;
}

int32_t CaptureFile::attach(const char* fileName, const char* serial) {
    SemaphoreGuard state(stateLock.get(), forever);
    int32_t id = -1;
    if (!failed && file == nullptr) {
        // The first link to connect opens the file; the writer and the
        // recorders start only after this.
        SemaphoreGuard fileGuard(fileLock.get(), forever);
        SemaphoreGuard buffer(bufferLock.get(), forever);
        // Never a FIFO, a device or a link: a diagnostic file must not hold
        // up the connect, nor lead the traffic somewhere else.
        const char* why = nullptr;
        file = os::openPrivateFile(fileName, "wb", &why);
        if (file == nullptr) {
            fail((std::string(fileName) + " " + (why != nullptr ? why : "cannot be opened")).c_str());
        } else {
            buffers[0].resize(bufferCapacity);
            buffers[1].resize(bufferCapacity);
            limit = sizeLimit();
            unsigned char header[64];
            size_t size = pcapng::writeSectionHeader(header, sizeof header, applicationName);
            if (size == 0 || size > limit || !os::writeFlushed(file, header, size)) {
                fail((std::string("cannot write ") + fileName).c_str());
            } else {
                committed = size;
                recording.store(true);
            }
        }
    }
    if (!failed && file != nullptr) {
        for (size_t i = 0; i < serials.size(); ++i) {
            if (serials[i] == serial) id = static_cast<int32_t>(i);
        }
        SemaphoreGuard buffer(bufferLock.get(), forever);
        if (id < 0 && recording.load()) {
            // A new instrument: its interface, then the device descriptor
            // that tells analysis tools which device it is.
            std::string description = std::string("TAVIX instrument ") + serial + " (USB 04d8:f656)";
            size_t size = pcapng::interfaceSize(serial, description.c_str());
            if (reserve(size)) {
                size_t written = pcapng::writeInterface(buffers[active].data() + fill, bufferCapacity - fill, serial,
                                                        description.c_str());
                fill += written;
                committed += written;
                id = static_cast<int32_t>(serials.size());
                serials.push_back(serial);
                unsigned char setup[8];
                unsigned char descriptor[18];
                pcapng::UsbRecord request, completion;
                uint64_t now = clock.now();
                pcapng::deviceDescriptorRecords(instrumentVendorId, instrumentProductId, 1,
                                                static_cast<uint16_t>(id + 1), now, ++irpCounter, setup, descriptor,
                                                request, completion);
                appendLocked(request, static_cast<uint32_t>(id));
                appendLocked(completion, static_cast<uint32_t>(id));
            }
        }
        if (!recording.load()) id = -1;
    }
    if (id >= 0) {
        ++users;
        if (writer == nullptr) {
            stopping.store(false);
            writer = os::startThread(writerTask, this);
            if (writer == nullptr) {
                --users;
                id = -1;
                fail("cannot start the writer thread");
            }
        }
    }
    return id;
}

void CaptureFile::detach() {
    {
        SemaphoreGuard state(stateLock.get(), forever);
        if (users > 0) --users;
        if (users == 0 && writer != nullptr) {
            // The last link left: the writer ends after a final drain.
            stopping.store(true);
            wake.raise();
            // A writer stuck in the file goes on to its end on its own.
            os::waitThread(writer, writerStopWaitMs);
            os::closeThread(writer);
            writer = nullptr;
        }
    }
    // Whatever is still buffered is in the file when disconnect returns.
    drain();
}

uint64_t CaptureFile::submit(int32_t interfaceId, unsigned char pipeId, const unsigned char* data,
                             unsigned long length) {
    if (!recording.load(std::memory_order_relaxed)) return 0;
    pcapng::UsbRecord request;
    request.timestampUs = clock.now();
    request.device = static_cast<uint16_t>(interfaceId + 1);
    request.endpoint = pipeId;
    request.data = data;
    request.length = static_cast<uint32_t>(length > 64 ? 64 : length);
    SemaphoreGuard buffer(bufferLock.get(), forever);
    request.irpId = ++irpCounter;
    return appendLocked(request, static_cast<uint32_t>(interfaceId)) ? request.irpId : 0;
}

void CaptureFile::record(int32_t interfaceId, unsigned char pipeId, const unsigned char* data, unsigned long length,
                         TransferOutcome outcome, uint64_t submitted) {
    if (!recording.load(std::memory_order_relaxed)) return;
    const bool in = (pipeId & 0x80) != 0;
    const uint32_t count = static_cast<uint32_t>(length > 64 ? 64 : length);
    const uint64_t now = clock.now();
    char comment[64];
    const char* note = nullptr;
    if (!outcome.ok) {
        std::snprintf(comment, sizeof comment, "%s (system error %lu)", outcomeWords(outcome.systemError),
                      outcome.systemError);
        note = comment;
    }
    // The request as the host submitted it and its completion, as a capture
    // on the bus shows them: OUT data travels with the request, IN data with
    // the completion. An IN request is recorded when its data has come.
    pcapng::UsbRecord request;
    request.timestampUs = now;
    request.completion = false;
    request.device = static_cast<uint16_t>(interfaceId + 1);
    request.endpoint = pipeId;
    request.data = in ? nullptr : data;
    request.length = in ? 0 : count;
    pcapng::UsbRecord completion = request;
    completion.completion = true;
    completion.status = usbStatus(outcome);
    completion.data = in ? data : nullptr;
    completion.length = in ? count : 0;
    completion.comment = note;

    bool wakeWriter;
    {
        SemaphoreGuard buffer(bufferLock.get(), forever);
        bool requestRecorded = true;
        if (!in && submitted != 0) {
            completion.irpId = submitted;
        } else {
            request.irpId = completion.irpId = ++irpCounter;
            requestRecorded = appendLocked(request, static_cast<uint32_t>(interfaceId));
        }
        if (requestRecorded) appendLocked(completion, static_cast<uint32_t>(interfaceId));
        wakeWriter = fill > bufferCapacity / 2;
    }
    if (wakeWriter) wake.raise();
}

bool CaptureFile::drain() {
    SemaphoreGuard fileGuard(fileLock.get(), forever);
    if (file == nullptr || failed) return true;
    std::vector<unsigned char>* full;
    size_t size;
    uint64_t droppedNow;
    bool closing;
    const char* reason;
    size_t interfaces;
    {
        SemaphoreGuard buffer(bufferLock.get(), forever);
        full = &buffers[active];
        size = fill;
        active = 1 - active;
        fill = 0;
        droppedNow = dropped;
        // The file ends with statistics when the bound stopped it, and also
        // at the end of a capture that had to drop transfers (the writer fell
        // behind), so that the file says it is incomplete.
        closing = (boundReached || (stopping.load() && droppedNow > 0)) && !closingWritten;
        if (closing) closingWritten = true;
        reason = boundReached ? boundComment : droppedComment;
        interfaces = serials.size();
    }

    bool ok = size == 0 || os::writeFlushed(file, full->data(), size);
    if (ok && closing) {
        // Closing statistics of every interface, with the reason.
        uint64_t now = clock.now();
        for (size_t i = 0; i < interfaces && ok; ++i) {
            unsigned char block[256];
            size_t n = pcapng::writeStatistics(block, sizeof block, static_cast<uint32_t>(i), now, droppedNow, reason);
            ok = n > 0 && os::writeFlushed(file, block, n);
        }
    }
    if (!ok) {
        SemaphoreGuard buffer(bufferLock.get(), forever);
        fail("cannot write the capture file");
    }
    return ok;
}

unsigned long TAVIX_THREAD_CALL CaptureFile::writerTask(void* self) {
    CaptureFile* capture = static_cast<CaptureFile*>(self);
    while (!capture->stopping.load()) {
        capture->wake.wait(writerIntervalMs);
        if (!capture->drain()) break;
    }
    capture->drain();
    return 0;
}

} // namespace

void LinkCapture::open(const char* devicePath) {
    close();
    const char* fileName = std::getenv("TAVIX_CAPTURE");
    if (fileName == nullptr || fileName[0] == '\0' || devicePath == nullptr) return;
    char serial[128];
    if (TAVIXLink::getSerialFromPath(devicePath, serial, sizeof serial) == nullptr || serial[0] == '\0') {
        std::snprintf(serial, sizeof serial, "unknown");
    }
    interfaceId.store(CaptureFile::instance()->attach(fileName, serial));
}

void LinkCapture::close() {
    if (interfaceId.exchange(-1) < 0) return;
    CaptureFile::instance()->detach();
}

void LinkCapture::recordSubmit(unsigned char pipeId, const unsigned char* data, unsigned long length) {
    int32_t id = interfaceId.load(std::memory_order_relaxed);
    if (id >= 0) pendingWrite.store(CaptureFile::instance()->submit(id, pipeId, data, length));
}

void LinkCapture::record(unsigned char pipeId, const unsigned char* data, unsigned long length,
                         TransferOutcome outcome) {
    int32_t id = interfaceId.load(std::memory_order_relaxed);
    if (id < 0) return;
    uint64_t submitted = (pipeId & 0x80) == 0 ? pendingWrite.exchange(0) : 0;
    CaptureFile::instance()->record(id, pipeId, data, length, outcome, submitted);
}

} // namespace TAVIXSystem
