// Helpers shared by the subcommands: units, probe numbers, reports, the
// system status, waiting, Ctrl-C and pauses.
#include "CommandCore.h"
#include "Commands.h"
#include "Session.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace tavix {

namespace {

std::atomic<bool> stopRequested{false};

void onInterrupt(int) { stopRequested = true; }

} // namespace

TAVIXCalibratorUnit parseUnit(const std::string& word) {
    std::string unit = word;
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
    if (unit == "mm" || unit == "millimetre" || unit == "millimeter") return TAVIX_UNIT_MILLIMETRE;
    if (unit == "in" || unit == "inch") return TAVIX_UNIT_INCH;
    if (unit == "cm" || unit == "centimetre" || unit == "centimeter") return TAVIX_UNIT_CENTIMETRE;
    usageError("unknown unit '" + word + "' (mm, in or cm)");
}

const char* unitSymbol(TAVIXCalibratorUnit unit) {
    switch (unit) {
    case TAVIX_UNIT_MILLIMETRE: return "mm";
    case TAVIX_UNIT_INCH: return "in";
    case TAVIX_UNIT_CENTIMETRE: return "cm";
    }
    return "?";
}

int unitDecimals(TAVIXCalibratorUnit unit) { return unit == TAVIX_UNIT_MILLIMETRE ? 2 : 3; }

// As every front end names a length (CommandCore.h).
std::string formatLength(double value, TAVIXCalibratorUnit unit) { return lengthText(value, unit); }

int parseProbe(const std::string& word) { return static_cast<int>(parseInteger(word, 0, 255, "probe")); }

void emit(Context& ctx, const Report& report) { report.print(ctx.out, ctx.err, ctx.options.json); }

void installInterruptHandler() {
    stopRequested = false;
    std::signal(SIGINT, onInterrupt);
#if defined(SIGTERM)
    std::signal(SIGTERM, onInterrupt);
#endif
}

bool interrupted() { return stopRequested; }

std::string printable(const char* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    return out;
}

std::string isoDate(long long year, long long month, long long day) {
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days[month - 1]) return std::string();
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", year, month, day);
    return text;
}

std::string libraryVersion() {
    int major = 0, minor = 0, build = 0, revision = 0;
    tavix_get_library_version(&major, &minor, &build, &revision);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
           std::to_string(revision);
}

namespace {

struct SystemStatus {
    bool out1 = false, out7 = false;
    double out2 = 0, out3 = 0, out4 = 0;
    int out5 = 0;
    uint8_t out6 = 0, out8 = 0, out9 = 0;
};

SystemStatus readSystemStatus(Instrument& inst) {
    SystemStatus s;
    inst.check(tavix_get_system_status(inst.link(), &s.out1, &s.out2, &s.out3, &s.out4, &s.out5, &s.out6, &s.out7,
                                       &s.out8, &s.out9),
               "reading the system status");
    return s;
}

JsonValue statusValue(const SystemStatus& s, const std::string& id) {
    if (id == "systemStatus.out1") return s.out1;
    if (id == "systemStatus.out2") return s.out2;
    if (id == "systemStatus.out3") return s.out3;
    if (id == "systemStatus.out4") return s.out4;
    if (id == "systemStatus.out5") return s.out5;
    if (id == "systemStatus.out6") return static_cast<unsigned>(s.out6);
    if (id == "systemStatus.out7") return s.out7;
    if (id == "systemStatus.out8") return static_cast<unsigned>(s.out8);
    if (id == "systemStatus.out9") return static_cast<unsigned>(s.out9);
    return JsonValue();
}

} // namespace

void addSystemStatus(Report& report, Instrument& inst) {
    SystemStatus s = readSystemStatus(inst);
    report.section("report.systemStatus");
    for (int i = 1; i <= 9; ++i) {
        std::string id = "systemStatus.out" + std::to_string(i);
        report.add(id, statusValue(s, id));
    }
    report.end();
}

JsonValue systemStatusValue(Instrument& inst, const std::string& fieldId) {
    return statusValue(readSystemStatus(inst), fieldId);
}

std::string requireWaitRole(const Context& ctx, const std::string& role, const std::string& what) {
    std::string id = ctx.profile.role(role);
    if (id.compare(0, 13, "systemStatus.") != 0) {
        usageError("--wait follows the instrument's own report of " + what + ", which only an instrument profile names "
                   "(role \"" + role + "\" of a system-status field); give --profile FILE or leave --wait out");
    }
    return id;
}

double waitWhile(Context& ctx, Instrument& inst, const std::string& role, const std::string& what,
                 double limitSeconds) {
    std::string id = requireWaitRole(ctx, role, what);
    installInterruptHandler();
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::duration<double>(limitSeconds);
    while (systemStatusValue(inst, id).asBool()) {
        if (interrupted()) throw ToolError{"stopped waiting (Ctrl-C); " + what + " goes on"};
        if (std::chrono::steady_clock::now() > deadline) {
            throw ToolError{what + " still goes on after " + formatFixed(limitSeconds, 0) + " s (" +
                            ctx.profile.label(id) + " stays " + Report::show(ctx.profile, id, true) + ")"};
        }
        pause(50);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void pause(int milliseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!interrupted()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
    }
}

} // namespace tavix
