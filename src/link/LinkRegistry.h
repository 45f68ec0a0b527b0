// The registry of live links (LinkRegistry.cpp): what it shows of itself.
#pragma once

#include <cstddef>

namespace TAVIXSystem {

// Slots that held a link now closed and are not yet empty again: a lookup
// passes over them. Stays small however many links were opened and closed.
size_t closedRegistrySlots();

} // namespace TAVIXSystem
