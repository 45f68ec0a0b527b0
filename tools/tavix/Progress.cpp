#include "Progress.h"

#include "Format.h"

#include <algorithm>
#include <cmath>

namespace tavix {

// ---- Progress bar ------------------------------------------------------------

ProgressBar::ProgressBar(Terminal& term, std::string label, uint64_t totalBytes, size_t totalRecords)
    : term(term), label(std::move(label)), totalBytes(totalBytes), totalRecords(totalRecords),
      start(std::chrono::steady_clock::now()), lastDraw(start) {}

double ProgressBar::elapsedSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string ProgressBar::text(bool forTerminal) const {
    double fraction = totalBytes > 0 ? static_cast<double>(bytes) / static_cast<double>(totalBytes)
                      : totalRecords > 0 ? static_cast<double>(records) / static_cast<double>(totalRecords)
                                         : 1.0;
    fraction = std::min(1.0, std::max(0.0, fraction));
    double elapsed = elapsedSeconds();
    double rate = elapsed > 0.0 ? static_cast<double>(bytes) / elapsed : 0.0;
    std::string line = label + " ";
    if (forTerminal) {
        const int width = 24;
        int filled = static_cast<int>(fraction * width + 0.5);
        std::string bar;
        for (int i = 0; i < width; ++i) {
            if (term.unicode()) bar += i < filled ? "\xe2\x96\x88" : "\xe2\x96\x91"; // full and light shade
            else bar += i < filled ? '#' : '.';
        }
        line += "[" + bar + "] ";
    }
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100.0));
    line += percent;
    line += "  " + formatBytes(static_cast<double>(bytes)) + " / " + formatBytes(static_cast<double>(totalBytes));
    line += "  " + std::to_string(records) + "/" + std::to_string(totalRecords) + " records";
    line += "  " + formatBytes(rate) + "/s";
    if (fraction < 1.0 && rate > 0.0) {
        line += "  " + formatDuration(static_cast<double>(totalBytes - bytes) / rate) + " left";
    } else {
        line += "  " + formatDuration(elapsed) + " elapsed";
    }
    return line;
}

void ProgressBar::update(uint64_t newBytes, size_t newRecords) {
    bytes = newBytes;
    records = newRecords;
    auto now = std::chrono::steady_clock::now();
    if (term.ansi()) {
        // Redrawn ten times a second at most: drawing is slower than programming.
        if (drawn && now - lastDraw < std::chrono::milliseconds(100)) return;
        lastDraw = now;
        drawn = true;
        term.write("\r\x1b[2K" + text(true));
        term.flush();
        return;
    }
    int quarter = totalRecords > 0 ? static_cast<int>(4 * records / totalRecords) : 4;
    if (quarter > lastQuarter && quarter < 4) {
        lastQuarter = quarter;
        term.line(text(false));
        term.flush();
    }
}

void ProgressBar::finish() {
    if (term.ansi()) {
        term.write("\r\x1b[2K" + text(true) + "\n");
    } else {
        term.line(text(false));
    }
    term.flush();
}

// ---- Sparkline ---------------------------------------------------------------

std::string sparkline(const std::deque<double>& values, bool unicode) {
    static const char* const blocks[] = {"\xe2\x96\x81", "\xe2\x96\x82", "\xe2\x96\x83", "\xe2\x96\x84",
                                         "\xe2\x96\x85", "\xe2\x96\x86", "\xe2\x96\x87", "\xe2\x96\x88"};
    static const char ascii[] = "_.-~=+*#";
    if (values.empty()) return std::string();
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    double span = *high - *low;
    std::string line;
    for (double v : values) {
        int level = span > 0.0 ? static_cast<int>((v - *low) / span * 7.0 + 0.5) : 3;
        level = std::min(7, std::max(0, level));
        if (unicode) line += blocks[level];
        else line += ascii[level];
    }
    return line;
}

} // namespace tavix
