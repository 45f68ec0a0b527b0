#include "Output.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tavix {

namespace {

bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

#if defined(_WIN32)
// Wine's console accepts the escape-sequence mode but shows the sequences
// (and UTF-8) as text; there the console is written to as plain text.
bool runningUnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
bool localeIsUtf8() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || value[0] == '\0') continue;
        std::string text(value);
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text.find("utf-8") != std::string::npos || text.find("utf8") != std::string::npos;
    }
    return false;
}
#endif

} // namespace

Terminal::Terminal(FILE* stream) : file(stream) {
#if defined(_WIN32)
    tty = _isatty(_fileno(stream)) != 0;
    if (tty) {
        HANDLE console = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        // A console that takes escape sequences; older consoles show them raw.
        if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode) && !runningUnderWine()) {
            ansiCodes = SetConsoleMode(console, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */) != 0;
            previousCodePage = GetConsoleOutputCP();
            utf8 = SetConsoleOutputCP(CP_UTF8) != 0;
            if (!utf8) previousCodePage = 0;
        }
    }
#else
    tty = isatty(fileno(stream)) != 0;
    if (tty) {
        const char* term = std::getenv("TERM");
        ansiCodes = term == nullptr || std::strcmp(term, "dumb") != 0;
    }
    utf8 = localeIsUtf8();
#endif
    colors = ansiCodes && !envSet("NO_COLOR");
}

Terminal::~Terminal() {
#if defined(_WIN32)
    if (previousCodePage != 0) SetConsoleOutputCP(previousCodePage);
#endif
}

void Terminal::write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), file); }

void Terminal::line(const std::string& text) {
    write(text);
    write("\n");
}

void Terminal::flush() { std::fflush(file); }

std::string Terminal::paint(const char* code, const std::string& text) const {
    if (!colors) return text;
    return std::string("\x1b[") + code + "m" + text + "\x1b[0m";
}

std::string Terminal::bold(const std::string& text) const { return paint("1", text); }
std::string Terminal::red(const std::string& text) const { return paint("31", text); }
std::string Terminal::green(const std::string& text) const { return paint("32", text); }
std::string Terminal::yellow(const std::string& text) const { return paint("33", text); }
std::string Terminal::dim(const std::string& text) const { return paint("2", text); }

size_t displayWidth(const std::string& text) {
    size_t width = 0;
    bool escape = false;
    for (unsigned char c : text) {
        // Colour codes take no room on the screen.
        if (escape) {
            if (c == 'm') escape = false;
            continue;
        }
        if (c == 0x1b) {
            escape = true;
            continue;
        }
        if ((c & 0xC0) != 0x80) ++width;
    }
    return width;
}

std::string padRight(const std::string& text, size_t width) {
    size_t have = displayWidth(text);
    return have >= width ? text : text + std::string(width - have, ' ');
}

std::string padLeft(const std::string& text, size_t width) {
    size_t have = displayWidth(text);
    return have >= width ? text : std::string(width - have, ' ') + text;
}

// ---- Table -------------------------------------------------------------------

Table::Table(std::vector<std::string> headers, std::string align) : headers(std::move(headers)), align(std::move(align)) {}

void Table::add(std::vector<std::string> row) {
    row.resize(headers.size());
    rows.push_back(std::move(row));
}

