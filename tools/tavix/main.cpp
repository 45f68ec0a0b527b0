// tavix: the command line for TAVIX instruments. Finds the command, takes
// the global options, runs it and turns a failure into a message and an exit
// code.
#include "Backend.h"
#include "Cli.h"
#include "CommandCore.h"
#include "Commands.h"
#include "Output.h"
#include "Profile.h"
#include "Session.h"
#include "Status.h"

#include "TAVIXConnect.h"

#include <algorithm>
#include <cstdio>

namespace tavix {

namespace {

const char* const globalHelp =
    "Global options (anywhere on the command line):\n"
    "  --serial SERIAL  work with the instrument of this serial (see 'tavix list')\n"
    "  --index N        work with the instrument at this place of 'tavix list' (0 to 255,\n"
    "                   default 0)\n"
    "  --timeout MS     how long each command waits for the instrument, 1 to 600000\n"
    "                   milliseconds (default 1000)\n"
    "  --json           machine-readable output: one JSON document (streams: one per line);\n"
    "                   a failure is {\"error\": {...}} on standard error\n"
    "  --profile FILE   the instrument profile that gives labels, units and ranges ('none'\n"
    "                   for the neutral field names; default: TAVIX_PROFILE, else the one\n"
    "                   of the search path that fits the instrument: 'tavix profile --help')\n"
    "  --sim            use the simulated instrument (Windows: the DLLs of the 'sim' folder\n"
    "                   beside the tool; on Linux the simulator is the backend)\n"
    "  --capture FILE   record the instrument traffic of this run in FILE (pcapng; the same\n"
    "                   as TAVIX_CAPTURE=FILE; read it with 'tavix decode FILE')\n"
    "  --help           help; 'tavix COMMAND --help' for a command's own\n"
    "  --version        versions of the tool and the library\n"
    "\n"
    "Exit status: 0 success; 1 a failure reported by the library, the instrument or a\n"
    "file check (the message names the status, e.g. TAVIX_ERR_READ_TIMEOUT (-22)); 2 the\n"
    "command line was not understood.\n";

std::string toolHelp() {
    std::string text = "usage: tavix [global options] COMMAND [arguments]\n\n"
                       "Drives TAVIX instruments attached over USB.\n\nCommands:\n";
    for (const Command& command : commands()) {
        text += "  " + padRight(command.name, 16) + command.summary + "\n";
    }
    return text + "\n" + globalHelp;
}

std::string commandHelp(const Command& command, const Profile& profile) {
    std::string text = std::string("usage: tavix ") + command.usage;
    if (!command.ranges.empty()) {
        text += "\nValid values:\n";
        for (const ArgumentRange& range : command.ranges) {
            std::string instrument = profile.rangeText(range.field);
            text += "  " + padRight(range.argument, 10) + range.library + "; the instrument accepts " +
                    (instrument.empty() ? std::string("what it defines (no profile gives a range)") : instrument) + "\n";
        }
    }
    return text + "\nGlobal options: see 'tavix --help'.\n";
}

int helpCommand(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 1, "command");
    if (auto name = args.positional(0)) {
        const Command* command = findCommand(*name);
        if (command == nullptr) usageError(unknownCommand(*name));
        ctx.out.write(commandHelp(*command, ctx.profile));
    } else {
        ctx.out.write(toolHelp());
    }
    return exitOk;
}

const Command helpCommandEntry = {"help", "help on the tool or on one command",
                                  "help [COMMAND]\n\nShows the help of the tool or of one command.\n", helpCommand};

} // namespace

// The live web page: CommandsDashboard.cpp
extern const Command dashboardCommand;
// The service for many instruments: serve/CommandsServe.cpp
extern const Command serveCommand;

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        listCommand,  infoCommand,     statusCommand,      moveCommand,    abortCommand,   tuneCommand,
        positionsCommand, calibrationCommand, gainCommand, micCommand,     heaterCommand,  rateCommand,
        settingsCommand, queryCommand, resetCommand, monitorCommand, recordCommand, flashCommand, demoCommand,
        decodeCommand,
        dashboardCommand, serveCommand, watchCommand, fieldsCommand, profileCommand, resetSimulatorCommand, helpCommandEntry};
    return all;
}

