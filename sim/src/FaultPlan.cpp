#include "FaultPlan.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace tavixsim {

namespace {

// The instrument's own framing bytes. The simulator spells them itself
// rather than taking the host library's, so that a wrong byte on one side
// shows against the other instead of being shared by both.
const uint8_t syncByte = 0xA5;
const uint8_t statusPacketId = 0xEC;
// What a bad-sync fault puts in place of the sync byte.
const uint8_t wrongSyncByte = 0x5A;
const uint8_t fullLength = static_cast<uint8_t>(std::tuple_size<Packet>::value);

// A status packet as the instrument sends one for a failed command: its
// code, and the text from byte 6 on (as much as fits).
Packet statusPacket(int code, const std::string& text) {
    Packet p{};
    p[0] = syncByte;
    p[1] = statusPacketId;
    p[2] = static_cast<uint8_t>(code);
    std::memcpy(&p[6], text.data(), std::min<size_t>(text.size(), p.size() - 6));
    return p;
}

unsigned bit(int kind) { return 1u << kind; }

} // namespace

int FaultPlan::arm(int kind, int value, int extra, int count, uint64_t nextPacket) {
    if (kind == TAVIXSIM_FAULT_NONE) {
        clearFaults();
        return 0;
    }
    if (kind < TAVIXSIM_FAULT_NO_ANSWER || kind > TAVIXSIM_FAULT_WRITE_ERROR) return -1;
    if (kind == TAVIXSIM_FAULT_SHORT_ANSWER && (value < 0 || value > 63)) return -1;
    if (kind == TAVIXSIM_FAULT_STATUS && (value < 0 || value > 255)) return -1;
    if (kind == TAVIXSIM_FAULT_LATE_ANSWER && value < 0) return -1;
    if (kind == TAVIXSIM_FAULT_WRITE_ERROR) {
        if (value < 0 || (count > 0 && extra <= 0)) return -1; // a failure needs an error number
        writeFrom = nextPacket + static_cast<uint64_t>(value);
        writeTo = count > 0 ? writeFrom + static_cast<uint64_t>(count) : writeFrom;
        writeError = static_cast<DWORD>(extra);
        return 0;
    }
    faults[kind].remaining = count > 0 ? count : 0;
    faults[kind].value = value;
    return 0;
}

void FaultPlan::clearFaults() {
    for (Armed& fault : faults) fault = Armed();
    writeFrom = writeTo = 0;
    faultText.clear();
}

void FaultPlan::script(const std::vector<Packet>& packets, bool alsoExecute) {
    scripts.push_back(Script{packets, alsoExecute});
}

PlannedReply FaultPlan::plan(const std::vector<Packet>& firmwareAnswers) const {
    PlannedReply planned;
    Reply& reply = planned.reply;
    if (!scripts.empty()) {
        planned.usesScript = true;
        reply.packets = scripts.front().packets;
        reply.lengths.assign(reply.packets.size(), fullLength);
        return planned;
    }
    reply.packets = firmwareAnswers;
    reply.lengths.assign(reply.packets.size(), fullLength);
    if (reply.packets.empty()) return planned;

    if (armed(TAVIXSIM_FAULT_NO_ANSWER)) {
        planned.faultsUsed = bit(TAVIXSIM_FAULT_NO_ANSWER);
        reply.packets.clear();
        reply.lengths.clear();
        return planned;
    }
    if (armed(TAVIXSIM_FAULT_STATUS)) {
        planned.faultsUsed |= bit(TAVIXSIM_FAULT_STATUS);
        reply.packets.assign(1, statusPacket(faults[TAVIXSIM_FAULT_STATUS].value, faultText));
        reply.lengths.assign(1, fullLength);
    }
    if (armed(TAVIXSIM_FAULT_BAD_SYNC)) {
        planned.faultsUsed |= bit(TAVIXSIM_FAULT_BAD_SYNC);
        for (Packet& answer : reply.packets) answer[0] = wrongSyncByte;
    }
    if (armed(TAVIXSIM_FAULT_BAD_ECHO)) {
        planned.faultsUsed |= bit(TAVIXSIM_FAULT_BAD_ECHO);
        // Another command's identifier, never that of a status packet.
        for (Packet& answer : reply.packets) {
            answer[1] = static_cast<uint8_t>(answer[1] + 1);
            if (answer[1] == statusPacketId) answer[1] = static_cast<uint8_t>(statusPacketId + 1);
        }
    }
    if (armed(TAVIXSIM_FAULT_SHORT_ANSWER)) {
        planned.faultsUsed |= bit(TAVIXSIM_FAULT_SHORT_ANSWER);
        for (uint8_t& length : reply.lengths) length = static_cast<uint8_t>(faults[TAVIXSIM_FAULT_SHORT_ANSWER].value);
    }
    if (armed(TAVIXSIM_FAULT_LATE_ANSWER)) {
        planned.faultsUsed |= bit(TAVIXSIM_FAULT_LATE_ANSWER);
        reply.delayUs = static_cast<uint64_t>(faults[TAVIXSIM_FAULT_LATE_ANSWER].value) * 1000;
    }
    return planned;
}

void FaultPlan::consume(const PlannedReply& planned) {
    if (planned.usesScript && !scripts.empty()) scripts.pop_front();
    for (int kind = 0; kind < answerKinds; ++kind) {
        if ((planned.faultsUsed & bit(kind)) != 0 && faults[kind].remaining > 0) --faults[kind].remaining;
    }
}

bool FaultPlan::refuses(uint64_t number, DWORD& error) const {
    if (number < writeFrom || number >= writeTo) return false;
    error = writeError;
    return true;
}

} // namespace tavixsim
