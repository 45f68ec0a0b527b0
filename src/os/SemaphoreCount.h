// The user-memory half of the platform layer's semaphores, which both the
// Win32 and the POSIX forms build on: the count lives in an atomic word,
// taken and raised by compare-and-swap, and the kernel is entered only to
// block or to wake a registered waiter (each platform's own part).
#pragma once

#include <atomic>

namespace TAVIXSystem {
namespace os {
namespace semaphorecount {

// Takes one count if there is one, without waiting.
template <typename Int> bool tryTake(std::atomic<Int>& count) {
    Int seen = count.load();
    while (seen > 0) {
        if (count.compare_exchange_weak(seen, seen - 1)) return true;
    }
    return false;
}

// Raises the count by one unless it is at `maximum` (where a release has no
// effect); true when it was raised.
template <typename Int> bool raise(std::atomic<Int>& count, Int maximum) {
    Int seen = count.load();
    while (seen < maximum) {
        if (count.compare_exchange_weak(seen, seen + 1)) return true;
    }
    return false;
}

// A thread about to block first looks at the count this many times more,
// where another processor may be about to release it: a lock held for a few
// instructions (a queue lock) is then taken without entering the kernel.
constexpr int spins = 100;

// The look before blocking, with the processor's pause between looks; only
// worth it where another processor can release meanwhile.
template <typename Int, typename Pause> bool spinTake(std::atomic<Int>& count, Pause pause) {
    for (int spin = 0; spin < spins; ++spin) {
        pause();
        if (count.load(std::memory_order_relaxed) > 0 && tryTake(count)) return true;
    }
    return false;
}

} // namespace semaphorecount
} // namespace os
} // namespace TAVIXSystem
