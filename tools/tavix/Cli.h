// Shared pieces of the tavix command-line tool: the global options, the
// argument list a command takes its own options from, the failure type that
// carries a message and an exit code, and the table of subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavix {

// Exit codes of the tool.
enum ExitCode {
    exitOk = 0,
    exitFailure = 1, // the library, the instrument or a file check reported a failure
    exitUsage = 2           // the command line was not understood
};

// A failure that ends the command: printed as "tavix: <command>: <message>".
struct ToolError {
    std::string message;
    int exitCode = exitFailure;
    int32_t status = 0; // the library's status behind the failure, 0 for the tool's own
};

[[noreturn]] void usageError(const std::string& message);

// Options that every command accepts, anywhere on the command line.
struct GlobalOptions {
    std::optional<std::string> serial;
    std::optional<int> index;
    std::optional<int> timeoutMs; // response and write time-out of every command
    std::optional<std::string> profile; // a file, or "none"
    bool json = false;
    bool sim = false;
    bool help = false;
    bool version = false;
};

// What is left of the command line once the global options are taken out;
// a command takes its options and positional arguments from it.
class Args {
public:
    Args(std::string command, std::vector<std::string> words);

    // "--name" present (removed when found).
    bool flag(const std::string& name);
    // "--name VALUE" or "--name=VALUE" (removed when found).
    std::optional<std::string> value(const std::string& name);
    std::optional<double> number(const std::string& name);
    std::optional<long long> integer(const std::string& name, long long min, long long max);

    // Positional arguments, in order. Calling finish() before reading them
    // makes sure no unknown option is left.
    void finish();
    size_t count() const { return words.size(); }
    const std::string& at(size_t i) const;
    std::optional<std::string> positional(size_t i) const;
    // Between `min` and `max` positional arguments, else a usage error naming `what`.
    void expect(size_t min, size_t max, const char* what) const;

    const std::string& commandName() const { return command; }

private:
    std::string command;
    std::vector<std::string> words;
    std::vector<std::string> known; // the options the command asked for, for "did you mean"
};

// Conversions of command-line words; a bad word is a usage error naming `what`.
double parseNumber(const std::string& word, const char* what);
long long parseInteger(const std::string& word, long long min, long long max, const char* what);

// The closest of `candidates` to a mistyped `word`, or "" when none is close.
std::string suggest(const std::string& word, const std::vector<std::string>& candidates);

class Terminal;
class Profile;

// Everything a command needs to run.
struct Context {
    GlobalOptions options;
    Terminal& out;
    Terminal& err;
    const Profile& profile;
};

// A numeric argument and the field whose range the profile may give.
struct ArgumentRange {
    const char* argument; // as the usage line names it
    const char* field;    // field id ("probe.gain")
    const char* library;  // what the library sends, e.g. "0 to 255 (one byte)"
};

struct Command {
    const char* name;
    const char* summary;
    const char* usage; // full help text after the "usage:" line
    int (*run)(Context& ctx, Args& args);
    std::vector<ArgumentRange> ranges = {};
};

// "unknown command 'x' (did you mean 'y'?)", or the same for an option.
std::string unknownCommand(const std::string& word);

// All subcommands, in the order of the help text.
const std::vector<Command>& commands();
const Command* findCommand(const std::string& name);

// Splits argv into global options and the rest; exposed for the tests.
GlobalOptions takeGlobalOptions(std::vector<std::string>& words);

// The tool's whole life: parse, run one command, report. Returns the exit code.
int runTool(int argc, char** argv);

} // namespace tavix
