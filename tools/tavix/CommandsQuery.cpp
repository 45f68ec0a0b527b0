// The query commands: list, info, status, settings, query.
#include "CommandCore.h"
#include "Commands.h"
#include "Session.h"
#include "TAVIXQueryTable.h"
#include "Terminal.h"

#include <algorithm>
#include <cstring>

namespace tavix {

namespace {

// ---- What the instrument reports, gathered once per command -------------------

struct VersionTexts {
    // The index is part of the output: infoReport shows text[0] to text[3] as versions.text0 to
    // versions.text3, so the order of the library's four outputs has to be kept.
    std::string text[4];
};

// One call fills all four buffers. They start zero-filled, and each goes to printable with its
// full size of 64 and not as a bare pointer.
VersionTexts readVersions(Instrument& inst) {
    char text[4][64] = {};
    inst.check(tavix_get_version(inst.link(), text[0], text[1], text[2], text[3]), "reading the version texts");
    VersionTexts versions;
    for (int i = 0; i < 4; ++i) versions.text[i] = printable(text[i], sizeof text[i]);
    return versions;
}

// The library and printable both get the buffer's size from sizeof, so changing the 64 changes
// both limits together.
std::string readControllerSerial(Instrument& inst) {
    char text[64] = {};
    inst.check(tavix_get_controller_serial(inst.link(), text, static_cast<int>(sizeof text)),
               "reading the controller serial");
    return printable(text, sizeof text);
}

// Returns the serials still joined in one string; infoReport splits it at commas and blanks. The
// 256 bytes are shared by all the serials, where a single serial elsewhere gets a buffer of 64.
std::string readPluginSerials(Instrument& inst) {
    char text[256] = {};
    inst.check(tavix_get_plugin_serials(inst.link(), text, static_cast<int>(sizeof text)), "reading the plug-in serials");
    return printable(text, sizeof text);
}

// One probe's readings, filled by readProbes and shown as one row by infoReport. The date stays as
// the three numbers the library returns, because the report shows them raw as well as in ISO form.
struct ProbeInfo {
    int number = 0;
    std::string serial;
    int date[3] = {0, 0, 0};
    uint8_t gain = 0;
    double heaterSetpoint = 0.0;
    double heaterTemperature = 0.0;
};

// Once readProbes has returned, probes holds exactly count entries, in ascending number. The two
// flags appear in the report as numberOfProbes.flag1 and numberOfProbes.flag2.
struct ProbeList {
    uint8_t count = 0;
    bool changed = false;
    bool allInputsUsed = false;
    std::vector<ProbeInfo> probes;
};

// Probes count from 1.
ProbeList readProbes(Instrument& inst) {
    ProbeList list;
    inst.check(tavix_get_number_of_probes(inst.link(), &list.count, &list.changed, &list.allInputsUsed),
               "reading the number of probes");
    // The counter is an int because count is a uint8_t: with a count of 255 the loop ends when
    // number reaches 256, where an 8-bit counter would wrap to 0 and go on. A count of 0 leaves
    // the list empty.
    for (int number = 1; number <= list.count; ++number) {
        ProbeInfo probe;
        probe.number = number;
        // Put into the text of all four reads below, so that a failure names its probe, as in
        // "reading the gain of probe 2".
        std::string which = "probe " + std::to_string(number);
        char serial[64] = {};
        inst.check(tavix_get_probe_serial(inst.link(), number, serial, static_cast<int>(sizeof serial)),
                   "reading the serial of " + which);
        probe.serial = printable(serial, sizeof serial);
        inst.check(tavix_get_probe_service_date(inst.link(), number, &probe.date[0], &probe.date[1], &probe.date[2]),
                   "reading the service date of " + which);
        inst.check(tavix_get_gain(inst.link(), number, &probe.gain), "reading the gain of " + which);
        inst.check(tavix_get_heater_temperature(inst.link(), number, &probe.heaterSetpoint, &probe.heaterTemperature),
                   "reading the heater of " + which);
        // Appended after the last of the four reads has been checked, so an entry in the list is a
        // completely read probe.
        list.probes.push_back(probe);
    }
    return list;
}

TAVIXSettings readSettings(Instrument& inst) {
    TAVIXSettings settings;
    // Cleared before the call, so a member the library leaves alone holds zero and not stack
    // contents.
    std::memset(&settings, 0, sizeof settings);
    inst.check(tavix_get_settings(inst.link(), &settings), "reading the settings");
    return settings;
}

void addSettings(Report& report, const TAVIXSettings& s) {
    report.section("report.settings");
    addSettingsFields(report, s);
    report.end();
}

} // namespace

// Outside the unnamed namespace so that other commands can add the same section. The five outputs
// come from one call, checked before the section is opened, so the fields belong to one reading.
void addCalibrationInUse(Report& report, Instrument& inst) {
    int32_t value1 = 0;
    double value2 = 0.0, value5 = 0.0;
    bool flag = false;
    int16_t value4 = 0;
    inst.check(tavix_get_calibrator_calibration(inst.link(), &value1, &value2, &flag, &value4, &value5),
               "reading the calibration in use");
    report.section("report.calibrationInUse");
    report.add("calibrationInUse.value1", static_cast<long long>(value1));
    report.add("calibrationInUse.value2", value2);
    report.add("calibrationInUse.flag", flag);
    report.add("calibrationInUse.value4", static_cast<int>(value4));
    report.add("calibrationInUse.value5", value5);
    report.end();
}

namespace {

// ---- list ---------------------------------------------------------------------

int runList(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 0, "");
    // No Instrument is made for this command, which is why it can also answer when nothing is
    // attached.
    emit(ctx, instrumentsReport(ctx));
    return exitOk;
}

// ---- info ---------------------------------------------------------------------

int runInfo(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 0, "");
    // Made after the argument checks, so a wrong command line is turned down before the instrument
    // is involved. The other commands here keep the same order.
    Instrument inst(ctx);
    emit(ctx, infoReport(ctx, inst));
    return exitOk;
}

