// The cost of the packet capture (TAVIX_CAPTURE) on the pipe I/O.
//
// The capture is chosen per link when it connects (the variable is read at
// every connect; the file is the process's one, opened by the first link that
// asks for it), so one process holds a link that captures and one that does
// not, each to an instrument of its own, and measures both in the same run:
// the exchanges in alternating blocks (with the simulator's own round trip,
// through its WinUSB procedures to a third instrument, as the third kind),
// the floods one after the other within each repetition, in turns.
//
// The exchanges run on one processor: the benchmark's thread is bound to the
// one it is on before anything connects, and every thread the library and
// the simulator start for it inherits that. With several processors a link's
// exchange takes one of two courses for the whole life of its threads: its
// reader wakes the command on the same processor, or on another one, whose
// wake-up costs tens of microseconds more on a virtual machine that halts
// its idle processors; which link takes which is chance, and the difference
// of two links would show that chance instead of the capture. On one
// processor every hand-off is a switch of threads on it, so the difference
// is the work the capture adds to the exchange, its writer thread's included.
//
// Afterwards the capture file is read back: the benchmark fails when the
// captured link's packets are not in it (a capture that turned itself off
// would otherwise be measured as free), and reports the share of the flood
// it holds (the writer drops packets, counted, rather than hold up a pipe).
//
// The file is TAVIX_CAPTURE when the environment names one, else
// TAVIX_BENCH_CAPTURE_FILE, else a file in /tmp removed when the program
// ends. TAVIX_CAPTURE_MAX_MB is raised to 4096 unless it is set, so that
// the size bound does not stop the capture during the run.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace tavixbench {
namespace {

const int warmUpRounds = 500;
const int blockSize = 100;
const int floodCount = 200000;
const double giveUpSeconds = 20.0;

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The process's capture file, and the variables that choose it.
class CaptureFileName {
public:
    static CaptureFileName& get() {
        static CaptureFileName name;
        return name;
    }
    const std::string& path() const { return path_; }
    // Connects the next link with the capture on or off.
    void select(bool on) {
        if (on) {
            setenv("TAVIX_CAPTURE", path_.c_str(), 1);
        } else {
            unsetenv("TAVIX_CAPTURE");
        }
    }

private:
    CaptureFileName() {
        if (const char* given = std::getenv("TAVIX_CAPTURE")) {
            path_ = given;
        } else if (const char* given = std::getenv("TAVIX_BENCH_CAPTURE_FILE")) {
            path_ = given;
        } else {
            path_ = "/tmp/tavix-capture-bench-" + std::to_string(getpid()) + ".pcapng";
            temporary = true;
        }
        if (std::getenv("TAVIX_CAPTURE_MAX_MB") == nullptr) setenv("TAVIX_CAPTURE_MAX_MB", "4096", 1);
    }
    ~CaptureFileName() {
        if (temporary) std::remove(path_.c_str());
    }
    std::string path_;
    bool temporary = false;
};

// Completed transfers on `endpoint` of the instrument `serial` in the file
// (packet records whose per-packet header says driver-to-host); 0 when there
// is no such file yet.
long capturedTransfers(const std::string& path, const char* serial, unsigned char endpoint) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return 0;
    std::vector<unsigned char> block;
    long interfaceCount = 0, wanted = -1, count = 0;
    unsigned char head[8];
    while (std::fread(head, 1, 8, file) == 8) {
        const uint32_t type = le32(head), length = le32(head + 4);
        if (length < 12 || length % 4 != 0) break;
        block.resize(length - 8);
        if (std::fread(block.data(), 1, block.size(), file) != block.size()) break;
        const unsigned char* body = block.data();
        const size_t bodyLength = block.size() - 4; // without the trailing length
        if (type == 1) {
            // Interface: its options after link type, reserved, snap length.
            for (size_t at = 8; at + 4 <= bodyLength;) {
                const unsigned code = body[at] | body[at + 1] << 8, size = body[at + 2] | body[at + 3] << 8;
                if (code == 0 || at + 4 + size > bodyLength) break;
                if (code == 2 && size == std::strlen(serial) && std::memcmp(body + at + 4, serial, size) == 0) {
                    wanted = interfaceCount;
                }
                at += 4 + ((size + 3) & ~3u);
            }
            ++interfaceCount;
        } else if (type == 6 && bodyLength >= 20 + 27) {
            // Enhanced packet: interface id, time stamp, lengths, then the
            // per-packet header (info at 16, endpoint at 21).
            const unsigned char* usb = body + 20;
            if (static_cast<long>(le32(body)) == wanted && (usb[16] & 1) != 0 && usb[21] == endpoint) ++count;
        }
    }
    std::fclose(file);
    return count;
}

// A link connected with the capture on or off (the variable is set for its
// connect only).
struct SelectedLink : ConnectedLink {
    SelectedLink(const char* serial, bool capture) : ConnectedLink((CaptureFileName::get().select(capture), serial)) {
        CaptureFileName::get().select(false);
    }
};

