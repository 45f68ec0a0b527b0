// The query commands: list, info, status, settings.
#include "Commands.h"
#include "Session.h"

#include <cstring>

namespace tavix {

namespace {

// ---- What the instrument reports, gathered once per command -------------------

struct VersionTexts {
    std::string text[4];
};

VersionTexts readVersions(Instrument& inst) {
    char text[4][64] = {};
    inst.check(tavix_get_version(inst.link(), text[0], text[1], text[2], text[3]), "reading the version texts");
    VersionTexts versions;
    for (int i = 0; i < 4; ++i) versions.text[i] = printable(text[i], sizeof text[i]);
    return versions;
}

std::string readControllerSerial(Instrument& inst) {
    char text[64] = {};
    inst.check(tavix_get_controller_serial(inst.link(), text, static_cast<int>(sizeof text)),
               "reading the controller serial");
    return printable(text, sizeof text);
}

std::string readPluginSerials(Instrument& inst) {
    char text[256] = {};
    inst.check(tavix_get_plugin_serials(inst.link(), text, static_cast<int>(sizeof text)), "reading the plug-in serials");
    return printable(text, sizeof text);
}

struct ProbeInfo {
    int number = 0;
    std::string serial;
    int date[3] = {0, 0, 0};
    uint8_t gain = 0;
    double heaterSetpoint = 0.0;
    double heaterTemperature = 0.0;
};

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
    for (int number = 1; number <= list.count; ++number) {
        ProbeInfo probe;
        probe.number = number;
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
        list.probes.push_back(probe);
    }
    return list;
}

std::string gainText(unsigned gain) { return std::to_string(gain) + " (" + std::to_string(gain * 6) + " dB)"; }

std::string heaterSetpointText(double setpoint, const Terminal& term) {
    return setpoint == 0.0 ? std::string("off") : formatDegrees(setpoint, term);
}

std::string unitCodeText(unsigned code) {
    if (code <= TAVIX_UNIT_CENTIMETRE) return unitSymbol(static_cast<TAVIXCalibratorUnit>(code));
    return "code " + std::to_string(code);
}

TAVIXSettings readSettings(Instrument& inst) {
    TAVIXSettings settings;
    std::memset(&settings, 0, sizeof settings);
    inst.check(tavix_get_settings(inst.link(), &settings), "reading the settings");
    return settings;
}

void settingsJson(JsonWriter& json, const TAVIXSettings& s) {
    json.beginObject();
    json.key("measurementRate").value(static_cast<unsigned long long>(s.setting0));
    json.key("averaging").value(static_cast<unsigned>(s.setting1));
    json.key("gain").beginArray().value(static_cast<unsigned>(s.setting2[0])).value(static_cast<unsigned>(s.setting2[1])).endArray();
    json.key("micResponse").beginArray().value(static_cast<unsigned>(s.setting3[0])).value(static_cast<unsigned>(s.setting3[1])).endArray();
    json.key("heaterSetpoint").beginArray().value(s.setting4[0] / 100.0).value(s.setting4[1] / 100.0).endArray();
    json.key("channelEnabled").beginArray().value(s.setting5[0] != 0).value(s.setting5[1] != 0).endArray();
    json.key("frontPanelUnit").value(static_cast<unsigned>(s.setting6));
    json.key("brightness").value(static_cast<unsigned>(s.setting7));
    json.endObject();
}

Fields settingsFields(const TAVIXSettings& s, const Terminal& term) {
    Fields fields("Settings");
    auto pair = [](const std::string& a, const std::string& b) { return a + ", " + b; };
    fields.add("Measurement rate", std::to_string(s.setting0) + " per second" + (s.setting0 == 0 ? " (stopped)" : ""));
    fields.add("Averaging", std::to_string(s.setting1) + " samples");
    fields.add("Preamp gain, probes 1 and 2", pair(gainText(s.setting2[0]), gainText(s.setting2[1])));
    fields.add("Mic response, probes 1 and 2", pair(std::to_string(s.setting3[0]), std::to_string(s.setting3[1])));
    fields.add("Heater, probes 1 and 2",
               pair(heaterSetpointText(s.setting4[0] / 100.0, term), heaterSetpointText(s.setting4[1] / 100.0, term)));
    fields.add("Channel on, probes 1 and 2", pair(yesNo(s.setting5[0] != 0), yesNo(s.setting5[1] != 0)));
    fields.add("Front-panel unit", unitCodeText(s.setting6));
    fields.add("Brightness", std::to_string(s.setting7));
    return fields;
}

struct CalibrationInUse {
    int32_t dateCode = 0;
    double boreDiameter = 0.0;
    bool valid = false;
    int16_t offsetSteps = 0;
    double referenceLength = 0.0;
};

CalibrationInUse readCalibrationInUse(Instrument& inst) {
    CalibrationInUse c;
    inst.check(tavix_get_calibrator_calibration(inst.link(), &c.dateCode, &c.boreDiameter, &c.valid, &c.offsetSteps,
                                                &c.referenceLength),
               "reading the calibration in use");
    return c;
}

// ---- list ---------------------------------------------------------------------

int runList(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 0, "");
    showInstruments(ctx);
    return EXIT_OK;
}

