// The calibrator: move, abort, tune and the stored positions.
#include "CommandCore.h"
#include "Commands.h"
#include "Session.h"

#include <chrono>
#include <optional>

namespace tavix {

namespace {

// A refused target is most often outside the calibrator's range: say what it is.
void checkTarget(Instrument& inst, int32_t status, const std::string& action) {
    // The hint is fetched before the check because check leaves by exception when it refuses the
    // status. It is used only in the catch below, so after an accepted target it is simply
    // dropped.
    std::string hint = refusedTargetHint(inst.link(), status);
    try {
        inst.check(status, action);
    } catch (ToolError& failure) {
        // Caught by reference and rethrown with a bare throw, so the same error travels on with
        // the hint at the end of its message. A copy caught by value would lose the addition.
        failure.message += hint;
        throw;
    }
}

// A whole-number option of `command` checked as every front end checks it.
std::optional<long long> wholeOption(Context& ctx, Args& args, const char* command, const char* option) {
    // An option that was not given stays nullopt, which callers must keep apart from a given 0:
    // step 0 and position 0 are real targets. The value is checked under the command's own name,
    // against the ranges of the profile in use, and then cut to a whole number.
    auto word = args.value(option);
    if (!word) return std::nullopt;
    return static_cast<long long>(argumentValue(ctx.profile, command, option, *word));
}

// After --wait: how long it took and the system status.
void reportStop(Context& ctx, Instrument& inst, Report& report, double seconds) {
    // The wait is over before this runs: callers pass waitWhile's result as `seconds`, and
    // arguments are evaluated before the call. The status added last is therefore read after the
    // motion, not during it. 12.34 seconds reads as 12.3 in the sentence, while the report field
    // keeps the full value.
    report.done("the calibrator stands still after " + formatFixed(seconds, 1) + " s");
    report.section("report.target").add("target.waitedSeconds", seconds).end();
    addSystemStatus(report, inst);
    (void)ctx;
}

// ---- move ---------------------------------------------------------------------

int runMove(Context& ctx, Args& args) {
    // The options are all taken before finish() and expect() look at what is left of the command
    // line. wholeOption checks values on the way, so a value it refuses is reported before the
    // rules on combining options are looked at.
    auto length = args.number("--length");
    auto unitWord = args.value("--unit");
    auto step = wholeOption(ctx, args, "move", "--step");
    auto position = wholeOption(ctx, args, "move", "--position");
    auto set = wholeOption(ctx, args, "move", "--set");
    bool wait = args.flag("--wait");
    args.finish();
    args.expect(0, 0, "");
    // Counts the ways a target was given; exactly one is allowed. '--length 12 --step 300' gives 2
    // and is refused, and so is '--set 5' alone, which gives 0 because a set only qualifies
    // --position.
    int targets = (length ? 1 : 0) + (step ? 1 : 0) + (position ? 1 : 0);
    if (targets != 1) usageError("give one target: --length VALUE [--unit U], --step N or --position INDEX [--set SET]");
    if (unitWord && !length) usageError("--unit goes with --length");
    if (set && !position) usageError("--set goes with --position");
    // Zero passes; only values below it are refused here. The upper limit is left to the
    // instrument, whose refusal gets its explanation in checkTarget.
    if (length && *length < 0) usageError("--length: a length is not negative");

    TAVIXCalibratorUnit unit = unitWord ? parseUnit(*unitWord) : TAVIX_UNIT_MILLIMETRE;
    // Refused before anything moves: --wait needs the profile's motion flag.
    if (wait) requireWaitRole(ctx, "moving", "the motion");
    // Built only after every check of the command line, so a usage error is reported without an
    // instrument being needed.
    Instrument inst(ctx);
    std::string target;
    Report report(ctx.profile);
    report.section("report.target");
    // The order of the branches matters. `set` is tested before the last branch and implies a
    // position, because --set without --position was refused above. What remains for the final
    // else is a position alone, so reading *position there is valid.
    if (length) {
        target = formatLength(*length, unit);
        checkTarget(inst, tavix_move_to_length(inst.link(), *length, unit), "moving to " + target);
        report.add("target.length", *length).add("target.unit", unitSymbol(unit));
    } else if (step) {
        target = "step " + std::to_string(*step);
        checkTarget(inst, tavix_move_to_step(inst.link(), static_cast<int>(*step)), "moving to " + target);
        report.add("target.step", static_cast<unsigned>(*step));
    } else if (set) {
        // Stored positions go through the plain check: the range hint is added only where the user
        // typed the length or step itself. The set goes along with this one request, and no call
        // here selects it for later moves.
        target = "position " + std::to_string(*position) + " of set " + std::to_string(*set);
        inst.check(tavix_move_to_position_in_set(inst.link(), static_cast<int>(*position), static_cast<int>(*set)),
                   "moving to " + target);
        report.add("target.position", static_cast<unsigned>(*position)).add("target.set", static_cast<unsigned>(*set));
    } else {
        target = "position " + std::to_string(*position) + " of the selected set";
        inst.check(tavix_move_to_position(inst.link(), static_cast<int>(*position)), "moving to " + target);
        report.add("target.position", static_cast<unsigned>(*position));
    }
    // Closed before the sentence is added, because reportStop opens report.target again for the
    // waited seconds.
    report.end();
    report.done("moving to " + target);
    // Without --wait the report says only that the move was accepted. With it, waitWhile finishes
    // first, and the standstill line and system status follow the 'moving to' line in the same
    // report.
    if (wait) reportStop(ctx, inst, report, waitWhile(ctx, inst, "moving", "the motion", 60.0));
    emit(ctx, report);
    return exitOk;
}

// ---- abort, tune ---------------------------------------------------------------

int runAbort(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 0, "");
    Instrument inst(ctx);
    // The status further down is read only once this call has succeeded, so it describes the
    // calibrator after the stop request. If the request is refused, check throws and no report is
    // written.
    inst.check(tavix_abort_move(inst.link()), "stopping the calibrator");
    Report report(ctx.profile);
    report.done("calibrator stopped");
    addSystemStatus(report, inst);
    emit(ctx, report);
    return exitOk;
}

// Same course as a move without a target: check the words, check that --wait can work, start, then
// wait if asked. The wait watches the same "moving" state as runMove, so a profile that does not
// provide it stops 'tune --wait' before the tuning starts.
int runTune(Context& ctx, Args& args) {
    bool wait = args.flag("--wait");
    args.finish();
    args.expect(0, 0, "");
    if (wait) requireWaitRole(ctx, "moving", "the tuning");
    Instrument inst(ctx);
    inst.check(tavix_tune_calibrator(inst.link()), "starting the tuning");
    Report report(ctx.profile);
    report.done("tuning the calibrator");
    if (wait) reportStop(ctx, inst, report, waitWhile(ctx, inst, "moving", "the tuning", 60.0));
    emit(ctx, report);
    return exitOk;
}

// ---- positions -----------------------------------------------------------------

int positionSet(Context& ctx, const std::string& word) {
    // Shared by select and store so that both accept the same sets. The word first passes the
    // general argument check, then positionSetProblem, whose text is empty for a usable set.
    // storePosition relies on the result, as it derives the highest index from it.
    auto set = static_cast<long long>(argumentValue(ctx.profile, "positions", "SET", word));
    std::string problem = positionSetProblem(set);
    if (!problem.empty()) usageError(problem);
    return static_cast<int>(set);
}

int showPositions(Context& ctx, Args& args) {
    TAVIXCalibratorUnit unit = TAVIX_UNIT_MILLIMETRE;
    if (auto word = args.value("--unit")) unit = parseUnit(*word);
    args.finish();
    // One word may remain: the optional "show". 'tavix positions' and 'tavix positions show' both
    // end up here.
    args.expect(0, 1, "");
    Instrument inst(ctx);
    uint8_t selected = 0;
    inst.check(tavix_get_position_set(inst.link(), &selected), "reading the selected position set");
    // One row for each set, found at set - 4, and six columns for the largest set. Set 5 is row 1
    // and uses columns 0 to 4. Another set would need both the array sizes and the two loops
    // changed.
    uint16_t steps[3][6] = {};
    double lengths[3][6] = {};
    for (int set = 4; set <= 6; ++set) {
        std::string which = "reading the positions of set " + std::to_string(set);
        // Everything is read before the report is begun: one call for the selected set and two for
        // each of three sets, seven in all. A failure in any of them throws, so no partial table
        // is shown.
        inst.check(tavix_get_calibrator_positions_steps(inst.link(), set, steps[set - 4]), which);
        inst.check(tavix_get_calibrator_positions(inst.link(), unit, set, lengths[set - 4]), which);
    }
    Report report(ctx.profile);
    report.add("report.selectedPositionSet", static_cast<unsigned>(selected));
    report.list("report.positionSets");
    for (int set = 4; set <= 6; ++set) {
        JsonValue stepList = JsonValue::array(), lengthList = JsonValue::array();
        // Runs to the size of the set, not of the row. For set 4 the columns 4 and 5 hold only
        // their initial zeros and must not appear as stored positions.
        for (int i = 0; i < set; ++i) {
            stepList.push(static_cast<unsigned>(steps[set - 4][i]));
            lengthList.push(lengths[set - 4][i]);
        }
        report.row().add("positionSet.set", set).add("positionSet.unit", unitSymbol(unit));
        report.add("positionSet.steps", stepList).add("positionSet.lengths", lengthList);
    }
    report.end();
    report.note("'tavix move --position INDEX' uses the selected set; indexes count from 0");
    emit(ctx, report);
    return exitOk;
}

int selectPositionSet(Context& ctx, Args& args) {
    args.finish();
    // The count includes the action word: at(0) is "select" and at(1) the set.
    args.expect(2, 2, "position set (4, 5 or 6)");
    int set = positionSet(ctx, args.at(1));
    Instrument inst(ctx);
    inst.check(tavix_set_position_set(inst.link(), set), "selecting position set " + std::to_string(set));
    Report report(ctx.profile);
    report.done("position set " + std::to_string(set) + " selected");
    report.section("report.target").add("target.set", set).end();
    emit(ctx, report);
    return exitOk;
}

int storePosition(Context& ctx, Args& args) {
    auto length = args.number("--length");
    auto unitWord = args.value("--unit");
    // The limits are those of an unsigned 16-bit number, the type in which showPositions reads the
    // steps back.
    auto step = args.integer("--step", 0, 65535);
    args.finish();
    args.expect(3, 3, "position set and index (tavix positions store SET INDEX --step N | --length V)");
    int set = positionSet(ctx, args.at(1));
    // Indexes count from 0, so the highest is one less than the set's size: set 5 takes 0 to 4,
    // and 5 is refused before the instrument is involved.
    int index = static_cast<int>(parseInteger(args.at(2), 0, set - 1, "position index"));
    if ((length ? 1 : 0) + (step ? 1 : 0) != 1) usageError("give the position as --step N or as --length VALUE [--unit U]");
    if (unitWord && !length) usageError("--unit goes with --length");
    if (length && *length < 0) usageError("--length: a length is not negative");
    Instrument inst(ctx);
    std::string where = "position " + std::to_string(index) + " of set " + std::to_string(set);
    Report report(ctx.profile);
    // The section stays open here so that the step or the length joins the set and index in it.
    // Each branch below must close it, and does so only after the instrument has accepted the
    // value.
    report.section("report.target").add("target.set", set).add("target.position", index);
    if (step) {
        checkTarget(inst, tavix_set_calibrator_position_steps(inst.link(), set, index, static_cast<int>(*step)),
                    "storing " + where);
        report.add("target.step", static_cast<unsigned>(*step)).end();
        report.done(where + " stored: step " + std::to_string(*step));
    } else {
        TAVIXCalibratorUnit unit = unitWord ? parseUnit(*unitWord) : TAVIX_UNIT_MILLIMETRE;
        // The length goes out in the unit the user gave, with no conversion here, and the report
        // repeats that same number and unit.
        checkTarget(inst, tavix_set_calibrator_position(inst.link(), set, index, *length, unit), "storing " + where);
        report.add("target.length", *length).add("target.unit", unitSymbol(unit)).end();
        report.done(where + " stored: " + formatLength(*length, unit));
    }
    emit(ctx, report);
    return exitOk;
}

int runPositions(Context& ctx, Args& args) {
    auto action = args.positional(0);
    // The first word is looked at before any option has been taken, so it can be an option itself.
    // In 'tavix positions --unit in' it is "--unit", which the dash test sends to showPositions.
    // The empty case has to come first, since the other tests read the word.
    if (!action || *action == "show" || action->compare(0, 1, "-") == 0) return showPositions(ctx, args);
    if (*action == "select") return selectPositionSet(ctx, args);
    if (*action == "store") return storePosition(ctx, args);
    usageError("unknown action '" + *action + "' (show, select or store)");
}

} // namespace

