// The probes' preamps, microphones and heaters, the measurement rate, and
// the resets of the instrument.
#include "CommandCore.h"
#include "Commands.h"
#include "Session.h"

#include <optional>

namespace tavix {

namespace {

// A refused probe command is most often meant for a probe that is not
// plugged in: say so.
void checkProbe(Instrument& inst, int32_t status, int probe, const std::string& action) {
    // An absent probe gets its own message and check is not reached. An empty text means there is
    // nothing to say about the probe, and the status, good or bad, goes to check as usual. The
    // status must come from a call for this same probe, or the message would name the wrong one.
    std::string absent = absentProbe(inst.link(), status, probe);
    if (!absent.empty()) throw ToolError{action + ": " + absent};
    inst.check(status, action);
}

// What a command that set one value of a probe reports.
int reportProbeValue(Context& ctx, int probe, const std::string& fieldId, const JsonValue& value) {
    // The value shown is the one that was sent, not one read back, so callers come here only after
    // checkProbe has let the set call pass. The field id selects both the label and the way the
    // value is displayed, and so a loaded profile can name them in its own words.
    Report report(ctx.profile);
    report.done("probe " + std::to_string(probe) + ": " + ctx.profile.label(fieldId) + " set to " +
                Report::show(ctx.profile, fieldId, value));
    report.section("report.probe").add("probe.number", probe).add(fieldId, value).end();
    emit(ctx, report);
    return exitOk;
}

// ---- gain ---------------------------------------------------------------------

int runGain(Context& ctx, Args& args) {
    args.finish();
    args.expect(1, 2, "probe number");
    int probe = static_cast<int>(argumentValue(ctx.profile, "gain", "PROBE", args.at(0)));
    // Optional, so that a gain of 0 still counts as a value to set. One argument reads, two set.
    std::optional<int> gain;
    if (auto word = args.positional(1)) {
        gain = static_cast<int>(argumentValue(ctx.profile, "gain", "GAIN", *word));
    }
    Instrument inst(ctx);
    std::string which = "probe " + std::to_string(probe);
    if (gain) {
        checkProbe(inst, tavix_set_gain(inst.link(), probe, *gain), probe, "setting the gain of " + which);
        // Setting ends here; only 'gain PROBE' without a value goes on to the read below.
        return reportProbeValue(ctx, probe, "probe.gain", static_cast<unsigned>(*gain));
    }
    // The library fills a single byte. It is widened to unsigned for the report because uint8_t is
    // a character type in C++ and could otherwise be taken for a character.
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
    // Both words are required: this command only sets and has no reading form, unlike gain and
    // heater.
    args.expect(2, 2, "probe number and response value");
    int probe = static_cast<int>(argumentValue(ctx.profile, "mic", "PROBE", args.at(0)));
    int response = static_cast<int>(argumentValue(ctx.profile, "mic", "RESPONSE", args.at(1)));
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
    int probe = static_cast<int>(argumentValue(ctx.profile, "heater", "PROBE", args.at(0)));
    std::optional<double> value;
    if (auto word = args.positional(1)) {
        // The library sends the value x 100 in 16 bits.
        value = argumentValue(ctx.profile, "heater", "VALUE", *word);
    }
    Instrument inst(ctx);
    std::string which = "probe " + std::to_string(probe);
    if (value) {
        checkProbe(inst, tavix_set_heater_temperature(inst.link(), probe, *value), probe, "setting the heater of " + which);
        // Only the first heater value can be set, so it is reported under temperature1. Reading,
        // below, returns both.
        return reportProbeValue(ctx, probe, "probe.temperature1", *value);
    }
    double first = 0.0, second = 0.0;
    checkProbe(inst, tavix_get_heater_temperature(inst.link(), probe, &first, &second), probe,
               "reading the heater of " + which);
    Report report(ctx.profile);
    report.section("report.probe").add("probe.number", probe);
    report.add("probe.temperature1", first).add("probe.temperature2", second).end();
    emit(ctx, report);
    return exitOk;
}

// ---- rate ---------------------------------------------------------------------

int runRate(Context& ctx, Args& args) {
    args.finish();
    args.expect(1, 1, "RATE (0 stops the stream)");
    // Held in 64 bits, so that a rate beyond the range of int is still compared and reported as
    // the number the user typed.
    long long rate = static_cast<long long>(argumentValue(ctx.profile, "rate", "RATE", args.at(0)));
    Instrument inst(ctx);
    // The library takes an int. Passing through uint32_t keeps the lower 32 bits, so a rate above
    // 2147483647 would reach the library as the same bit pattern with a negative sign, while the
    // report shows the positive number.
    inst.check(tavix_probe_set_read_rate(inst.link(), static_cast<int>(static_cast<uint32_t>(rate))),
               "setting the measurement rate");
    Report report(ctx.profile);
    // Rate 0 gets a sentence of its own, since it ends the stream. The field below still carries
    // the 0.
    report.done(rate == 0 ? std::string("measurement stream stopped")
                          : "measurement rate set to " + Report::show(ctx.profile, "target.rate", static_cast<unsigned long long>(rate)));
    report.section("report.target").add("target.rate", static_cast<unsigned long long>(rate)).end();
    emit(ctx, report);
    return exitOk;
}

// ---- reset --------------------------------------------------------------------

int runReset(Context& ctx, Args& args) {
    args.finish();
    // A first, loose count that fits every form. Each form narrows it below: two words for
    // "setting", one for the others.
    args.expect(1, 2, "what to reset (preamp, defaults, setting ID or instrument)");
    const std::string what = args.at(0);
    Report report(ctx.profile);
    if (what == "setting") {
        // 'reset setting' without an ID passes the first count and stops here, with a message that
        // asks for the identifier.
        args.expect(2, 2, "setting identifier (0 to 7, see 'tavix settings')");
        int id = static_cast<int>(argumentValue(ctx.profile, "reset", "ID", args.at(1)));
        Instrument inst(ctx);
        inst.check(tavix_reset_setting(inst.link(), static_cast<TAVIXSettingValue>(id)),
                   "resetting setting " + std::to_string(id));
        // The label is looked up by a built name: ID 3 gives "settings.setting3". A profile that
        // labels that field therefore changes this sentence too.
        report.done(ctx.profile.label("settings.setting" + std::to_string(id)) + " (setting " + std::to_string(id) +
                    ") back to its default");
        report.section("report.target").add("target.setting", id).end();
        emit(ctx, report);
        return exitOk;
    }
    // The remaining kinds take no further word, so 'reset preamp 2' is refused instead of
    // resetting the preamps of all probes.
    args.expect(1, 1, "");
    // Used only for the suggestion. "setting" is in the list although its branch has already
    // returned, so that a misspelling of it can be matched as well.
    static const std::vector<std::string> kinds = {"preamp", "defaults", "setting", "instrument"};
    // This test guards the final else below, which restarts the instrument for whatever word is
    // left. A new kind needs an entry here, one in the list above and a branch of its own before
    // that else.
    if (what != "preamp" && what != "defaults" && what != "instrument") {
        std::string hint = suggest(what, kinds);
        usageError("unknown reset '" + what + "'" + (hint.empty() ? "" : " (did you mean '" + hint + "'?)") +
                   ": preamp, defaults, setting ID or instrument");
    }
    Instrument inst(ctx);
    if (what == "preamp") {
        inst.check(tavix_reset_preamp(inst.link()), "resetting the preamps");
        report.done("preamps reset");
    } else if (what == "defaults") {
        inst.check(tavix_reset_defaults(inst.link()), "resetting the settings");
        report.done("every setting back to its default");
    } else {
        // Nothing is read from the instrument after this call; the report says only that the
        // restart has begun.
        inst.check(tavix_reboot(inst.link()), "restarting the instrument");
        report.done("instrument restarting");
    }
    emit(ctx, report);
    return exitOk;
}

} // namespace

// argumentRanges is called while this global is being built. C++ fixes no order between the
// globals of different source files, so that function must not depend on a global of another file
// being ready. The key "gain" is the one runGain uses to check its arguments.
const Command gainCommand = {"gain", "read or set a probe's preamp gain",
                             "gain PROBE [GAIN]\n\n"
                             "Reads the preamp gain of a probe (probes count from 1), or sets it. What a\n"
                             "gain value stands for is the instrument's: an instrument profile names it.\n",
                             runGain, argumentRanges("gain")};

const Command micCommand = {"mic", "set a probe's microphone low-frequency response",
                            "mic PROBE RESPONSE\n\n"
                            "Sets the microphone low-frequency response of a probe. What a response value\n"
                            "stands for is the instrument's: an instrument profile names it.\n",
                            runMic, argumentRanges("mic")};

const Command heaterCommand = {"heater", "read or set a probe's heater",
                               "heater PROBE [VALUE]\n\n"
                               "Reads the two heater values of a probe, or sets the first. The unit is the\n"
                               "instrument's (an instrument profile names it); the library sends the value\n"
                               "with two decimals.\n",
                               runHeater, argumentRanges("heater")};

// Its range text comes from the same "rate" key that runRate checks against, so limits need not be
// written into the help by hand.
const Command rateCommand = {"rate", "set the measurement rate",
                             "rate RATE\n\n"
                             "Sets the rate at which the instrument sends measurements; 0 stops the stream.\n",
                             runRate, argumentRanges("rate")};

// The words listed here are matched literally in runReset, and the numbers 0 to 7 appear there
// again in the message for a missing ID.
const Command resetCommand = {"reset", "reset the preamps, the settings, or restart the instrument",
                              "reset preamp | defaults | setting ID | instrument\n\n"
                              "  preamp      gain and microphone response of every probe to their defaults\n"
                              "  defaults    every setting to its default\n"
                              "  setting ID  one setting (0 to 7, in the order of 'tavix settings')\n"
                              "  instrument  restart the instrument's application\n",
                              runReset, argumentRanges("reset")};

} // namespace tavix
