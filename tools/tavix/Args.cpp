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

void usageError(const std::string& message) { throw ToolError{message, exitUsage}; }

std::string suggest(const std::string& word, const std::vector<std::string>& candidates) {
    // The candidate at the smallest edit distance, if it is close enough to
    // be a slip of the fingers rather than another word.
    auto distance = [](const std::string& a, const std::string& b) {
        auto same = [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
        };
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (size_t i = 1; i <= a.size(); ++i) {
            for (size_t j = 1; j <= b.size(); ++j) {
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
                if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        return d[a.size()][b.size()];
    };
    std::string best;
    size_t bestDistance = 0;
    for (const std::string& candidate : candidates) {
        size_t d = distance(word, candidate);
        if (best.empty() || d < bestDistance) {
            best = candidate;
            bestDistance = d;
        }
    }
    size_t allowed = std::max<size_t>(1, std::min(word.size(), best.size()) / 3);
    // A word that starts the candidate ("stat" for "status") is meant too.
    bool prefix = word.size() >= 3 && best.compare(0, word.size(), word) == 0;
    return !best.empty() && (bestDistance <= allowed || prefix) ? best : std::string();
}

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
