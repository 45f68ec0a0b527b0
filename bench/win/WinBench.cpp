// The Windows DLL where users run it: the library's figures beside those of
// a minimal hand-off built here from the same Win32 primitives, against the
// same simulated instrument, in one run. Every comparison alternates the two
// sides so that a change of the machine's load touches both alike; only the
// ratios mean something, since absolute times under Wine move several-fold
// with the load.
//
// The minimal hand-off is the least a design with reader threads can do: one
// reader thread per IN pipe, a queue locked by a kernel semaphore, and a
// kernel semaphore that signals a queued answer. A command writes its
// request, waits for the signal, then locks the queue and takes the answer.
//
// Kernel synchronisation calls (waits on kernel objects, and the releases
// and sets that signal them) are counted here, not by the library: the
// library's imports of them from kernel32.dll are redirected to counting
// stand-ins in this program, and the minimal hand-off counts its own.
//
//   tavix_win_bench.exe [--quick]
//
// prints one table; --quick runs fewer rounds (a check that it works).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "HexImage.h"
#include "TAVIXConnect.h"
#include "os/WinTypes.h"
#include "tavixsim.h"

namespace {

typedef std::chrono::steady_clock Clock;

double microsecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// The q-quantile (0..1) by the nearest-rank rule. Sorts the samples.
double quantile(std::vector<double>& samples, double q) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
    rank = std::max<size_t>(1, std::min(rank, samples.size()));
    return samples[rank - 1];
}

// ---- Counting the kernel synchronisation calls ------------------------------

struct KernelCalls {
    std::atomic<long> waits{0};
    std::atomic<long> signals{0};
};

struct CallCount {
    long waits = 0;
    long signals = 0;
    CallCount operator-(const CallCount& other) const { return {waits - other.waits, signals - other.signals}; }
    CallCount& operator+=(const CallCount& other) {
        waits += other.waits;
        signals += other.signals;
        return *this;
    }
};

CallCount snapshot(const KernelCalls& calls) { return {calls.waits.load(), calls.signals.load()}; }

KernelCalls libraryCalls;
KernelCalls minimalCalls;

DWORD WINAPI countedWaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    libraryCalls.waits.fetch_add(1);
    return WaitForSingleObject(handle, milliseconds);
}
DWORD WINAPI countedWaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
    libraryCalls.waits.fetch_add(1);
    return WaitForSingleObjectEx(handle, milliseconds, alertable);
}
DWORD WINAPI countedWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD milliseconds) {
    libraryCalls.waits.fetch_add(1);
    return WaitForMultipleObjects(count, handles, all, milliseconds);
}
DWORD WINAPI countedWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL all, DWORD milliseconds,
                                             BOOL alertable) {
    libraryCalls.waits.fetch_add(1);
    return WaitForMultipleObjectsEx(count, handles, all, milliseconds, alertable);
}
BOOL WINAPI countedReleaseSemaphore(HANDLE handle, LONG count, LONG* previous) {
    libraryCalls.signals.fetch_add(1);
    return ReleaseSemaphore(handle, count, previous);
}
BOOL WINAPI countedSetEvent(HANDLE handle) {
    libraryCalls.signals.fetch_add(1);
    return SetEvent(handle);
}
BOOL WINAPI countedReleaseMutex(HANDLE handle) {
    libraryCalls.signals.fetch_add(1);
    return ReleaseMutex(handle);
}

struct Redirect {
    const char* name;
    void* replacement;
};

const Redirect redirects[] = {
    {"WaitForSingleObject", reinterpret_cast<void*>(&countedWaitForSingleObject)},
    {"WaitForSingleObjectEx", reinterpret_cast<void*>(&countedWaitForSingleObjectEx)},
    {"WaitForMultipleObjects", reinterpret_cast<void*>(&countedWaitForMultipleObjects)},
    {"WaitForMultipleObjectsEx", reinterpret_cast<void*>(&countedWaitForMultipleObjectsEx)},
    {"ReleaseSemaphore", reinterpret_cast<void*>(&countedReleaseSemaphore)},
    {"SetEvent", reinterpret_cast<void*>(&countedSetEvent)},
    {"ReleaseMutex", reinterpret_cast<void*>(&countedReleaseMutex)},
};