// Binds the calling thread, and the threads it starts, to the processor it
// is on, until destroyed.
class OneProcessor {
public:
    OneProcessor() {
        bound = sched_getaffinity(0, sizeof saved, &saved) == 0;
        const int cpu = sched_getcpu();
        if (!bound || cpu < 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        bound = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneProcessor() {
        if (bound) sched_setaffinity(0, sizeof saved, &saved);
    }
    bool ok() const { return bound; }

private:
    cpu_set_t saved;
    bool bound = false;
};

void BM_CaptureExchange(benchmark::State& state) {
    const std::string& path = CaptureFileName::get().path();
    OneProcessor processor;
    if (!processor.ok()) {
        state.SkipWithError("cannot bind the benchmark to one processor");
        return;
    }
    tavixsim_reset();
    const char* const onSerial = "BENCHCAPON";
    // Everything an earlier run put in the file is there once its link left.
    const long before = capturedTransfers(path, onSerial, 0x01);
    std::unique_ptr<SelectedLink> on(new SelectedLink(onSerial, true));
    SelectedLink off("BENCHCAPOFF", false);
    if (!check(state, on->status, "tavix_connect (capture on)") || !check(state, off.status, "tavix_connect")) {
        return;
    }
    RawWinusb raw(tavixsim_attach("BENCHCAPRAW"));
    if (!raw.ok()) {
        state.SkipWithError("the simulator's winusb.dll could not be opened on the device path");
        return;
    }

    unsigned char request[64], answer[64];
    heaterRequest(request);
    double first = 0, second = 0;
    long capturedQueries = 0;
    for (int i = 0; i < warmUpRounds; ++i) {
        if (!raw.roundTrip(request, answer)) {
            state.SkipWithError("raw round trip failed");
            return;
        }
        if (!check(state, tavix_get_heater_temperature(off.handle, 2, &first, &second), "query (capture off)") ||
            !check(state, tavix_get_heater_temperature(on->handle, 2, &first, &second), "query (capture on)")) {
            return;
        }
        ++capturedQueries;
    }

    enum Kind { Raw, Off, On, KindCount };
    std::vector<double> samples[KindCount];
    for (std::vector<double>& kind : samples) kind.reserve(static_cast<size_t>(state.max_iterations));
    int position = 0;
    for (auto _ : state) {
        const Kind kind = static_cast<Kind>((position++ / blockSize) % KindCount);
        bool ok = true;
        Clock::time_point t0 = Clock::now();
        switch (kind) {
        case Raw:
            ok = raw.roundTrip(request, answer);
            break;
        case Off:
            ok = tavix_get_heater_temperature(off.handle, 2, &first, &second) == TAVIX_OK;
            break;
        default:
            ok = tavix_get_heater_temperature(on->handle, 2, &first, &second) == TAVIX_OK;
            break;
        }
        Clock::time_point t1 = Clock::now();
        if (!ok) {
            state.SkipWithError(kind == Raw ? "raw round trip failed" : "library query failed");
            return;
        }
        if (kind == On) ++capturedQueries;
        samples[kind].push_back(microsecondsBetween(t0, t1));
    }
    on.reset(); // its packets are in the file when disconnect returns
    const long captured = capturedTransfers(path, onSerial, 0x01) - before;
    if (captured <= 0) {
        state.SkipWithError(("the capture file " + path + " holds none of the captured link's requests").c_str());
        return;
    }

    const double rawMedian = quantile(samples[Raw], 0.50), rawP99 = quantile(samples[Raw], 0.99);
    const double offMedian = quantile(samples[Off], 0.50), offP99 = quantile(samples[Off], 0.99);
    const double onMedian = quantile(samples[On], 0.50), onP99 = quantile(samples[On], 0.99);
    state.counters["raw_p50_us"] = rawMedian;
    state.counters["off_p50_us"] = offMedian;
    state.counters["off_p99_us"] = offP99;
    state.counters["on_p50_us"] = onMedian;
    state.counters["on_p99_us"] = onP99;
    state.counters["overhead_off_p50_us"] = offMedian - rawMedian;
    state.counters["overhead_off_p99_us"] = offP99 - rawP99;
    state.counters["overhead_on_p50_us"] = onMedian - rawMedian;
    state.counters["overhead_on_p99_us"] = onP99 - rawP99;
    // An exchange is two packets: the request on OUT 0x01, the answer on IN 0x81.
    state.counters["capture_extra_p50_us"] = onMedian - offMedian;
    state.counters["capture_extra_per_packet_p50_us"] = (onMedian - offMedian) / 2;
    state.counters["capture_extra_p99_us"] = onP99 - offP99;
    state.counters["captured_fraction"] = static_cast<double>(captured) / static_cast<double>(capturedQueries);
    state.counters["samples_each"] = static_cast<double>(samples[On].size());
}

BENCHMARK(BM_CaptureExchange)->Iterations(60000)->Unit(benchmark::kMicrosecond);

// One flood of measurements on the link's instrument, drained by the host
// as IngestBench's host does; the packets per second until the host saw the
// last one, or 0 when it did not arrive in time.
double flood(const ConnectedLink& link, std::chrono::microseconds pause, long& received) {
    tavix_probe_flush_queue(link.handle);
    TAVIXProbeMeasurement latest, measurement;
    const bool haveFirst = tavix_probe_get_latest_reading(link.handle, &latest) == TAVIX_OK;
    const uint32_t expectedFirst = haveFirst ? static_cast<uint32_t>(latest.value4) + 1 : 0;
    const uint32_t last = expectedFirst + static_cast<uint32_t>(floodCount) - 1;
    tavixsim_flood_measurements(link.sim, floodCount);
    const Clock::time_point start = Clock::now();
    Clock::time_point end = start;
    received = 0;
    for (;;) {
        if (tavix_probe_dequeue_reading(link.handle, &measurement) == TAVIX_OK) {
            ++received;
            if (static_cast<uint32_t>(measurement.value4) == last) break;
        } else if (tavix_probe_get_latest_reading(link.handle, &latest) == TAVIX_OK &&
                   static_cast<uint32_t>(latest.value4) == last) {
            while (tavix_probe_dequeue_reading(link.handle, &measurement) == TAVIX_OK) ++received;
            break;
        } else if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        }
        end = Clock::now();
        if (std::chrono::duration<double>(end - start).count() > giveUpSeconds) return 0;
    }
    end = Clock::now();
    return floodCount / std::chrono::duration<double>(end - start).count();
}

void BM_CaptureIngest(benchmark::State& state) {
    const std::string& path = CaptureFileName::get().path();
    std::unique_ptr<OneProcessor> processor;
    if (state.range(2) != 0) {
        processor.reset(new OneProcessor());
        if (!processor->ok()) {
            state.SkipWithError("cannot bind the benchmark to one processor");
            return;
        }
    }
    tavixsim_reset();
    const char* const onSerial = "BENCHCAPINGESTON";
    const long before = capturedTransfers(path, onSerial, 0x82);
    std::unique_ptr<SelectedLink> on(new SelectedLink(onSerial, true));
    SelectedLink off("BENCHCAPINGESTOFF", false);
    if (!check(state, on->status, "tavix_connect (capture on)") || !check(state, off.status, "tavix_connect")) {
        return;
    }
    const uint32_t bound = static_cast<uint32_t>(state.range(0));
    const std::chrono::microseconds pause(state.range(1));
    tavix_probe_set_max_queue_length(on->handle, bound);
    tavix_probe_set_max_queue_length(off.handle, bound);

    // Two floods each, in the order on, off, off, on (off, on, on, off in
    // the next repetition), so that a steady drift of the machine's speed
    // touches both alike; the rate of each side is over its two floods.
    static int turn = 0;
    const bool onFirst = (turn++ % 2) == 0;
    const int floodsEach = 2;
    double offSeconds = 0, onSeconds = 0;
    long offReceived = 0, onReceived = 0;
    for (auto _ : state) {
        for (int i = 0; i < 2 * floodsEach; ++i) {
            const bool capturing = (i == 0 || i == 3) == onFirst;
            long received = 0;
            const double rate = flood(capturing ? *on : off, pause, received);
            if (rate <= 0) {
                state.SkipWithError("the flood did not arrive in time");
                return;
            }
            (capturing ? onSeconds : offSeconds) += floodCount / rate;
            (capturing ? onReceived : offReceived) += received;
        }
    }
    on.reset();
    const long captured = capturedTransfers(path, onSerial, 0x82) - before;
    if (captured <= 0) {
        state.SkipWithError(("the capture file " + path + " holds none of the captured link's packets").c_str());
        return;
    }
    const double flooded = static_cast<double>(floodsEach) * floodCount;
    const double offRate = flooded / offSeconds, onRate = flooded / onSeconds;
    state.counters["off_packets_per_s"] = offRate;
    state.counters["on_packets_per_s"] = onRate;
    state.counters["on_off_ratio"] = onRate / offRate;
    // What the capture adds to each packet's share of the reader's time.
    state.counters["capture_extra_per_packet_us"] = 1e6 / onRate - 1e6 / offRate;
    state.counters["off_lost_fraction"] = (flooded - static_cast<double>(offReceived)) / flooded;
    state.counters["on_lost_fraction"] = (flooded - static_cast<double>(onReceived)) / flooded;
    // Of the floods (the reader's reads; the writer may have dropped some).
    state.counters["captured_fraction"] = static_cast<double>(captured) / flooded;
    state.counters["queue_bound"] = bound;
}

// As the host of IngestBench drains, on as many processors as the process
// may use; and the host that drains in rounds on one processor, where the
// rates are those of the work per packet alone (on several, they move by a
// factor of two with where the reader and the host happen to run).
BENCHMARK(BM_CaptureIngest)
    ->ArgNames({"bound", "pause_us", "one_processor"})
    ->Args({4096, 100, 0})
    ->Args({60, 0, 0})
    ->Args({4096, 100, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tavixbench