// ---- info ---------------------------------------------------------------------

int runInfo(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 0, "");
    Instrument inst(ctx);
    showInfo(ctx, inst);
    return EXIT_OK;
}

// ---- status -------------------------------------------------------------------

const char* stateName(unsigned code) {
    static const char* const names[] = {"idle", "moving", "tuning", "calibrating", "warming up"};
    return code < sizeof names / sizeof names[0] ? names[code] : "unknown";
}

const char* notReadyReason(unsigned detail) {
    switch (detail) {
    case 1: return "warming up";
    case 2: return "calibration running";
    default: return nullptr;
    }
}

int runStatus(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 0, "");
    Instrument inst(ctx);
    TAVIXLink* link = inst.link();

    bool moving = false, calibrating = false;
    double posMm = 0, posIn = 0, posCm = 0;
    int posSteps = 0;
    uint8_t selectedSet = 0, probes = 0, state = 0;
    inst.check(tavix_get_system_status(link, &moving, &posMm, &posIn, &posCm, &posSteps, &selectedSet, &calibrating,
                                       &probes, &state),
               "reading the system status");
    bool ready = false;
    uint8_t readyDetail = 0;
    inst.check(tavix_is_system_ready(link, &ready, &readyDetail), "reading the readiness");
    unsigned long long stamp = 0;
    inst.check(tavix_get_current_timestamp(link, &stamp), "reading the time stamp");
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    uint16_t maxSteps = 0;
    inst.check(tavix_get_calibrator_bounds(link, &lo[0], &hi[0], &lo[1], &hi[1], &lo[2], &hi[2], &maxSteps),
               "reading the calibrator bounds");
    TAVIXPositionSettings positions;
    std::memset(&positions, 0, sizeof positions);
    inst.check(tavix_get_calibrator_position_settings(link, &positions), "reading the stored positions");
    const uint16_t* sets[3] = {positions.positionSet4Steps, positions.positionSet5Steps, positions.positionSet6Steps};

    if (ctx.options.json) {
        JsonWriter json;
        json.beginObject();
        json.key("serial").value(inst.serial());
        json.key("state").value(stateName(state));
        json.key("stateCode").value(static_cast<unsigned>(state));
        json.key("ready").value(ready);
        json.key("readyDetail").value(static_cast<unsigned>(readyDetail));
        json.key("timeStamp").value(stamp);
        json.key("moving").value(moving);
        json.key("calibrating").value(calibrating);
        json.key("probes").value(static_cast<unsigned>(probes));
        json.key("position").beginObject();
        json.key("mm").value(posMm).key("in").value(posIn).key("cm").value(posCm).key("steps").value(posSteps);
        json.endObject();
        json.key("bounds").beginObject();
        for (int u = 0; u < 3; ++u) {
            json.key(unitSymbol(static_cast<TAVIXCalibratorUnit>(u))).beginArray().value(lo[u]).value(hi[u]).endArray();
        }
        json.key("steps").beginArray().value(0).value(static_cast<unsigned>(maxSteps)).endArray();
        json.endObject();
        json.key("selectedSet").value(static_cast<unsigned>(positions.selectedPositionSet));
        json.key("positionSets").beginArray();
        for (int set = 4; set <= 6; ++set) {
            json.beginObject().key("set").value(set).key("steps").beginArray();
            for (int i = 0; i < set; ++i) json.value(static_cast<unsigned>(sets[set - 4][i]));
            json.endArray().endObject();
        }
        json.endArray();
        json.endObject();
        printJson(ctx, json);
        return EXIT_OK;
    }

    Terminal& out = ctx.out;
    std::string readyText = ready ? out.green("ready") : out.yellow("not ready");
    if (!ready && notReadyReason(readyDetail)) readyText += std::string(" (") + notReadyReason(readyDetail) + ")";
    Fields system("Instrument " + inst.serial());
    system.add("State", stateName(state));
    system.add("Ready", readyText);
    system.add("Time stamp", std::to_string(stamp));
    system.add("Probes", std::to_string(probes));
    system.add("Calibration", calibrating ? "running" : "not running");
    out.write(system.render(out));
    out.line();

    Fields calibrator("Calibrator");
    calibrator.add("Position", formatLength(posMm, TAVIX_UNIT_MILLIMETRE) + "  " + formatLength(posIn, TAVIX_UNIT_INCH) +
                                   "  " + formatLength(posCm, TAVIX_UNIT_CENTIMETRE) + "  step " +
                                   std::to_string(posSteps));
    calibrator.add("Moving", yesNo(moving));
    for (int u = 0; u < 3; ++u) {
        TAVIXCalibratorUnit unit = static_cast<TAVIXCalibratorUnit>(u);
        calibrator.add(u == 0 ? "Range" : "", formatFixed(lo[u], unitDecimals(unit)) + " to " + formatLength(hi[u], unit));
    }
    calibrator.add("", "0 to " + std::to_string(maxSteps) + " steps");
    out.write(calibrator.render(out));
    out.line();

    Table table({"Set", "Stored positions (motor steps)"}, "rl");
    for (int set = 4; set <= 6; ++set) {
        std::string list;
        for (int i = 0; i < set; ++i) list += (i ? "  " : "") + padLeft(std::to_string(sets[set - 4][i]), 5);
        std::string name = std::to_string(set) + (positions.selectedPositionSet == set ? " *" : "  ");
        table.add({name, list});
    }
    out.write(table.render(out));
    out.line(out.dim("* selected position set"));
    return EXIT_OK;
}

