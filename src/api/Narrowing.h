// Narrow integer arguments of the exports: every 8-bit or 16-bit argument
// arrives in a 32-bit slot, of which only the low bits count.
#pragma once

#include <cstdint>

namespace TAVIXSystem {

inline uint8_t low8(int value) { return static_cast<uint8_t>(value); }
inline uint16_t low16(int value) { return static_cast<uint16_t>(value); }

} // namespace TAVIXSystem