// Points the module's import slots of the procedures above (from kernel32.dll)
// at the counting stand-ins. Returns how many slots were redirected.
int redirectImports(HMODULE module) {
    BYTE* base = reinterpret_cast<BYTE*>(module);
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return 0;
    const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return 0;
    int redirected = 0;
    for (const IMAGE_IMPORT_DESCRIPTOR* descriptor =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        if (_stricmp(reinterpret_cast<const char*>(base + descriptor->Name), "kernel32.dll") != 0) continue;
        const DWORD namesAt = descriptor->OriginalFirstThunk != 0 ? descriptor->OriginalFirstThunk : descriptor->FirstThunk;
        const IMAGE_THUNK_DATA* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + namesAt);
        IMAGE_THUNK_DATA* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const IMAGE_IMPORT_BY_NAME* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            for (const Redirect& redirect : redirects) {
                if (std::strcmp(reinterpret_cast<const char*>(byName->Name), redirect.name) != 0) continue;
                DWORD old;
                if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) continue;
                slots->u1.Function = reinterpret_cast<ULONG_PTR>(redirect.replacement);
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
                ++redirected;
            }
        }
    }
    return redirected;
}

// The minimal hand-off's own calls, counted as they are made.
DWORD minimalWait(HANDLE handle, DWORD milliseconds) {
    minimalCalls.waits.fetch_add(1);
    return WaitForSingleObject(handle, milliseconds);
}
void minimalRelease(HANDLE handle) {
    minimalCalls.signals.fetch_add(1);
    ReleaseSemaphore(handle, 1, nullptr);
}

// ---- The minimal hand-off ---------------------------------------------------

const int packetSize = 64;
const DWORD answerWaitMs = 1000;
const size_t measurementBound = 60; // the library's default queue bound

struct Packet {
    unsigned char bytes[packetSize];
};

