// Command-line words: the global options, a command's own options and its
// positional arguments, and the conversions of numbers.
#include "CaptureDecode.h"
#include "Cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tavix {

namespace {

// "-5" and "-.5" are numbers, not options.
bool isOption(const std::string& word) {
    if (word.size() < 2 || word[0] != '-') return false;
    char next = word[1];
    return !(std::isdigit(static_cast<unsigned char>(next)) || next == '.');
}

// Takes "--name VALUE" or "--name=VALUE" out of `words`.
std::optional<std::string> takeValue(std::vector<std::string>& words, const std::string& name) {
    std::optional<std::string> found;
    for (size_t i = 0; i < words.size();) {
        if (words[i] == "--") break;
        if (words[i] == name) {
            if (i + 1 >= words.size()) usageError(name + " needs a value");
            found = words[i + 1];
            words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i) + 2);
            continue;
        }
        if (words[i].compare(0, name.size() + 1, name + "=") == 0) {
            found = words[i].substr(name.size() + 1);
            words.erase(words.begin() + static_cast<long>(i));
            continue;
        }
        ++i;
    }
    return found;
}

bool takeFlag(std::vector<std::string>& words, const std::string& name) {
    bool found = false;
    for (size_t i = 0; i < words.size();) {
        if (words[i] == "--") break;
        if (words[i] == name) {
            found = true;
            words.erase(words.begin() + static_cast<long>(i));
            continue;
        }
        ++i;
    }
    return found;
}

} // namespace

double parseNumber(const std::string& word, const char* what) {
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(word.c_str(), &end);
    if (word.empty() || end == nullptr || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
        usageError(std::string(what) + ": '" + word + "' is not a number");
    }
    return value;
}

long long parseInteger(const std::string& word, long long min, long long max, const char* what) {
    errno = 0;
    char* end = nullptr;
    // Decimal, or hexadecimal with 0x; a leading zero does not mean octal.
    bool hexadecimal = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    long long value = std::strtoll(word.c_str(), &end, hexadecimal ? 16 : 10);
    if (word.empty() || end == nullptr || *end != '\0' || errno == ERANGE) {
        usageError(std::string(what) + ": '" + word + "' is not a whole number");
    }
    if (value < min || value > max) {
        usageError(std::string(what) + ": " + word + " is out of range: give " + std::to_string(min) + " to " +
                   std::to_string(max));
    }
    return value;
}

GlobalOptions takeGlobalOptions(std::vector<std::string>& words) {
    GlobalOptions options;
    options.serial = takeValue(words, "--serial");
    if (auto index = takeValue(words, "--index")) {
        options.index = static_cast<int>(parseInteger(*index, 0, 255, "--index"));
    }
    if (auto timeout = takeValue(words, "--timeout")) {
        options.timeoutMs = static_cast<int>(parseInteger(*timeout, 1, 600000, "--timeout (milliseconds)"));
    }
    if (options.serial && options.index) usageError("choose the instrument by --serial or by --index, not both");
    if (options.serial && options.serial->empty()) usageError("--serial needs a serial");
    options.profile = takeValue(words, "--profile");
    if (options.profile && options.profile->empty()) usageError("--profile needs a file, or 'none'");
    options.json = takeFlag(words, "--json");
    options.sim = takeFlag(words, "--sim");
    options.help = takeFlag(words, "--help");
    if (auto capture = takeValue(words, "--capture")) setCaptureFile(*capture);
    options.help = takeFlag(words, "-h") || options.help;
    options.version = takeFlag(words, "--version");
    return options;
}

Args::Args(std::string command, std::vector<std::string> words) : command(std::move(command)), words(std::move(words)) {}

bool Args::flag(const std::string& name) {
    known.push_back(name);
    return takeFlag(words, name);
}

std::optional<std::string> Args::value(const std::string& name) {
    known.push_back(name);
    return takeValue(words, name);
}

std::optional<double> Args::number(const std::string& name) {
    auto word = value(name);
    if (!word) return std::nullopt;
    return parseNumber(*word, name.c_str());
}

std::optional<long long> Args::integer(const std::string& name, long long min, long long max) {
    auto word = value(name);
    if (!word) return std::nullopt;
    return parseInteger(*word, min, max, name.c_str());
}

void Args::finish() {
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--") {
            words.erase(words.begin() + static_cast<long>(i));
            break;
        }
        if (isOption(words[i])) {
            std::vector<std::string> options = known;
            for (const char* global : {"--serial", "--index", "--timeout", "--json", "--profile", "--sim", "--help", "--version"}) {
                options.push_back(global);
            }
            std::string word = words[i].substr(0, words[i].find('='));
            std::string hint = suggest(word, options);
            usageError("unknown option " + words[i] + (hint.empty() ? "" : " (did you mean " + hint + "?)"));
        }
    }
}

const std::string& Args::at(size_t i) const { return words.at(i); }

std::optional<std::string> Args::positional(size_t i) const {
    if (i >= words.size()) return std::nullopt;
    return words[i];
}

void Args::expect(size_t min, size_t max, const char* what) const {
    if (words.size() < min) usageError(std::string("missing ") + what);
    if (words.size() > max) usageError("unexpected argument '" + words[max] + "'");
}

} // namespace tavix
