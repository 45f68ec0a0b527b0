// Commands about the tool itself and its surroundings: the field table,
// watching instruments come and go, and the simulated instrument's kept
// state. (The instrument profile: CommandsProfile.cpp.)
#include "Commands.h"
#include "FieldTable.h"
#include "Session.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tavix {

namespace {

// ---- fields -------------------------------------------------------------------

int runFields(Context& ctx, Args& args) {
    // The first matching form wins: --markdown is tested before --json, so with both given the
    // Markdown is written. Both return before the profile is looked at, which is why those two
    // forms carry no labels.
    bool markdown = args.flag("--markdown");
    args.finish();
    args.expect(0, 0, "");
    if (markdown) {
        ctx.out.write(fieldTableMarkdown());
        return exitOk;
    }
    if (ctx.options.json) {
        ctx.out.write(fieldTableJson());
        return exitOk;
    }
    bool labelled = ctx.profile.loaded();
    std::vector<std::string> headers = {"Field", "Type", "Unit"};
    if (labelled) headers.push_back("Label (profile " + ctx.profile.name() + ")");
    Table table(headers);
    for (const FieldInfo& field : fieldTable()) {
        std::string id = fieldId(field);
        std::vector<std::string> row = {id, field.type, ctx.profile.unit(id)};
        if (labelled) {
            const FieldLabel* f = ctx.profile.field(id);
            // A field the profile doesn't describe, or describes without a label, still gets an
            // empty cell, so the row keeps as many cells as the table has headers.
            row.push_back(f && !f->label.empty() ? f->label : "");
        }
        table.add(row);
    }
    ctx.out.write(table.render(ctx.out));
    ctx.out.line(ctx.out.dim(profileLine(ctx.profile)));
    return exitOk;
}

// ---- watch --------------------------------------------------------------------

int runWatch(Context& ctx, Args& args) {
    // 0.0 stands for no time limit. The check below refuses a given 0, so the user can't ask for
    // that value by accident.
    double seconds = 0.0;
    if (auto value = args.number("--seconds")) {
        if (*value <= 0.0 || *value > 1e6) usageError("--seconds: give a time above 0 and up to 1000000");
        seconds = *value;
    }
    // The upper limit of 60000 keeps the cast to int from losing anything.
    int intervalMs = static_cast<int>(args.integer("--interval", 50, 60000).value_or(500));
    args.finish();
    args.expect(0, 0, "");
    installInterruptHandler();
    // A steady clock, so setting the computer's time while the command runs neither shortens nor
    // lengthens --seconds.
    auto start = std::chrono::steady_clock::now();
    // The serials of the round before. It starts empty, so the first round reports what is already
    // attached as arrivals.
    std::set<std::string> present;
    bool first = true;
    auto say = [&](const std::string& kind, const std::string& serial) {
        if (ctx.options.json) {
            JsonValue line = JsonValue::object();
            line.set("kind", kind);
            line.set("serial", serial);
            ctx.out.line(line.dump(0));
        } else {
            ctx.out.line((kind == "arrived" ? "+ " : "- ") + serial + (kind == "arrived" ? " arrived" : " removed"));
        }
        // Flushed line by line, so that a program reading through a pipe sees a change when it is
        // found and not when a buffer fills.
        ctx.out.flush();
    };
    // Each round compares the new list with the last one. An instrument that leaves and returns
    // between two readings goes unnoticed. The end is tested after the reading, so even a very
    // short --seconds gives one full list, and the run may last about one interval longer: with
    // --seconds 1 and --interval 400 the readings come near 0, 400, 800 and 1200 ms, and the last
    // one ends it.
    while (true) {
        std::vector<std::string> serials = attachedSerials();
        std::set<std::string> now(serials.begin(), serials.end());
        for (const std::string& serial : serials) {
            if (!present.count(serial)) say("arrived", serial);
        }
        for (const std::string& serial : present) {
            if (!now.count(serial)) say("removed", serial);
        }
        present = now;
        // Only in the text form: with --json this line would break the rule of one object per
        // line.
        if (first && !ctx.options.json) {
            ctx.out.line(ctx.out.dim(std::to_string(present.size()) + " attached; watching (Ctrl-C ends)"));
            ctx.out.flush();
        }
        first = false;
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (interrupted() || (seconds > 0.0 && elapsed >= seconds)) break;
        pause(intervalMs);
    }
    return exitOk;
}

// ---- reset-simulator ------------------------------------------------------------

int runResetSimulator(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 0, "");
    if (!drivesSimulator(ctx.options)) usageError("the simulated instrument is used with --sim");
    // Listing the instruments makes the library load the simulator.
    attachedSerials();
    // The names are looked up at run time, so the compiler can't check these signatures. They must
    // be kept equal to what the simulator's library exports.
    auto forget = reinterpret_cast<int (*)(void)>(simulatorProcedure("tavixsim_state_forget"));
    auto where = reinterpret_cast<int (*)(char*, int)>(simulatorProcedure("tavixsim_state_file"));
    if (forget == nullptr || where == nullptr) throw ToolError{"the simulator is not loaded: there is nothing to reset"};
    // The path is asked for before the state is forgotten, since both the failure and the success
    // message name it. The zeroed buffer reads as an empty text if nothing is written to it.
    char path[1024] = {0};
    where(path, static_cast<int>(sizeof path));
    int forgotten = forget();
    // -2 is the answer for an instrument that another program holds; it gets a message of its own
    // that names the holder where it can.
    if (forgotten == -2) {
        auto holderOf = reinterpret_cast<int (*)(const char*, char*, int)>(simulatorProcedure("tavixsim_holder"));
        char holder[512] = {0};
        for (const std::string& serial : attachedSerials()) {
            // Asks serial by serial until one gives a holder's text. If the procedure is missing
            // or none answers, the message falls back to "another process".
            if (holderOf != nullptr && holder[0] == '\0')
                holderOf(serial.c_str(), holder, static_cast<int>(sizeof holder));
        }
        throw ToolError{std::string("the simulated instrument is in use by ") +
                        (holder[0] ? holder : "another process") +
                        ": it keeps its state until that program lets go of it; reset it then"};
    }
    if (forgotten != 0) throw ToolError{std::string("could not remove the simulator's state file ") + path};
    Report report(ctx.profile);
    report.done(path[0] ? std::string("the simulated instrument is back to its first state (") + path + " removed)"
                        : std::string("the simulated instrument is back to its first state (it keeps no state file: "
                                      "TAVIX_SIM_STATE=off)"));
    emit(ctx, report);
    return exitOk;
}

} // namespace

