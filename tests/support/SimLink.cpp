#include "SimLink.h"

#include <chrono>
#include <thread>

namespace tavixtest {

SimLink::SimLink(const SimLinkOptions& options) {
    tavixsim_reset();
    sim = tavixsim_attach(options.serial.c_str());
    tavixsim_set_version_text(sim, 2, options.firmware.c_str());
    tavix_open(&handle);
    tavix_select_serial(handle, const_cast<char*>(options.serial.c_str()));
    if (options.connect) {
        connectStatus = tavix_connect(handle);
        tavix_set_read_timeout(handle, options.readTimeoutMs);
    }
    tavixsim_log_clear(sim);
}

SimLink::~SimLink() {
    if (handle != nullptr) tavix_close(&handle);
}

std::vector<Packet> SimLink::writes() const {
    std::vector<Packet> out;
    int n = tavixsim_log_count(sim);
    for (int i = 0; i < n; ++i) {
        TavixSimLogEntry e;
        if (tavixsim_log_get(sim, i, &e) != 0) continue;
        if (e.kind == TAVIXSIM_LOG_WRITE && e.pipe == 0x01) {
            Packet p;
            for (int k = 0; k < 64; ++k) p[k] = e.data[k];
            out.push_back(p);
        }
    }
    return out;
}

void SimLink::clearLog() { tavixsim_log_clear(sim); }

void SimLink::scriptAnswer(const std::vector<Packet>& packets) const {
    std::vector<unsigned char> bytes;
    for (const Packet& p : packets) bytes.insert(bytes.end(), p.begin(), p.end());
    tavixsim_script_answer(sim, bytes.data(), static_cast<int>(packets.size()), 0);
}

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

} // namespace tavixtest
