// Firmware update: a 64 KB image programmed through the bootloader in
// 16-byte Intel HEX records (binary form), from the erase to the CRC check:
// erase, every record (the end-of-file record included), read CRC. The
// instrument is put into its bootloader before the clock starts.
#include "BenchSupport.h"
#include "HexImage.h"

namespace tavixbench {
namespace {

const size_t imageSize = 64 * 1024;
const int recordSize = 16;

void BM_FirmwareUpdate(benchmark::State& state) {
    tavixsim_reset();
    ConnectedLink link("BENCHFW");
    if (!check(state, link.status, "tavix_connect")) return;
    if (!check(state, tavix_reboot_to_bootloader(link.handle), "tavix_reboot_to_bootloader")) return;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (tavixsim_get_mode(link.sim) != 1 && Clock::now() < deadline) {
    }
    if (tavixsim_get_mode(link.sim) != 1) {
        state.SkipWithError("the instrument did not start its bootloader");
        return;
    }

    const std::vector<uint8_t> image = tavixtest::makeFirmwareImage(imageSize, 7);
    tavixtest::HexOptions options;
    options.recordSize = recordSize;
    std::vector<std::vector<uint8_t>> records = tavixtest::hexRecords(image, options);
    const uint16_t expectedCrc = tavixtest::crc16Xmodem(image);

    std::vector<double> seconds;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        if (!check(state, tavix_btldr_erase_app(link.handle), "tavix_btldr_erase_app")) return;
        for (std::vector<uint8_t>& record : records) {
            if (!check(state,
                       tavix_btldr_program_app(link.handle, record.data(), static_cast<unsigned int>(record.size())),
                       "tavix_btldr_program_app"))
                return;
        }
        unsigned short crc = 0;
        if (!check(state, tavix_btldr_read_crc(link.handle, 0, static_cast<unsigned int>(image.size()), &crc),
                   "tavix_btldr_read_crc"))
            return;
        seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (crc != expectedCrc) {
            state.SkipWithError("the instrument's CRC does not match the image");
            return;
        }
    }
    state.counters["update_s_median"] = quantile(seconds, 0.50);
    state.counters["update_s_max"] = quantile(seconds, 1.0);
    state.counters["records"] = static_cast<double>(records.size());
    state.counters["record_exchange_us"] = quantile(seconds, 0.50) * 1e6 / static_cast<double>(records.size() + 2);
}

BENCHMARK(BM_FirmwareUpdate)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tavixbench
