// flash: the field firmware update from an Intel HEX file.
//
// The file is checked completely before the instrument is touched. Then the
// instrument restarts into its bootloader, the application is erased and
// programmed record by record, and the instrument's CRC over the programmed
// range is compared with the file's before the new application is started.
#include "Commands.h"
#include "HexFile.h"
#include "Session.h"
#include "Status.h"

#include <algorithm>
#include <chrono>

namespace tavix {

namespace {

using Clock = std::chrono::steady_clock;

// How long the instrument may take to come back after a restart.
double restartSeconds(const Context& ctx) {
    double fromTimeout = ctx.options.timeoutMs ? *ctx.options.timeoutMs * 5 / 1000.0 : 0.0;
    return fromTimeout > 10.0 ? fromTimeout : 10.0;
}

int responseTimeoutMs(const Context& ctx) { return ctx.options.timeoutMs.value_or(1000); }

// Asks the bootloader for its version until it answers; a restart may have
// cost the connection, which is then made again.
void reachBootloader(Context& ctx, Instrument& inst, uint8_t& major, uint8_t& minor) {
    auto deadline = Clock::now() + std::chrono::duration<double>(restartSeconds(ctx));
    while (true) {
        int32_t status = tavix_btldr_read_version(inst.link(), &major, &minor);
        if (status == TAVIX_OK) return;
        if (Clock::now() >= deadline) inst.check(status, "reaching the bootloader");
        pause(200);
        if (interrupted()) throw ToolError{"interrupted while waiting for the bootloader"};
        inst.reconnect(std::chrono::duration<double>(deadline - Clock::now()).count());
    }
}

// The application's firmware version once it answers, reconnecting if the
// start of the application cost the connection.
std::string reachApplication(Context& ctx, Instrument& inst) {
    auto deadline = Clock::now() + std::chrono::duration<double>(restartSeconds(ctx));
    while (true) {
        std::string version = inst.firmwareVersion();
        if (!version.empty()) return version;
        if (Clock::now() >= deadline) throw ToolError{"the application did not answer after it was started"};
        pause(200);
        if (interrupted()) throw ToolError{"interrupted while waiting for the application"};
        inst.reconnect(std::chrono::duration<double>(deadline - Clock::now()).count());
    }
}

void reportImage(Terminal& out, const HexImage& image, const std::string& name) {
    out.line("image " + name + ": " + std::to_string(image.records().size()) + " records, " +
             std::to_string(image.dataBytes()) + " data bytes, " + hex(image.startAddress(), 8) + " to " +
             hex(image.startAddress() + image.length() - 1, 8) + ", CRC " + hex(image.crc(), 4));
}

int runFlash(Context& ctx, Args& args) {
    bool checkOnly = args.flag("--check");
    args.finish();
    args.expect(1, 1, "HEX file");
    const std::string path = args.at(0);
    HexImage image;
    try {
        image = loadHexFile(path);
    } catch (const HexError& bad) {
        throw ToolError{path + ": " + bad.text() + (checkOnly ? "" : "; nothing was erased")};
    }
    for (const HexError& warning : image.warnings()) {
        ctx.err.line(ctx.err.yellow("warning: ") + path + ": " + warning.text());
    }
    if (checkOnly) {
        reportImage(ctx.out, image, path);
        ctx.out.line("the file is a valid image");
        return EXIT_OK;
    }
    Instrument inst(ctx);
    updateFirmware(ctx, inst, image, path);
    return EXIT_OK;
}

} // namespace

void updateFirmware(Context& ctx, Instrument& inst, const HexImage& image, const std::string& name) {
    Terminal& out = ctx.out;
    TAVIXLink* link = inst.link();
    installInterruptHandler();
    reportImage(out, image, name);

    std::string oldVersion = inst.firmwareVersion();
    if (!oldVersion.empty()) {
        out.line("firmware " + oldVersion + "; restarting into the bootloader");
        inst.check(tavix_reboot_to_bootloader(link), "restarting into the bootloader");
    } else {
        out.line("no application answers; looking for the bootloader");
    }
    uint8_t major = 0, minor = 0;
    reachBootloader(ctx, inst, major, minor);
    out.line("bootloader " + std::to_string(major) + "." + std::to_string(minor));

    out.line("erasing the application");
    out.flush();
    // Erasing flash takes the instrument longer than a command.
    inst.check(tavix_set_read_timeout(link, std::max(responseTimeoutMs(ctx), 10000)), "setting the time-out");
    inst.check(tavix_btldr_erase_app(link), "erasing the application");
    inst.check(tavix_set_read_timeout(link, responseTimeoutMs(ctx)), "setting the time-out");

    ProgressBar bar(out, "programming", image.dataBytes(), image.records().size());
    uint64_t bytes = 0;
    size_t done = 0;
    for (const HexRecord& record : image.records()) {
        if (interrupted()) {
            bar.finish();
            throw ToolError{"interrupted at line " + std::to_string(record.line) +
                            "; the application is incomplete: flash again"};
        }
        std::vector<char> text(record.text.begin(), record.text.end());
        int32_t status = tavix_btldr_program_app_ascii(link, text.data(), static_cast<unsigned>(text.size()));
        if (status != TAVIX_OK) {
            bar.finish();
            throw ToolError{"programming line " + std::to_string(record.line) + " of " + name + ": " +
                            describeStatus(status, inst.deviceText()) + "; the application is incomplete"};
        }
        bytes += record.data.size();
        ++done;
        bar.update(bytes, done);
    }
    bar.finish();

    unsigned short crc = 0;
    inst.check(tavix_btldr_read_crc(link, image.startAddress(), image.length(), &crc), "reading the CRC");
    if (crc != image.crc()) {
        throw ToolError{"verification failed: the instrument's CRC over " + std::to_string(image.length()) +
                        " bytes from " + hex(image.startAddress(), 8) + " is " + hex(crc, 4) + ", the file's is " +
                        hex(image.crc(), 4) + "; the application was not started (the instrument stays in its "
                        "bootloader: flash a good image)"};
    }
    out.line("verified: CRC " + hex(crc, 4) + " over " + std::to_string(image.length()) + " bytes matches the file");

    inst.check(tavix_btldr_jump_to_app(link), "starting the application");
    out.line("starting the application");
    out.flush();
    std::string newVersion = reachApplication(ctx, inst);
    out.line(out.green("firmware updated") + ": " + (oldVersion.empty() ? "" : oldVersion + " -> ") + newVersion);
}

const Command flashCommand = {
    "flash", "update the firmware from an Intel HEX file",
    "flash FILE.hex [--check]\n\n"
    "Checks every record of the file (start code, hexadecimal digits, byte count,\n"
    "checksum, record type), then restarts the instrument into its bootloader, erases\n"
    "the application, programs the file record by record, verifies the instrument's\n"
    "CRC over the programmed range against the file, starts the new application and\n"
    "reports its version. A file with a bad record is refused, with its line number,\n"
    "before anything is erased. If the verification fails the application is not\n"
    "started.\n\n"
    "  --check  only check the file; the instrument is not touched\n",
    runFlash};

} // namespace tavix
