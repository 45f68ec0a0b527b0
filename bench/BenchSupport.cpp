#include "BenchSupport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tavixbench {

double quantile(std::vector<double>& samples, double q) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
    if (rank == 0) rank = 1;
    if (rank > samples.size()) rank = samples.size();
    return samples[rank - 1];
}

namespace {

long readResidentKb() {
    // The kernel keeps the resident count of /proc/self/statm in per-CPU
    // parts and reports their last sum, which can lag by tens of KB; the
    // rollup of the memory map walks the page tables and is exact.
    if (FILE* rollup = std::fopen("/proc/self/smaps_rollup", "r")) {
        char line[256];
        long kb = -1;
        while (kb < 0 && std::fgets(line, sizeof line, rollup) != nullptr) {
            if (std::sscanf(line, "Rss: %ld kB", &kb) != 1) kb = -1;
        }
        std::fclose(rollup);
        if (kb >= 0) return kb;
    }
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) return -1;
    long size = 0, resident = 0;
    int read = std::fscanf(file, "%ld %ld", &size, &resident);
    std::fclose(file);
    if (read != 2) return -1;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

long residentKb() {
    // The first reading pages in the code that reads (stdio's file and
    // number parsing), which a later reading would count as growth: it is
    // made once and dropped.
    static const long primed = readResidentKb();
    (void)primed;
    return readResidentKb();
}

bool check(benchmark::State& state, int32_t status, const char* what) {
    if (status == TAVIX_OK) return true;
    char message[160];
    std::snprintf(message, sizeof message, "%s returned %d", what, static_cast<int>(status));
    state.SkipWithError(message);
    return false;
}

std::string programFolder() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    path[length] = '\0';
    std::string text(path);
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}

ConnectedLink::ConnectedLink(const char* serial) {
    sim = tavixsim_attach(serial);
    tavix_open(&handle);
    tavix_select_serial(handle, const_cast<char*>(serial));
    status = tavix_connect(handle);
}

ConnectedLink::~ConnectedLink() {
    if (handle != nullptr) tavix_close(&handle);
}

RawWinusb::RawWinusb(int simId) {
    std::string library = programFolder() + "winusb.dll";
    module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return;
    initialize = reinterpret_cast<InitializeProc>(dlsym(module, "WinUsb_Initialize"));
    freeInterface = reinterpret_cast<FreeProc>(dlsym(module, "WinUsb_Free"));
    writePipe = reinterpret_cast<PipeProc>(dlsym(module, "WinUsb_WritePipe"));
    readPipe = reinterpret_cast<PipeProc>(dlsym(module, "WinUsb_ReadPipe"));
    setPolicy = reinterpret_cast<PolicyProc>(dlsym(module, "WinUsb_SetPipePolicy"));
    if (!initialize || !freeInterface || !writePipe || !readPipe || !setPolicy) return;

    char path[1024];
    if (tavixsim_device_path(simId, path, sizeof path) != 0) return;
    fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    WINUSB_INTERFACE_HANDLE opened = nullptr;
    if (!initialize(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), &opened)) return;
    // Bounded reads: a lost answer ends the benchmark instead of hanging it.
    for (UCHAR pipe : {UCHAR(0x81), UCHAR(0x82)}) {
        ULONG timeoutMs = 1000;
        setPolicy(opened, pipe, PIPE_TRANSFER_TIMEOUT, sizeof timeoutMs, &timeoutMs);
    }
    interfaceHandle = opened;
}

RawWinusb::~RawWinusb() {
    if (interfaceHandle != nullptr) freeInterface(interfaceHandle);
    if (fd >= 0) close(fd);
    if (module != nullptr) dlclose(module);
}

bool RawWinusb::roundTrip(const unsigned char* request, unsigned char* answer) {
    unsigned char packet[64];
    std::memcpy(packet, request, sizeof packet);
    ULONG transferred = 0;
    if (!writePipe(interfaceHandle, 0x01, packet, sizeof packet, &transferred, nullptr)) return false;
    return read(0x81, answer);
}

bool RawWinusb::read(unsigned char pipe, unsigned char* packet) {
    ULONG transferred = 0;
    return readPipe(interfaceHandle, pipe, packet, 64, &transferred, nullptr) != 0;
}

void heaterRequest(unsigned char* request) {
    std::memset(request, 0, 64);
    request[0] = 0xA5;
    request[1] = 0x0E; // heater temperatures
    request[2] = 0x00;
    request[3] = 0x02; // probe 2
}

} // namespace tavixbench