// ---- settings -----------------------------------------------------------------

int runSettings(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 0, "");
    Instrument inst(ctx);
    TAVIXSettings settings = readSettings(inst);
    if (ctx.options.json) {
        JsonWriter json;
        settingsJson(json, settings);
        printJson(ctx, json);
        return EXIT_OK;
    }
    ctx.out.write(settingsFields(settings, ctx.out).render(ctx.out));
    return EXIT_OK;
}

} // namespace

void showInstruments(Context& ctx) {
    std::vector<std::string> serials = attachedSerials();
    if (ctx.options.json) {
        JsonWriter json;
        json.beginObject().key("count").value(static_cast<unsigned>(serials.size())).key("instruments").beginArray();
        for (size_t i = 0; i < serials.size(); ++i) {
            json.beginObject().key("index").value(static_cast<unsigned>(i)).key("serial").value(serials[i]).endObject();
        }
        json.endArray().endObject();
        printJson(ctx, json);
        return;
    }
    if (serials.empty()) {
        ctx.out.line("no instrument attached");
#if defined(_WIN32)
        if (!ctx.options.sim) ctx.out.line(ctx.out.dim("('tavix --sim list' looks on the simulator's bus)"));
#endif
        return;
    }
    Table table({"Index", "Serial"}, "rl");
    for (size_t i = 0; i < serials.size(); ++i) table.add({std::to_string(i), serials[i]});
    ctx.out.write(table.render(ctx.out));
}

