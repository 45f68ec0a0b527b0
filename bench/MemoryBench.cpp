// Memory: the resident size that connected, streaming links add to the
// process, and its growth over 1,000 connect/disconnect cycles of one link.
// Sizes are the resident set from /proc/self/statm, in KB.
//
// The simulated instruments live in the same process, and two of their
// records grow with traffic: each instrument's wire log (up to the newest
// 65,536 entries) and the debug output captured in place of the system's
// debugger (the library traces the hardware-ID match of every enumeration,
// so every connect adds to it). For the size of links, every log is filled
// to its capacity through the simulator's own procedures before the first
// reading, so that it stays the same size from then on. For the growth over
// cycles, the log is cleared and the captured debug output dropped after
// every cycle, so that what could grow is the link's memory alone. The
// heap's bytes in use are counted beside the resident size: a leak shows
// there whatever the pages do.
//
// Per link: links are added to instruments of their own until there are
// `linkCount`, each streaming 10,000 measurements per second while a host
// thread drains all their queues. The cost per link is the growth from the
// first link to the last, divided by the links added; the first link also
// brings what the process pays once (the system libraries' code and data,
// the first pages of the library's code), reported on its own.
#include <malloc.h>

#include <atomic>
#include <memory>
#include <thread>

#include "BenchSupport.h"

namespace tavixbench {
namespace {

const int linkCount = 8;
const unsigned int streamRate = 10000;
const int logCapacity = 65536;
const std::chrono::milliseconds streamTime(500);
const int cycles = 1000;
const int warmUpCycles = 50;

// Fills an instrument's wire log to its capacity without the library.
bool fillWireLog(int sim) {
    RawWinusb raw(sim);
    if (!raw.ok()) return false;
    const int reads = logCapacity + 16;
    if (tavixsim_flood_measurements(sim, reads) != 0) return false;
    unsigned char packet[64];
    for (int i = 0; i < reads; ++i) {
        if (!raw.read(0x82, packet)) return false;
    }
    return true;
}

// Bytes allocated and not freed, over all of the allocator's arenas: what a
// leak would add to, whatever the resident size does. (Blocks a thread has
// freed into its allocation cache still count as in use; scripts/bench.sh
// runs this group with that cache off.)
size_t heapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Records that arrived while connected stay queued after a disconnect for
// the host to read (bounded by the queues' bounds); readings are taken with
// the queues empty, as every connect leaves them.
void flushQueues(TAVIXLink* handle) {
    tavix_probe_flush_queue(handle);
    tavix_event_flush_queue(handle);
}

void drainAll(const std::vector<std::unique_ptr<ConnectedLink>>& links, const std::atomic<bool>& stop) {
    TAVIXProbeMeasurement measurement;
    while (!stop.load()) {
        for (const std::unique_ptr<ConnectedLink>& link : links) {
            while (tavix_probe_dequeue_reading(link->handle, &measurement) == TAVIX_OK) {
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// RSS after `links` stream for a while with a host draining them.
long residentWhileStreaming(const std::vector<std::unique_ptr<ConnectedLink>>& links) {
    std::atomic<bool> stop{false};
    std::thread host([&] { drainAll(links, stop); });
    std::this_thread::sleep_for(streamTime);
    long kb = residentKb();
    stop.store(true);
    host.join();
    return kb;
}

void BM_LinkResidentSize(benchmark::State& state) {
    tavixsim_reset();
    char serial[32];
    std::vector<int> sims;
    for (int i = 0; i < linkCount; ++i) {
        std::snprintf(serial, sizeof serial, "BENCHMEM%02d", i);
        int sim = tavixsim_attach(serial);
        if (!fillWireLog(sim)) {
            state.SkipWithError("the simulator's wire log could not be filled");
            return;
        }
        sims.push_back(sim);
    }
    // Keeps the stand-in winusb.dll mapped, as the library will map it,
    // through an instrument of its own: an instrument is open to one
    // interface at a time.
    RawWinusb keepLoaded(tavixsim_attach("BENCHMEMKEEP"));

    long before = 0, first = 0, last = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<ConnectedLink>> links;
        before = residentKb();
        for (int i = 0; i < linkCount; ++i) {
            std::snprintf(serial, sizeof serial, "BENCHMEM%02d", i);
            links.emplace_back(new ConnectedLink(serial));
            if (!check(state, links.back()->status, "tavix_connect")) return;
            tavixsim_take_debug_output(nullptr, 0);
            tavixsim_set_stream_rate(links.back()->sim, streamRate);
            if (i == 0) first = residentWhileStreaming(links);
        }
        last = residentWhileStreaming(links);
        tavixsim_take_debug_output(nullptr, 0);
        for (const std::unique_ptr<ConnectedLink>& link : links) tavixsim_set_stream_rate(link->sim, 0);
    }
    state.counters["first_link_kb"] = static_cast<double>(first - before);
    state.counters["per_link_kb"] = static_cast<double>(last - first) / (linkCount - 1);
    state.counters["links"] = linkCount;
}

void BM_ConnectCycleGrowth(benchmark::State& state) {
    tavixsim_reset();
    const int sim = tavixsim_attach("BENCHCYCLE");
    TAVIXLink* handle = nullptr;
    tavix_open(&handle);
    tavix_select_serial(handle, const_cast<char*>("BENCHCYCLE"));
    long warm = 0, end = 0;
    size_t heapWarm = 0, heapEnd = 0;
    int done = 0;
    for (auto _ : state) {
        for (int i = 0; i < warmUpCycles + cycles; ++i) {
            if (i == warmUpCycles) {
                flushQueues(handle);
                warm = residentKb();
                heapWarm = heapInUse();
            }
            if (!check(state, tavix_connect(handle), "tavix_connect") ||
                !check(state, tavix_disconnect(handle), "tavix_disconnect"))
                break;
            tavixsim_log_clear(sim);
            tavixsim_take_debug_output(nullptr, 0);
            ++done;
        }
        flushQueues(handle);
        end = residentKb();
        heapEnd = heapInUse();
    }
    tavix_close(&handle);
    state.counters["growth_kb"] = static_cast<double>(end - warm);
    state.counters["heap_growth_bytes"] = static_cast<double>(heapEnd) - static_cast<double>(heapWarm);
    state.counters["cycles"] = done - warmUpCycles;
    state.counters["resident_kb"] = static_cast<double>(end);
}

BENCHMARK(BM_LinkResidentSize)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectCycleGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tavixbench
