/*
 * Copies what crossed the pipes into zeroed fixed-size records and queues them, evicting from the
 * front once full, so an index names a position, not a lasting entry.
 */
#include "WireLog.h"

#include <algorithm>
#include <cstring>

namespace tavixsim {

const std::size_t WireLog::capacity;

void WireLog::add(int kind, UCHAR pipe, int length, unsigned int policy, unsigned int value, const UCHAR* data) {
    TavixSimLogEntry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.kind = kind;
    entry.pipe = pipe;
    entry.length = length;
    entry.policy = policy;
    entry.value = value;
    // The copy stops at 64 bytes while entry.length keeps the figure given, so readers must clamp
    // it.
    if (data != nullptr && length > 0) std::memcpy(entry.data, data, static_cast<size_t>(std::min(length, 64)));
    if (held.size() == capacity) held.pop_front();
    held.push_back(entry);
    if (kind == TAVIXSIM_LOG_WRITE && pipe == 0x01) ++requests;
}

int WireLog::get(int index, TavixSimLogEntry* entry) const {
    if (entry == nullptr || index < 0 || static_cast<size_t>(index) >= held.size()) return -1;
    *entry = held[static_cast<size_t>(index)];
    return 0;
}

void WireLog::clear() {
    held.clear();
    requests = 0;
}

} // namespace tavixsim
