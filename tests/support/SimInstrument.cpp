#include "SimInstrument.h"

#include <chrono>
#include <thread>

namespace tavixtest {

Packet packet(std::initializer_list<uint8_t> bytes) {
    Packet p{};
    size_t i = 0;
    for (uint8_t b : bytes) {
        if (i < p.size()) p[i++] = b;
    }
    return p;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

SimInstrument::SimInstrument(const InstrumentOptions& options) {
    if (options.freshBus) tavixsim_reset();
    id = tavixsim_attach(options.serial.c_str());
    tavixsim_set_version_text(id, 2, options.firmware.c_str());
    tavixsim_set_stream_rate(id, options.streamRate);
    tavixsim_set_silent_bootloader(id, options.silentBootloader ? 1 : 0);
    tavixsim_set_latency_us(id, options.latencyUs);
    char buffer[1024] = {};
    if (tavixsim_device_path(id, buffer, sizeof buffer) == 0) path = buffer;
}

SimInstrument::~SimInstrument() { clearFaults(); }

std::vector<TavixSimLogEntry> SimInstrument::log(int kind, int pipe) const {
    std::vector<TavixSimLogEntry> entries;
    const int n = tavixsim_log_count(id);
    for (int i = 0; i < n; ++i) {
        TavixSimLogEntry entry;
        if (tavixsim_log_get(id, i, &entry) != 0) continue;
        if ((kind == 0 || entry.kind == kind) && (pipe == 0 || entry.pipe == pipe)) entries.push_back(entry);
    }
    return entries;
}

std::vector<Packet> SimInstrument::writes() const {
    std::vector<Packet> packets;
    for (const TavixSimLogEntry& entry : log(TAVIXSIM_LOG_WRITE, 0x01)) {
        Packet p;
        for (size_t k = 0; k < p.size(); ++k) p[k] = entry.data[k];
        packets.push_back(p);
    }
    return packets;
}

int SimInstrument::writeCount() const { return tavixsim_writes(id); }

void SimInstrument::clearLog() const { tavixsim_log_clear(id); }

void SimInstrument::scriptAnswer(const std::vector<Packet>& packets, bool alsoExecute) const {
    std::vector<unsigned char> bytes;
    for (const Packet& p : packets) bytes.insert(bytes.end(), p.begin(), p.end());
    tavixsim_script_answer(id, bytes.data(), static_cast<int>(packets.size()), alsoExecute ? 1 : 0);
}

int SimInstrument::armFault(int kind, int value, int extra, int count) const {
    return tavixsim_set_fault(id, kind, value, extra, count);
}

int SimInstrument::setFaultText(const std::string& text) const { return tavixsim_set_fault_text(id, text.c_str()); }

void SimInstrument::clearFaults() const { tavixsim_clear_faults(id); }

} // namespace tavixtest
