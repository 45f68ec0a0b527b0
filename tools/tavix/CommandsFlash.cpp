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
    // Five times the chosen time-out, in seconds, but at least 10: 3000 ms gives 15 s, while 1000
    // ms gives 5 and is raised to 10. Without a chosen time-out the result is 10 as well.
    double fromTimeout = ctx.options.timeoutMs ? *ctx.options.timeoutMs * 5 / 1000.0 : 0.0;
    return fromTimeout > 10.0 ? fromTimeout : 10.0;
}

// The time-out for ordinary commands, which updateFirmware() sets again once the long erase is
// over.
int responseTimeoutMs(const Context& ctx) { return ctx.options.timeoutMs.value_or(TAVIX_DEFAULT_READ_TIMEOUT_MS); }

// Asks the bootloader for its version until it answers; a restart may have
// cost the connection, which is then made again.
void reachBootloader(Context& ctx, Instrument& inst, uint8_t& major, uint8_t& minor) {
    auto deadline = Clock::now() + std::chrono::duration<double>(restartSeconds(ctx));
    while (true) {
        int32_t status = tavix_btldr_read_version(inst.link(), &major, &minor);
        if (status == TAVIX_OK) return;
        // The status is a failure here, so check() throws and ends the loop, and the error carries
        // the reason of the last attempt.
        if (Clock::now() >= deadline) inst.check(status, "reaching the bootloader");
        pause(200);
        // pause() returns early on Ctrl-C, so the flag is tested right after it, before a
        // reconnect could take up more time.
        if (interrupted()) throw ToolError{"interrupted while waiting for the bootloader"};
        // Passes on only the time left, so that the attempts together keep to one deadline instead
        // of each starting a new one.
        inst.reconnect(std::chrono::duration<double>(deadline - Clock::now()).count());
    }
}

// The application's firmware version once it answers, reconnecting if the
// start of the application cost the connection.
std::string reachApplication(Context& ctx, Instrument& inst) {
    auto deadline = Clock::now() + std::chrono::duration<double>(restartSeconds(ctx));
    while (true) {
        // An empty version stands for no answer. There is no status to pass on, so running out of
        // time gets a message of its own below.
        std::string version = inst.firmwareVersion();
        if (!version.empty()) return version;
        if (Clock::now() >= deadline) throw ToolError{"the application did not answer after it was started"};
        pause(200);
        if (interrupted()) throw ToolError{"interrupted while waiting for the application"};
        inst.reconnect(std::chrono::duration<double>(deadline - Clock::now()).count());
    }
}

void addImage(Report& report, const HexImage& image, const std::string& name) {
    report.section("report.image");
    report.add("image.file", name).add("image.records", static_cast<unsigned long long>(image.records().size()));
    report.add("image.dataBytes", static_cast<unsigned long long>(image.dataBytes()));
    report.add("image.firstAddress", static_cast<unsigned long long>(image.startAddress()));
    // The last address is inclusive: a start of 0x1000 and a length of 0x100 give 0x10FF.
    report.add("image.lastAddress", static_cast<unsigned long long>(image.startAddress() + image.length() - 1));
    report.add("image.crc", static_cast<unsigned>(image.crc()));
    report.end();
}

void imageLine(Terminal& out, const HexImage& image, const std::string& name) {
    out.line("image " + name + ": " + std::to_string(image.records().size()) + " records, " +
             std::to_string(image.dataBytes()) + " data bytes, " + hexNumber(image.startAddress(), 8) + " to " +
             hexNumber(image.startAddress() + image.length() - 1, 8) + ", CRC " + hexNumber(image.crc(), 4));
}