const Command* findCommand(const std::string& name) {
    for (const Command& command : commands()) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

std::string unknownCommand(const std::string& word) {
    std::vector<std::string> names;
    if (word.size() > 1 && word[0] == '-') {
        for (const char* option : {"--serial", "--index", "--timeout", "--json", "--profile", "--sim", "--help", "--version"}) {
            names.push_back(option);
        }
        std::string hint = suggest(word, names);
        return "unknown option " + word + (hint.empty() ? "" : " (did you mean " + hint + "?)");
    }
    for (const Command& command : commands()) names.push_back(command.name);
    std::string hint = suggest(word, names);
    return "unknown command '" + word + "'" + (hint.empty() ? "" : " (did you mean '" + hint + "'?)");
}

namespace {

// A failure on standard error: as text, or with --json as
// {"error": {"status", "name", "message", "exitCode"}}.
void reportFailure(Terminal& err, bool json, const std::string& command, const ToolError& failure) {
    if (json) {
        err.line(failureJson(failure.status, failure.message, failure.exitCode).dump(2));
        return;
    }
    std::string where = command.empty() ? "tavix: " : "tavix " + command + ": ";
    err.line(err.red(where) + failure.message);
    if (failure.exitCode == exitUsage) {
        err.line(command.empty() ? "see 'tavix --help'" : "see 'tavix " + command + " --help'");
    }
}

// --json anywhere on the line, also when the rest does not parse.
bool wantsJson(const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        if (word == "--") break;
        if (word == "--json") return true;
    }
    return false;
}

} // namespace

int runTool(int argc, char** argv) {
    Terminal out(stdout);
    Terminal err(stderr);
    std::vector<std::string> words(argv + 1, argv + argc);
    bool json = wantsJson(words);
    std::string name;
    int code = exitOk;
    try {
        GlobalOptions options = takeGlobalOptions(words);
        // Simulator or real instruments, before the library is first used.
        options.sim = chooseBackend(argv, options.sim || (!words.empty() && words.front() == "demo"));
        // Notes about the choice of profile, a line each.
        auto tell = [&err](const std::string& notes) {
            for (size_t at = 0; at < notes.size();) {
                size_t end = std::min(notes.find('\n', at), notes.size());
                err.line(err.yellow("note: ") + notes.substr(at, end - at));
                at = end + 1;
            }
        };
        if (words.empty()) {
            if (options.version) {
                if (options.json) {
                    JsonValue versions = JsonValue::object();
                    versions.set("tool", TAVIX_TOOL_VERSION);
                    versions.set("library", libraryVersion());
                    versions.set("backend", backendDescription());
                    out.line(versions.dump(2));
                } else {
                    out.line(std::string("tavix ") + TAVIX_TOOL_VERSION + " (TAVIXConnect library " + libraryVersion() + ", backend " +
                             backendDescription() + ")");
                }
                return exitOk;
            }
            if (options.help) {
                out.write(toolHelp());
                return exitOk;
            }
            if (!options.json) err.write(toolHelp());
            usageError("give a command");
        }
        name = words.front();
        words.erase(words.begin());
        const Command* command = findCommand(name);
        if (command == nullptr) {
            std::string unknown = name;
            name.clear();
            usageError(unknownCommand(unknown));
        }
        std::string note;
        if (options.help) {
            // Help asks no instrument: only a profile's match on the simulator counts.
            Profile profile = chooseProfile(options, nullptr, note);
            tell(note);
            out.write(commandHelp(*command, profile));
            return exitOk;
        }
        // A simulated instrument stays as the last run left it, like one on
        // the desk; the demo tours one of its own, fresh every time.
        // So does a simulated fleet of tavix serve.
        if (name == "demo" || (name == "serve" && options.sim))
            freshSimulatorState();
        else if (drivesSimulator(options))
            keepSimulatorState();
        // The demo tours the simulated instrument, wherever it runs.
        if (options.sim || name == "demo") useSimulator();
        // The profile for the instrument the command works with, asked (if a
        // profile's match needs it) through the backend chosen above.
        InstrumentIdentity identity = instrumentIdentity(options);
        Profile profile = readsItsOwnProfile(name, words)
                              ? Profile()
                              : chooseProfile(options, name == "help" ? nullptr : &identity, note);
        tell(note);
        Args args(name, words);
        Context ctx{options, out, err, profile};
        code = command->run(ctx, args);
    } catch (const ToolError& failure) {
        out.flush();
        reportFailure(err, json, name, failure);
        code = failure.exitCode;
    } catch (const std::exception& failure) {
        out.flush();
        reportFailure(err, json, name, ToolError{std::string("unexpected failure: ") + failure.what()});
        code = exitFailure;
    }
    out.flush();
    err.flush();
    return code;
}

} // namespace tavix

int main(int argc, char** argv) { return tavix::runTool(argc, argv); }
