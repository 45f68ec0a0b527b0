// The calibrator's calibration records: position calibrations and bore
// diameters (factory, user and past records), and the operations on them.
#include "Commands.h"
#include "Session.h"

#include <chrono>

namespace tavix {

namespace {

struct PositionCalibration {
    std::string name;
    bool valid = false;
    int32_t dateCode = 0;
    bool automatic = false;
    int16_t offsetSteps = 0;
    double referenceMm = 0.0;
};

struct BoreDiameter {
    std::string name;
    bool valid = false;
    bool entered = false;
    double diameterMm = 0.0;
};

std::vector<PositionCalibration> readPositionCalibrations(Instrument& inst) {
    std::vector<PositionCalibration> records(2);
    records[0].name = "factory";
    inst.check(tavix_get_factory_position_calibration(inst.link(), &records[0].valid, &records[0].dateCode,
                                                      &records[0].automatic, &records[0].offsetSteps,
                                                      &records[0].referenceMm),
               "reading the factory position calibration");
    records[1].name = "user";
    inst.check(tavix_get_user_position_calibration(inst.link(), &records[1].valid, &records[1].dateCode,
                                                   &records[1].automatic, &records[1].offsetSteps,
                                                   &records[1].referenceMm),
               "reading the user position calibration");
    uint8_t count = 0;
    inst.check(tavix_get_past_position_calibration_count(inst.link(), &count), "counting the past position calibrations");
    for (int i = 0; i < count; ++i) {
        PositionCalibration r;
        r.name = "past " + std::to_string(i);
        inst.check(tavix_get_past_position_calibration(inst.link(), i, &r.valid, &r.dateCode, &r.automatic,
                                                       &r.offsetSteps, &r.referenceMm),
                   "reading past position calibration " + std::to_string(i));
        records.push_back(r);
    }
    return records;
}

std::vector<BoreDiameter> readBoreDiameters(Instrument& inst) {
    std::vector<BoreDiameter> records(2);
    records[0].name = "factory";
    inst.check(tavix_get_factory_bore_diameter(inst.link(), &records[0].valid, &records[0].entered,
                                               &records[0].diameterMm),
               "reading the factory bore diameter");
    records[1].name = "user";
    inst.check(tavix_get_user_bore_diameter(inst.link(), &records[1].valid, &records[1].entered, &records[1].diameterMm),
               "reading the user bore diameter");
    uint8_t count = 0;
    inst.check(tavix_get_past_bore_diameter_count(inst.link(), &count), "counting the past bore diameters");
    for (int i = 0; i < count; ++i) {
        BoreDiameter r;
        r.name = "past " + std::to_string(i);
        inst.check(tavix_get_past_bore_diameter(inst.link(), i, &r.valid, &r.entered, &r.diameterMm),
                   "reading past bore diameter " + std::to_string(i));
        records.push_back(r);
    }
    return records;
}

int showCalibration(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 1, "");
    Instrument inst(ctx);
    int32_t dateInUse = 0;
    double boreInUse = 0.0, referenceInUse = 0.0;
    bool validInUse = false;
    int16_t offsetInUse = 0;
    inst.check(tavix_get_calibrator_calibration(inst.link(), &dateInUse, &boreInUse, &validInUse, &offsetInUse,
                                                &referenceInUse),
               "reading the calibration in use");
    std::vector<PositionCalibration> positions = readPositionCalibrations(inst);
    std::vector<BoreDiameter> bores = readBoreDiameters(inst);