// A procedure of a loaded module, as the type it has.
template <typename Procedure> Procedure procedure(HMODULE module, const char* name) {
    return reinterpret_cast<Procedure>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class MinimalLink {
public:
    explicit MinimalLink(int simId) : simId(simId) {
        module = LoadLibraryA("winusb.dll");
        if (module == nullptr) return;
        initialize = procedure<InitializeProc>(module, "WinUsb_Initialize");
        freeInterface = procedure<FreeProc>(module, "WinUsb_Free");
        writePipe = procedure<PipeProc>(module, "WinUsb_WritePipe");
        readPipe = procedure<PipeProc>(module, "WinUsb_ReadPipe");
        setPolicy = procedure<PolicyProc>(module, "WinUsb_SetPipePolicy");
        abortPipe = procedure<AbortProc>(module, "WinUsb_AbortPipe");
        usable = initialize && freeInterface && writePipe && readPipe && setPolicy && abortPipe;
        answerLock = CreateSemaphoreA(nullptr, 1, 1, nullptr);
        answerSignal = CreateSemaphoreA(nullptr, 0, 1, nullptr);
        measurementLock = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    }
    ~MinimalLink() {
        disconnect();
        CloseHandle(answerLock);
        CloseHandle(answerSignal);
        CloseHandle(measurementLock);
        if (module != nullptr) FreeLibrary(module);
    }
    MinimalLink(const MinimalLink&) = delete;
    MinimalLink& operator=(const MinimalLink&) = delete;

    bool connect() {
        if (!usable) return false;
        char path[1024];
        if (tavixsim_device_path(simId, path, sizeof path) != 0) return false;
        device = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (device == INVALID_HANDLE_VALUE) return false;
        if (!initialize(device, &interfaceHandle)) {
            interfaceHandle = nullptr;
            disconnect();
            return false;
        }
        // Long reads, as the library's readers make them; disconnect aborts them.
        for (UCHAR pipe : {UCHAR(0x81), UCHAR(0x82)}) {
            ULONG timeoutMs = 30000;
            setPolicy(interfaceHandle, pipe, PIPE_TRANSFER_TIMEOUT, sizeof timeoutMs, &timeoutMs);
        }
        running.store(true);
        answerReader = CreateThread(nullptr, 0, &MinimalLink::readAnswers, this, 0, nullptr);
        measurementReader = CreateThread(nullptr, 0, &MinimalLink::readMeasurements, this, 0, nullptr);
        return answerReader != nullptr && measurementReader != nullptr;
    }

    void disconnect() {
        running.store(false);
        if (interfaceHandle != nullptr) {
            abortPipe(interfaceHandle, 0x81);
            abortPipe(interfaceHandle, 0x82);
        }
        for (HANDLE* thread : {&answerReader, &measurementReader}) {
            if (*thread == nullptr) continue;
            WaitForSingleObject(*thread, INFINITE);
            CloseHandle(*thread);
            *thread = nullptr;
        }
        if (interfaceHandle != nullptr) freeInterface(interfaceHandle);
        interfaceHandle = nullptr;
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        device = INVALID_HANDLE_VALUE;
        answers.clear();
        measurements.clear();
    }

    bool write(const unsigned char* packet) {
        ULONG written = 0;
        return writePipe(interfaceHandle, 0x01, const_cast<UCHAR*>(packet), packetSize, &written, nullptr) != FALSE;
    }

    // Waits for the next answer and takes it from the queue.
    bool takeAnswer(unsigned char* answer) {
        if (minimalWait(answerSignal, answerWaitMs) != WAIT_OBJECT_0) return false;
        minimalWait(answerLock, INFINITE);
        bool found = !answers.empty();
        if (found) {
            std::memcpy(answer, answers.front().bytes, packetSize);
            answers.pop_front();
        }
        minimalRelease(answerLock);
        return found;
    }

    bool exchange(const unsigned char* request, unsigned char* answer) { return write(request) && takeAnswer(answer); }

    bool dequeueMeasurement(Packet& packet) {
        minimalWait(measurementLock, INFINITE);
        bool found = !measurements.empty();
        if (found) {
            packet = measurements.front();
            measurements.pop_front();
        }
        minimalRelease(measurementLock);
        return found;
    }

    long measurementsRead() const { return measurementCount.load(); }

private:
    typedef BOOL(WINAPI* InitializeProc)(HANDLE, WINUSB_INTERFACE_HANDLE*);
    typedef BOOL(WINAPI* FreeProc)(WINUSB_INTERFACE_HANDLE);
    typedef BOOL(WINAPI* PipeProc)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR*, ULONG, ULONG*, LPOVERLAPPED);
    typedef BOOL(WINAPI* PolicyProc)(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID);
    typedef BOOL(WINAPI* AbortProc)(WINUSB_INTERFACE_HANDLE, UCHAR);

    bool readPacket(UCHAR pipe, Packet& packet) {
        ULONG transferred = 0;
        return readPipe(interfaceHandle, pipe, packet.bytes, packetSize, &transferred, nullptr) != FALSE;
    }

    static DWORD WINAPI readAnswers(void* argument) {
        MinimalLink& self = *static_cast<MinimalLink*>(argument);
        Packet packet;
        while (self.running.load()) {
            if (!self.readPacket(0x81, packet)) continue;
            minimalWait(self.answerLock, INFINITE);
            self.answers.push_back(packet);
            minimalRelease(self.answerSignal);
            minimalRelease(self.answerLock);
        }
        return 0;
    }

    static DWORD WINAPI readMeasurements(void* argument) {
        MinimalLink& self = *static_cast<MinimalLink*>(argument);
        Packet packet;
        while (self.running.load()) {
            if (!self.readPacket(0x82, packet)) continue;
            minimalWait(self.measurementLock, INFINITE);
            self.measurements.push_back(packet);
            if (self.measurements.size() > measurementBound) self.measurements.pop_front();
            minimalRelease(self.measurementLock);
            self.measurementCount.fetch_add(1);
        }
        return 0;
    }

    int simId;
    HMODULE module = nullptr;
    bool usable = false;
    InitializeProc initialize = nullptr;
    FreeProc freeInterface = nullptr;
    PipeProc writePipe = nullptr;
    PipeProc readPipe = nullptr;
    PolicyProc setPolicy = nullptr;
    AbortProc abortPipe = nullptr;
    HANDLE device = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE interfaceHandle = nullptr;
    std::atomic<bool> running{false};
    HANDLE answerReader = nullptr;
    HANDLE measurementReader = nullptr;
    HANDLE answerLock, answerSignal, measurementLock;
    std::deque<Packet> answers;
    std::deque<Packet> measurements;
    std::atomic<long> measurementCount{0};
};

// ---- The library's side -------------------------------------------------------

