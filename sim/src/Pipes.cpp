#include "Pipes.h"

#include <cstring>

namespace tavixsim {

namespace {

// What an IN pipe can hold before the instrument drops new transfers.
const size_t responseCapacity = 65536;
const size_t eventCapacity = 262144;
const ULONG maximumTransferSize = 0x200000;

} // namespace

int pipeSlot(UCHAR pipeId) {
    switch (pipeId) {
    case 0x01:
        return pipeOut1;
    case 0x81:
        return pipeIn1;
    case 0x02:
        return pipeOut2;
    case 0x82:
        return pipeIn2;
    default:
        return -1;
    }
}

UCHAR pipeIdOf(int slot) {
    static const UCHAR ids[pipeCount] = {0x01, 0x81, 0x02, 0x82};
    return ids[slot];
}

void Pipes::enqueue(int slot, const Packet& data, int length, uint64_t dueUs) {
    std::deque<Transfer>& queue = queueOf(slot);
    const size_t capacity = slot == pipeIn1 ? responseCapacity : eventCapacity;
    if (queue.size() >= capacity) {
        ++lost_[slot == pipeIn1 ? 0 : 1];
        return;
    }
    queue.push_back(Transfer{data, static_cast<uint8_t>(length), dueUs});
}

void Pipes::clear() {
    lost_[0] += queues[0].size();
    lost_[1] += queues[1].size();
    queues[0].clear();
    queues[1].clear();
}

unsigned int Pipes::shownValue(ULONG length, const void* value) {
    unsigned int shown = 0;
    if (value != nullptr && length == 1) shown = *static_cast<const UCHAR*>(value);
    if (value != nullptr && length == sizeof(ULONG)) std::memcpy(&shown, value, sizeof(ULONG));
    return shown;
}

DWORD Pipes::setPolicy(PipeSettings& settings, int slot, ULONG type, ULONG length, const void* value) {
    if (slot < 0 || value == nullptr) return ERROR_INVALID_PARAMETER;
    switch (type) {
    case PIPE_TRANSFER_TIMEOUT:
        if (length != sizeof(ULONG)) return ERROR_INVALID_PARAMETER;
        break;
    case AUTO_CLEAR_STALL:
        if (length != 1) return ERROR_INVALID_PARAMETER;
        break;
    case SHORT_PACKET_TERMINATE:
        if (length != 1 || isInSlot(slot)) return ERROR_INVALID_PARAMETER;
        break;
    case IGNORE_SHORT_PACKETS:
    case ALLOW_PARTIAL_READS:
    case AUTO_FLUSH:
    case RAW_IO:
        if (length != 1 || !isInSlot(slot)) return ERROR_INVALID_PARAMETER;
        break;
    default: // MAXIMUM_TRANSFER_SIZE can only be read
        return ERROR_INVALID_PARAMETER;
    }
    settings.policy[slot][type] = shownValue(length, value);
    return ERROR_SUCCESS;
}

DWORD Pipes::getPolicy(const PipeSettings& settings, int slot, ULONG type, ULONG* length, void* value) {
    if (slot < 0 || length == nullptr || value == nullptr || type == 0 || type >= policyCount)
        return ERROR_INVALID_PARAMETER;
    const ULONG size = (type == PIPE_TRANSFER_TIMEOUT || type == MAXIMUM_TRANSFER_SIZE) ? sizeof(ULONG) : 1;
    if (*length < size) {
        *length = size;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    const ULONG stored = type == MAXIMUM_TRANSFER_SIZE ? maximumTransferSize : settings.policy[slot][type];
    if (size == 1) {
        *static_cast<UCHAR*>(value) = static_cast<UCHAR>(stored);
    } else {
        std::memcpy(value, &stored, sizeof stored);
    }
    *length = size;
    return ERROR_SUCCESS;
}

} // namespace tavixsim
