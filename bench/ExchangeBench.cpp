// Exchange overhead: one data query (the heater temperatures of probe 2)
// through the whole library, against the simulated instrument's own round
// trip for the same request through its WinUSB procedures (write, then a
// blocking read), both measured in the same run, in alternating blocks.
//
// The library talks to one instrument, the raw procedures to a second one,
// because the library's general reader owns IN 0x81 of its instrument.
//
// Argument 0: idle. Argument 1: the library's instrument streams 10,000
// measurements per second and a second host thread drains the measurement
// queue meanwhile.
#include <atomic>
#include <memory>
#include <thread>

#include "BenchSupport.h"

namespace tavixbench {
namespace {

const int warmUpRounds = 500;
const int blockSize = 100;
const unsigned int streamRate = 10000;
// The drain thread's pause when it finds the queue empty.
const std::chrono::microseconds drainPause(500);

// Empties the measurement queue until told to stop; counts what it took.
class Drainer {
public:
    explicit Drainer(TAVIXLink* handle) : handle(handle), thread([this] { run(); }) {}
    ~Drainer() {
        stop.store(true);
        thread.join();
    }
    long taken() const { return count.load(); }

private:
    void run() {
        TAVIXProbeMeasurement measurement;
        while (!stop.load()) {
            while (tavix_probe_dequeue_reading(handle, &measurement) == TAVIX_OK) count.fetch_add(1);
            std::this_thread::sleep_for(drainPause);
        }
    }

    TAVIXLink* handle;
    std::atomic<bool> stop{false};
    std::atomic<long> count{0};
    std::thread thread;
};

void BM_ExchangeOverhead(benchmark::State& state) {
    const bool streaming = state.range(0) != 0;
    tavixsim_reset();
    ConnectedLink link("BENCHLIB");
    if (!check(state, link.status, "tavix_connect")) return;
    RawWinusb raw(tavixsim_attach("BENCHRAW"));
    if (!raw.ok()) {
        state.SkipWithError("the simulator's winusb.dll could not be opened on the device path");
        return;
    }

    unsigned char request[64], answer[64];
    heaterRequest(request);
    double first = 0, second = 0;
    auto libraryQuery = [&] { return tavix_get_heater_temperature(link.handle, 2, &first, &second); };

    std::unique_ptr<Drainer> drainer;
    if (streaming) {
        tavixsim_set_stream_rate(link.sim, streamRate);
        drainer.reset(new Drainer(link.handle));
    }
    for (int i = 0; i < warmUpRounds; ++i) {
        if (!raw.roundTrip(request, answer)) {
            state.SkipWithError("raw round trip failed");
            return;
        }
        if (!check(state, libraryQuery(), "tavix_get_heater_temperature")) return;
    }

    std::vector<double> rawUs, libraryUs;
    rawUs.reserve(static_cast<size_t>(state.max_iterations));
    libraryUs.reserve(static_cast<size_t>(state.max_iterations));
    const Clock::time_point started = Clock::now();
    int position = 0;
    for (auto _ : state) {
        // Blocks of each kind in turn, so that a drift of the machine's
        // speed over the run touches both alike.
        const bool rawTurn = (position++ / blockSize) % 2 == 0;
        Clock::time_point t0 = Clock::now();
        bool ok = rawTurn ? raw.roundTrip(request, answer) : libraryQuery() == TAVIX_OK;
        Clock::time_point t1 = Clock::now();
        if (!ok) {
            state.SkipWithError(rawTurn ? "raw round trip failed" : "library query failed");
            return;
        }
        (rawTurn ? rawUs : libraryUs).push_back(microsecondsBetween(t0, t1));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    const double libraryMedian = quantile(libraryUs, 0.50), libraryP99 = quantile(libraryUs, 0.99);
    const double rawMedian = quantile(rawUs, 0.50), rawP99 = quantile(rawUs, 0.99);
    state.counters["library_p50_us"] = libraryMedian;
    state.counters["library_p99_us"] = libraryP99;
    state.counters["raw_p50_us"] = rawMedian;
    state.counters["raw_p99_us"] = rawP99;
    state.counters["overhead_p50_us"] = libraryMedian - rawMedian;
    state.counters["overhead_p99_us"] = libraryP99 - rawP99;
    state.counters["samples_each"] = static_cast<double>(libraryUs.size());
    if (drainer) {
        state.counters["drained_per_s"] = static_cast<double>(drainer->taken()) / seconds;
        tavixsim_set_stream_rate(link.sim, 0);
    }
}

BENCHMARK(BM_ExchangeOverhead)->ArgName("streaming")->Arg(0)->Arg(1)->Iterations(40000)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace tavixbench
