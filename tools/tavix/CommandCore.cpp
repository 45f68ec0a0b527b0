/*
 * Checks numbers on their way to the instrument and words what comes back. One constant table of
 * rules feeds the argument functions: a typed word or a JSON value is first parsed, and what
 * parses goes through the same range check on a double, so the refusal doesn't depend on where the
 * value came from. Refusals travel as strings, with "" meaning accepted, until argumentValue turns
 * a non-empty one into a thrown usage error. The other half formats library results: hints and
 * lengths as text, failures as JSON, and settings, position sets and query answers as fields of a
 * Report the caller owns.
 */
#include "CommandCore.h"

#include "FieldTable.h"
#include "Format.h"
#include "Status.h"
#include "TAVIXProtocolTable.h"
#include "TAVIXQueryTable.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace tavix {

namespace {

// The table is built on first use: the commands' definitions, themselves
// globals of other files, read it while they are made.
const std::vector<ArgumentRule>& arguments() {
    // Rows are filled by position, and the first four columns are all plain strings, so two
    // swapped ones still compile. The order of a command's rows is the order argumentRanges hands
    // out.
    static const std::vector<ArgumentRule> table = {
        {"gain", "PROBE", "probe", "probe.number", 0, 255, true, "0 to 255 (one byte)"},
        {"gain", "GAIN", "gain", "probe.gain", 0, 255, true, "0 to 255 (one byte)"},
        {"mic", "PROBE", "probe", "probe.number", 0, 255, true, "0 to 255 (one byte)"},
        {"mic", "RESPONSE", "response", "probe.micResponse", 0, 255, true, "0 to 255 (one byte)"},
        {"heater", "PROBE", "probe", "probe.number", 0, 255, true, "0 to 255 (one byte)"},
        {"heater", "VALUE", "temperature", "probe.temperature1", 0, 655.35, false, "0 to 655.35 (hundredths in 16 bits)"},
        {"rate", "RATE", "rate", "target.rate", 0, 4294967295.0, true, "0 to 4294967295 (32 bits)"},
        {"reset", "ID", "setting", "target.setting", 0, 7, true, "0 to 7"},
        {"move", "--step", "step", "target.step", 0, 65535, true, "0 to 65535 (16 bits)"},
        {"move", "--position", "position", "target.position", 0, 255, true, "0 to 255 (one byte)"},
        {"move", "--set", "positionSet", "target.set", 0, 255, true, "0 to 255 (one byte)"},
        {"positions", "SET", "positionSet", "target.set", 0, 255, true, "0 to 255 (one byte)"},
    };
    return table;
}

// A number as the refusals show it: whole numbers without a point, others
// with as many decimals as they need.
std::string numberText(double value) {
    // The 1e18 bound keeps the cast inside long long, which ends near 9.22e18. Infinity equals its
    // own floor and is stopped by that bound; NaN equals nothing and falls through as well.
    if (std::floor(value) == value && std::fabs(value) < 1e18) return std::to_string(static_cast<long long>(value));
    std::string text = formatFixed(value, 6);
    // Strips trailing zeros, then the point if nothing is left behind it: 12.5 goes from
    // "12.500000" to "12.5", and 0.0000001 from "0.000000" to "0". Zeros before the point stay,
    // because the loop ends once the point is gone.
    while (text.find('.') != std::string::npos && (text.back() == '0' || text.back() == '.')) {
        bool point = text.back() == '.';
        text.pop_back();
        if (point) break;
    }
    return text;
}

} // namespace

// A command's argument refused: the tool's usage error.
void usageError(const std::string& message) { throw ToolError{message, exitUsage}; }

