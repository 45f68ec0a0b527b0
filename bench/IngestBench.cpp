// Event ingest: how many packets per second the event reader takes from
// IN 0x82, decodes and publishes in the measurement queue while the host
// drains it. The instrument puts a flood of measurement packets on the pipe
// at once; the clock runs from the moment they are all there until the host
// sees the last one (as the latest measurement). The loss is counted from
// the running numbers the instrument writes into value4: every number the
// host never dequeued is lost (dropped by the queue's bound because the host
// fell behind).
//
// For reference, the same flood is also read by one thread through the
// simulator's WinUSB procedures without the library: the instrument's own
// cost per packet, in the same run.
#include <cstring>
#include <thread>

#include "BenchSupport.h"

namespace tavixbench {
namespace {

const int floodCount = 200000;
const double giveUpSeconds = 20.0;

void BM_EventIngest(benchmark::State& state) {
    tavixsim_reset();
    ConnectedLink link("BENCHINGEST");
    if (!check(state, link.status, "tavix_connect")) return;
    const int rawSim = tavixsim_attach("BENCHINGESTRAW");
    RawWinusb raw(rawSim);
    if (!raw.ok()) {
        state.SkipWithError("the simulator's winusb.dll could not be opened on the device path");
        return;
    }
    const uint32_t bound = static_cast<uint32_t>(state.range(0));
    const std::chrono::microseconds pause(state.range(1));
    tavix_probe_set_max_queue_length(link.handle, bound);

    double libraryRate = 0, rawRate = 0, lossFraction = 0;
    long lost = 0, received = 0;
    for (auto _ : state) {
        // The instrument's own cost: one thread reads the whole flood.
        tavixsim_flood_measurements(rawSim, floodCount);
        unsigned char packet[64];
        Clock::time_point t0 = Clock::now();
        int rawRead = 0;
        while (rawRead < floodCount && raw.read(0x82, packet)) ++rawRead;
        rawRate = rawRead / std::chrono::duration<double>(Clock::now() - t0).count();

        // Through the library, with the host draining.
        tavix_probe_flush_queue(link.handle);
        TAVIXProbeMeasurement latest;
        uint32_t first = 0;
        bool haveFirst = tavix_probe_get_latest_reading(link.handle, &latest) == TAVIX_OK;
        if (haveFirst) first = static_cast<uint32_t>(latest.value4) + 1;
        tavixsim_flood_measurements(link.sim, floodCount);
        const Clock::time_point start = Clock::now();
        // Without an earlier measurement the first number is learned from
        // the first one that arrives (numbers start at 0 after a restart).
        const uint32_t expectedFirst = haveFirst ? first : 0;
        const uint32_t last = expectedFirst + static_cast<uint32_t>(floodCount) - 1;
        received = 0;
        Clock::time_point end = start;
        bool done = false;
        TAVIXProbeMeasurement measurement;
        while (!done) {
            int32_t status = tavix_probe_dequeue_reading(link.handle, &measurement);
            if (status == TAVIX_OK) {
                ++received;
                done = static_cast<uint32_t>(measurement.value4) == last;
            } else if (tavix_probe_get_latest_reading(link.handle, &latest) == TAVIX_OK &&
                       static_cast<uint32_t>(latest.value4) == last) {
                // The last one arrived and was dropped by the bound: take
                // what is left.
                while (tavix_probe_dequeue_reading(link.handle, &measurement) == TAVIX_OK) ++received;
                done = true;
            } else if (pause.count() > 0) {
                std::this_thread::sleep_for(pause);
            }
            end = Clock::now();
            if (std::chrono::duration<double>(end - start).count() > giveUpSeconds) break;
        }
        if (!done) {
            state.SkipWithError("the flood did not arrive in time");
            return;
        }
        libraryRate = floodCount / std::chrono::duration<double>(end - start).count();
        lost = floodCount - received;
        lossFraction = static_cast<double>(lost) / floodCount;
    }
    state.counters["library_packets_per_s"] = libraryRate;
    state.counters["raw_packets_per_s"] = rawRate;
    state.counters["received"] = static_cast<double>(received);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["lost_fraction"] = lossFraction;
    state.counters["queue_bound"] = bound;
}

// The default bound of the measurement queue (60), and a host that keeps a
// deeper queue.
BENCHMARK(BM_EventIngest)
    ->ArgNames({"bound", "pause_us"})
    ->Args({60, 0})
    ->Args({4096, 0})
    ->Args({60, 100})
    ->Args({4096, 100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tavixbench