    if (ctx.options.json) {
        JsonWriter json;
        json.beginObject();
        json.key("inUse").beginObject();
        json.key("dateCode").value(static_cast<long long>(dateInUse)).key("valid").value(validInUse);
        json.key("offsetSteps").value(static_cast<int>(offsetInUse)).key("referenceLengthMm").value(referenceInUse);
        json.key("boreDiameterMm").value(boreInUse).endObject();
        json.key("positionCalibrations").beginArray();
        for (const auto& r : positions) {
            json.beginObject().key("record").value(r.name).key("valid").value(r.valid);
            json.key("dateCode").value(static_cast<long long>(r.dateCode)).key("automatic").value(r.automatic);
            json.key("offsetSteps").value(static_cast<int>(r.offsetSteps)).key("referenceLengthMm").value(r.referenceMm);
            json.endObject();
        }
        json.endArray();
        json.key("boreDiameters").beginArray();
        for (const auto& r : bores) {
            json.beginObject().key("record").value(r.name).key("valid").value(r.valid).key("entered").value(r.entered);
            json.key("diameterMm").value(r.diameterMm).endObject();
        }
        json.endArray().endObject();
        printJson(ctx, json);
        return EXIT_OK;
    }

    Terminal& out = ctx.out;
    Fields inUse("Calibration in use");
    inUse.add("Position calibration", formatDateCode(dateInUse) + (validInUse ? "" : " (not valid)") + ", zero offset " +
                                          std::to_string(offsetInUse) + " steps, reference " +
                                          formatFixed(referenceInUse, 3) + " mm");
    inUse.add("Bore diameter", formatFixed(boreInUse, 3) + " mm");
    out.write(inUse.render(out));
    out.line();

    out.line(out.bold("Position calibrations"));
    Table table({"Record", "Valid", "Date", "Made by", "Zero offset (steps)", "Reference (mm)"}, "llllrr");
    for (const auto& r : positions) {
        table.add({r.name, yesNo(r.valid), formatDateCode(r.dateCode), r.automatic ? "automatic" : "hand",
                   std::to_string(r.offsetSteps), formatFixed(r.referenceMm, 3)});
    }
    out.write(table.render(out, "  "));
    out.line();