struct LibraryLink {
    explicit LibraryLink(const char* serial) {
        sim = tavixsim_attach(serial);
        tavix_open(&handle);
        tavix_select_serial(handle, const_cast<char*>(serial));
    }
    ~LibraryLink() {
        if (handle != nullptr) tavix_close(&handle);
    }
    LibraryLink(const LibraryLink&) = delete;
    LibraryLink& operator=(const LibraryLink&) = delete;
    TAVIXLink* handle = nullptr;
    int sim = -1;
};

void heaterRequest(unsigned char* request) {
    std::memset(request, 0, packetSize);
    request[0] = 0xA5;
    request[1] = 0x0E; // heater temperatures
    request[3] = 0x02; // probe 2
}

bool fail(const char* what) {
    std::fprintf(stderr, "tavix_win_bench: %s\n", what);
    return false;
}

// ---- The figures ---------------------------------------------------------------

struct Settings {
    int exchangeSamples = 3000; // each side
    int floodCount = 20000;
    int firmwareUpdates = 3;
    int connectCycles = 20;
};

struct Results {
    double libraryExchangeP50 = 0, libraryExchangeP99 = 0, minimalExchangeP50 = 0, minimalExchangeP99 = 0;
    double libraryWaitsPerExchange = 0, librarySignalsPerExchange = 0;
    double minimalWaitsPerExchange = 0, minimalSignalsPerExchange = 0;
    double libraryIngest = 0, minimalIngest = 0;
    double libraryFirmware = 0, minimalFirmware = 0;
    double libraryCallsPerRecord = 0, minimalCallsPerRecord = 0;
    double libraryConnectMs = 0, libraryDisconnectMs = 0, minimalConnectMs = 0, minimalDisconnectMs = 0;
};

const int blockSize = 100;

bool measureExchange(const Settings& settings, LibraryLink& library, MinimalLink& minimal, Results& results) {
    unsigned char request[packetSize], answer[packetSize];
    heaterRequest(request);
    double first = 0, second = 0;
    for (int i = 0; i < 200; ++i) {
        if (tavix_get_heater_temperature(library.handle, 2, &first, &second) != TAVIX_OK)
            return fail("library exchange failed");
        if (!minimal.exchange(request, answer)) return fail("minimal exchange failed");
    }
    // Between the turns of one side the other side's readers are idle (blocked
    // in the instrument's pipe read), so each side's calls over the whole run
    // are those of its own exchanges.
    std::vector<double> librarySamples, minimalSamples;
    const CallCount libraryBefore = snapshot(libraryCalls), minimalBefore = snapshot(minimalCalls);
    for (int position = 0; position < 2 * settings.exchangeSamples; ++position) {
        const bool libraryTurn = (position / blockSize) % 2 == 0;
        const Clock::time_point t0 = Clock::now();
        bool ok = libraryTurn ? tavix_get_heater_temperature(library.handle, 2, &first, &second) == TAVIX_OK
                              : minimal.exchange(request, answer);
        const Clock::time_point t1 = Clock::now();
        if (!ok) return fail(libraryTurn ? "library exchange failed" : "minimal exchange failed");
        (libraryTurn ? librarySamples : minimalSamples).push_back(microsecondsBetween(t0, t1));
    }
    // The readers' last unlocks may follow their caller's return.
    Sleep(10);
    const CallCount libraryCount = snapshot(libraryCalls) - libraryBefore;
    const CallCount minimalCount = snapshot(minimalCalls) - minimalBefore;
    const double libraryN = static_cast<double>(librarySamples.size());
    const double minimalN = static_cast<double>(minimalSamples.size());
    results.libraryExchangeP50 = quantile(librarySamples, 0.50);
    results.libraryExchangeP99 = quantile(librarySamples, 0.99);
    results.minimalExchangeP50 = quantile(minimalSamples, 0.50);
    results.minimalExchangeP99 = quantile(minimalSamples, 0.99);
    results.libraryWaitsPerExchange = libraryCount.waits / libraryN;
    results.librarySignalsPerExchange = libraryCount.signals / libraryN;
    results.minimalWaitsPerExchange = minimalCount.waits / minimalN;
    results.minimalSignalsPerExchange = minimalCount.signals / minimalN;
    return true;
}

const double giveUpSeconds = 60.0;