void showInfo(Context& ctx, Instrument& inst) {
    VersionTexts versions = readVersions(inst);
    std::string controller = readControllerSerial(inst);
    std::string plugins = readPluginSerials(inst);
    ProbeList probes = readProbes(inst);
    TAVIXSettings settings = readSettings(inst);
    CalibrationInUse calibration = readCalibrationInUse(inst);
    int major = 0, minor = 0, build = 0, revision = 0;
    tavix_get_library_version(&major, &minor, &build, &revision);
    std::string library = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
                          std::to_string(revision);

    if (ctx.options.json) {
        JsonWriter json;
        json.beginObject();
        json.key("serial").value(inst.serial());
        json.key("library").value(library);
        json.key("versions").beginArray();
        for (const std::string& text : versions.text) json.value(text);
        json.endArray();
        json.key("firmware").value(versions.text[2]);
        json.key("controllerSerial").value(controller);
        json.key("pluginSerials").value(plugins);
        json.key("probeCount").value(static_cast<unsigned>(probes.count));
        json.key("probesChanged").value(probes.changed);
        json.key("allProbeInputsUsed").value(probes.allInputsUsed);
        json.key("probes").beginArray();
        for (const ProbeInfo& p : probes.probes) {
            json.beginObject();
            json.key("probe").value(p.number);
            json.key("serial").value(p.serial);
            json.key("serviceDate").value(formatDate(p.date[0], p.date[1], p.date[2]));
            json.key("gain").value(static_cast<unsigned>(p.gain));
            json.key("heaterSetpoint").value(p.heaterSetpoint);
            json.key("heaterTemperature").value(p.heaterTemperature);
            json.endObject();
        }
        json.endArray();
        json.key("settings");
        settingsJson(json, settings);
        json.key("calibrationInUse").beginObject();
        json.key("dateCode").value(static_cast<long long>(calibration.dateCode));
        json.key("valid").value(calibration.valid);
        json.key("offsetSteps").value(static_cast<int>(calibration.offsetSteps));
        json.key("referenceLengthMm").value(calibration.referenceLength);
        json.key("boreDiameterMm").value(calibration.boreDiameter);
        json.endObject();
        json.endObject();
        printJson(ctx, json);
        return;
    }

    Terminal& out = ctx.out;
    Fields identity("Instrument " + inst.serial());
    identity.add("Version text 0", versions.text[0]);
    identity.add("Version text 1", versions.text[1]);
    identity.add("Firmware", versions.text[2]);
    identity.add("Version text 3", versions.text[3]);
    identity.add("Controller serial", controller);
    identity.add("Plug-in serials", plugins.empty() ? "none" : plugins);
    identity.add("Library", library);
    out.write(identity.render(out));
    out.line();

    std::string heading = "Probes (" + std::to_string(probes.count) + " plugged in";
    if (probes.allInputsUsed) heading += ", every input in use";
    if (probes.changed) heading += ", changed since the last query";
    out.line(out.bold(heading + ")"));
    if (probes.probes.empty()) {
        out.line("  none");
    } else {
        Table table({"Probe", "Serial", "Service date", "Gain", "Heater set point", "Heater"}, "rlllrr");
        for (const ProbeInfo& p : probes.probes) {
            table.add({std::to_string(p.number), p.serial, formatDate(p.date[0], p.date[1], p.date[2]), gainText(p.gain),
                       heaterSetpointText(p.heaterSetpoint, out), formatDegrees(p.heaterTemperature, out)});
        }
        out.write(table.render(out, "  "));
    }
    out.line();

    out.write(settingsFields(settings, out).render(out));
    out.line();

    Fields inUse("Calibration in use");
    inUse.add("Position calibration", formatDateCode(calibration.dateCode) + (calibration.valid ? "" : " (not valid)"));
    inUse.add("Zero offset", std::to_string(calibration.offsetSteps) + " steps");
    inUse.add("Reference length", formatFixed(calibration.referenceLength, 3) + " mm");
    inUse.add("Bore diameter", formatFixed(calibration.boreDiameter, 3) + " mm");
    out.write(inUse.render(out));
}

const Command listCommand = {"list", "attached instruments",
                             "list\n\n"
                             "Lists the attached instruments with their index and serial, or says that no\n"
                             "instrument is attached (exit status 0 either way; with --json the count tells).\n",
                             runList};

const Command infoCommand = {"info", "versions, serials, probes, settings, calibration in use",
                             "info\n\n"
                             "Shows the instrument's version texts, its controller and plug-in serials, each\n"
                             "probe with its serial, service date, gain and heater, the settings and the\n"
                             "calibration in use.\n",
                             runInfo};

const Command statusCommand = {"status", "system state, readiness, time stamp, calibrator range and positions",
                               "status\n\n"
                               "Shows the system state and readiness, the instrument's time stamp, where the\n"
                               "calibrator is, its range in every unit and in motor steps, and the stored\n"
                               "positions of the three position sets.\n",
                               runStatus};

const Command settingsCommand = {"settings", "the instrument's settings table",
                                 "settings\n\n"
                                 "Shows the instrument's settings. 'tavix reset' returns them to their defaults.\n",
                                 runSettings};

} // namespace tavix
