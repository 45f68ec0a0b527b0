// Exchange overhead: one data query (the heater temperatures of probe 2)
// through the whole library, against the simulated instrument's own round
// trip for the same request through its WinUSB procedures (write, then a
// blocking read), both measured in the same run, in alternating blocks.
//
// The library talks to one instrument, the raw procedures to a second one,
// because the library's general reader owns IN 0x81 of its instrument.
//
// A third kind of sample, in the same blocks, is the machine's floor for
// the library's design: a command's response reaches it through two thread
// hand-offs (the instrument's answer wakes the general reader blocked in its
// pipe read, the reader wakes the command waiting for genDataSignal), while
// the raw round trip has none. The floor is a ping-pong between two threads
// over a mutex and condition variable, the primitives the platform layer's
// semaphores and the simulator's pipes are made of.
//
// Argument 0: idle. Argument 1: the library's instrument streams 10,000
// measurements per second and a second host thread drains the measurement
// queue meanwhile.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// One side of a two-thread ping-pong: a flag under a mutex, signalled
// after the lock is let go.
class Signal {
public:
    void post() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            set = true;
        }
        changed.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return set; });
        set = false;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
};

// A partner thread that answers every ping with a pong: one round is two
// hand-offs between threads.
class PingPong {
public:
    PingPong() : partner([this] { run(); }) {}
    ~PingPong() {
        stop.store(true);
        ping.post();
        partner.join();
    }
    void round() {
        ping.post();
        pong.wait();
    }

private:
    void run() {
        for (;;) {
            ping.wait();
            if (stop.load()) return;
            pong.post();
        }
    }

    Signal ping, pong;
    std::atomic<bool> stop{false};
    std::thread partner;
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
    PingPong handOffs;
    for (int i = 0; i < warmUpRounds; ++i) {
        handOffs.round();
        if (!raw.roundTrip(request, answer)) {
            state.SkipWithError("raw round trip failed");
            return;
        }
        if (!check(state, libraryQuery(), "tavix_get_heater_temperature")) return;
    }

    enum Kind { Raw, Library, HandOffs, KindCount };
    std::vector<double> samples[KindCount];
    for (std::vector<double>& kind : samples) kind.reserve(static_cast<size_t>(state.max_iterations));
    const Clock::time_point started = Clock::now();
    int position = 0;
    for (auto _ : state) {
        // Blocks of each kind in turn, so that a drift of the machine's
        // speed over the run touches all alike.
        const Kind kind = static_cast<Kind>((position++ / blockSize) % KindCount);
        bool ok = true;
        Clock::time_point t0 = Clock::now();
        switch (kind) {
        case Raw:
            ok = raw.roundTrip(request, answer);
            break;
        case Library:
            ok = libraryQuery() == TAVIX_OK;
            break;
        default:
            handOffs.round();
            break;
        }
        Clock::time_point t1 = Clock::now();
        if (!ok) {
            state.SkipWithError(kind == Raw ? "raw round trip failed" : "library query failed");
            return;
        }
        samples[kind].push_back(microsecondsBetween(t0, t1));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double>& rawUs = samples[Raw];
    std::vector<double>& libraryUs = samples[Library];

    const double libraryMedian = quantile(libraryUs, 0.50), libraryP99 = quantile(libraryUs, 0.99);
    const double rawMedian = quantile(rawUs, 0.50), rawP99 = quantile(rawUs, 0.99);
    state.counters["library_p50_us"] = libraryMedian;
    state.counters["library_p99_us"] = libraryP99;
    state.counters["raw_p50_us"] = rawMedian;
    state.counters["raw_p99_us"] = rawP99;
    state.counters["overhead_p50_us"] = libraryMedian - rawMedian;
    state.counters["overhead_p99_us"] = libraryP99 - rawP99;
    state.counters["handoff_pair_p50_us"] = quantile(samples[HandOffs], 0.50);
    state.counters["handoff_pair_p99_us"] = quantile(samples[HandOffs], 0.99);
    state.counters["samples_each"] = static_cast<double>(libraryUs.size());
    if (drainer) {
        state.counters["drained_per_s"] = static_cast<double>(drainer->taken()) / seconds;
        tavixsim_set_stream_rate(link.sim, 0);
    }
}

BENCHMARK(BM_ExchangeOverhead)->ArgName("streaming")->Arg(0)->Arg(1)->Iterations(60000)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace tavixbench
