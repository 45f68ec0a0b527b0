// What every front end of the tool (the command line, the dashboard, and
// whatever else drives an instrument through the tool) takes from one place:
// the arguments the commands send and the ranges they are checked against
// before anything is sent (what the library can send, and what the profile
// says the instrument accepts), the words of a refusal, the hint that comes
// with a calibrator target the instrument refused, the library's records as
// report fields, the JSON of a failure, the described queries as report
// sections, and the names of the event types.
//
// A refusal reads the same wherever the value was given: "GAIN: 9 is outside
// 0 to 7 (profile simulator)" after `tavix gain 1 9` and after the page's
// gain box sent 9.
#pragma once

#include "Cli.h"
#include "JsonValue.h"
#include "Profile.h"
#include "Report.h"
#include "TAVIXConnect.h"

#include <string>
#include <vector>

namespace tavixqueries {
struct Query;
struct Value;
} // namespace tavixqueries

namespace tavix {

// ---- Arguments and their ranges ----------------------------------------------------

// A number a command sends to the instrument.
struct ArgumentRule {
    const char* command;  // the command, as the command line names it ("gain")
    const char* argument; // the argument, as the usage line names it ("GAIN", "--step")
    const char* member;   // the member of a dashboard request that carries it ("gain")
    const char* field;    // the field whose range a profile may give ("probe.gain")
    double lowest;        // what the library can send
    double highest;
    bool whole;           // a whole number
    const char* library;  // the library's range in words ("0 to 255 (one byte)")
};

// Every argument of every command that sends a number.
const std::vector<ArgumentRule>& argumentTable();
// The argument of `command` named `name` (its usage name or its member), or null.
const ArgumentRule* findArgument(const std::string& command, const std::string& name);
// The arguments of a command as its help lists their ranges.
std::vector<ArgumentRange> argumentRanges(const std::string& command);

// Why a value may not be sent, in the words every front end shows; "" when
// it may. The library's range is checked first, then the profile's.
std::string argumentProblem(const ArgumentRule& rule, const Profile& profile, double value);
// The same for a value that arrived as text (a command-line word) or as a
// JSON value (a dashboard request): a value that is no number is refused too.
std::string argumentProblem(const ArgumentRule& rule, const Profile& profile, const std::string& word, double& value);
std::string argumentProblem(const ArgumentRule& rule, const Profile& profile, const JsonValue& given, double& value);

// A command-line word of `command`'s `argument`, parsed and checked; a usage
// error with argumentProblem's words.
double argumentValue(const Profile& profile, const std::string& command, const std::string& argument,
                     const std::string& word);

// A position set is 4, 5 or 6; "" when `set` is one, else the words.
std::string positionSetProblem(long long set);

// ---- The calibrator's range -----------------------------------------------------------

// "2.50 to 102.50 mm, 0.098 to 4.035 in, steps 0 to 60000" from the
// calibrator's bounds, or "" when they cannot be read.
std::string calibratorRange(TAVIXLink* link);
// What a refused calibrator target adds to the message: " (the calibrator's
// range: ...)" after TAVIX_ERR_INVALID_PARAMETER, else "".
std::string refusedTargetHint(TAVIXLink* link, int32_t status);

// "12.50 mm", "0.492 in": a calibrator length as the messages name it.
std::string lengthText(double value, TAVIXCalibratorUnit unit);
// What a refused probe command adds: "probe 3 is not plugged in" after
// TAVIX_ERR_INVALID_PARAMETER for a probe that is absent, else "".
std::string absentProbe(TAVIXLink* link, int32_t status, int probe);

// ---- Failures ----------------------------------------------------------------------------

// {"error": {"status", "name", "message"[, "exitCode"][, "deviceText"]}}: a
// failed command, as the tool's --json and the dashboard report it. `status`
// is the library's (0 for the tool's own refusal, named by `exitCode`:
// TAVIX_TOOL_USAGE or TAVIX_TOOL_FAILURE).
// `withExitCode` false leaves the exit code out (the dashboard has none).
JsonValue failureJson(int32_t status, const std::string& message, int exitCode, const std::string& deviceText = "",
                      bool withExitCode = true);

// ---- The library's records as report fields ----------------------------------------

// settings.setting0..setting7, in the section or row being built.
void addSettingsFields(Report& report, const TAVIXSettings& settings);
// report.selectedPositionSet and the list report.positionSets (set, steps).
void addPositionSetFields(Report& report, const TAVIXPositionSettings& positions);

// The name of a field by its id ("measurement.value1" -> "value1"), for
// output written without a Report; a field the table lacks is a fault of the
// tool (std::logic_error).
std::string fieldName(const std::string& id);

// ---- Described queries ----------------------------------------------------------------

// A value a query of the protocol's description handed over (TAVIXQueryTable.h),
// as a report holds it.
JsonValue queryValue(const tavixqueries::Value& value);
// Calls the query; when it answers, its fields go into `report` as the
// section of its group (report.<group>), under their field ids. Returns the
// call's status (nothing is added for a failed call).
int32_t addQuerySection(Report& report, TAVIXLink* link, const tavixqueries::Query& query);
// The queries whose body is the description's own (a new data query is one):
// the status of every front end shows them beside what it reads by hand.
std::vector<const tavixqueries::Query*> generatedQueries();

// ---- Event types --------------------------------------------------------------------------

// The name of an event type as the public header spells it
// ("TAVIX_EVENT_SETTINGS"), from the protocol's description of the event
// classes; "unknown" for a type it does not describe.
const char* eventTypeText(int32_t type);
// Every event type the protocol describes, in order.
std::vector<int32_t> eventTypes();

} // namespace tavix
