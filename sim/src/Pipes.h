// The instrument's four bulk pipes as WinUSB moves them: the transfers the
// device holds for its two IN pipes with the times they come due, timed
// reads that an abort, a freed interface or an unplug ends, the per-interface
// pipe policies, and the cutting of a write into packets. The device calls
// all of it with its own lock held (a read waits through that lock); the
// pipes know nothing of the firmware or of faults.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "Clock.h"
#include "Firmware.h"
#include "os/WinTypes.h"

namespace tavixsim {

// The instrument's pipes, in the order of its endpoint descriptors.
enum PipeSlot { pipeOut1, pipeIn1, pipeOut2, pipeIn2, pipeCount };
// Slot of a pipe identifier, -1 when the instrument has no such pipe.
int pipeSlot(UCHAR pipeId);
UCHAR pipeIdOf(int slot);
inline bool isInSlot(int slot) { return slot == pipeIn1 || slot == pipeIn2; }

// The bulk pipes' packet size (a full-speed device): a transfer of the
// instrument is one such packet or less.
const int packetSize = 64;

// WinUSB policy numbers run from 1 to 8.
const int policyCount = 9;

// The longest single wait; a reader wakes at least this often to look at the
// clock again, so no far-future instant is ever handed to the system.
const uint64_t longestWaitUs = 3600ull * 1000 * 1000;

// What one opened interface keeps of the pipes for itself: its policies,
// and how often each pipe was aborted through it.
struct PipeSettings {
    ULONG policy[pipeCount][policyCount] = {};
    uint64_t aborts[pipeCount] = {};
};

// One transfer waiting in an IN pipe; it becomes readable at its due time.
struct Transfer {
    Packet data;
    uint8_t length;
    uint64_t dueUs;
};

class Pipes {
public:
    // Adds a transfer of `length` bytes to IN pipe `slot`; a full pipe drops
    // it, as a device with a full buffer does when the host stops reading.
    void enqueue(int slot, const Packet& data, int length, uint64_t dueUs);
    // Transfers held for IN pipe `slot`.
    size_t held(int slot) const { return queueOf(slot).size(); }
    // Transfers in flight are lost with the cable.
    void clear();
    // Transfers of IN pipe `slot` lost so far: dropped by a full buffer or
    // with the cable.
    uint64_t lost(int slot) const { return lost_[slot == pipeIn1 ? 0 : 1]; }

    // Readers of IN 0x81 and of IN 0x82 wait on conditions of their own, so
    // that traffic for one pipe does not wake the other's reader; a change
    // that concerns every reader (a new configuration, an unplug, an abort,
    // a freed interface) wakes both.
    void wake(int slot) { readableOf(slot).notify_all(); }
    void wakeReaders() {
        readable[0].notify_all();
        readable[1].notify_all();
    }

    // Cuts a write of `length` bytes into the packets the device receives:
    // full-size ones and a short last one (a zero-length packet for an empty
    // transfer). `deliver(number, packet, size)` takes each in turn (`number`
    // counts every packet offered on the OUT pipes) and returns
    // ERROR_SUCCESS to go on; the first failure ends the write with that
    // error. `*transferred` gets the bytes delivered before it.
    template <typename Deliver>
    DWORD write(const UCHAR* data, ULONG length, ULONG* transferred, Deliver deliver);
    // The number the next packet offered on an OUT pipe will have.
    uint64_t nextPacket() const { return packetsOffered; }

    // Reads the first transfer of IN pipe `slot` once it is due, waiting
    // through `lock` up to the interface's transfer time-out (none: no limit).
    // Before every look `source(now)` may add transfers and returns when it
    // next has something (UINT64_MAX: nothing known); after every wait
    // `usable()` says whether the interface can still carry traffic. An abort
    // of the pipe through this interface ends the wait with
    // ERROR_OPERATION_ABORTED.
    template <typename Source, typename Usable>
    DWORD read(std::unique_lock<std::mutex>& lock, const PipeSettings& settings, int slot, Transfer& transfer,
               Source source, Usable usable);

    // The value of a policy as the wire log shows it: a 1-byte value
    // widened, a 4-byte one as it is, 0 for any other.
    static unsigned int shownValue(ULONG length, const void* value);
    static DWORD setPolicy(PipeSettings& settings, int slot, ULONG type, ULONG length, const void* value);
    static DWORD getPolicy(const PipeSettings& settings, int slot, ULONG type, ULONG* length, void* value);
    void abort(PipeSettings& settings, int slot) {
        ++settings.aborts[slot];
        wakeReaders();
    }

private:
    std::deque<Transfer>& queueOf(int slot) { return queues[slot == pipeIn1 ? 0 : 1]; }
    const std::deque<Transfer>& queueOf(int slot) const { return queues[slot == pipeIn1 ? 0 : 1]; }
    std::condition_variable& readableOf(int slot) { return readable[slot == pipeIn1 ? 0 : 1]; }

    std::deque<Transfer> queues[2]; // IN 0x81, IN 0x82
    uint64_t lost_[2] = {0, 0};
    std::condition_variable readable[2];
    uint64_t packetsOffered = 0; // packets offered on the OUT pipes, failed ones included
};

template <typename Deliver>
DWORD Pipes::write(const UCHAR* data, ULONG length, ULONG* transferred, Deliver deliver) {
    ULONG done = 0;
    DWORD result = ERROR_SUCCESS;
    do {
        const ULONG n = std::min<ULONG>(packetSize, length - done);
        result = deliver(packetsOffered++, data + done, n);
        if (result != ERROR_SUCCESS) break;
        done += n;
    } while (done < length);
    if (transferred != nullptr) *transferred = done;
    return result;
}

template <typename Source, typename Usable>
DWORD Pipes::read(std::unique_lock<std::mutex>& lock, const PipeSettings& settings, int slot, Transfer& transfer,
                  Source source, Usable usable) {
    std::deque<Transfer>& queue = queueOf(slot);
    const ULONG timeoutMs = settings.policy[slot][PIPE_TRANSFER_TIMEOUT];
    const uint64_t deadline = timeoutMs == 0 ? UINT64_MAX : nowUs() + static_cast<uint64_t>(timeoutMs) * 1000;
    const uint64_t abortMark = settings.aborts[slot];
    for (;;) {
        const uint64_t now = nowUs();
        const uint64_t sourceDueUs = source(now);
        if (!queue.empty() && queue.front().dueUs <= now) {
            transfer = queue.front();
            queue.pop_front();
            return ERROR_SUCCESS;
        }
        if (now >= deadline) return ERROR_SEM_TIMEOUT;
        uint64_t wake = std::min(deadline, now + longestWaitUs);
        if (!queue.empty()) wake = std::min(wake, queue.front().dueUs);
        wake = std::min(wake, sourceDueUs);
        readableOf(slot).wait_until(lock, instantOf(wake));
        const DWORD state = usable();
        if (state != ERROR_SUCCESS) return state;
        if (settings.aborts[slot] != abortMark) return ERROR_OPERATION_ABORTED;
    }
}

} // namespace tavixsim
