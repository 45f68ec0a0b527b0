// Connect and disconnect: the time of tavix_connect (a fresh enumeration to
// resolve the selection, opening the device path, WinUSB set-up and pipe
// policies, both reader threads, the version query) and of tavix_disconnect
// (stopping both readers, freeing WinUSB, closing the device), on one link,
// cycle after cycle.
#include "BenchSupport.h"

namespace tavixbench {
namespace {

void BM_ConnectDisconnect(benchmark::State& state) {
    tavixsim_reset();
    tavixsim_attach("BENCHCONN");
    TAVIXLink* handle = nullptr;
    if (!check(state, tavix_open(&handle), "tavix_open")) return;
    tavix_select_serial(handle, const_cast<char*>("BENCHCONN"));
    // The first connection loads the system libraries; it is not counted.
    if (!check(state, tavix_connect(handle), "tavix_connect") ||
        !check(state, tavix_disconnect(handle), "tavix_disconnect")) {
        tavix_close(&handle);
        return;
    }

    std::vector<double> connectUs, disconnectUs;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        int32_t connected = tavix_connect(handle);
        Clock::time_point t1 = Clock::now();
        int32_t disconnected = tavix_disconnect(handle);
        Clock::time_point t2 = Clock::now();
        if (!check(state, connected, "tavix_connect") || !check(state, disconnected, "tavix_disconnect")) break;
        connectUs.push_back(microsecondsBetween(t0, t1));
        disconnectUs.push_back(microsecondsBetween(t1, t2));
    }
    tavix_close(&handle);
    state.counters["connect_p50_ms"] = quantile(connectUs, 0.50) / 1000;
    state.counters["connect_p99_ms"] = quantile(connectUs, 0.99) / 1000;
    state.counters["disconnect_p50_ms"] = quantile(disconnectUs, 0.50) / 1000;
    state.counters["disconnect_p99_ms"] = quantile(disconnectUs, 0.99) / 1000;
}

BENCHMARK(BM_ConnectDisconnect)->Iterations(300)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tavixbench
