#include "Clock.h"

namespace tavixsim {

namespace {

std::chrono::steady_clock::time_point epoch() {
    static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    return start;
}

} // namespace

uint64_t nowUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - epoch()).count());
}

std::chrono::steady_clock::time_point instantOf(uint64_t us) {
    return epoch() + std::chrono::microseconds(static_cast<int64_t>(us));
}

} // namespace tavixsim
