// The probes' preamps, microphones and heaters, the measurement rate, and
// the resets of the instrument.
#include "Commands.h"
#include "Session.h"

#include <optional>

namespace tavix {

namespace {

// A refused probe command is most often meant for a probe that is not
// plugged in: say so.
void checkProbe(Instrument& inst, int32_t status, int probe, const std::string& action) {
    // The presence query runs only after the library has refused the command, so a command that
    // succeeds makes no extra call. Both conditions must hold: if the probe is plugged in, the
    // refusal concerns the value, and the general check below reports it.
    if (status == TAVIX_ERR_INVALID_PARAMETER && tavix_is_probe_present(inst.link(), probe) != TAVIX_OK) {
        throw ToolError{action + ": probe " + std::to_string(probe) + " is not plugged in"};
    }
    // Success comes through here as well, so a caller can pass the status of its library call
    // straight in without testing it first.
    inst.check(status, action);
}

// What a command that set one value of a probe reports.
int reportProbeValue(Context& ctx, int probe, const std::string& fieldId, const JsonValue& value) {
    // The same value goes into the report twice, once in the sentence with the profile's label and
    // once as a plain field. It is the value that was asked for, not one read back from the
    // instrument.
    Report report(ctx.profile);
    report.done("probe " + std::to_string(probe) + ": " + ctx.profile.label(fieldId) + " set to " +
                Report::show(ctx.profile, fieldId, value));
    report.section("report.probe").add("probe.number", probe).add(fieldId, value).end();
    emit(ctx, report);
    return exitOk;
}

// ---- gain ---------------------------------------------------------------------

int runGain(Context& ctx, Args& args) {
    // All arguments are parsed and range-checked before the Instrument is constructed, so a
    // mistyped command ends before any instrument is involved. The other commands in this group
    // keep the same order.
    args.finish();
    args.expect(1, 2, "probe number");
    int probe = parseProbe(args.at(0));
    // The optional keeps "no GAIN given" apart from a GAIN of 0, which is a valid value: 'gain 1'
    // reads, while 'gain 1 0' sets the gain to 0.
    std::optional<int> gain;
    if (auto word = args.positional(1)) {
        // The one-byte limit comes first and the profile's own range for the field second, so a
        // profile can narrow what is accepted but cannot widen it past 255.
        gain = static_cast<int>(parseInteger(*word, 0, 255, "GAIN"));
        ctx.profile.checkRange("probe.gain", *gain, "GAIN");
    }
    Instrument inst(ctx);
    std::string which = "probe " + std::to_string(probe);
    if (gain) {
        checkProbe(inst, tavix_set_gain(inst.link(), probe, *gain), probe, "setting the gain of " + which);
        return reportProbeValue(ctx, probe, "probe.gain", static_cast<unsigned>(*gain));
    }
    // The library fills a uint8_t, which is a character type in C++; the cast to unsigned further
    // down makes sure that it is reported as a number.
    uint8_t value = 0;
    checkProbe(inst, tavix_get_gain(inst.link(), probe, &value), probe, "reading the gain of " + which);
    Report report(ctx.profile);
    report.section("report.probe").add("probe.number", probe).add("probe.gain", static_cast<unsigned>(value)).end();
    emit(ctx, report);
    return exitOk;
}

// ---- mic ----------------------------------------------------------------------

int runMic(Context& ctx, Args& args) {
    args.finish();
    // Both arguments are required, since this command has no reading branch: it can set the
    // response but not show it.
    args.expect(2, 2, "probe number and response value");
    int probe = parseProbe(args.at(0));
    int response = static_cast<int>(parseInteger(args.at(1), 0, 255, "RESPONSE"));
    ctx.profile.checkRange("probe.micResponse", response, "RESPONSE");
    Instrument inst(ctx);
    std::string which = "probe " + std::to_string(probe);
    checkProbe(inst, tavix_set_mic_response(inst.link(), probe, response), probe,
               "setting the microphone response of " + which);
    return reportProbeValue(ctx, probe, "probe.micResponse", static_cast<unsigned>(response));
}

// ---- heater -------------------------------------------------------------------

int runHeater(Context& ctx, Args& args) {
    args.finish();
    args.expect(1, 2, "probe number");
    int probe = parseProbe(args.at(0));
    std::optional<double> value;
    if (auto word = args.positional(1)) {
        // The limit below follows from the scaling: 655.35 x 100 is 65535, the largest value 16
        // bits hold, while 655.36 would already need 65536.
        value = parseNumber(*word, "VALUE");
        // The library sends the value x 100 in 16 bits.
        if (*value < 0.0 || *value > 655.35) usageError("VALUE: " + *word + " is outside 0 to 655.35 (what the library sends)");
        ctx.profile.checkRange("probe.temperature1", *value, "VALUE");
    }
    Instrument inst(ctx);
    std::string which = "probe " + std::to_string(probe);
    if (value) {
        // Of the two heater values only the first can be set, so the result is reported under
        // probe.temperature1, the same field that the reading branch uses for it.
        checkProbe(inst, tavix_set_heater_temperature(inst.link(), probe, *value), probe, "setting the heater of " + which);
        return reportProbeValue(ctx, probe, "probe.temperature1", *value);
    }
    double first = 0.0, second = 0.0;
    checkProbe(inst, tavix_get_heater_temperature(inst.link(), probe, &first, &second), probe,
               "reading the heater of " + which);
    Report report(ctx.profile);
    // The section stays open after this statement; the next one adds the two heater values to it
    // and closes it with end().
    report.section("report.probe").add("probe.number", probe);
    report.add("probe.temperature1", first).add("probe.temperature2", second).end();
    emit(ctx, report);
    return exitOk;
}

// ---- rate ---------------------------------------------------------------------

int runRate(Context& ctx, Args& args) {
    args.finish();
    args.expect(1, 1, "RATE (0 stops the stream)");
    // A long long holds the full unsigned 32-bit range on every platform, which a 32-bit int or
    // long could not.
    long long rate = parseInteger(args.at(0), 0, 0xFFFFFFFFLL, "RATE");
    ctx.profile.checkRange("target.rate", static_cast<double>(rate), "RATE");
    Instrument inst(ctx);
    // The library takes the rate as an int, so the value goes through uint32_t to keep its 32-bit
    // pattern. A rate of 4294967295 is handed over as -1, and 3000000000 as -1294967296.
    inst.check(tavix_probe_set_read_rate(inst.link(), static_cast<int>(static_cast<uint32_t>(rate))),
               "setting the measurement rate");
    Report report(ctx.profile);
    report.done(rate == 0 ? std::string("measurement stream stopped")
                          : "measurement rate set to " + Report::show(ctx.profile, "target.rate", static_cast<unsigned long long>(rate)));
    report.section("report.target").add("target.rate", static_cast<unsigned long long>(rate)).end();
    emit(ctx, report);
    return exitOk;
}

// ---- reset --------------------------------------------------------------------

int runReset(Context& ctx, Args& args) {
    args.finish();
    // The first check allows one or two arguments because the right number depends on the first
    // word; each branch below then checks its own count.
    args.expect(1, 2, "what to reset (preamp, defaults, setting ID or instrument)");
    const std::string what = args.at(0);
    Report report(ctx.profile);
    // This kind is handled apart because it alone takes an identifier. It parses that before
    // constructing its Instrument, and returns with its own report.
    if (what == "setting") {
        args.expect(2, 2, "setting identifier (0 to 7, see 'tavix settings')");
        // The bounds 0 to 7 also protect the cast to TAVIXSettingValue and the label lookup, which
        // builds names from settings.setting0 to settings.setting7.
        int id = static_cast<int>(parseInteger(args.at(1), 0, 7, "ID"));
        Instrument inst(ctx);
        inst.check(tavix_reset_setting(inst.link(), static_cast<TAVIXSettingValue>(id)),
                   "resetting setting " + std::to_string(id));
        report.done(ctx.profile.label("settings.setting" + std::to_string(id)) + " (setting " + std::to_string(id) +
                    ") back to its default");
        report.section("report.target").add("target.setting", id).end();
        emit(ctx, report);
        return exitOk;
    }
    // The remaining kinds stand alone, so a second word, as in 'reset preamp 3', does not fit the
    // count.
    args.expect(1, 1, "");
    // The list holds "setting" although that word was dealt with above, so that a misspelling of
    // it can be suggested too.
    static const std::vector<std::string> kinds = {"preamp", "defaults", "setting", "instrument"};
    if (what != "preamp" && what != "defaults" && what != "instrument") {
        std::string hint = suggest(what, kinds);
        usageError("unknown reset '" + what + "'" + (hint.empty() ? "" : " (did you mean '" + hint + "'?)") +
                   ": preamp, defaults, setting ID or instrument");
    }
    // Constructed only once the word is known to be valid, so an unknown reset never gets as far
    // as an instrument.
    Instrument inst(ctx);
    if (what == "preamp") {
        inst.check(tavix_reset_preamp(inst.link()), "resetting the preamps");
        report.done("preamps reset");
    } else if (what == "defaults") {
        inst.check(tavix_reset_defaults(inst.link()), "resetting the settings");
        report.done("every setting back to its default");
    } else {
        // Only "instrument" can reach this branch, because the test above turned away every other
        // word. A new kind has to be added to that test, to the list of suggestions and here, or
        // it would restart the instrument.
        inst.check(tavix_reboot(inst.link()), "restarting the instrument");
        report.done("instrument restarting");
    }
    emit(ctx, report);
    return exitOk;
}

} // namespace

// The range texts in the last table are only words for the reader. The limits that count are those
// passed to parseInteger in runGain, so both have to be changed together.
const Command gainCommand = {"gain", "read or set a probe's preamp gain",
                             "gain PROBE [GAIN]\n\n"
                             "Reads the preamp gain of a probe (probes count from 1), or sets it. What a\n"
                             "gain value stands for is the instrument's: an instrument profile names it.\n",
                             runGain,
                             {{"PROBE", "probe.number", "0 to 255 (one byte)"}, {"GAIN", "probe.gain", "0 to 255 (one byte)"}}};

const Command micCommand = {"mic", "set a probe's microphone low-frequency response",
                            "mic PROBE RESPONSE\n\n"
                            "Sets the microphone low-frequency response of a probe. What a response value\n"
                            "stands for is the instrument's: an instrument profile names it.\n",
                            runMic,
                            {{"PROBE", "probe.number", "0 to 255 (one byte)"},
                             {"RESPONSE", "probe.micResponse", "0 to 255 (one byte)"}}};

// The upper end shown here has to match the test in runHeater, which comes from hundredths stored
// in 16 bits.
const Command heaterCommand = {"heater", "read or set a probe's heater",
                               "heater PROBE [VALUE]\n\n"
                               "Reads the two heater values of a probe, or sets the first. The unit is the\n"
                               "instrument's (an instrument profile names it); the library sends the value\n"
                               "with two decimals.\n",
                               runHeater,
                               {{"PROBE", "probe.number", "0 to 255 (one byte)"},
                                {"VALUE", "probe.temperature1", "0 to 655.35 (hundredths in 16 bits)"}}};

const Command rateCommand = {"rate", "set the measurement rate",
                             "rate RATE\n\n"
                             "Sets the rate at which the instrument sends measurements; 0 stops the stream.\n",
                             runRate,
                             {{"RATE", "target.rate", "0 to 4294967295 (32 bits)"}}};

// The four words in this text are the ones runReset accepts; a change to one needs the same change
// in the other.
const Command resetCommand = {"reset", "reset the preamps, the settings, or restart the instrument",
                              "reset preamp | defaults | setting ID | instrument\n\n"
                              "  preamp      gain and microphone response of every probe to their defaults\n"
                              "  defaults    every setting to its default\n"
                              "  setting ID  one setting (0 to 7, in the order of 'tavix settings')\n"
                              "  instrument  restart the instrument's application\n",
                              runReset,
                              {{"ID", "target.setting", "0 to 7"}}};

} // namespace tavix
