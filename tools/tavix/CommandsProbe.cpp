// The probes' preamps, microphones and heaters, the measurement rate, and
// the resets of the instrument.
#include "Commands.h"
#include "Session.h"

namespace tavix {

namespace {

// A refused probe command is most often meant for a probe that is not
// plugged in: say so.
void checkProbe(Instrument& inst, int32_t status, int probe, const std::string& action) {
    if (status == TAVIX_ERR_INVALID_PARAMETER && tavix_is_probe_present(inst.link(), probe) != TAVIX_OK) {
        throw ToolError{action + ": probe " + std::to_string(probe) + " is not plugged in"};
    }
    inst.check(status, action);
}

// ---- gain ---------------------------------------------------------------------

int runGain(Context& ctx, Args& args) {
    args.finish();
    args.expect(1, 2, "probe number");
    int probe = parseProbe(args.at(0));
    Instrument inst(ctx);
    std::string which = "probe " + std::to_string(probe);
    if (auto word = args.positional(1)) {
        int gain = static_cast<int>(parseInteger(*word, 0, 255, "gain"));
        checkProbe(inst, tavix_set_gain(inst.link(), probe, gain), probe, "setting the gain of " + which);
        ctx.out.line(which + ": gain set to " + std::to_string(gain) + " (" + std::to_string(gain * 6) + " dB)");
        return EXIT_OK;
    }
    uint8_t gain = 0;
    checkProbe(inst, tavix_get_gain(inst.link(), probe, &gain), probe, "reading the gain of " + which);
    if (ctx.options.json) {
        JsonWriter json;
        json.beginObject().key("probe").value(probe).key("gain").value(static_cast<unsigned>(gain));
        json.key("gainDb").value(static_cast<unsigned>(gain) * 6).endObject();
        printJson(ctx, json);
        return EXIT_OK;
    }
    ctx.out.line(which + ": gain " + std::to_string(gain) + " (" + std::to_string(gain * 6) + " dB)");
    return EXIT_OK;
}

// ---- mic ----------------------------------------------------------------------

int runMic(Context& ctx, Args& args) {
    args.finish();
    args.expect(2, 2, "probe number and response value");
    int probe = parseProbe(args.at(0));
    int response = static_cast<int>(parseInteger(args.at(1), 0, 255, "response"));
    Instrument inst(ctx);
    std::string which = "probe " + std::to_string(probe);
    checkProbe(inst, tavix_set_mic_response(inst.link(), probe, response), probe,
               "setting the microphone response of " + which);
    ctx.out.line(which + ": microphone low-frequency response set to " + std::to_string(response));
    return EXIT_OK;
}

// ---- heater -------------------------------------------------------------------

int runHeater(Context& ctx, Args& args) {
    args.finish();
    args.expect(1, 2, "probe number");
    int probe = parseProbe(args.at(0));
    Instrument inst(ctx);
    std::string which = "probe " + std::to_string(probe);
    if (auto word = args.positional(1)) {
        double setpoint = *word == "off" ? 0.0 : parseNumber(*word, "heater temperature");
        if (setpoint < 0.0 || setpoint > 655.35) usageError("the heater temperature is 0 to 655.35 degrees ('off' is 0)");
        checkProbe(inst, tavix_set_heater_temperature(inst.link(), probe, setpoint), probe,
                   "setting the heater of " + which);
        ctx.out.line(which + ": heater " + (setpoint == 0.0 ? std::string("off") : "set to " + formatDegrees(setpoint, ctx.out)));
        return EXIT_OK;
    }
    double setpoint = 0.0, temperature = 0.0;
    checkProbe(inst, tavix_get_heater_temperature(inst.link(), probe, &setpoint, &temperature), probe,
               "reading the heater of " + which);
    if (ctx.options.json) {
        JsonWriter json;
        json.beginObject().key("probe").value(probe).key("setpoint").value(setpoint);
        json.key("heaterOn").value(setpoint != 0.0).key("temperature").value(temperature).endObject();
        printJson(ctx, json);
        return EXIT_OK;
    }
    ctx.out.line(which + ": heater " + (setpoint == 0.0 ? std::string("off") : "set to " + formatDegrees(setpoint, ctx.out)) +
                 ", temperature " + formatDegrees(temperature, ctx.out));
    return EXIT_OK;
}

// ---- rate ---------------------------------------------------------------------

int runRate(Context& ctx, Args& args) {
    args.finish();
    args.expect(1, 1, "measurements per second (0 stops the stream)");
    long long rate = parseInteger(args.at(0), 0, 0xFFFFFFFFLL, "rate");
    Instrument inst(ctx);
    inst.check(tavix_probe_set_read_rate(inst.link(), static_cast<int>(static_cast<uint32_t>(rate))),
               "setting the measurement rate");
    ctx.out.line(rate == 0 ? std::string("measurement stream stopped")
                           : "measurement rate set to " + std::to_string(rate) + " per second");
    return EXIT_OK;
}

// ---- reset --------------------------------------------------------------------

int runReset(Context& ctx, Args& args) {
    args.finish();
    args.expect(1, 2, "what to reset (preamp, defaults, setting ID or instrument)");
    const std::string what = args.at(0);
    if (what == "setting") {
        args.expect(2, 2, "setting identifier (0 to 7, see 'tavix settings')");
        int id = static_cast<int>(parseInteger(args.at(1), 0, 7, "setting identifier"));
        Instrument inst(ctx);
        inst.check(tavix_reset_setting(inst.link(), static_cast<TAVIXSettingValue>(id)),
                   "resetting setting " + std::to_string(id));
        ctx.out.line("setting " + std::to_string(id) + " back to its default");
        return EXIT_OK;
    }
    args.expect(1, 1, "");
    if (what != "preamp" && what != "defaults" && what != "instrument") {
        usageError("unknown reset '" + what + "' (preamp, defaults, setting ID or instrument)");
    }
    Instrument inst(ctx);
    if (what == "preamp") {
        inst.check(tavix_reset_preamp(inst.link()), "resetting the preamps");
        ctx.out.line("preamps reset (gain and microphone response of every probe)");
    } else if (what == "defaults") {
        inst.check(tavix_reset_defaults(inst.link()), "resetting the settings");
        ctx.out.line("every setting back to its default");
    } else {
        inst.check(tavix_reboot(inst.link()), "restarting the instrument");
        ctx.out.line("instrument restarting");
    }
    return EXIT_OK;
}

} // namespace

const Command gainCommand = {"gain", "read or set a probe's preamp gain",
                             "gain PROBE [GAIN]\n\n"
                             "Reads the preamp gain of a probe (probes count from 1), or sets it. Each gain\n"
                             "step is 6 dB.\n",
                             runGain};

const Command micCommand = {"mic", "set a probe's microphone low-frequency response",
                            "mic PROBE RESPONSE\n\n"
                            "Sets the microphone low-frequency response (roll-off) of a probe.\n",
                            runMic};

const Command heaterCommand = {"heater", "read or set a probe's heater",
                               "heater PROBE [TEMPERATURE|off]\n\n"
                               "Reads the heater set point and temperature of a probe, or sets the set point\n"
                               "in degrees ('off' or 0 turns the heater off).\n",
                               runHeater};

const Command rateCommand = {"rate", "set the measurement rate",
                             "rate PER_SECOND\n\n"
                             "Sets how many measurements per second the instrument sends; 0 stops the stream.\n",
                             runRate};

const Command resetCommand = {"reset", "reset the preamps, the settings, or restart the instrument",
                              "reset preamp | defaults | setting ID | instrument\n\n"
                              "  preamp      gain and microphone response of every probe to their defaults\n"
                              "  defaults    every setting to its default\n"
                              "  setting ID  one setting (0 to 7, in the order of 'tavix settings')\n"
                              "  instrument  restart the instrument's application\n",
                              runReset};

} // namespace tavix
