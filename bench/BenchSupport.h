// What the benchmarks share: latency samples and their percentiles, the
// process's resident size, a link connected to a simulated instrument, and
// the simulator's own WinUSB procedures reached without the library.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "TAVIXConnect.h"
#include "os/WinTypes.h"
#include "tavixsim.h"

namespace tavixbench {

typedef std::chrono::steady_clock Clock;

inline double microsecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// The q-quantile (0..1) of the samples, by the nearest-rank rule. Sorts them.
double quantile(std::vector<double>& samples, double q);

// Resident set size of this process in KB (from /proc/self/smaps_rollup,
// or /proc/self/statm where there is no rollup).
long residentKb();

// Stops the benchmark with an error message when a library call fails.
bool check(benchmark::State& state, int32_t status, const char* what);

// Folder of the running program, with a trailing slash: the simulator's
// stand-ins for the system libraries are built there.
std::string programFolder();

// A link opened, the instrument selected by its serial and connected.
class ConnectedLink {
public:
    // Attaches an instrument with this serial (the bus is not reset).
    explicit ConnectedLink(const char* serial);
    ~ConnectedLink();
    ConnectedLink(const ConnectedLink&) = delete;
    ConnectedLink& operator=(const ConnectedLink&) = delete;

    TAVIXLink* handle = nullptr;
    int sim = -1;
    int32_t status = 0; // of tavix_connect
};

// The simulated instrument's WinUSB procedures, loaded from the stand-in
// winusb.dll beside the program as the library loads it, on one interface
// opened on an instrument's device path: the instrument's own cost of a
// request and its answer, without the library.
class RawWinusb {
public:
    explicit RawWinusb(int simId);
    ~RawWinusb();
    RawWinusb(const RawWinusb&) = delete;
    RawWinusb& operator=(const RawWinusb&) = delete;

    bool ok() const { return interfaceHandle != nullptr; }
    // One request on OUT 0x01, then a blocking read of its answer on IN 0x81.
    bool roundTrip(const unsigned char* request, unsigned char* answer);
    // One blocking read on an IN pipe; false on a time-out or failure.
    bool read(unsigned char pipe, unsigned char* packet);

private:
    typedef BOOL(WINAPI* InitializeProc)(HANDLE, WINUSB_INTERFACE_HANDLE*);
    typedef BOOL(WINAPI* FreeProc)(WINUSB_INTERFACE_HANDLE);
    typedef BOOL(WINAPI* PipeProc)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR*, ULONG, ULONG*, void*);
    typedef BOOL(WINAPI* PolicyProc)(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID);

    void* module = nullptr;
    int fd = -1;
    WINUSB_INTERFACE_HANDLE interfaceHandle = nullptr;
    InitializeProc initialize = nullptr;
    FreeProc freeInterface = nullptr;
    PipeProc writePipe = nullptr;
    PipeProc readPipe = nullptr;
    PolicyProc setPolicy = nullptr;
};

// The request the library sends for the heater temperatures of probe 2.
void heaterRequest(unsigned char* request);

} // namespace tavixbench
