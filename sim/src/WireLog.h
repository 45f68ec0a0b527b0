// The wire log of one instrument: what crossed its pipes and what the host
// did to them, in order, as the control API hands it out. The device calls
// it with its own lock held; the log keeps no lock of its own.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "os/WinTypes.h"
#include "tavixsim.h"

namespace tavixsim {

class WireLog {
public:
    // The log keeps the newest entries up to this many, dropping the oldest.
    static const std::size_t capacity = 65536;

    // One entry; `data` holds `length` bytes (at most 64 are kept), or is
    // null for an entry that carries none.
    void add(int kind, UCHAR pipe, int length, unsigned int policy, unsigned int value, const UCHAR* data);
    int count() const { return static_cast<int>(held.size()); }
    // Entry `index` (0 is the oldest held); -1 when there is none.
    int get(int index, TavixSimLogEntry* entry) const;
    std::vector<TavixSimLogEntry> entries() const { return std::vector<TavixSimLogEntry>(held.begin(), held.end()); }
    // Forgets the entries and the count of request packets.
    void clear();
    // Packets the host wrote on OUT 0x01 since the last clear, however many
    // entries the bound has dropped.
    int requestPackets() const { return requests; }

private:
    std::deque<TavixSimLogEntry> held;
    int requests = 0;
};

} // namespace tavixsim
