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
    EXIT_OK = 0,
    EXIT_FAILURE_STATUS = 1, // the library, the instrument or a file check reported a failure
    EXIT_USAGE = 2           // the command line was not understood
};

// A failure that ends the command: printed as "tavix: <command>: <message>".
struct ToolError {
    std::string message;
    int exitCode = EXIT_FAILURE_STATUS;
};

[[noreturn]] void usageError(const std::string& message);

// Options that every command accepts, anywhere on the command line.
struct GlobalOptions {
    std::optional<std::string> serial;
    std::optional<int> index;
    std::optional<int> timeoutMs; // response and write time-out of every command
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
};

// Conversions of command-line words; a bad word is a usage error naming `what`.
double parseNumber(const std::string& word, const char* what);
long long parseInteger(const std::string& word, long long min, long long max, const char* what);

class Terminal;

// Everything a command needs to run.
struct Context {
    GlobalOptions options;
    Terminal& out;
    Terminal& err;
};

struct Command {
    const char* name;
    const char* summary;
    const char* usage; // full help text after the "usage:" line
    int (*run)(Context& ctx, Args& args);
};

// All subcommands, in the order of the help text.
const std::vector<Command>& commands();
const Command* findCommand(const std::string& name);

// Splits argv into global options and the rest; exposed for the tests.
GlobalOptions takeGlobalOptions(std::vector<std::string>& words);

// The tool's whole life: parse, run one command, report. Returns the exit code.
int runTool(int argc, char** argv);

} // namespace tavix
