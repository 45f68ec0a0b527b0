// The bootloader frames' CRC-16/XMODEM: the library's nibble-table CRC (16
// entries, two lookups per byte) beside a byte-table CRC (256 entries, one
// lookup per byte) over the same data in the same run, for reference. Both
// must agree on the result.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "link/TAVIXLink.h"

namespace {

using TAVIXSystem::TAVIXLink;

struct ByteTable {
    uint16_t entries[256];
    ByteTable() {
        for (int i = 0; i < 256; ++i) {
            uint16_t crc = static_cast<uint16_t>(i << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
            entries[i] = crc;
        }
    }
};

const ByteTable byteTable;

uint16_t byteTableCrc(const unsigned char* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ byteTable.entries[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

std::vector<unsigned char> sample(size_t size) {
    std::vector<unsigned char> data(size);
    uint32_t x = 12345;
    for (unsigned char& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return data;
}

void BM_CrcNibbleTable(benchmark::State& state) {
    const std::vector<unsigned char> data = sample(static_cast<size_t>(state.range(0)));
    if (TAVIXLink::CalculateCrc(data.data(), static_cast<unsigned int>(data.size())) !=
        byteTableCrc(data.data(), data.size())) {
        state.SkipWithError("the two CRCs disagree");
        return;
    }
    for (auto _ : state) {
        uint16_t crc = TAVIXLink::CalculateCrc(data.data(), static_cast<unsigned int>(data.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CrcByteTable(benchmark::State& state) {
    const std::vector<unsigned char> data = sample(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint16_t crc = byteTableCrc(data.data(), data.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A bootloader record's frame content (21 bytes for 16 data bytes), and a
// whole 64 KB image.
BENCHMARK(BM_CrcNibbleTable)->Arg(21)->Arg(65536);
BENCHMARK(BM_CrcByteTable)->Arg(21)->Arg(65536);

} // namespace
