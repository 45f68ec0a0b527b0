// Output for people and for scripts: terminal detection (no escape codes
// unless the stream is a terminal that takes them), aligned tables and
// label/value blocks, a JSON writer, the progress bar and the sparkline.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace tavix {

class Terminal {
public:
    explicit Terminal(FILE* stream);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool isTty() const { return tty; }
    // Cursor movement and line clearing may be used (a terminal that takes them).
    bool ansi() const { return ansiCodes; }
    // Colours and bold, unless NO_COLOR is set.
    bool color() const { return colors; }
    // Block and box characters can be shown.
    bool unicode() const { return utf8; }

    void write(const std::string& text);
    void line(const std::string& text = std::string());
    void flush();

    std::string bold(const std::string& text) const;
    std::string red(const std::string& text) const;
    std::string green(const std::string& text) const;
    std::string yellow(const std::string& text) const;
    std::string dim(const std::string& text) const;

    FILE* stream() const { return file; }

private:
    std::string paint(const char* code, const std::string& text) const;

    FILE* file;
    bool tty = false;
    bool ansiCodes = false;
    bool colors = false;
    bool utf8 = false;
    unsigned previousCodePage = 0; // Windows: the console's, restored at the end
};

// Number of characters a UTF-8 text takes on the screen (one per code point).
size_t displayWidth(const std::string& text);
std::string padRight(const std::string& text, size_t width);
std::string padLeft(const std::string& text, size_t width);

// Columns separated by two spaces, a rule under the header. `align` holds
// 'l' or 'r' per column (missing ones are 'l').
class Table {
public:
    Table(std::vector<std::string> headers, std::string align = std::string());
    void add(std::vector<std::string> row);
    std::string render(const Terminal& term, const std::string& indent = std::string()) const;
    bool empty() const { return rows.empty(); }

private:
    std::vector<std::string> headers;
    std::string align;
    std::vector<std::vector<std::string>> rows;
};

// "Label     value" lines with the values aligned, under an optional heading.
class Fields {
public:
    explicit Fields(std::string heading = std::string()) : heading(std::move(heading)) {}
    Fields& add(const std::string& label, const std::string& value);
    std::string render(const Terminal& term) const;

private:
    std::string heading;
    std::vector<std::pair<std::string, std::string>> items;
};

// A streaming, indented JSON writer. Keys are written with key(); values
// follow. Non-finite numbers are written as null.
class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(const std::string& name);
    JsonWriter& value(const std::string& text);
    JsonWriter& value(const char* text);
    JsonWriter& value(double number);
    JsonWriter& value(long long number);
    JsonWriter& value(int number) { return value(static_cast<long long>(number)); }
    JsonWriter& value(unsigned number) { return value(static_cast<long long>(number)); }
    JsonWriter& value(unsigned long long number);
    JsonWriter& value(bool flag);
    JsonWriter& null();
    // The document, ended by a newline once every container is closed.
    std::string str() const;

    // One-line form (no indentation), for streams of records.
    void setCompact(bool on) { compact = on; }

private:
    void beforeValue(bool container);
    void raw(const std::string& text);

    struct Level {
        bool object;
        int count;
        bool inlined; // an array of plain values, written on one line
    };
    std::string out;
    std::vector<Level> stack;
    bool afterKey = false;
    bool compact = false;
};

std::string jsonQuote(const std::string& text);

// Progress of a long operation in bytes and records: a redrawn bar on a
// terminal, a line at every quarter otherwise.
class ProgressBar {
public:
    ProgressBar(Terminal& term, std::string label, uint64_t totalBytes, size_t totalRecords);
    void update(uint64_t bytes, size_t records);
    // Ends the bar with its last state and a summary line.
    void finish();
    double elapsedSeconds() const;

private:
    std::string text(bool forTerminal) const;

    Terminal& term;
    std::string label;
    uint64_t totalBytes;
    size_t totalRecords;
    uint64_t bytes = 0;
    size_t records = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDraw;
    int lastQuarter = 0;
    bool drawn = false;
};

// A small chart of the values, one character each, scaled to their range.
std::string sparkline(const std::deque<double>& values, bool unicode);

std::string formatFixed(double value, int decimals);
// "4.0 KiB", "512 B".
std::string formatBytes(double bytes);
// "1:05" (minutes and seconds), "1:02:03" past an hour.
std::string formatDuration(double seconds);
std::string hex(uint32_t value, int digits);

} // namespace tavix