std::string suggest(const std::string& word, const std::vector<std::string>& candidates) {
    // The candidate at the smallest edit distance, if it is close enough to
    // be a slip of the fingers rather than another word.
    auto distance = [](const std::string& a, const std::string& b) {
        // Letter case costs nothing in the distance. The casts are needed because tolower is
        // undefined for a negative char.
        auto same = [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
        };
        // d[i][j] is the cost of turning the first i letters of a into the first j letters of b.
        // The extra row and column stand for the empty prefix, reached by deletions or insertions
        // alone.
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (size_t i = 1; i <= a.size(); ++i) {
            for (size_t j = 1; j <= b.size(); ++j) {
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
                // Two neighbouring letters typed in the wrong order count as one slip. "stauts"
                // against "status" takes d[3][3] + 1 = 1 here, where two replacements would cost
                // 2.
                if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        return d[a.size()][b.size()];
    };
    std::string best;
    size_t bestDistance = 0;
    for (const std::string& candidate : candidates) {
        size_t d = distance(word, candidate);
        // The strict comparison keeps the earlier candidate on a tie, so the order of the list
        // decides.
        if (best.empty() || d < bestDistance) {
            best = candidate;
            bestDistance = d;
        }
    }
    // One slip is allowed per three letters of the shorter word, and at least one. "gian" for
    // "gain" has distance 1 with 4 / 3 = 1 allowed and passes; "stat" for "status" has distance 2
    // with 1 allowed and needs the prefix rule below.
    size_t allowed = std::max<size_t>(1, std::min(word.size(), best.size()) / 3);
    // A word that starts the candidate ("stat" for "status") is meant too.
    bool prefix = word.size() >= 3 && best.compare(0, word.size(), word) == 0;
    return !best.empty() && (bestDistance <= allowed || prefix) ? best : std::string();
}

const std::vector<ArgumentRule>& argumentTable() { return arguments(); }

// The result points into the static table, so it stays valid and must not be freed.
const ArgumentRule* findArgument(const std::string& command, const std::string& name) {
    for (const ArgumentRule& rule : arguments()) {
        if (command == rule.command && (name == rule.argument || name == rule.member)) return &rule;
    }
    return nullptr;
}

std::vector<ArgumentRange> argumentRanges(const std::string& command) {
    std::vector<ArgumentRange> ranges;
    for (const ArgumentRule& rule : arguments()) {
        if (command == rule.command) ranges.push_back(ArgumentRange{rule.argument, rule.field, rule.library});
    }
    return ranges;
}

// The finite test has to come first: NaN compares false with both limits, so for a rule that isn't
// whole it would pass the range checks.
std::string argumentProblem(const ArgumentRule& rule, const Profile& profile, double value) {
    const std::string what = rule.argument;
    if (!std::isfinite(value)) return what + ": " + numberText(value) + " is not a number";
    if (rule.whole && std::floor(value) != value) return what + ": '" + numberText(value) + "' is not a whole number";
    if (value < rule.lowest || value > rule.highest) {
        if (rule.whole) {
            return what + ": " + numberText(value) + " is out of range: give " + numberText(rule.lowest) + " to " +
                   numberText(rule.highest);
        }
        return what + ": " + numberText(value) + " is outside " + numberText(rule.lowest) + " to " +
               numberText(rule.highest) + " (what the library sends)";
    }
    // The profile can only narrow the library's range. It has no say when it lacks the field or
    // gives just one of the two limits.
    const FieldLabel* field = profile.field(rule.field);
    if (field && field->minimum && field->maximum && (value < *field->minimum || value > *field->maximum)) {
        return what + ": " + numberText(value) + " is outside " + profile.rangeText(rule.field);
    }
    return std::string();
}

// `value` may already be written when the number parses but is then refused for its range, so
// callers go by the returned text and not by `value`.
std::string argumentProblem(const ArgumentRule& rule, const Profile& profile, const std::string& word, double& value) {
    const std::string what = rule.argument;
    // strtoll and strtod set errno on failure but never clear it, so an older ERANGE would refuse
    // a good word.
    errno = 0;
    char* end = nullptr;
    // Decimal, or hexadecimal with 0x; a leading zero does not mean octal.
    bool hexadecimal = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    if (rule.whole) {
        long long whole = std::strtoll(word.c_str(), &end, hexadecimal ? 16 : 10);
        // `end` must reach the terminator, which refuses "12x". An empty word would pass that
        // test, hence its own check. A bare "0x" is too short to count as hexadecimal, is read in
        // base 10 and stops at the x.
        if (word.empty() || end == nullptr || *end != '\0' || errno == ERANGE) {
            return what + ": '" + word + "' is not a whole number";
        }
        // A double holds whole numbers exactly up to 2^53, far above the table's largest limit of
        // 4294967295.
        value = static_cast<double>(whole);
    } else {
        value = std::strtod(word.c_str(), &end);
        if (word.empty() || end == nullptr || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
            return what + ": '" + word + "' is not a number";
        }
    }
    return argumentProblem(rule, profile, value);
}

std::string argumentProblem(const ArgumentRule& rule, const Profile& profile, const JsonValue& given, double& value) {
    // A number the page sent as text reads as the same word typed would.
    if (given.isString()) return argumentProblem(rule, profile, given.asString(), value);
    // Null, booleans, arrays and objects end here with `value` untouched; the message shows them
    // as JSON text.
    if (!given.isNumber()) {
        return std::string(rule.argument) + ": " + given.dump(0) + (rule.whole ? " is not a whole number" : " is not a number");
    }
    value = given.asDouble();
    return argumentProblem(rule, profile, value);
}

double argumentValue(const Profile& profile, const std::string& command, const std::string& argument,
                     const std::string& word) {
    const ArgumentRule* rule = findArgument(command, argument);
    // A name missing from the table is a mismatch inside the tool, not a typing error, so it
    // carries the default exitFailure and not exitUsage.
    if (rule == nullptr) throw ToolError{"the tool knows no argument " + argument + " of " + command};
    double value = 0.0;
    std::string problem = argumentProblem(*rule, profile, word, value);
    if (!problem.empty()) usageError(problem);
    return value;
}

std::string positionSetProblem(long long set) {
    if (set < 4 || set > 6) return "there are position sets 4, 5 and 6 (set n holds n positions)";
    return std::string();
}

// The call fills three pairs of bounds; the text uses the first as millimetres and the second as
// inches.
std::string calibratorRange(TAVIXLink* link) {
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    uint16_t steps = 0;
    if (tavix_get_calibrator_bounds(link, &lo[0], &hi[0], &lo[1], &hi[1], &lo[2], &hi[2], &steps) != TAVIX_OK) {
        return std::string();
    }
    return formatFixed(lo[0], 2) + " to " + formatFixed(hi[0], 2) + " mm, " + formatFixed(lo[1], 3) + " to " +
           formatFixed(hi[1], 3) + " in, steps 0 to " + std::to_string(steps);
}

std::string refusedTargetHint(TAVIXLink* link, int32_t status) {
    // A refused target is most often outside the calibrator's range: say what it is.
    if (status != TAVIX_ERR_INVALID_PARAMETER) return std::string();
    std::string range = calibratorRange(link);
    return range.empty() ? std::string() : " (the calibrator's range: " + range + ")";
}

// The decimals give similar resolution in each unit: 0.01 mm equals 0.001 cm, and 0.001 in is
// 0.0254 mm.
std::string lengthText(double value, TAVIXCalibratorUnit unit) {
    switch (unit) {
    case TAVIX_UNIT_INCH: return formatFixed(value, 3) + " in";
    case TAVIX_UNIT_CENTIMETRE: return formatFixed(value, 3) + " cm";
    default: return formatFixed(value, 2) + " mm";
    }
}

// The link is asked about the probe only after an invalid-parameter status; the short circuit
// spares other failures a further call.
std::string absentProbe(TAVIXLink* link, int32_t status, int probe) {
    if (status != TAVIX_ERR_INVALID_PARAMETER || tavix_is_probe_present(link, probe) == TAVIX_OK) return std::string();
    return "probe " + std::to_string(probe) + " is not plugged in";
}

std::string fieldName(const std::string& id) {
    const FieldInfo* field = findField(id);
    if (field == nullptr) throw std::logic_error("the field table has no field " + id);
    return field->name;
}

JsonValue failureJson(int32_t status, const std::string& message, int exitCode, const std::string& deviceText,
                      bool withExitCode) {
    JsonValue error = JsonValue::object();
    error.set("status", status);
    const StatusInfo* info = status != 0 ? findStatus(status) : nullptr;
    // A status found in the table gives its own name. Status 0, or one the table lacks, is named
    // by the exit code instead.
    error.set("name", info ? info->name : exitCode == exitUsage ? "TAVIX_TOOL_USAGE" : "TAVIX_TOOL_FAILURE");
    error.set("message", message);
    if (withExitCode) error.set("exitCode", exitCode);
    // Device text passed along with any other status is dropped.
    if (status == TAVIX_ERR_DEVICE_MESSAGE && !deviceText.empty()) error.set("deviceText", deviceText);
    JsonValue document = JsonValue::object();
    document.set("error", error);
    return document;
}

namespace {

JsonValue pair(unsigned first, unsigned second) {
    JsonValue both = JsonValue::array();
    both.push(first);
    both.push(second);
    return both;
}

} // namespace

// Settings 2 to 5 hold two values each and go in as two-element arrays, in index order.
void addSettingsFields(Report& report, const TAVIXSettings& s) {
    report.add("settings.setting0", static_cast<unsigned long long>(s.setting0));
    report.add("settings.setting1", static_cast<unsigned>(s.setting1));
    report.add("settings.setting2", pair(s.setting2[0], s.setting2[1]));
    report.add("settings.setting3", pair(s.setting3[0], s.setting3[1]));
    report.add("settings.setting4", pair(s.setting4[0], s.setting4[1]));
    report.add("settings.setting5", pair(s.setting5[0], s.setting5[1]));
    report.add("settings.setting6", static_cast<unsigned>(s.setting6));
    report.add("settings.setting7", static_cast<unsigned>(s.setting7));
}

void addPositionSetFields(Report& report, const TAVIXPositionSettings& positions) {
    report.add("report.selectedPositionSet", static_cast<unsigned>(positions.selectedPositionSet));
    const uint16_t* sets[3] = {positions.positionSet4Steps, positions.positionSet5Steps, positions.positionSet6Steps};
    report.list("report.positionSets");
    for (int i = 0; i < 3; ++i) {
        JsonValue steps = JsonValue::array();
        // Set 4 + i has 4 + i steps, so i = 2 reads six entries of positionSet6Steps. The order of
        // `sets` must match, or the loop would run past a shorter array.
        for (int k = 0; k < 4 + i; ++k) steps.push(static_cast<unsigned>(sets[i][k]));
        report.row().add("positionSet.set", 4 + i).add("positionSet.steps", steps);
    }
    report.end();
}

// `kind` says which member of the value is to be read. A kind outside the four cases gives a
// default JsonValue.
JsonValue queryValue(const tavixqueries::Value& value) {
    switch (value.kind) {
    case tavixqueries::ValueKind::unsignedInteger: return value.unsignedInteger;
    case tavixqueries::ValueKind::signedInteger: return value.signedInteger;
    case tavixqueries::ValueKind::real: return value.real;
    case tavixqueries::ValueKind::flag: return value.flag;
    }
    return JsonValue();
}

int32_t addQuerySection(Report& report, TAVIXLink* link, const tavixqueries::Query& query) {
    tavixqueries::Value values[tavixqueries::mostFields];
    // The call comes before the section is opened, so a failure leaves the report as it was. Only
    // negative statuses count as failures; zero and positive ones are returned with the section
    // added.
    int32_t status = query.call(link, values);
    if (status < 0) return status;
    report.section(std::string("report.") + query.group);
    for (int i = 0; i < query.fieldCount; ++i) report.add(query.fields[i].id, queryValue(values[i]));
    report.end();
    return status;
}

std::vector<const tavixqueries::Query*> generatedQueries() {
    std::vector<const tavixqueries::Query*> found;
    // The loop variable must stay a reference: the collected pointers refer to the table's own
    // entries, and a copy would leave them dangling.
    for (const tavixqueries::Query& query : tavixqueries::queries) {
        if (query.generatedBody) found.push_back(&query);
    }
    return found;
}

const char* eventTypeText(int32_t type) {
    for (const tavixprotocol::EventClass& event : tavixprotocol::eventClasses) {
        if (event.type == type) return event.typeName;
    }
    return "unknown";
}

std::vector<int32_t> eventTypes() {
    std::vector<int32_t> types;
    for (const tavixprotocol::EventClass& event : tavixprotocol::eventClasses) types.push_back(event.type);
    return types;
}

} // namespace tavix
