// The terminal the tool writes to: whether escape codes, colours and UTF-8
// may be used (none unless the stream is a terminal that takes them), its
// width, and keys pressed while a live view runs.
#pragma once

#include <cstdio>
#include <string>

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

// Columns of the terminal behind `stream`, 0 when it is no terminal.
int terminalColumns(FILE* stream);

// Keys from standard input while a live view runs: the terminal is put into
// single-key mode (no echo) for the object's life when standard input is a
// terminal; otherwise nothing is read.
class KeyReader {
public:
    KeyReader();
    ~KeyReader();
    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;
    // The next key pressed, or 0 when none is waiting. Never blocks.
    int poll();

private:
    bool active = false;
#if !defined(_WIN32)
    unsigned char saved[64] = {}; // the terminal's settings, restored at the end
#endif
};

} // namespace tavix
