// The firmware update as the dashboard runs it on the link thread: the same
// steps as 'tavix flash' (bootloader, erase, program record by record,
// verify the instrument's CRC against the file's, start the application,
// read its version), with the progress published to the pages instead of
// printed.
#include "LinkWorker.h"

#include "../Commands.h"
#include "../Status.h"
#include "Report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tavix {
namespace dashboard {

namespace {

using Clock = std::chrono::steady_clock;

struct UpdateFailed {
    std::string message;
};

std::string hexText(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

} // namespace

void LinkWorker::runFirmware(const HexImage& image, const std::string& name) {
    const int responseMs = options.timeoutMs.value_or(TAVIX_DEFAULT_READ_TIMEOUT_MS);
    const double restartSeconds = std::max(10.0, responseMs * 5 / 1000.0);
    std::string oldVersion;
    uint64_t total = std::max<uint64_t>(image.dataBytes(), 1);

    auto check = [&](int32_t status, const std::string& action) {
        if (status >= 0) return;
        char text[128] = {};
        if (status == TAVIX_ERR_DEVICE_MESSAGE) tavix_get_last_err_desc(link, text, static_cast<int>(sizeof text) - 1);
        throw UpdateFailed{action + ": " + describeStatus(status, text)};
    };
    auto stopRequested = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return stopping;
    };
    // Connects again by serial after a restart of the instrument, until the
    // deadline.
    auto reconnect = [&](Clock::time_point deadline) {
        tavix_disconnect(link);
        connected = false;
        std::vector<char> text(serial.begin(), serial.end());
        text.push_back('\0');
        while (!stopRequested()) {
            int32_t found = 0;
            std::vector<std::string> serials = attachedInstruments(found);
            if (std::find(serials.begin(), serials.end(), serial) != serials.end() &&
                tavix_select_serial(link, text.data()) == TAVIX_OK && tavix_connect(link) == TAVIX_OK) {
                connected = true;
                if (options.timeoutMs) tavix_set_write_timeout(link, *options.timeoutMs);
                return;
            }
            if (Clock::now() >= deadline) throw UpdateFailed{"the instrument " + serial + " did not come back after restarting"};
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw UpdateFailed{"stopped"};
    };
    auto stage = [&](const std::string& state, double progress, const std::string& message) {
        publishFirmware(state, progress, message);
    };

    try {
        if (!connected) throw UpdateFailed{describeStatus(TAVIX_ERR_NOT_CONNECTED)};
        char text[4][64] = {};
        if (tavix_get_version(link, text[0], text[1], text[2], text[3]) == TAVIX_OK) oldVersion = text[2];
        stage("bootloader", 0.0, name + ": " + std::to_string(image.records().size()) + " records, " +
                                     std::to_string(image.dataBytes()) + " bytes; restarting into the bootloader");
        if (!oldVersion.empty()) check(tavix_reboot_to_bootloader(link), "restarting into the bootloader");

        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(restartSeconds));
        uint8_t major = 0, minor = 0;
        while (true) {
            int32_t status = tavix_btldr_read_version(link, &major, &minor);
            if (status == TAVIX_OK) break;
            if (Clock::now() >= deadline) check(status, "reaching the bootloader");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            reconnect(deadline);
        }

        stage("erasing", 0.0, "bootloader " + std::to_string(major) + "." + std::to_string(minor) +
                                  "; erasing the application");
        // Erasing flash takes the instrument longer than a command.
        tavix_set_read_timeout(link, std::max(responseMs, firmwareEraseTimeoutMs));
        int32_t erased = tavix_btldr_erase_app(link);
        tavix_set_read_timeout(link, responseMs);
        check(erased, "erasing the application");

        uint64_t bytes = 0;
        size_t done = 0;
        auto lastReport = Clock::now();
        for (const HexRecord& record : image.records()) {
            if (stopRequested()) throw UpdateFailed{"stopped at line " + std::to_string(record.line)};
            std::vector<char> line(record.text.begin(), record.text.end());
            int32_t status = tavix_btldr_program_app_ascii(link, line.data(), static_cast<unsigned>(line.size()));
            if (status != TAVIX_OK) {
                char device[128] = {};
                if (status == TAVIX_ERR_DEVICE_MESSAGE) tavix_get_last_err_desc(link, device, static_cast<int>(sizeof device) - 1);
                throw UpdateFailed{"programming line " + std::to_string(record.line) + ": " +
                                   describeStatus(status, device) +
                                   "; the application is incomplete and the instrument stays in its bootloader: "
                                   "update again with a good image"};
            }
            bytes += record.data.size();
            ++done;
            if (Clock::now() - lastReport > std::chrono::milliseconds(100)) {
                lastReport = Clock::now();
                stage("programming", static_cast<double>(bytes) / static_cast<double>(total),
                      "programming line " + std::to_string(record.line) + " (" + std::to_string(done) + " of " +
                          std::to_string(image.records().size()) + " records)");
            }
        }
        stage("verifying", 1.0, "programmed " + std::to_string(bytes) + " bytes; verifying the CRC");

        unsigned short crc = 0;
        check(tavix_btldr_read_crc(link, image.startAddress(), image.length(), &crc), "reading the CRC");
        if (crc != image.crc()) {
            throw UpdateFailed{"verification failed: the instrument's CRC is " + hexText(crc, 4) + ", the file's " +
                               hexText(image.crc(), 4) +
                               "; the application was not started (the instrument stays in its bootloader)"};
        }
        stage("starting", 1.0, "CRC " + hexText(crc, 4) + " matches the file; starting the application");
        check(tavix_btldr_jump_to_app(link), "starting the application");

        std::string newVersion;
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(restartSeconds));
        while (true) {
            char now[4][64] = {};
            if (tavix_get_version(link, now[0], now[1], now[2], now[3]) == TAVIX_OK && now[2][0] != '\0') {
                newVersion = now[2];
                break;
            }
            if (Clock::now() >= deadline) throw UpdateFailed{"the application did not answer after it was started"};
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            reconnect(deadline);
        }
        // The image's fields, as 'tavix flash --json' names them.
        Report details(options.profile);
        details.add("image.versionBefore", oldVersion).add("image.versionAfter", newVersion);
        details.add("image.crc", static_cast<unsigned>(crc)).add("image.dataBytes", static_cast<unsigned long long>(bytes));
        details.add("image.records", static_cast<unsigned long long>(image.records().size()));
        publishFirmware("done", 1.0,
                        "firmware updated: " + (oldVersion.empty() ? "" : oldVersion + " -> ") + newVersion +
                            (oldVersion == newVersion ? " (the image carries the version that ran before)" : ""),
                        details.data().dump(0));
        lastBatchMs = 0;
        tavix_probe_flush_queue(link);
        readAll();
        publishConnection("connected", "connected to " + serial);
    } catch (const UpdateFailed& failed) {
        publishFirmware("failed", 0.0, failed.message);
        if (!connected) publishConnection("disconnected", "lost the instrument during the firmware update");
    }
}

} // namespace dashboard
} // namespace tavix