// Every data byte must lie in the profile's application range; the first
// that does not is named by its line and address, before anything is erased.
// Returns whether the range was checked.
bool checkRange(Context& ctx, const HexImage& image, const std::string& name, Report& report) {
    // The range is optional. Without one the result is a warning and false, not an error, so an
    // update can go on without a profile.
    const auto& range = ctx.profile.applicationRange();
    report.section("report.image").add("image.rangeChecked", range.has_value());
    if (!range) {
        report.end();
        report.warn("the addresses of " + name + " are unchecked: no instrument profile declares the application's "
                    "flash range (give --profile FILE)");
        return false;
    }
    report.add("image.rangeFirst", static_cast<unsigned long long>(range->first));
    report.add("image.rangeLast", static_cast<unsigned long long>(range->last)).end();
    for (const HexRecord& record : image.records()) {
        // In Intel HEX only type 0 records carry data for the memory. Empty ones are skipped
        // because size() - 1 would wrap around below.
        if (record.type != 0 || record.data.empty()) continue;
        uint64_t first = record.address, last = record.address + record.data.size() - 1;
        if (first < range->first || last > range->last) {
            // Finds the first byte outside the range. With a range of 0x1000 to 0x1FFF, 16 bytes
            // at 0x0FF8 name 0x0FF8, 16 bytes at 0x1FF8 name 0x2000, and a record at 0x3000 names
            // 0x3000.
            uint64_t outside = first < range->first ? first : std::max<uint64_t>(first, range->last + 1);
            throw ToolError{name + ": line " + std::to_string(record.line) + " writes address " +
                            hexNumber(static_cast<uint32_t>(outside), 8) + ", outside the application's flash " +
                            hexNumber(range->first, 8) + " to " + hexNumber(range->last, 8) + " (profile " + ctx.profile.name() +
                            "); nothing was erased"};
        }
    }
    return true;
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
        // With --check nothing would be erased anyway, so the reassurance is left out.
        throw ToolError{path + ": " + bad.text() + (checkOnly ? "" : "; nothing was erased")};
    }
    Report report(ctx.profile);
    for (const HexError& warning : image.warnings()) report.warn(path + ": " + warning.text());
    addImage(report, image, path);
    // The result is not used: a record outside the range throws, and an unchecked range only
    // leaves its warning in the report.
    checkRange(ctx, image, path, report);
    // Returns before an Instrument is constructed, which is what keeps --check from connecting.
    if (checkOnly) {
        report.done("the file is a valid image");
        emit(ctx, report);
        return exitOk;
    }
    // Warnings go out before the long update starts.
    for (const auto& warning : report.warnings()) ctx.err.line(ctx.err.yellow("warning: ") + warning);
    // Connects only now, when the file has been loaded and its range check has not thrown.
    Instrument inst(ctx);
    updateFirmware(ctx, inst, image, path, report);
    // Reached only after a complete update, since updateFirmware() tells of failures by throwing.
    emit(ctx, report);
    return exitOk;
}

} // namespace