// The name here is also the key that runMove hands to wholeOption, so the two have to change
// together. The help text repeats rules enforced in runMove, such as --set belonging to
// --position.
const Command moveCommand = {
    "move", "move the calibrator to a length, a motor step or a stored position",
    "move --length VALUE [--unit mm|in|cm] [--wait]\n"
    "       tavix move --step N [--wait]\n"
    "       tavix move --position INDEX [--set SET] [--wait]\n\n"
    "Moves the calibrator. The instrument acknowledges the move at once; with --wait\n"
    "the tool follows the motion and reports where the calibrator stopped.\n\n"
    "  --length VALUE  a length in the calibrator's bore (default unit mm)\n"
    "  --unit U        mm, in or cm\n"
    "  --step N        a motor step\n"
    "  --position I    a stored position (index from 0) of the selected set, or of --set\n"
    "  --set SET       position set 4, 5 or 6\n"
    "  --wait          wait until the calibrator stands still\n",
    runMove};

const Command abortCommand = {"abort", "stop the calibrator",
                              "abort\n\nStops a motion or the tuning of the calibrator and reports where it stopped.\n",
                              runAbort};

const Command tuneCommand = {"tune", "run the calibrator's tuning routine",
                             "tune [--wait]\n\n"
                             "Starts the calibrator's tuning routine; with --wait, waits until it is done.\n",
                             runTune};

// The set sizes in this text are also built into the loops and arrays of showPositions and the
// index limit in storePosition.
const Command positionsCommand = {
    "positions", "read and store calibrator positions, choose the position set",
    "positions [show] [--unit mm|in|cm]\n"
    "       tavix positions select SET\n"
    "       tavix positions store SET INDEX --step N | --length VALUE [--unit mm|in|cm]\n\n"
    "The instrument keeps calibrator positions in three position sets: set 4 holds 4\n"
    "positions, set 5 holds 5 and set 6 holds 6 (indexes from 0).\n\n"
    "  show    the stored positions of every set, in motor steps and as lengths\n"
    "  select  choose the set that 'tavix move --position INDEX' uses\n"
    "  store   store one position\n",
    runPositions};

} // namespace tavix