// Packets per second from the moment the flood is on the pipe until the
// host has seen its last packet, the host draining the queue meanwhile.
bool ingestThroughLibrary(int count, LibraryLink& library, double& rate) {
    tavix_probe_flush_queue(library.handle);
    TAVIXProbeMeasurement latest, measurement;
    const bool haveFirst = tavix_probe_get_latest_reading(library.handle, &latest) == TAVIX_OK;
    const uint32_t first = haveFirst ? static_cast<uint32_t>(latest.value4) + 1 : 0;
    const uint32_t last = first + static_cast<uint32_t>(count) - 1;
    tavixsim_flood_measurements(library.sim, count);
    const Clock::time_point start = Clock::now();
    for (;;) {
        if (tavix_probe_dequeue_reading(library.handle, &measurement) == TAVIX_OK) {
            if (static_cast<uint32_t>(measurement.value4) == last) break;
        } else if (tavix_probe_get_latest_reading(library.handle, &latest) == TAVIX_OK &&
                   static_cast<uint32_t>(latest.value4) == last) {
            break;
        }
        if (std::chrono::duration<double>(Clock::now() - start).count() > giveUpSeconds)
            return fail("the flood did not reach the library's host in time");
    }
    rate = count / std::chrono::duration<double>(Clock::now() - start).count();
    while (tavix_probe_dequeue_reading(library.handle, &measurement) == TAVIX_OK) {
    }
    return true;
}

bool ingestThroughMinimal(int count, MinimalLink& minimal, int simId, double& rate) {
    Packet packet;
    while (minimal.dequeueMeasurement(packet)) {
    }
    const long target = minimal.measurementsRead() + count;
    tavixsim_flood_measurements(simId, count);
    const Clock::time_point start = Clock::now();
    for (;;) {
        const bool allRead = minimal.measurementsRead() >= target;
        // The last packet is seen once everything is read and the queue,
        // which ends with it, is drained.
        if (!minimal.dequeueMeasurement(packet) && allRead) break;
        if (std::chrono::duration<double>(Clock::now() - start).count() > giveUpSeconds)
            return fail("the flood did not reach the minimal host in time");
    }
    rate = count / std::chrono::duration<double>(Clock::now() - start).count();
    return true;
}

bool measureIngest(const Settings& settings, LibraryLink& library, MinimalLink& minimal, int minimalSim,
                   Results& results) {
    std::vector<double> libraryRates, minimalRates;
    for (int round = 0; round < 3; ++round) {
        double rate = 0;
        if (!ingestThroughLibrary(settings.floodCount, library, rate)) return false;
        libraryRates.push_back(rate);
        if (!ingestThroughMinimal(settings.floodCount, minimal, minimalSim, rate)) return false;
        minimalRates.push_back(rate);
    }
    results.libraryIngest = quantile(libraryRates, 0.5);
    results.minimalIngest = quantile(minimalRates, 0.5);
    return true;
}

// One request of the update as the library sent it: its packets on OUT 0x01
// and the number of answer packets that came back before the next request.
struct ReplayStep {
    std::vector<Packet> packets;
    int answers = 0;
};

std::vector<ReplayStep> replayFromWireLog(int simId) {
    std::vector<ReplayStep> steps;
    const int count = tavixsim_log_count(simId);
    bool lastWasWrite = false;
    for (int i = 0; i < count; ++i) {
        TavixSimLogEntry entry;
        if (tavixsim_log_get(simId, i, &entry) != 0) continue;
        if (entry.kind == TAVIXSIM_LOG_WRITE && entry.pipe == 0x01) {
            if (!lastWasWrite) steps.emplace_back();
            Packet packet;
            std::memcpy(packet.bytes, entry.data, packetSize);
            steps.back().packets.push_back(packet);
            lastWasWrite = true;
        } else if (entry.kind == TAVIXSIM_LOG_READ && entry.pipe == 0x81) {
            if (!steps.empty()) ++steps.back().answers;
            lastWasWrite = false;
        }
    }
    return steps;
}

bool enterBootloader(int simId, TAVIXLink* handle) {
    if (handle != nullptr) {
        if (tavix_reboot_to_bootloader(handle) != TAVIX_OK) return fail("tavix_reboot_to_bootloader failed");
    } else {
        tavixsim_set_mode(simId, 1);
    }
    for (int i = 0; i < 5000 && tavixsim_get_mode(simId) != 1; ++i) Sleep(1);
    return tavixsim_get_mode(simId) == 1 || fail("the instrument did not start its bootloader");
}