// ---- status -------------------------------------------------------------------

int runStatus(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 0, "");
    Instrument inst(ctx);
    TAVIXLink* link = inst.link();
    // The report is collected in memory and emitted at the very end, after the last read, so the
    // sections appear together and not one by one as they are read.
    Report report(ctx.profile);
    report.add("report.serial", inst.serial());
    addSystemStatus(report, inst);

    bool ready = false;
    uint8_t detail = 0;
    inst.check(tavix_is_system_ready(link, &ready, &detail), "reading the readiness");
    report.section("report.readiness").add("readiness.ready", ready).add("readiness.detail", static_cast<unsigned>(detail)).end();

    unsigned long long stamp = 0;
    inst.check(tavix_get_current_timestamp(link, &stamp), "reading the time stamp");
    report.section("report.clock").add("clock.timeStamp", stamp).end();

    // The order of the six outputs matters: b[0] and b[1] are the pair for unit 0, b[2] and b[3]
    // for unit 1, b[4] and b[5] for unit 2. The names table below has to follow the same order.
    double b[6] = {0, 0, 0, 0, 0, 0};
    uint16_t steps = 0;
    inst.check(tavix_get_calibrator_bounds(link, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &steps),
               "reading the calibrator bounds");
    report.section("report.bounds");
    static const char* const names[] = {"bounds.unit0First", "bounds.unit0Second", "bounds.unit1First",
                                        "bounds.unit1Second", "bounds.unit2First", "bounds.unit2Second"};
    for (int i = 0; i < 6; ++i) report.add(names[i], b[i]);
    report.add("bounds.steps", static_cast<unsigned>(steps)).end();

    TAVIXPositionSettings positions;
    std::memset(&positions, 0, sizeof positions);
    inst.check(tavix_get_calibrator_position_settings(link, &positions), "reading the stored positions");
    // Indexed by set number minus 4, as the sets are named by how many positions they hold: set 4
    // is sets[0], set 6 is sets[2].
    const uint16_t* sets[3] = {positions.positionSet4Steps, positions.positionSet5Steps, positions.positionSet6Steps};
    report.add("report.selectedPositionSet", static_cast<unsigned>(positions.selectedPositionSet));
    report.list("report.positionSets");
    for (int set = 4; set <= 6; ++set) {
        JsonValue list = JsonValue::array();
        // The set number is also its length, so set 5 reads sets[1][0] to sets[1][4]. Starting a
        // set beyond 6 would need a new array here as well as a new loop limit.
        for (int i = 0; i < set; ++i) list.push(static_cast<unsigned>(sets[set - 4][i]));
        report.row().add("positionSet.set", set).add("positionSet.steps", list);
    }
    report.end();
    // The queries whose body is the description's follow what is read by
    // hand above, so that a new one shows up here without an edit.
    for (const tavixqueries::Query* query : generatedQueries()) {
        inst.check(addQuerySection(report, link, *query), std::string("reading ") + query->group);
    }
    emit(ctx, report);
    return exitOk;
}