    out.line(out.bold("Bore diameters"));
    Table boreTable({"Record", "Valid", "Source", "Diameter (mm)"}, "lllr");
    for (const auto& r : bores) {
        boreTable.add({r.name, yesNo(r.valid), r.entered ? "entered" : "measured", formatFixed(r.diameterMm, 3)});
    }
    out.write(boreTable.render(out, "  "));
    return EXIT_OK;
}

// Waits until the automatic calibration has ended (or Ctrl-C).
void waitForCalibration(Context& ctx, Instrument& inst) {
    installInterruptHandler();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (true) {
        bool running = false;
        inst.check(tavix_get_system_status(inst.link(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &running,
                                           nullptr, nullptr),
                   "reading the system status");
        if (!running) break;
        if (interrupted()) {
            ctx.out.line("stopped waiting; the calibration is still running");
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) throw ToolError{"the calibration still runs after 120 s"};
        pause(100);
    }
    bool valid = false, automatic = false;
    int32_t date = 0;
    int16_t offset = 0;
    double reference = 0.0;
    inst.check(tavix_get_user_position_calibration(inst.link(), &valid, &date, &automatic, &offset, &reference),
               "reading the new position calibration");
    ctx.out.line("calibration done: user position calibration of " + formatDateCode(date) + ", zero offset " +
                 std::to_string(offset) + " steps, reference " + formatFixed(reference, 3) + " mm");
}

enum class Kind { Position, Bore };

Kind parseKind(const std::string& word) {
    if (word == "position") return Kind::Position;
    if (word == "bore") return Kind::Bore;
    usageError("'" + word + "': say position (position calibration) or bore (bore diameter)");
}

int runCalibration(Context& ctx, Args& args) {
    auto first = args.positional(0);
    if (!first || *first == "show" || first->compare(0, 1, "-") == 0) return showCalibration(ctx, args);
    const std::string action = *first;
    bool wait = args.flag("--wait");
    args.finish();
    if (action == "enable" || action == "abort") {
        args.expect(1, 1, "");
        Instrument inst(ctx);
        if (action == "enable") {
            inst.check(tavix_calibration_enable(inst.link()), "enabling calibration changes");
            ctx.out.line("calibration changes enabled until the instrument restarts");
        } else {
            inst.check(tavix_abort_calibration(inst.link()), "stopping the calibration");
            ctx.out.line("calibration stopped");
        }
        return EXIT_OK;
    }
    if (action == "auto" || action == "bore") {
        args.expect(2, 2, action == "auto" ? "reference length in mm" : "bore diameter in mm");
        double value = parseNumber(args.at(1), action == "auto" ? "reference length" : "bore diameter");
        if (value <= 0.0) usageError("the value must be above 0 mm");
        Instrument inst(ctx);
        // Changes of calibration data need the enable first; asking for one is
        // the engineer's consent.
        inst.check(tavix_calibration_enable(inst.link()), "enabling calibration changes");
        if (action == "auto") {
            inst.check(tavix_calibration_start_auto_calibration(inst.link(), value), "starting the automatic calibration");
            ctx.out.line("automatic calibration started with a reference of " + formatFixed(value, 3) + " mm");
            if (wait) waitForCalibration(ctx, inst);
        } else {
            inst.check(tavix_calibration_set_bore_diameter(inst.link(), value), "setting the bore diameter");
            ctx.out.line("bore diameter set to " + formatFixed(value, 3) + " mm (user record, in use)");
        }
        return EXIT_OK;
    }
    if (action == "factory") {
        args.expect(2, 2, "position or bore");
        Kind kind = parseKind(args.at(1));
        Instrument inst(ctx);
        if (kind == Kind::Position) {
            inst.check(tavix_calibration_set_to_factory_position_calibration(inst.link()),
                       "returning to the factory position calibration");
            ctx.out.line("factory position calibration in use");
        } else {
            inst.check(tavix_calibration_set_to_factory_bore_diameter(inst.link()),
                       "returning to the factory bore diameter");
            ctx.out.line("factory bore diameter in use");
        }
        return EXIT_OK;
    }
    if (action == "past") {
        args.expect(3, 3, "position or bore, and the index of the past record");
        Kind kind = parseKind(args.at(1));
        int index = static_cast<int>(parseInteger(args.at(2), 0, 255, "past record index"));
        Instrument inst(ctx);
        if (kind == Kind::Position) {
            inst.check(tavix_calibration_set_to_past_position_calibration(inst.link(), index),
                       "returning to past position calibration " + std::to_string(index));
            ctx.out.line("past position calibration " + std::to_string(index) + " in use (as the user record)");
        } else {
            inst.check(tavix_calibration_set_to_past_bore_diameter(inst.link(), index),
                       "returning to past bore diameter " + std::to_string(index));
            ctx.out.line("past bore diameter " + std::to_string(index) + " in use (as the user record)");
        }
        return EXIT_OK;
    }
    usageError("unknown action '" + action + "' (show, enable, auto, bore, factory, past or abort)");
}

} // namespace

const Command calibrationCommand = {
    "calibration", "read calibration records, run the calibration operations",
    "calibration [show]\n"
    "       tavix calibration enable\n"
    "       tavix calibration auto REFERENCE_MM [--wait]\n"
    "       tavix calibration bore DIAMETER_MM\n"
    "       tavix calibration factory position|bore\n"
    "       tavix calibration past position|bore INDEX\n"
    "       tavix calibration abort\n\n"
    "The calibrator keeps position calibrations and bore diameters as factory, user\n"
    "and past records (past index 0 is the most recent).\n\n"
    "  show     the calibration in use and every record\n"
    "  enable   allow calibration changes until the instrument restarts\n"
    "  auto     enable changes and start the automatic calibration against a reference\n"
    "           length; --wait waits for it and shows the new record\n"
    "  bore     enable changes and enter the bore diameter\n"
    "  factory  go back to the factory record\n"
    "  past     go back to a past record\n"
    "  abort    stop a running automatic calibration\n",
    runCalibration};

} // namespace tavix