bool measureFirmware(const Settings& settings, Results& results) {
    LibraryLink library("WINFWLIB");
    if (tavix_connect(library.handle) != TAVIX_OK) return fail("tavix_connect failed (firmware)");
    const int minimalSim = tavixsim_attach("WINFWMIN");
    MinimalLink minimal(minimalSim);
    if (!minimal.connect()) return fail("the minimal hand-off could not connect (firmware)");
    if (!enterBootloader(library.sim, library.handle) || !enterBootloader(minimalSim, nullptr)) return false;

    const std::vector<uint8_t> image = tavixtest::makeFirmwareImage(64 * 1024, 7);
    tavixtest::HexOptions options;
    options.recordSize = 16;
    std::vector<std::vector<uint8_t>> records = tavixtest::hexRecords(image, options);
    const uint16_t expectedCrc = tavixtest::crc16Xmodem(image);

    std::vector<double> librarySeconds, minimalSeconds;
    std::vector<ReplayStep> replay;
    CallCount libraryCount, minimalCount;
    for (int update = 0; update < settings.firmwareUpdates; ++update) {
        tavixsim_log_clear(library.sim);
        const CallCount before = snapshot(libraryCalls);
        Clock::time_point t0 = Clock::now();
        if (tavix_btldr_erase_app(library.handle) != TAVIX_OK) return fail("tavix_btldr_erase_app failed");
        for (std::vector<uint8_t>& record : records) {
            if (tavix_btldr_program_app(library.handle, record.data(), static_cast<unsigned int>(record.size())) !=
                TAVIX_OK)
                return fail("tavix_btldr_program_app failed");
        }
        unsigned short crc = 0;
        if (tavix_btldr_read_crc(library.handle, 0, static_cast<unsigned int>(image.size()), &crc) != TAVIX_OK)
            return fail("tavix_btldr_read_crc failed");
        librarySeconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        libraryCount += snapshot(libraryCalls) - before;
        if (crc != expectedCrc) return fail("the instrument's CRC does not match the image");

        // The same traffic through the minimal hand-off.
        if (update == 0) replay = replayFromWireLog(library.sim);
        tavixsim_log_clear(minimalSim);
        const CallCount minimalBefore = snapshot(minimalCalls);
        t0 = Clock::now();
        unsigned char answer[packetSize];
        for (const ReplayStep& step : replay) {
            for (const Packet& packet : step.packets) {
                if (!minimal.write(packet.bytes)) return fail("minimal bootloader write failed");
            }
            for (int i = 0; i < step.answers; ++i) {
                if (!minimal.takeAnswer(answer)) return fail("minimal bootloader answer missing");
            }
        }
        minimalSeconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        minimalCount += snapshot(minimalCalls) - minimalBefore;
    }
    const double exchanges = static_cast<double>(replay.size()) * settings.firmwareUpdates;
    results.libraryFirmware = quantile(librarySeconds, 0.5);
    results.minimalFirmware = quantile(minimalSeconds, 0.5);
    results.libraryCallsPerRecord = (libraryCount.waits + libraryCount.signals) / exchanges;
    results.minimalCallsPerRecord = (minimalCount.waits + minimalCount.signals) / exchanges;
    return true;
}

bool measureConnect(const Settings& settings, Results& results) {
    LibraryLink library("WINCONLIB");
    MinimalLink minimal(tavixsim_attach("WINCONMIN"));
    // The first connect loads the system libraries: not counted.
    if (tavix_connect(library.handle) != TAVIX_OK || tavix_disconnect(library.handle) != TAVIX_OK)
        return fail("library connect failed");
    std::vector<double> libraryConnect, libraryDisconnect, minimalConnect, minimalDisconnect;
    for (int cycle = 0; cycle < settings.connectCycles; ++cycle) {
        Clock::time_point t0 = Clock::now();
        if (tavix_connect(library.handle) != TAVIX_OK) return fail("library connect failed");
        Clock::time_point t1 = Clock::now();
        if (tavix_disconnect(library.handle) != TAVIX_OK) return fail("library disconnect failed");
        Clock::time_point t2 = Clock::now();
        libraryConnect.push_back(microsecondsBetween(t0, t1) / 1000);
        libraryDisconnect.push_back(microsecondsBetween(t1, t2) / 1000);

        t0 = Clock::now();
        if (!minimal.connect()) return fail("minimal connect failed");
        t1 = Clock::now();
        minimal.disconnect();
        t2 = Clock::now();
        minimalConnect.push_back(microsecondsBetween(t0, t1) / 1000);
        minimalDisconnect.push_back(microsecondsBetween(t1, t2) / 1000);
    }
    results.libraryConnectMs = quantile(libraryConnect, 0.5);
    results.libraryDisconnectMs = quantile(libraryDisconnect, 0.5);
    results.minimalConnectMs = quantile(minimalConnect, 0.5);
    results.minimalDisconnectMs = quantile(minimalDisconnect, 0.5);
    return true;
}