// A procedure of the simulator's control library, which the library's
// loading of the simulated system libraries brought into this process; the
// tool does not link it.
void* simulatorProcedure(const char* name) {
#if defined(_WIN32)
    // Finds the module only if it is already loaded, and adds no reference, so there is nothing to
    // release.
    HMODULE core = GetModuleHandleA("tavixsim.dll");
    return core ? reinterpret_cast<void*>(GetProcAddress(core, name)) : nullptr;
#else
    // RTLD_NOLOAD gives a handle only when the library is already in the process; nothing is
    // loaded here. The handle does count as a reference, which dlclose gives back. The procedure's
    // address stays good as long as whoever loaded the library keeps it loaded.
    void* core = dlopen("libtavixsim.so", RTLD_NOW | RTLD_NOLOAD);
    if (core == nullptr) return nullptr;
    void* procedure = dlsym(core, name);
    dlclose(core);
    return procedure;
#endif
}

void freshSimulatorState() {
#if defined(_WIN32)
    // The process environment and the C runtime's copy of it are both written, because
    // GetEnvironmentVariable reads the one and getenv the other.
    SetEnvironmentVariableA("TAVIX_SIM_STATE", "off");
    _putenv_s("TAVIX_SIM_STATE", "off");
#else
    // The last argument 1 replaces a value the user has set, unlike keepSimulatorState, which
    // respects it.
    setenv("TAVIX_SIM_STATE", "off", 1);
#endif
}

void keepSimulatorState() {
    // An explicit TAVIX_SIM_STATE (a file, or "off") wins.
    const char* set = std::getenv("TAVIX_SIM_STATE");
    if (set != nullptr && *set != '\0') return;
#if defined(_WIN32)
    SetEnvironmentVariableA("TAVIX_SIM_STATE", "auto");
    _putenv_s("TAVIX_SIM_STATE", "auto");
#else
    setenv("TAVIX_SIM_STATE", "auto", 0);
#endif
}

const Command fieldsCommand = {"fields", "the fields every output uses, with the profile's labels",
                               "fields [--markdown]\n\n"
                               "Lists the field table: each field's id (group.name), type and unit, and the\n"
                               "label the instrument profile gives it. With --json the table as JSON (what\n"
                               "docs/fields.json holds); with --markdown as docs/fields.md.\n",
                               runFields};

// The limits and the default in this help text are written by hand; change them together with the
// checks in runWatch.
const Command watchCommand = {"watch", "report instruments as they are attached and removed",
                              "watch [--seconds S] [--interval MS]\n\n"
                              "Lists the attached instruments, then reports every arrival and removal by\n"
                              "serial until Ctrl-C or --seconds (with --json one object per line: kind\n"
                              "\"arrived\" or \"removed\", serial).\n\n"
                              "  --seconds S    stop after S seconds (above 0)\n"
                              "  --interval MS  how often the list is read (50 to 60000, default 500)\n",
                              runWatch};

const Command resetSimulatorCommand = {
    "reset-simulator", "the simulated instrument back to its first state",
    "reset-simulator\n\n"
    "The simulated instrument keeps its state between runs of the tool, like an\n"
    "instrument on the desk: calibrator position, settings, positions, calibration\n"
    "records, probes, the flashed image and version, the bootloader mode. It keeps\n"
    "them in a state file: TAVIX_SIM_STATE names it (\"off\": none), by default\n"
    "tavix-sim/state.txt in $XDG_RUNTIME_DIR, else in the temporary folder. This\n"
    "command removes the file, so the next run starts with the first state.\n\n"
    "Like a real instrument, the simulated one is open in one program at a time:\n"
    "another program that opens it is refused and told which program has it, and\n"
    "the program that has it saves its state when it lets go of it. While another\n"
    "program has it open, it is not reset.\n",
    runResetSimulator};

} // namespace tavix
