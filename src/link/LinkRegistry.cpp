// The process-wide registry of live links: every link enters it when it is
// constructed and leaves it when it is destroyed, and the entry frame looks a
// handle up here before it reads anything of it.
#include <atomic>
#include <cstdint>

#include "link/LinkRegistry.h"
#include "link/TAVIXLink.h"

namespace TAVIXSystem {

namespace {

// The links of the process that are open: a handle is looked up here before
// anything of it is read, so a closed link's handle (its memory freed) or any
// other pointer is refused without touching the memory it points to. An
// open-addressing set of addresses, changed and read without a lock; a slot
// that held a closed link is marked as such and used again by a later open,
// and closed slots at the end of a run of used ones are emptied again, so
// that lookups stay short however many links were opened and closed.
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

size_t previousSlot(size_t slot) { return (slot + registrySlots - 1) % registrySlots; }

void removeLink(const TAVIXLink* link) {
    size_t slot = findLink(link);
    if (slot == registrySlots) return;
    registry[slot].store(closedSlot, std::memory_order_release);
    // A closed slot followed by an empty one ends no lookup that could
    // still find a link beyond it (an open takes a closed slot before it
    // goes further, so nothing was placed past it since it closed): it is
    // emptied, and so are the closed slots before it.
    if (registry[(slot + 1) % registrySlots].load(std::memory_order_acquire) != emptySlot) return;
    for (size_t i = 0; i < registrySlots; ++i, slot = previousSlot(slot)) {
        uintptr_t expected = closedSlot;
        if (!registry[slot].compare_exchange_strong(expected, emptySlot, std::memory_order_acq_rel)) return;
    }
}

} // namespace

size_t closedRegistrySlots() {
    size_t closed = 0;
    for (const std::atomic<uintptr_t>& slot : registry) {
        if (slot.load(std::memory_order_acquire) == closedSlot) ++closed;
    }
    return closed;
}

namespace {

} // namespace

bool TAVIXLink::isLiveLink(const void* handle) { return findLink(handle) != registrySlots; }

void TAVIXLink::enterRegistry() { addLink(this); }

void TAVIXLink::leaveRegistry() { removeLink(this); }

} // namespace TAVIXSystem