// ---- The table ---------------------------------------------------------------

enum Goal { AtMost, AtLeast, None };

void row(const char* metric, double library, double minimal, const char* format, Goal goal, double bound) {
    char libraryText[32], minimalText[32];
    std::snprintf(libraryText, sizeof libraryText, format, library);
    std::snprintf(minimalText, sizeof minimalText, format, minimal);
    const double ratio = minimal > 0 ? library / minimal : 0;
    char goalText[32] = "(reported)";
    const char* verdict = "";
    if (goal != None) {
        std::snprintf(goalText, sizeof goalText, "%s %.1fx", goal == AtMost ? "<=" : ">=", bound);
        const bool met = goal == AtMost ? ratio <= bound : ratio >= bound;
        verdict = met ? "met" : "MISSED";
    }
    std::printf("%-34s %12s %12s %7.2fx  %-10s %s\n", metric, libraryText, minimalText, ratio, goalText, verdict);
}

void countRow(const char* metric, double library, double minimal) {
    std::printf("%-34s %12.2f %12.2f\n", metric, library, minimal);
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) {
        settings.exchangeSamples = 300;
        settings.floodCount = 2000;
        settings.firmwareUpdates = 1;
        settings.connectCycles = 3;
    }
    HMODULE library = GetModuleHandleA("TAVIXConnect.dll");
    const int redirected = library != nullptr ? redirectImports(library) : 0;
    if (redirected == 0) {
        std::fprintf(stderr, "tavix_win_bench: the library's kernel imports could not be redirected\n");
        return 1;
    }

    Results results;
    tavixsim_reset();
    {
        LibraryLink libraryLink("WINBENCHLIB");
        if (tavix_connect(libraryLink.handle) != TAVIX_OK) {
            fail("tavix_connect failed");
            return 1;
        }
        const int minimalSim = tavixsim_attach("WINBENCHMIN");
        MinimalLink minimal(minimalSim);
        if (!minimal.connect()) {
            fail("the minimal hand-off could not connect");
            return 1;
        }
        if (!measureExchange(settings, libraryLink, minimal, results)) return 1;
        if (!measureIngest(settings, libraryLink, minimal, minimalSim, results)) return 1;
    }
    if (!measureFirmware(settings, results)) return 1;
    if (!measureConnect(settings, results)) return 1;

    SYSTEM_INFO system;
    GetSystemInfo(&system);
    std::printf("Windows DLL under Wine: the library beside a minimal hand-off of the same Win32 primitives "
                "(%lu processors)\n",
                static_cast<unsigned long>(system.dwNumberOfProcessors));
    std::printf("%-34s %12s %12s %8s  %-10s\n", "metric", "library", "minimal", "ratio", "goal");
    row("exchange median (us)", results.libraryExchangeP50, results.minimalExchangeP50, "%.1f", AtMost, 1.0);
    row("exchange p99 (us)", results.libraryExchangeP99, results.minimalExchangeP99, "%.1f", AtMost, 1.0);
    row("event ingest (packets/s)", results.libraryIngest, results.minimalIngest, "%.0f", AtLeast, 1.5);
    row("firmware update, 64 KB (s)", results.libraryFirmware, results.minimalFirmware, "%.3f", AtMost, 1.0);
    row("connect (ms)", results.libraryConnectMs, results.minimalConnectMs, "%.2f", None, 0);
    row("disconnect (ms)", results.libraryDisconnectMs, results.minimalDisconnectMs, "%.2f", None, 0);
    countRow("kernel waits per exchange", results.libraryWaitsPerExchange, results.minimalWaitsPerExchange);
    countRow("kernel signals per exchange", results.librarySignalsPerExchange, results.minimalSignalsPerExchange);
    countRow("kernel calls per bootloader record", results.libraryCallsPerRecord, results.minimalCallsPerRecord);
    return 0;
}
