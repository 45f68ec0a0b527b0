// tavix: the command line for TAVIX instruments. Finds the command, takes
// the global options, runs it and turns a failure into a message and an exit
// code.
#include "Cli.h"
#include "Commands.h"
#include "Output.h"
#include "Session.h"
#include "Status.h"

#include "TAVIXConnect.h"

#include <cstdio>

namespace tavix {

namespace {

const char* const globalHelp =
    "Global options (anywhere on the command line):\n"
    "  --serial SERIAL  work with the instrument of this serial (see 'tavix list')\n"
    "  --index N        work with the instrument at this place of 'tavix list' (default 0)\n"
    "  --timeout MS     how long each command waits for the instrument, in milliseconds\n"
    "                   (default 1000)\n"
    "  --json           machine-readable output of the query commands\n"
    "  --sim            use the simulated instrument (Windows: the 'sim' folder beside the\n"
    "                   tool; on Linux the simulator is the only backend)\n"
    "  --help           help; 'tavix COMMAND --help' for a command's own\n"
    "  --version        versions of the tool and the library\n"
    "\n"
    "Exit status: 0 success; 1 a failure reported by the library, the instrument or a\n"
    "file check; 2 the command line was not understood.\n";

std::string toolHelp() {
    std::string text = "usage: tavix [global options] COMMAND [arguments]\n\n"
                       "Drives TAVIX instruments attached over USB.\n\nCommands:\n";
    for (const Command& command : commands()) {
        text += "  " + padRight(command.name, 13) + command.summary + "\n";
    }
    return text + "\n" + globalHelp;
}

std::string commandHelp(const Command& command) {
    return std::string("usage: tavix ") + command.usage + "\n" + globalHelp;
}

std::string libraryVersion() {
    int major = 0, minor = 0, build = 0, revision = 0;
    tavix_get_library_version(&major, &minor, &build, &revision);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
           std::to_string(revision);
}

int helpCommand(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 1, "command");
    if (auto name = args.positional(0)) {
        const Command* command = findCommand(*name);
        if (command == nullptr) usageError("unknown command '" + *name + "'");
        ctx.out.write(commandHelp(*command));
    } else {
        ctx.out.write(toolHelp());
    }
    return EXIT_OK;
}

const Command helpCommandEntry = {"help", "help on the tool or on one command",
                                  "help [COMMAND]\n\nShows the help of the tool or of one command.\n", helpCommand};

} // namespace

// The live web page: CommandsDashboard.cpp
extern const Command dashboardCommand;

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        listCommand,  infoCommand,     statusCommand,      moveCommand,    abortCommand,   tuneCommand,
        positionsCommand, calibrationCommand, gainCommand, micCommand,     heaterCommand,  rateCommand,
        settingsCommand, resetCommand, monitorCommand,     recordCommand,  flashCommand,   demoCommand,
        dashboardCommand, helpCommandEntry};
    return all;
}

const Command* findCommand(const std::string& name) {
    for (const Command& command : commands()) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

int runTool(int argc, char** argv) {
    Terminal out(stdout);
    Terminal err(stderr);
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string name;
    int code = EXIT_OK;
    try {
        GlobalOptions options = takeGlobalOptions(words);
        if (words.empty()) {
            if (options.version) {
                out.line(std::string("tavix ") + TAVIX_TOOL_VERSION + " (TAVIXConnect library " + libraryVersion() + ")");
                return EXIT_OK;
            }
            // Asked for, the help is the output; otherwise it explains a mistake.
            (options.help ? out : err).write(toolHelp());
            return options.help ? EXIT_OK : EXIT_USAGE;
        }
        name = words.front();
        words.erase(words.begin());
        const Command* command = findCommand(name);
        if (command == nullptr) {
            std::string unknown = name;
            name.clear();
            usageError("unknown command '" + unknown + "'");
        }
        if (options.help) {
            out.write(commandHelp(*command));
            return EXIT_OK;
        }
        // The demo tours the simulated instrument, wherever it runs.
        if (options.sim || name == "demo") useSimulator();
        Args args(name, words);
        Context ctx{options, out, err};
        code = command->run(ctx, args);
    } catch (const ToolError& failure) {
        out.flush();
        std::string where = name.empty() ? "tavix: " : "tavix " + name + ": ";
        err.line(err.red(where) + failure.message);
        if (failure.exitCode == EXIT_USAGE) {
            err.line(name.empty() ? "see 'tavix --help'" : "see 'tavix " + name + " --help'");
        }
        code = failure.exitCode;
    } catch (const std::exception& failure) {
        out.flush();
        err.line(err.red("tavix: ") + "unexpected failure: " + failure.what());
        code = EXIT_FAILURE_STATUS;
    }
    out.flush();
    err.flush();
    return code;
}

} // namespace tavix

int main(int argc, char** argv) { return tavix::runTool(argc, argv); }
