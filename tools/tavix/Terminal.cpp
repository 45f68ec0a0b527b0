#include "Terminal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#include <conio.h>
#else
#include <sys/ioctl.h>
#include <termios.h>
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

// ---- Size and keys -----------------------------------------------------------

int terminalColumns(FILE* stream) {
#if defined(_WIN32)
    if (!_isatty(_fileno(stream))) return 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    HANDLE console = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (!GetConsoleScreenBufferInfo(console, &info)) return 80;
    return info.srWindow.Right - info.srWindow.Left + 1;
#else
    if (!isatty(fileno(stream))) return 0;
    struct winsize size;
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
        int n = std::atoi(columns);
        if (n > 0) return n;
    }
    return 80;
#endif
}

KeyReader::KeyReader() {
#if defined(_WIN32)
    active = _isatty(_fileno(stdin)) != 0;
#else
    static_assert(sizeof(termios) <= sizeof saved, "room for the terminal settings");
    if (!isatty(STDIN_FILENO)) return;
    termios settings;
    if (tcgetattr(STDIN_FILENO, &settings) != 0) return;
    std::memcpy(saved, &settings, sizeof settings);
    // Single keys without echo; Ctrl-C still interrupts.
    settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    active = tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0;
#endif
}

KeyReader::~KeyReader() {
#if !defined(_WIN32)
    if (active) {
        termios settings;
        std::memcpy(&settings, saved, sizeof settings);
        tcsetattr(STDIN_FILENO, TCSANOW, &settings);
    }
#endif
}

int KeyReader::poll() {
    if (!active) return 0;
#if defined(_WIN32)
    return _kbhit() ? _getch() : 0;
#else
    unsigned char key = 0;
    return read(STDIN_FILENO, &key, 1) == 1 ? key : 0;
#endif
}

} // namespace tavix