// ---- query --------------------------------------------------------------------

std::vector<std::string> queryGroups() {
    // One entry per query in the table's order. runQuery uses the list for suggestions and,
    // joined, in its error text.
    std::vector<std::string> groups;
    for (const tavixqueries::Query& query : tavixqueries::queries) groups.push_back(query.group);
    return groups;
}

std::string joinedGroups() {
    std::string text;
    // The separator goes before every group but the first, so no comma is left at the end.
    for (const std::string& group : queryGroups()) text += (text.empty() ? "" : ", ") + group;
    return text;
}

int runQuery(Context& ctx, Args& args) {
    args.finish();
    // The groups named, in the order given (each once); none: every query.
    std::vector<const tavixqueries::Query*> chosen;
    for (size_t i = 0; i < args.count(); ++i) {
        // The names are resolved before an Instrument is made, so a mistyped group is reported
        // without one. The loop counts on usageError not returning: a null query must not get into
        // chosen.
        const tavixqueries::Query* query = tavixqueries::findQuery(args.at(i).c_str());
        if (query == nullptr) {
            // An empty hint means that no group was close enough to suggest; the message then goes
            // straight on to the full list.
            std::string hint = suggest(args.at(i), queryGroups());
            usageError("unknown group '" + args.at(i) + "'" + (hint.empty() ? "" : " (did you mean '" + hint + "'?)") +
                       "; the queries' groups are " + joinedGroups());
        }
        // Compares pointers into the query table, so naming a group twice runs its query once, at
        // the place where it was first named.
        if (std::find(chosen.begin(), chosen.end(), query) == chosen.end()) chosen.push_back(query);
    }
    if (chosen.empty()) {
        // Takes addresses of the table's own entries, so the loop variable has to stay a
        // reference; a copy would leave dangling pointers in chosen.
        for (const tavixqueries::Query& query : tavixqueries::queries) chosen.push_back(&query);
    }
    Instrument inst(ctx);
    Report report(ctx.profile);
    report.add("report.serial", inst.serial());
    for (const tavixqueries::Query* query : chosen) {
        // The error text carries the export's name as well as the group, so a failure can be
        // traced to the library call.
        inst.check(addQuerySection(report, inst.link(), *query),
                   std::string("reading ") + query->group + " (" + query->exportName + ")");
    }
    emit(ctx, report);
    return exitOk;
}

// The help lists the groups of the protocol's description.
std::string queryUsage() {
    // Built from the query table, so a query added there turns up in the help without an edit
    // here. Group names are padded to 18 characters to line up the second column.
    std::string text = "query [GROUP ...]\n\n"
                       "Runs the data queries the protocol describes, every one or those of the named\n"
                       "groups, and shows each as a section of its group with its fields (the fields of\n"
                       "'tavix fields'; an instrument profile gives their labels and units).\n\n"
                       "Groups:\n";
    for (const tavixqueries::Query& query : tavixqueries::queries) {
        text += "  " + padRight(query.group, 18) + query.exportName + "\n";
    }
    return text;
}

// A namespace-scope string because queryCommand below keeps only its c_str() pointer. It has to be
// defined before queryCommand: objects in one source file are initialised in the order of their
// definitions.
const std::string queryUsageText = queryUsage();

// ---- settings -----------------------------------------------------------------

int runSettings(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 0, "");
    Instrument inst(ctx);
    Report report(ctx.profile);
    report.add("report.serial", inst.serial());
    addSettings(report, readSettings(inst));
    emit(ctx, report);
    return exitOk;
}

} // namespace

// The index shown counts from 0, in the order attachedSerials gives. With nothing attached the
// result is still a full report, with a count of 0, an empty list and a note.
Report instrumentsReport(Context& ctx) {
    std::vector<std::string> serials = attachedSerials();
    Report report(ctx.profile);
    report.add("report.count", static_cast<unsigned>(serials.size()));
    report.list("report.instruments");
    for (size_t i = 0; i < serials.size(); ++i) {
        report.row().add("instrument.index", static_cast<unsigned>(i)).add("instrument.serial", serials[i]);
    }
    report.end();
    if (serials.empty()) {
        report.note("no instrument attached");
#if defined(_WIN32)
        if (!ctx.options.sim) report.note("('tavix --sim list' looks on the simulator's bus)");
#endif
    }
    return report;
}

