// What an instrument has been told to do wrong, and the answers that come of
// it. The plan holds the armed faults (the kinds of tavixsim.h), the fault
// text and the scripted answers still to be used; `plan` works out, without
// touching anything, the reply to one request from the firmware's answers,
// and `consume` then uses up what that reply used. Nothing here locks, reads
// the clock or does I/O: the device calls it with its own lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Firmware.h"
#include "os/WinTypes.h"
#include "tavixsim.h"

namespace tavixsim {

// What goes on IN 0x81 for one request: the transfers, each one's length,
// and how much later than the instrument's usual latency they come due.
struct Reply {
    std::vector<Packet> packets;
    std::vector<uint8_t> lengths;
    uint64_t delayUs = 0;
};

// The reply to one request and what of the plan it uses up.
struct PlannedReply {
    Reply reply;
    bool usesScript = false;  // the first scripted answer
    unsigned faultsUsed = 0;  // one bit (1 << kind) for each armed fault used
};

class FaultPlan {
public:
    // Arms (or with count 0 disarms) a fault of one kind, replacing what that
    // kind had; TAVIXSIM_FAULT_NONE clears all. A write error counts its
    // packets from `nextPacket`, the number of the next packet offered on the
    // OUT pipes. 0, or -1 for an impossible fault (nothing changes then).
    int arm(int kind, int value, int extra, int count, uint64_t nextPacket);
    void setText(const std::string& text) { faultText = text; }
    // Disarms every fault and forgets the fault text (scripts stay).
    void clearFaults();

    // Queues a scripted answer of `packets` for the next request that has
    // none yet; with `alsoExecute` the request still reaches the firmware.
    void script(const std::vector<Packet>& packets, bool alsoExecute);
    void clearScripts() { scripts.clear(); }

    // Whether the next request reaches the firmware: unless a scripted answer
    // stands in for it alone.
    bool reachesFirmware() const { return scripts.empty() || scripts.front().alsoExecute; }
    // The reply to the next request, given what the firmware answered (empty
    // when it did not see the request or answered nothing). A scripted
    // answer comes as it is; otherwise the armed faults change a non-empty
    // answer (no answer wins over the others; a status packet takes the
    // answer's place and the other kinds then change it) and an empty one
    // stays empty and uses no fault.
    PlannedReply plan(const std::vector<Packet>& firmwareAnswers) const;
    // Uses up the scripted answer and one request of each fault `planned` used.
    void consume(const PlannedReply& planned);

    // Whether packet `number` offered on an OUT pipe fails, and with which
    // system error.
    bool refuses(uint64_t number, DWORD& error) const;

private:
    // An answer fault armed for `remaining` more answered requests.
    struct Armed {
        int remaining = 0;
        int value = 0;
    };
    struct Script {
        std::vector<Packet> packets;
        bool alsoExecute;
    };
    static const int answerKinds = TAVIXSIM_FAULT_SHORT_ANSWER + 1;

    bool armed(int kind) const { return faults[kind].remaining > 0; }

    Armed faults[answerKinds];
    std::string faultText; // what a status fault's packet says
    std::deque<Script> scripts;
    // Packets numbered [writeFrom, writeTo) on the OUT pipes fail with writeError.
    uint64_t writeFrom = 0, writeTo = 0;
    DWORD writeError = 0;
};

} // namespace tavixsim
