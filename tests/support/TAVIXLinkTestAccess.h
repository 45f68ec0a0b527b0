// What the tests see of a link beyond its interface: the link's own state and
// steps, by name, for the tests that check them one by one. The link names
// this class its friend; nothing in the library or the tool uses it.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/TAVIXLink.h"

namespace TAVIXSystem {

class TAVIXLinkTestAccess {
public:
    // ---- Selection and notifications ----
    static HDEVNOTIFY& notificationHandle(TAVIXLink& link) { return link.notificationHandle; }
    static bool& selectByIndex(TAVIXLink& link) { return link.selectByIndex; }
    static int32_t& selectedIndex(TAVIXLink& link) { return link.selectedIndex; }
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
    static std::atomic<int32_t>& pipe1ReadTimeout(TAVIXLink& link) { return link.pipe1ReadTimeout; }
    static std::atomic<int32_t>& pipe2WriteTimeout(TAVIXLink& link) { return link.pipe2WriteTimeout; }
    static std::atomic<int32_t>& pipe2ReadTimeout(TAVIXLink& link) { return link.pipe2ReadTimeout; }
    static os::Semaphore pipe1WriteSemaphore(TAVIXLink& link) { return link.pipe1WriteSemaphore; }
    static os::Semaphore pipe2WriteSemaphore(TAVIXLink& link) { return link.pipe2WriteSemaphore; }
    static bool tryGetWriteSemaphore(TAVIXLink& link, int pipe, unsigned long wait) {
        return link.tryGetWriteSemaphore(pipe, wait);
    }
    static void releaseWriteSemaphore(TAVIXLink& link, int pipe) { link.releaseWriteSemaphore(pipe); }
    static TAVIXError setPipeTimeout(TAVIXLink& link, unsigned char pipeId) { return link.setPipeTimeout(pipeId); }
    static TAVIXError refreshTimeoutValues(TAVIXLink& link) { return link.refreshTimeoutValues(); }
    static TAVIXError setAutoClearStall(TAVIXLink& link, bool on) { return link.setAutoClearStall(on); }
    static TAVIXError setRawIo(TAVIXLink& link, bool on) { return link.setRawIo(on); }
    static TAVIXError resetPipe(TAVIXLink& link, unsigned char pipeId) { return link.resetPipe(pipeId); }

    static TAVIXError write(TAVIXLink& link, int pipe, const unsigned char* data, int length) {
        return link.write(pipe, data, length);
    }
    static TAVIXError write(TAVIXLink& link, int pipe, const unsigned char* data, int length, int& attempt) {
        return link.write(pipe, data, length, attempt);
    }

    // ---- Request/response engine ----
    static TAVIXError clearGenQueue(TAVIXLink& link) { return link.clearGenQueue(); }
    static TAVIXError waitReadGenData(TAVIXLink& link, unsigned char* buffer, int length, int* received = nullptr) {
        return link.waitReadGenData(buffer, length, received);
    }

    // ---- Last error text ----
    static void setLastErrorText(TAVIXLink& link, const char* text, int length) {
        link.setLastErrorText(text, length);
    }
    static void clearLastErrorText(TAVIXLink& link) { link.clearLastErrorText(); }

    // ---- Bootloader framing ----
    static TAVIXError waitReadBtldrData(TAVIXLink& link, unsigned char* buffer, unsigned int capacity,
                                        unsigned int* streamLength) {
        return link.waitReadBtldrData(buffer, capacity, streamLength);
    }
    static const uint16_t (&crcTable())[16] { return TAVIXLink::crc_table; }
};

} // namespace TAVIXSystem
