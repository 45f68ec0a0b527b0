// The calibrator's calibration records: position calibrations and bore
// diameters (factory, user and past records), and the operations on them.
#include "Commands.h"
#include "Session.h"

#include <chrono>

namespace tavix {

namespace {

// The records as the library reports them: outputs in order.
struct PositionCalibration {
    std::string name;
    bool valid = false;        // flag1
    int32_t dateCode = 0;      // value2
    bool automatic = false;    // flag3
    int16_t offsetSteps = 0;   // value4
    double referenceMm = 0.0;  // value5
};

struct BoreDiameter {
    std::string name;
    bool valid = false;        // flag1
    bool entered = false;      // flag2
    double diameterMm = 0.0;   // diameter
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

void addPositionRow(Report& report, const PositionCalibration& r) {
    report.row().add("positionCalibration.record", r.name).add("positionCalibration.flag1", r.valid);
    report.add("positionCalibration.value2", static_cast<long long>(r.dateCode)).add("positionCalibration.flag3", r.automatic);
    report.add("positionCalibration.value4", static_cast<int>(r.offsetSteps)).add("positionCalibration.value5", r.referenceMm);
}

int showCalibration(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 1, "");
    Instrument inst(ctx);
    Report report(ctx.profile);
    addCalibrationInUse(report, inst);
    std::vector<PositionCalibration> positions = readPositionCalibrations(inst);
    std::vector<BoreDiameter> bores = readBoreDiameters(inst);
    report.list("report.positionCalibrations");
    for (const auto& r : positions) addPositionRow(report, r);
    report.end();
    report.list("report.boreDiameters");
    for (const auto& r : bores) {
        report.row().add("boreDiameter.record", r.name).add("boreDiameter.flag1", r.valid);
        report.add("boreDiameter.flag2", r.entered).add("boreDiameter.diameter", r.diameterMm);
    }
    report.end();
    report.note("past 0 is the most recent past record");
    emit(ctx, report);
    return exitOk;
}

// Waits until the profile's "calibrating" output goes false, then shows the
// user record the calibration made.
void waitForCalibration(Context& ctx, Instrument& inst, Report& report) {
    double seconds = waitWhile(ctx, inst, "calibrating", "the calibration", 120.0);
    PositionCalibration r;
    r.name = "user";
    inst.check(tavix_get_user_position_calibration(inst.link(), &r.valid, &r.dateCode, &r.automatic, &r.offsetSteps,
                                                   &r.referenceMm),
               "reading the new position calibration");
    report.done("calibration done after " + formatFixed(seconds, 1) + " s");
    report.list("report.positionCalibrations");
    addPositionRow(report, r);
    report.end();
}

enum class Kind { position, bore };

Kind parseKind(const std::string& word) {
    if (word == "position") return Kind::position;
    if (word == "bore") return Kind::bore;
    usageError("'" + word + "': say position (position calibration) or bore (bore diameter)");
}

int runCalibration(Context& ctx, Args& args) {
    auto first = args.positional(0);
    if (!first || *first == "show" || first->compare(0, 1, "-") == 0) return showCalibration(ctx, args);
    const std::string action = *first;
    bool wait = args.flag("--wait");
    args.finish();
    Report report(ctx.profile);
    if (action == "enable" || action == "abort") {
        args.expect(1, 1, "");
        Instrument inst(ctx);
        if (action == "enable") {
            inst.check(tavix_calibration_enable(inst.link()), "enabling calibration changes");
            report.done("calibration changes enabled");
        } else {
            inst.check(tavix_abort_calibration(inst.link()), "stopping the calibration");
            report.done("calibration stopped");
        }
        emit(ctx, report);
        return exitOk;
    }
    if (action == "auto" || action == "bore") {
        args.expect(2, 2, action == "auto" ? "VALUE" : "DIAMETER");
        double value = parseNumber(args.at(1), action == "auto" ? "VALUE" : "DIAMETER");
        if (value <= 0.0) usageError(std::string(action == "auto" ? "VALUE" : "DIAMETER") + ": give a number above 0");
        if (wait && action == "auto") requireWaitRole(ctx, "calibrating", "the calibration");
        Instrument inst(ctx);
        // Changes of calibration data need the enable first; asking for one is
        // the engineer's consent.
        inst.check(tavix_calibration_enable(inst.link()), "enabling calibration changes");
        if (action == "auto") {
            inst.check(tavix_calibration_start_auto_calibration(inst.link(), value), "starting the automatic calibration");
            report.done("automatic calibration started with " + formatFixed(value, 3));
            report.section("report.target").add("target.value", value).end();
            if (wait) waitForCalibration(ctx, inst, report);
        } else {
            inst.check(tavix_calibration_set_bore_diameter(inst.link(), value), "setting the bore diameter");
            report.done("bore diameter set to " + formatFixed(value, 3) + " (user record)");
            report.section("report.target").add("target.value", value).end();
        }
        emit(ctx, report);
        return exitOk;
    }
    if (action == "factory") {
        args.expect(2, 2, "position or bore");
        Kind kind = parseKind(args.at(1));
        Instrument inst(ctx);
        if (kind == Kind::position) {
            inst.check(tavix_calibration_set_to_factory_position_calibration(inst.link()),
                       "returning to the factory position calibration");
            report.done("factory position calibration in use");
        } else {
            inst.check(tavix_calibration_set_to_factory_bore_diameter(inst.link()),
                       "returning to the factory bore diameter");
            report.done("factory bore diameter in use");
        }
        emit(ctx, report);
        return exitOk;
    }
    if (action == "past") {
        args.expect(3, 3, "position or bore, and the index of the past record");
        Kind kind = parseKind(args.at(1));
        int index = static_cast<int>(parseInteger(args.at(2), 0, 255, "INDEX"));
        Instrument inst(ctx);
        if (kind == Kind::position) {
            inst.check(tavix_calibration_set_to_past_position_calibration(inst.link(), index),
                       "returning to past position calibration " + std::to_string(index));
            report.done("past position calibration " + std::to_string(index) + " in use (as the user record)");
        } else {
            inst.check(tavix_calibration_set_to_past_bore_diameter(inst.link(), index),
                       "returning to past bore diameter " + std::to_string(index));
            report.done("past bore diameter " + std::to_string(index) + " in use (as the user record)");
        }
        report.section("report.target").add("target.index", index).end();
        emit(ctx, report);
        return exitOk;
    }
    std::string hint = suggest(action, {"show", "enable", "auto", "bore", "factory", "past", "abort"});
    usageError("unknown action '" + action + "'" + (hint.empty() ? "" : " (did you mean '" + hint + "'?)") +
               ": show, enable, auto, bore, factory, past or abort");
}

} // namespace

const Command calibrationCommand = {
    "calibration", "read calibration records, run the calibration operations",
    "calibration [show]\n"
    "       tavix calibration enable\n"
    "       tavix calibration auto VALUE [--wait]\n"
    "       tavix calibration bore DIAMETER\n"
    "       tavix calibration factory position|bore\n"
    "       tavix calibration past position|bore INDEX\n"
    "       tavix calibration abort\n\n"
    "The calibrator keeps position calibrations and bore diameters as factory, user\n"
    "and past records (past index 0 is the most recent).\n\n"
    "  show     the calibration in use and every record\n"
    "  enable   allow calibration changes until the instrument restarts\n"
    "  auto     enable changes and start the automatic calibration with VALUE (above 0,\n"
    "           sent as decimal text); --wait follows it (with a profile that names the\n"
    "           instrument's calibration flag) and shows the new user record\n"
    "  bore     enable changes and enter the bore diameter (above 0, as decimal text)\n"
    "  factory  go back to the factory record\n"
    "  past     go back to a past record\n"
    "  abort    stop a running automatic calibration\n",
    runCalibration,
    {{"INDEX", "target.index", "0 to 255 (one byte)"}}};

} // namespace tavix