// Runs the steps in an order that must be kept: the bootloader has to answer before the erase, and
// the CRC has to match before the application is started. Addresses are not compared with the
// profile here, so a caller that wants that calls checkRange() first. Failures leave as ToolError,
// and the report receives its version fields only at the end.
void updateFirmware(Context& ctx, Instrument& inst, const HexImage& image, const std::string& name, Report& report) {
    // Progress is for people: on standard error when the output is JSON.
    Terminal& out = ctx.options.json ? ctx.err : ctx.out;
    TAVIXLink* link = inst.link();
    // From here on Ctrl-C no longer ends the process but sets a flag, which is looked at while
    // waiting for the bootloader, between records and while waiting for the application. An erase
    // that is under way is not broken off.
    installInterruptHandler();
    imageLine(out, image, name);

    std::string oldVersion = inst.firmwareVersion();
    // An empty version is no error: an earlier update that failed after its erase leaves only the
    // bootloader to answer, and this branch lets a new run recover the instrument.
    if (!oldVersion.empty()) {
        out.line("firmware " + oldVersion + "; restarting into the bootloader");
        inst.check(tavix_reboot_to_bootloader(link), "restarting into the bootloader");
    } else {
        out.line("no application answers; looking for the bootloader");
    }
    uint8_t major = 0, minor = 0;
    // Nothing has been erased yet, so a time-out or Ctrl-C in this wait leaves the old application
    // in place.
    reachBootloader(ctx, inst, major, minor);
    std::string bootloader = std::to_string(major) + "." + std::to_string(minor);
    out.line("bootloader " + bootloader);

    // From the erase on, a failure leaves the instrument without an
    // application: it stays in its bootloader, and a good image recovers it.
    const std::string recovery = "; the instrument stays in its bootloader without an application: flash a good "
                                 "image to recover it ('tavix flash GOOD.hex')";
    out.line("erasing the application");
    out.flush();
    // Must precede the erase, which may outlast the ordinary time-out. The larger value wins: 3000
    // ms becomes 10000, while 20000 ms stays.
    inst.check(tavix_set_read_timeout(link, std::max(responseTimeoutMs(ctx), firmwareEraseTimeoutMs)), "setting the time-out");
    try {
        inst.check(tavix_btldr_erase_app(link), "erasing the application");
    } catch (ToolError& failure) {
        // The exception is caught by reference and thrown on with a bare throw, so the same object
        // goes on with the longer message and its other fields unchanged.
        failure.message += recovery;
        throw;
    }
    // The long limit is for the erase only; with it, a lost answer during programming would be
    // noticed much later.
    inst.check(tavix_set_read_timeout(link, responseTimeoutMs(ctx)), "setting the time-out");

    ProgressBar bar(out, "programming", image.dataBytes(), image.records().size());
    uint64_t bytes = 0;
    size_t done = 0;
    // Sends the records of each type in file order, not just the data: in Intel HEX the extended
    // address records set the upper part of the address for the data that follows them.
    for (const HexRecord& record : image.records()) {
        // Tested between records, so none is cut short. The application is already erased and only
        // partly written, hence the recovery advice in the message.
        if (interrupted()) {
            bar.finish();
            throw ToolError{"interrupted at line " + std::to_string(record.line) + "; the application is incomplete" +
                            recovery};
        }
        // The text is copied into a writable buffer without a terminating NUL; its size goes along
        // with it.
        std::vector<char> text(record.text.begin(), record.text.end());
        int32_t status = tavix_btldr_program_app_ascii(link, text.data(), static_cast<unsigned>(text.size()));
        // The first failure ends the programming with no second try. The error is built here
        // instead of by check() so that it can name the line and address, and it still carries the
        // status.
        if (status != TAVIX_OK) {
            bar.finish();
            throw ToolError{"programming line " + std::to_string(record.line) + " of " + name + " (address " +
                                hexNumber(record.address, 8) + "): " + describeStatus(status, inst.deviceText()) +
                                "; the application is incomplete" + recovery,
                            exitFailure, status};
        }
        bytes += record.data.size();
        ++done;
        bar.update(bytes, done);
    }
    bar.finish();

    unsigned short crc = 0;
    try {
        // The instrument's CRC runs over length() bytes from the start address. image.crc() must
        // cover exactly the same span, or a well-programmed image would fail the comparison.
        inst.check(tavix_btldr_read_crc(link, image.startAddress(), image.length(), &crc), "reading the CRC");
    } catch (ToolError& failure) {
        failure.message += recovery;
        throw;
    }
    // Throwing here skips the jump below, so an application that does not match the file is not
    // started by this run.
    if (crc != image.crc()) {
        throw ToolError{"verification failed: the instrument's CRC over " + std::to_string(image.length()) +
                        " bytes from " + hexNumber(image.startAddress(), 8) + " is " + hexNumber(crc, 4) + ", the file's is " +
                        hexNumber(image.crc(), 4) + "; the application was not started" + recovery};
    }
    out.line("verified: CRC " + hexNumber(crc, 4) + " over " + std::to_string(image.length()) + " bytes matches the file");

    // The image is complete and verified by now, so failures from here on no longer carry the
    // recovery advice.
    inst.check(tavix_btldr_jump_to_app(link), "starting the application");
    out.line("starting the application");
    out.flush();
    // Waits with a new deadline of its own; the time spent on reaching the bootloader does not
    // count against it.
    std::string newVersion = reachApplication(ctx, inst);
    report.section("report.image").add("image.bootloader", bootloader);
    // Where no application answered at the start, the field stays in the report with an empty
    // value instead of an empty string.
    report.add("image.versionBefore", oldVersion.empty() ? JsonValue() : JsonValue(oldVersion));
    // True without a test, because a CRC that differs has thrown before this point.
    report.add("image.versionAfter", newVersion).add("image.verified", true).end();
    // Without an old version there is nothing to compare, so recovering an instrument gives no
    // such warning.
    if (!oldVersion.empty() && oldVersion == newVersion) {
        report.warn("the firmware version did not change (" + oldVersion + " before and after): the image may be the "
                    "one the instrument ran already, or it carries no version the instrument reports");
    }
    // Reads "0.1.4 -> 0.1.5" after an ordinary update and just "0.1.5" where no old version was
    // known.
    report.done("firmware updated: " + (oldVersion.empty() ? "" : oldVersion + " -> ") + newVersion);
}

const Command flashCommand = {
    "flash", "update the firmware from an Intel HEX file",
    "flash FILE.hex [--check]\n\n"
    "Checks every record of the file (start code, hexadecimal digits, byte count,\n"
    "checksum, record type), then restarts the instrument into its bootloader, erases\n"
    "the application, programs the file record by record, verifies the instrument's\n"
    "CRC over the programmed range against the file, starts the new application and\n"
    "reports its version. A file with a bad record is refused, with its line number,\n"
    "before anything is erased; so is a file that writes outside the application's\n"
    "flash range when the instrument profile declares one (without, the range is\n"
    "unchecked and the tool says so). If programming or the verification fails after\n"
    "the erase, the application is not started: the instrument stays in its\n"
    "bootloader, and flashing a good image recovers it. A version that does not\n"
    "change is warned about.\n\n"
    "  --check  only check the file (records and range); the instrument is not touched\n",
    runFlash};

} // namespace tavix
