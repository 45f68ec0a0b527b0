// What the fuzz targets share: reading the fuzzer's input piece by piece,
// and stopping the run with a message when a property does not hold (the
// abort makes libFuzzer keep the input as a crash artifact).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavixfuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    size_t remaining() const { return size_ - at_; }

    // The next byte, or 0 once the input is used up.
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    // Up to `count` bytes into `out`; the rest of `count` is zero-filled.
    // Returns how many bytes came from the input.
    size_t bytes(uint8_t* out, size_t count) {
        size_t n = remaining() < count ? remaining() : count;
        if (n > 0) std::memcpy(out, data_ + at_, n);
        if (n < count) std::memset(out + n, 0, count - n);
        at_ += n;
        return n;
    }

    // What is left, taken as a whole.
    const uint8_t* rest(size_t& length) {
        length = remaining();
        const uint8_t* p = data_ + at_;
        at_ = size_;
        return p;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
    std::abort();
}

} // namespace tavixfuzz

#define FUZZ_REQUIRE(condition)                                                                                        \
    do {                                                                                                               \
        if (!(condition)) ::tavixfuzz::fail(__FILE__, __LINE__, #condition);                                           \
    } while (0)
