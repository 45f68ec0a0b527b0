// The simulator's sense of time: one steady clock for the whole bus, so that
// answer due times, transfer time-outs and the firmware's pacing agree.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavixsim {

// Microseconds of the steady clock since the simulator was first used.
uint64_t nowUs();
// The steady-clock instant of a time given in microseconds as nowUs counts.
std::chrono::steady_clock::time_point instantOf(uint64_t us);

} // namespace tavixsim
