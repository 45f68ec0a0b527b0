// The process-wide registry of live links: every link enters it when it is
// constructed and leaves it when it is destroyed, and the entry frame looks a
// handle up here before it reads anything of it.
#include <atomic>
#include <cstdint>

#include "link/TAVIXLink.h"

namespace TAVIXSystem {

namespace {

// The links of the process that are open: a handle is looked up here before
// anything of it is read, so a closed link's handle (its memory freed) or any
// other pointer is refused without touching the memory it points to. An
// open-addressing set of addresses, changed and read without a lock; a slot
// that held a closed link is marked as such and used again by a later open.
const size_t registrySlots = 4096; // links open at once, at most
const uintptr_t emptySlot = 0;
const uintptr_t closedSlot = 1;
std::atomic<uintptr_t> registry[registrySlots];

size_t firstSlot(uintptr_t address) {
    // Links are aligned: the low bits carry nothing.
    uint64_t mixed = static_cast<uint64_t>(address >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(mixed >> 32) % registrySlots;
}

bool addLink(const TAVIXLink* link) {
    uintptr_t address = reinterpret_cast<uintptr_t>(link);
    for (size_t i = 0, slot = firstSlot(address); i < registrySlots; ++i, slot = (slot + 1) % registrySlots) {
        uintptr_t seen = registry[slot].load(std::memory_order_acquire);
        while (seen == emptySlot || seen == closedSlot) {
            if (registry[slot].compare_exchange_weak(seen, address, std::memory_order_acq_rel)) return true;
        }
    }
    return false;
}

// The slot holding `link`, or registrySlots when it is not registered.
size_t findLink(const void* link) {
    uintptr_t address = reinterpret_cast<uintptr_t>(link);
    for (size_t i = 0, slot = firstSlot(address); i < registrySlots; ++i, slot = (slot + 1) % registrySlots) {
        uintptr_t seen = registry[slot].load(std::memory_order_acquire);
        if (seen == address) return slot;
        if (seen == emptySlot) break;
    }
    return registrySlots;
}

void removeLink(const TAVIXLink* link) {
    size_t slot = findLink(link);
    if (slot != registrySlots) registry[slot].store(closedSlot, std::memory_order_release);
}

} // namespace

bool TAVIXLink::isLiveLink(const void* handle) { return findLink(handle) != registrySlots; }

void TAVIXLink::enterRegistry() { addLink(this); }

void TAVIXLink::leaveRegistry() { removeLink(this); }

} // namespace TAVIXSystem