// Most values are gathered before the report is started. The calibration in use is the exception:
// addCalibrationInUse reads and adds it in one go at the end. readState also calls this function,
// so a field added here lands in the head of recordings too.
Report infoReport(Context& ctx, Instrument& inst) {
    VersionTexts versions = readVersions(inst);
    std::string controller = readControllerSerial(inst);
    std::string plugins = readPluginSerials(inst);
    ProbeList probes = readProbes(inst);
    TAVIXSettings settings = readSettings(inst);

    Report report(ctx.profile);
    report.add("report.serial", inst.serial());
    report.add("report.library", libraryVersion());
    report.section("report.identity").add("identity.controllerSerial", controller);
    JsonValue serials = JsonValue::array();
    std::string item;
    // The added comma closes the last serial, so no extra push is needed after the loop. Runs of
    // separators give no empty entries: "A1, B2" becomes "A1, B2,", and the blank after the first
    // comma finds item empty, which leaves A1 and B2.
    for (char c : plugins + ",") {
        if (c == ',' || c == ' ') {
            if (!item.empty()) serials.push(item);
            item.clear();
        } else {
            item += c;
        }
    }
    report.add("identity.pluginSerials", serials).end();
    report.section("report.versions");
    for (int i = 0; i < 4; ++i) report.add("versions.text" + std::to_string(i), versions.text[i]);
    report.end();
    report.section("report.numberOfProbes").add("numberOfProbes.count", static_cast<unsigned>(probes.count));
    report.add("numberOfProbes.flag1", probes.changed).add("numberOfProbes.flag2", probes.allInputsUsed).end();
    report.list("report.probes");
    for (const ProbeInfo& p : probes.probes) {
        // isoDate gives an empty string when the three numbers do not form a date. The date field
        // is then null, and serviceDateValues still shows what the instrument returned.
        std::string iso = isoDate(p.date[0], p.date[1], p.date[2]);
        JsonValue values = JsonValue::array();
        for (int v : p.date) values.push(v);
        report.row().add("probe.number", p.number).add("probe.serial", p.serial);
        report.add("probe.serviceDate", iso.empty() ? JsonValue() : JsonValue(iso)).add("probe.serviceDateValues", values);
        report.add("probe.gain", static_cast<unsigned>(p.gain));
        report.add("probe.temperature1", p.heaterSetpoint).add("probe.temperature2", p.heaterTemperature);
    }
    report.end();
    addSettings(report, settings);
    addCalibrationInUse(report, inst);
    return report;
}

const Command listCommand = {"list", "attached instruments",
                             "list\n\n"
                             "Lists the attached instruments with their index and serial, or says that no\n"
                             "instrument is attached (exit status 0 either way; with --json the count tells).\n",
                             runList};

const Command infoCommand = {"info", "versions, serials, probes, settings, calibration in use",
                             "info\n\n"
                             "Shows the instrument's version texts, its controller and plug-in serials, the\n"
                             "number of probes, each probe with its serial, service date, gain and heater\n"
                             "values, the settings and the calibration in use. The fields are those of\n"
                             "'tavix fields'; an instrument profile gives their labels and units.\n",
                             runInfo};

const Command statusCommand = {"status", "system status, readiness, time stamp, calibrator bounds and positions",
                               "status\n\n"
                               "Shows the nine outputs of the system status, the readiness, the instrument's\n"
                               "time stamp, the calibrator's bounds in every unit and in motor steps, and the\n"
                               "stored positions of the three position sets.\n",
                               runStatus};

// Holds a pointer into queryUsageText, not a copy, so that string must stay alive and unchanged
// for as long as the command table is used.
const Command queryCommand = {"query", "the data queries of the protocol's description, by group",
                              queryUsageText.c_str(), runQuery};

const Command settingsCommand = {"settings", "the instrument's settings table",
                                 "settings\n\n"
                                 "Shows the instrument's settings. 'tavix reset' returns them to their defaults.\n",
                                 runSettings};

} // namespace tavix
