// Helpers shared by the subcommands: units, probe numbers, JSON output,
// Ctrl-C and pauses.
#include "Commands.h"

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

std::string formatLength(double value, TAVIXCalibratorUnit unit) {
    return formatFixed(value, unitDecimals(unit)) + " " + unitSymbol(unit);
}

int parseProbe(const std::string& word) { return static_cast<int>(parseInteger(word, 0, 255, "probe")); }

void printJson(Context& ctx, const JsonWriter& json) { ctx.out.write(json.str()); }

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

std::string formatDate(int year, int month, int day) {
    if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) {
        return std::to_string(year) + " " + std::to_string(month) + " " + std::to_string(day);
    }
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

std::string formatDateCode(int32_t code) {
    if (code <= 0) return std::to_string(code);
    return formatDate(code / 10000, code / 100 % 100, code % 100).find(' ') == std::string::npos
               ? formatDate(code / 10000, code / 100 % 100, code % 100)
               : std::to_string(code);
}

std::string yesNo(bool flag) { return flag ? "yes" : "no"; }

std::string formatDegrees(double value, const Terminal& term) {
    return formatFixed(value, 2) + (term.unicode() ? " \xc2\xb0" "C" : " C");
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
