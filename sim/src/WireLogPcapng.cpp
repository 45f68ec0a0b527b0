// The wire log of an instrument as a pcapng capture, with the encoders the
// library's own capture uses, so that a failing test leaves a file that the
// analysis tools and `tavix decode` read like a capture of the library.
//
// The wire log keeps no time stamps: its transfers are written 1 ms apart in
// log order, starting at the moment of writing. Pipe policies, resets and
// aborts are not transfers and are left out.
#include "WireLogPcapng.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "link/Pcapng.h"

namespace tavixsim {

namespace {

namespace pcapng = TAVIXSystem::pcapng;

bool put(std::FILE* file, const std::vector<unsigned char>& block, size_t size) {
    return size > 0 && std::fwrite(block.data(), 1, size, file) == size;
}

} // namespace

int writeWireLogPcapng(const std::vector<TavixSimLogEntry>& entries, const std::string& serial, const char* path) {
    if (path == nullptr || *path == '\0') return -1;
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return -1;

    std::vector<unsigned char> block(512);
    const std::string description = "simulated TAVIX instrument " + serial + " (wire log, 1 ms per transfer)";
    bool ok = put(file, block, pcapng::writeSectionHeader(block.data(), block.size(), "tavixsim"));
    ok = ok && put(file, block, pcapng::writeInterface(block.data(), block.size(), serial.c_str(),
                                                      description.c_str()));
    uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    uint64_t irp = 0;
    unsigned char setup[8];
    unsigned char descriptor[18];
    pcapng::UsbRecord request, completion;
    pcapng::deviceDescriptorRecords(0x04D8, 0xF656, 1, 1, now, ++irp, setup, descriptor, request, completion);
    ok = ok && put(file, block, pcapng::writeUsbRecord(block.data(), block.size(), 0, request));
    ok = ok && put(file, block, pcapng::writeUsbRecord(block.data(), block.size(), 0, completion));

    int written = 0;
    for (const TavixSimLogEntry& entry : entries) {
        if (!ok) break;
        const bool out = entry.kind == TAVIXSIM_LOG_WRITE || entry.kind == TAVIXSIM_LOG_WRITE_FAILED;
        if (!out && entry.kind != TAVIXSIM_LOG_READ) continue;
        now += 1000;
        const uint32_t length = static_cast<uint32_t>(entry.length < 0 ? 0 : (entry.length > 64 ? 64 : entry.length));
        char comment[64];
        request = pcapng::UsbRecord();
        request.timestampUs = now;
        request.irpId = ++irp;
        request.endpoint = static_cast<uint8_t>(entry.pipe);
        request.data = out ? entry.data : nullptr;
        request.length = out ? length : 0;
        completion = request;
        completion.completion = true;
        completion.data = out ? nullptr : entry.data;
        completion.length = out ? 0 : length;
        if (entry.kind == TAVIXSIM_LOG_WRITE_FAILED) {
            completion.status = pcapng::usbStatusRequestFailed;
            std::snprintf(comment, sizeof comment, "failed (system error %u)", entry.value);
            completion.comment = comment;
        }
        ok = put(file, block, pcapng::writeUsbRecord(block.data(), block.size(), 0, request)) &&
             put(file, block, pcapng::writeUsbRecord(block.data(), block.size(), 0, completion));
        ++written;
    }
    if (std::fclose(file) != 0) ok = false;
    return ok ? written : -1;
}

} // namespace tavixsim