std::string Table::render(const Terminal& term, const std::string& indent) const {
    std::vector<size_t> widths(headers.size(), 0);
    for (size_t c = 0; c < headers.size(); ++c) {
        widths[c] = displayWidth(headers[c]);
        for (const auto& row : rows) widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
    auto format = [&](const std::vector<std::string>& cells, bool header) {
        std::string line = indent;
        for (size_t c = 0; c < cells.size(); ++c) {
            bool right = c < align.size() && align[c] == 'r';
            bool last = c + 1 == cells.size();
            std::string cell = right ? padLeft(cells[c], widths[c]) : (last ? cells[c] : padRight(cells[c], widths[c]));
            line += header ? term.bold(cell) : cell;
            if (!last) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line + "\n";
    };
    std::string text = format(headers, true);
    std::string rule = indent;
    for (size_t c = 0; c < widths.size(); ++c) {
        rule += std::string(widths[c], '-');
        if (c + 1 < widths.size()) rule += "  ";
    }
    text += rule + "\n";
    for (const auto& row : rows) text += format(row, false);
    return text;
}

// ---- Fields ------------------------------------------------------------------

Fields& Fields::add(const std::string& label, const std::string& value) {
    items.emplace_back(label, value);
    return *this;
}

std::string Fields::render(const Terminal& term) const {
    size_t width = 0;
    for (const auto& item : items) width = std::max(width, displayWidth(item.first));
    std::string text;
    std::string indent;
    if (!heading.empty()) {
        text += term.bold(heading) + "\n";
        indent = "  ";
    }
    for (const auto& item : items) text += indent + padRight(item.first, width) + "  " + item.second + "\n";
    return text;
}

// ---- JSON --------------------------------------------------------------------

std::string jsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void JsonWriter::raw(const std::string& text) { out += text; }

void JsonWriter::beforeValue(bool container) {
    if (afterKey) {
        afterKey = false;
        return;
    }
    if (stack.empty()) return;
    Level& level = stack.back();
    // An array is written on one line when its first element is a plain value.
    if (!level.object && level.count == 0) level.inlined = !container;
    if (level.count++ > 0) raw(level.inlined && !compact ? ", " : ",");
    if (!compact && !level.inlined) raw("\n" + std::string(stack.size() * 2, ' '));
}

JsonWriter& JsonWriter::key(const std::string& name) {
    beforeValue(false);
    raw(jsonQuote(name) + (compact ? ":" : ": "));
    afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::beginObject() {
    beforeValue(true);
    raw("{");
    stack.push_back({true, 0, false});
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    beforeValue(true);
    raw("[");
    stack.push_back({false, 0, false});
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    bool hadItems = !stack.empty() && stack.back().count > 0;
    stack.pop_back();
    if (hadItems && !compact) raw("\n" + std::string(stack.size() * 2, ' '));
    raw("}");
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    bool hadItems = !stack.empty() && stack.back().count > 0;
    bool inlined = !stack.empty() && stack.back().inlined;
    stack.pop_back();
    if (hadItems && !compact && !inlined) raw("\n" + std::string(stack.size() * 2, ' '));
    raw("]");
    return *this;
}

JsonWriter& JsonWriter::value(const std::string& text) {
    beforeValue(false);
    raw(jsonQuote(text));
    return *this;
}

JsonWriter& JsonWriter::value(const char* text) { return value(std::string(text ? text : "")); }

JsonWriter& JsonWriter::value(double number) {
    beforeValue(false);
    if (!std::isfinite(number)) {
        raw("null");
    } else {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.10g", number);
        raw(buffer);
    }
    return *this;
}

JsonWriter& JsonWriter::value(long long number) {
    beforeValue(false);
    raw(std::to_string(number));
    return *this;
}

JsonWriter& JsonWriter::value(unsigned long long number) {
    beforeValue(false);
    raw(std::to_string(number));
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    beforeValue(false);
    raw(flag ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::null() {
    beforeValue(false);
    raw("null");
    return *this;
}

std::string JsonWriter::str() const { return out + "\n"; }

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

// ---- Number formats ----------------------------------------------------------

std::string formatFixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string formatBytes(double bytes) {
    if (bytes < 1024.0) return formatFixed(bytes, 0) + " B";
    if (bytes < 1024.0 * 1024.0) return formatFixed(bytes / 1024.0, 1) + " KiB";
    return formatFixed(bytes / (1024.0 * 1024.0), 1) + " MiB";
}

std::string formatDuration(double seconds) {
    long long total = static_cast<long long>(std::max(0.0, seconds) + 0.5);
    char buffer[32];
    if (total >= 3600) {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", total / 60, total % 60);
    }
    return buffer;
}

std::string hex(uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, static_cast<unsigned>(value));
    return buffer;
}

} // namespace tavix
