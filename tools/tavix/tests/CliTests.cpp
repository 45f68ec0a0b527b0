// The tool as an engineer uses it: each test starts the built tool as a
// child process against the simulated instrument (its default bus: one
// instrument, TVX00001) and checks what it prints, writes and exits with.
// Every run has a response time-out and a hard deadline.
#include "ChildProcess.h"
#include "FieldTable.h"
#include "HexFile.h"
#include "JsonValue.h"
#include "TAVIXQueryTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using tavixtest::ChildResult;

namespace {

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// The tool against the simulator, with a response time-out and a deadline.
ChildResult tool(const std::vector<std::string>& args, double deadlineSeconds = 30.0) {
    std::vector<std::string> all = {"--timeout", "2000", "--sim"};
    all.insert(all.end(), args.begin(), args.end());
    ChildResult result = tavixtest::runChild(tavixtest::toolPath(), all, deadlineSeconds);
    EXPECT_FALSE(result.timedOut) << "tavix " << joined(args) << " outlived its deadline";
    // Windows writes text lines with CR LF; the checks read them as LF.
    for (std::string* text : {&result.out, &result.err}) {
        std::string plain;
        for (size_t i = 0; i < text->size(); ++i) {
            if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
            plain += (*text)[i];
        }
        *text = plain;
    }
    return result;
}

std::string shown(const std::vector<std::string>& args, const ChildResult& r) {
    return "tavix " + joined(args) + "\nexit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out +
           "--- stderr\n" + r.err;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `word` stands in `text` as a word of its own (not inside a longer one).
bool hasWord(const std::string& text, const std::string& word) {
    auto letter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        bool before = at == 0 || !letter(text[at - 1]);
        bool after = at + word.size() >= text.size() || !letter(text[at + word.size()]);
        if (before && after) return true;
    }
    return false;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        all.push_back(line);
    }
    return all;
}

size_t countPrefixed(const std::string& text, const std::string& prefix) {
    size_t n = 0;
    for (const auto& line : lines(text)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

long processId() {
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

// A folder of its own for the files of one test.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path = fs::temp_directory_path() /
               ("tavix_cli_" + std::to_string(processId()) + "_" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string file(const std::string& name, const std::string& content = std::string()) const {
        fs::path at = path / name;
        if (!content.empty()) {
            std::ofstream out(at, std::ios::binary);
            out << content;
        }
        return at.string();
    }
    fs::path path;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Expectation {
    std::vector<std::string> args;
    std::vector<std::string> fragments;
};

// Every case exits with `code` and shows each fragment on stdout (code 0)
// or stderr (otherwise); nothing printed holds an escape code, for the
// output is not a terminal.
void expectAll(const std::vector<Expectation>& cases, int code) {
    for (const Expectation& c : cases) {
        ChildResult r = tool(c.args);
        std::string context = shown(c.args, r);
        EXPECT_EQ(r.exitCode, code) << context;
        const std::string& where = code == 0 ? r.out : r.err;
        for (const std::string& fragment : c.fragments) EXPECT_TRUE(has(where, fragment)) << "'" << fragment << "' in\n" << context;
        EXPECT_FALSE(has(r.out + r.err, "\x1b")) << context;
    }
}

} // namespace

// ---- JSON and the field table ----------------------------------------------------

namespace {

using tavix::JsonValue;

// Every field name of the table, and every field id.
const std::set<std::string>& fieldNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> all;
        for (const tavix::FieldInfo& field : tavix::fieldTable()) all.insert(field.name);
        return all;
    }();
    return names;
}

// Keys of a document that are no field of the table ("fields" holds field
// ids, whose descriptions have keys of their own).
void strangeKeys(const JsonValue& value, std::vector<std::string>& strange) {
    if (value.isArray()) {
        for (const JsonValue& item : value.items()) strangeKeys(item, strange);
        return;
    }
    if (!value.isObject()) return;
    for (const auto& member : value.members()) {
        if (member.first == "fields") {
            for (const auto& field : member.second.members()) {
                if (!tavix::findField(field.first)) strange.push_back("fields." + field.first);
            }
            continue;
        }
        if (!fieldNames().count(member.first)) strange.push_back(member.first);
        strangeKeys(member.second, strange);
    }
}

JsonValue parsed(const std::string& text, const std::string& context) {
    try {
        return tavix::parseJson(text);
    } catch (const tavix::JsonError& error) {
        ADD_FAILURE() << "not JSON (line " << error.line << ", column " << error.column << ": " << error.message
                      << ")\n" << context;
        return JsonValue();
    }
}

// The names of the values (leaves) of a document's data, without the
// profile's description beside them.
void leafNames(const JsonValue& value, const std::string& key, std::set<std::string>& names) {
    if (value.isObject()) {
        for (const auto& member : value.members()) {
            if (member.first != "fields" && member.first != "profile") leafNames(member.second, member.first, names);
        }
    } else if (value.isArray() && value.size() > 0 && value.at(0).isObject()) {
        for (const JsonValue& item : value.items()) leafNames(item, key, names);
    } else if (!key.empty()) {
        names.insert(key);
    }
}

std::string simulatorProfileText() {
    fs::path tool(tavixtest::toolPath());
    return readFile((tool.parent_path() / "profiles" / "simulator.json").string());
}

} // namespace

TEST(CliJson, EveryCommandWritesOneDocumentOfTableNames) {
    TempDir dir;
    std::string image = dir.file("app.hex", tavix::hexText(std::vector<uint8_t>(64, 0x11), {0, 16, "\n"}));
    const std::vector<std::vector<std::string>> commands = {
        {"--version"},       {"list"},           {"info"},          {"status"},
        {"settings"},        {"positions"},      {"calibration"},   {"gain", "1"},
        {"gain", "2", "3"},  {"mic", "1", "2"},  {"heater", "1"},   {"heater", "1", "37.5"},
        {"rate", "0"},       {"move", "--step", "100", "--wait"},   {"abort"},
        {"tune", "--wait"},  {"reset", "preamp"}, {"reset", "setting", "4"},
        {"positions", "select", "5"},           {"calibration", "enable"},
        {"profile"},         {"flash", "--check", image},            {"fields"},
        {"query"}};
    for (const auto& command : commands) {
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), command.begin(), command.end());
        ChildResult r = tool(args);
        std::string context = shown(args, r);
        EXPECT_EQ(r.exitCode, 0) << context;
        JsonValue document = parsed(r.out, context);
        EXPECT_TRUE(document.isObject() || command[0] == "fields") << context;
        std::vector<std::string> strange;
        if (command[0] != "fields" && command[0] != "--version") strangeKeys(document, strange);
        EXPECT_TRUE(strange.empty()) << "keys outside the field table: " << strange.front() << "\n" << context;
    }
}

TEST(CliJson, ActionsSayOkAndFailuresAreJsonOnStandardError) {
    ChildResult r = tool({"--json", "rate", "25"});
    JsonValue ok = parsed(r.out, r.out);
    ASSERT_TRUE(ok.isObject());
    EXPECT_TRUE(ok.find("ok") && ok.find("ok")->asBool());
    EXPECT_EQ(ok.find("target")->find("rate")->asInt(), 25);

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        long long status;
        const char* name;
        const char* message;
    } cases[] = {
        {{"--json", "move", "--length", "500"}, 1, -52, "TAVIX_ERR_INVALID_PARAMETER", "the calibrator's range"},
        {{"--json", "frobnicate"}, 2, 0, "TAVIX_TOOL_USAGE", "unknown command 'frobnicate'"},
        {{"--json", "--serial", "TVX99999", "status"}, 1, 0, "TAVIX_TOOL_FAILURE", "no instrument with serial"},
    };
    for (const Case& c : cases) {
        ChildResult failed = tool(c.args);
        std::string context = shown(c.args, failed);
        EXPECT_EQ(failed.exitCode, c.exitCode) << context;
        EXPECT_TRUE(failed.out.empty()) << context;
        JsonValue document = parsed(failed.err, context);
        const JsonValue* error = document.find("error");
        ASSERT_TRUE(error && error->isObject()) << context;
        EXPECT_EQ(error->find("status")->asInt(), c.status) << context;
        EXPECT_EQ(error->find("name")->asString(), c.name) << context;
        EXPECT_TRUE(has(error->find("message")->asString(), c.message)) << context;
        EXPECT_EQ(error->find("exitCode")->asInt(), c.exitCode) << context;
    }
}

TEST(CliJson, TextAndJsonOfAQueryCarryTheSameFields) {
    // Without a profile the text labels are the neutral names, so every
    // value of the JSON document must show up in the text under its name.
    for (const std::vector<std::string>& query : std::vector<std::vector<std::string>>{
             {"info"}, {"status"}, {"settings"}, {"positions"}, {"calibration"}, {"gain", "1"}, {"heater", "2"}, {"list"},
             {"query"}}) {
        std::vector<std::string> args = {"--profile", "none"};
        args.insert(args.end(), query.begin(), query.end());
        ChildResult text = tool(args);
        args.insert(args.begin(), "--json");
        ChildResult json = tool(args);
        std::set<std::string> names;
        leafNames(parsed(json.out, shown(args, json)), "", names);
        EXPECT_FALSE(names.empty()) << shown(args, json);
        for (const std::string& name : names) {
            EXPECT_TRUE(has(text.out, name + " ") || has(text.out, " " + name + "\n") || has(text.out, name + "\n"))
                << "'" << name << "' of the JSON document is missing from the text\n" << text.out;
        }
    }
}

TEST(CliJson, WithoutAProfileNoLabelOfTheSimulatorAppears) {
    JsonValue profile = parsed(simulatorProfileText(), "the simulator's profile");
    ASSERT_TRUE(profile.isObject());
    std::set<std::string> labels;
    for (const auto& field : profile.find("fields")->members()) {
        if (const JsonValue* label = field.second.find("label")) labels.insert(label->asString());
        if (const JsonValue* codes = field.second.find("codes")) {
            for (const auto& code : codes->members()) labels.insert(code.second.asString());
        }
    }
    // Labels that are words of the tool's own messages or neutral names say
    // nothing about where they came from.
    for (const std::string& name : fieldNames()) labels.erase(name);
    // "date" is also a field type of the table.
    for (const char* word : {"none", "off", "on", "mm", "in", "cm", "moving", "valid", "state", "date"}) labels.erase(word);
    for (const std::vector<std::string>& query : std::vector<std::vector<std::string>>{
             {"info"}, {"status"}, {"settings"}, {"calibration"}, {"heater", "1"}, {"gain", "1"},
             {"monitor", "--rate", "200", "--count", "3"}, {"--json", "info"}, {"--json", "status"}}) {
        std::vector<std::string> args = {"--profile", "none"};
        args.insert(args.end(), query.begin(), query.end());
        ChildResult r = tool(args);
        ASSERT_EQ(r.exitCode, 0) << shown(args, r);
        for (const std::string& label : labels) {
            EXPECT_FALSE(hasWord(r.out, label)) << "the simulator's label '" << label << "' in\n" << shown(args, r);
        }
        EXPECT_TRUE(has(r.out, "no instrument profile") || has(r.out, "\"profile\": null")) << shown(args, r);
    }
}

TEST(CliJson, FieldDocumentsMatchTheTable) {
    std::string source = TAVIX_SOURCE_DIR;
#if defined(_WIN32)
    source = "Z:" + source; // the Linux file system under Wine
#endif
    ChildResult json = tool({"--json", "fields"});
    EXPECT_EQ(json.out, readFile(source + "/docs/fields.json"))
        << "docs/fields.json differs from the field table: tavix --json fields > docs/fields.json";
    ChildResult markdown = tool({"fields", "--markdown"});
    EXPECT_EQ(markdown.out, readFile(source + "/docs/fields.md"))
        << "docs/fields.md differs from the field table: tavix fields --markdown > docs/fields.md";
}

// ---- Command line -------------------------------------------------------------

TEST(CliUsage, HelpNamesEveryCommandAndTheRanges) {
    ChildResult r = tool({"--help"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* name : {"list", "info", "status", "move", "abort", "tune", "positions", "calibration", "gain", "mic",
                             "heater", "rate", "settings", "reset", "monitor", "record", "flash", "demo", "watch",
                             "fields", "profile", "reset-simulator", "query"}) {
        EXPECT_TRUE(has(r.out, std::string("\n  ") + name + " ")) << name;
    }
    EXPECT_TRUE(has(r.out, "--serial SERIAL"));
    EXPECT_TRUE(has(r.out, "Exit status: 0 success; 1"));
    expectAll({{{"move", "--help"}, {"usage: tavix move --length VALUE", "--wait", "Global options: see 'tavix --help'"}},
               {{"help", "record"}, {"usage: tavix record [--csv FILE|-] [--hdf5 FILE]", "--queue N"}},
               {{"gain", "--help"}, {"GAIN      0 to 255 (one byte); the instrument accepts 0 to 7 (profile simulator)"}},
               {{"--profile", "none", "gain", "--help"}, {"no profile gives a range"}},
               {{"flash", "--help"}, {"usage: tavix flash FILE.hex", "before anything is erased"}}},
              0);
    ChildResult own = tool({"gain", "--help"});
    EXPECT_FALSE(has(own.out, "--serial SERIAL")) << "a command's help leaves the global options to 'tavix --help'";
}

TEST(CliUsage, CommandLineMistakesExitWithTwo) {
    expectAll({{{}, {"usage: tavix [global options] COMMAND"}},
               {{"frobnicate"}, {"unknown command 'frobnicate'"}},
               {{"stauts"}, {"unknown command 'stauts' (did you mean 'status'?)"}},
               {{"--jsn", "list"}, {"unknown option --jsn (did you mean --json?)"}},
               {{"list", "--bogus"}, {"unknown option --bogus", "see 'tavix list --help'"}},
               {{"move", "--lenght", "3"}, {"unknown option --lenght (did you mean --length?)"}},
               {{"move"}, {"give one target"}},
               {{"move", "--length", "ten"}, {"'ten' is not a number"}},
               {{"move", "--step", "70000"}, {"out of range: give 0 to 65535"}},
               {{"rate", "-1"}, {"RATE: -1 is out of range: give 0 to 4294967295"}},
               {{"rate", "20000"}, {"RATE: 20000 is outside 0 to 10000 1/s (profile simulator)"}},
               {{"gain", "1", "9"}, {"GAIN: 9 is outside 0 to 7 (profile simulator)"}},
               {{"gain"}, {"missing probe number"}},
               {{"positions", "select", "7"}, {"position sets 4, 5 and 6"}},
               {{"record", "--count", "5"}, {"--csv FILE"}},
               {{"--profile", "none", "move", "--step", "5", "--wait"}, {"--wait follows the instrument's own report"}},
               {{"--index", "0", "--serial", "TVX00001", "list"}, {"not both"}}},
              2);
}

TEST(CliUsage, ProfilesAreCheckedWhenRead) {
    TempDir dir;
    struct Case {
        std::string content;
        const char* message;
    } cases[] = {
        {"{\"name\": \"x\", \"fields\": {\"measurement.valeu1\": {\"label\": \"a\"}}}",
         "\"measurement.valeu1\" is no field of the tool (did you mean \"measurement.value1\"?)"},
        {"{\"name\": \"x\", \"fields\": {\"probe.gain\": {\"lable\": \"a\"}}}", "unknown key \"lable\" (did you mean \"label\"?)"},
        {"{\"name\": \"x\", \"roles\": {\"moving\": \"nothing.here\"}}", "roles.moving: \"nothing.here\" is no field"},
        {"{\"name\": \"x\",\n \"fields\": [}", "line 2, column"},
        {"{\"fields\": {}}", "\"name\" is missing"},
    };
    for (const Case& c : cases) {
        std::string file = dir.file("bad.json", c.content);
        std::vector<std::string> args = {"--profile", file, "list"};
        ChildResult r = tool(args);
        EXPECT_EQ(r.exitCode, 1) << shown(args, r);
        EXPECT_TRUE(has(r.err, c.message)) << c.message << "\n" << shown(args, r);
    }
    std::vector<std::string> args = {"--profile", dir.file("missing.json"), "list"};
    ChildResult r = tool(args);
    EXPECT_EQ(r.exitCode, 1) << shown(args, r);
    EXPECT_TRUE(has(r.err, "cannot read the profile")) << shown(args, r);

    // A profile of one's own labels what it names; the rest stays neutral.
    std::string mine = dir.file("mine.json", "{\"name\": \"bench\", \"fields\": {\"settings.setting7\": {\"label\": \"knob\", \"unit\": \"V\"}}}");
    args = {"--profile", mine, "settings"};
    r = tool(args);
    EXPECT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_TRUE(has(r.out, "knob      5 V")) << shown(args, r);
    EXPECT_TRUE(has(r.out, "setting6  0")) << shown(args, r);
    EXPECT_TRUE(has(r.out, "instrument profile 'bench'")) << shown(args, r);
}

// ---- Queries --------------------------------------------------------------------

TEST(CliQueries, ListAndSelection) {
    expectAll({{{"list"}, {"index  serial", "    0  TVX00001"}},
               {{"--json", "list"}, {"\"count\": 1", "\"serial\": \"TVX00001\""}},
               {{"--serial", "tvx00001", "gain", "1"}, {"preamp gain  12 dB (2)"}}},
              0);
    expectAll({{{"--serial", "TVX99999", "status"}, {"no instrument with serial TVX99999 is attached (attached: TVX00001)"}},
               {{"--index", "2", "info"}, {"there is no instrument at index 2 (1 attached: TVX00001)"}}},
              1);
}

TEST(CliQueries, ShowWhatTheInstrumentReportsWithTheProfilesLabels) {
    expectAll({{{"info"},
                {"serial   TVX00001", "text2  0.1.4", "controllerSerial  TVX00001", "TP2400011, TP2400012",
                 "probes plugged in", "2024-03-11", "12 dB (2)", "position calibration date   2024-01-15",
                 "12.705 mm", "instrument profile 'simulator'"}},
               {{"status"},
                {"state                  idle (0)", "ready", "time stamp", "calibrator position    2.50 mm",
                 "unit0Second  102.50 mm", "steps        20000 steps", "2000, 6000, 10000, 14000"}},
               {{"settings"}, {"measurement rate         0 1/s", "front-panel brightness   5", "front-panel length unit  mm (0)"}},
               {{"positions"}, {"1000, 4600, 8200, 11800, 15400, 19000", "97.5"}},
               {{"positions", "--unit", "in"}, {"unit", "in"}},
               {{"calibration"}, {"positionCalibrations", "factory", "2021-03-01", "past 1", "boreDiameters", "12.700"}},
               {{"heater", "1"}, {"heater set point   off (0)", "probe temperature  23.00"}},
               {{"--profile", "none", "info"}, {"temperature2", "setting4", "value1  20240115"}}},
              0);
}

// The described queries (TAVIXQueryTable.h): every one, the named groups,
// and a group the description does not have; the status shows the queries
// whose body is the description's after what it reads by hand.
TEST(CliQueries, QueryShowsTheDescribedQueriesByGroup) {
    // Every field of a query is a field of the tool, in a group report holds.
    for (const tavixqueries::Query& q : tavixqueries::queries) {
        SCOPED_TRACE(q.group);
        const tavix::FieldInfo* container = tavix::findField(std::string("report.") + q.group);
        ASSERT_TRUE(container != nullptr) << "no container report." << q.group;
        EXPECT_STREQ(container->type, "object");
        for (int i = 0; i < q.fieldCount; ++i) EXPECT_TRUE(tavix::findField(q.fields[i].id) != nullptr) << q.fields[i].id;
    }
    // The field names of a query's section in a document.
    auto sectionNames = [](const JsonValue& document, const tavixqueries::Query& q) {
        std::set<std::string> names;
        if (const JsonValue* section = document.find(q.group)) {
            for (const auto& member : section->members()) names.insert(member.first);
        }
        return names;
    };
    auto queryNames = [](const tavixqueries::Query& q) {
        std::set<std::string> names;
        for (int i = 0; i < q.fieldCount; ++i) {
            const tavix::FieldInfo* field = tavix::findField(q.fields[i].id);
            names.insert(field ? field->name : q.fields[i].id);
        }
        return names;
    };
    const tavixqueries::Query& last = tavixqueries::queries[tavixqueries::queryCount - 1];
    const tavixqueries::Query& first = tavixqueries::queries[0];
    struct Case {
        std::vector<std::string> groups; // none: every query
        std::vector<const tavixqueries::Query*> shown;
    };
    std::vector<Case> cases = {{{}, {}}, {{last.group}, {&last}}, {{last.group, first.group, last.group}, {&last, &first}}};
    for (const tavixqueries::Query& q : tavixqueries::queries) cases[0].shown.push_back(&q);
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--json", "query"};
        args.insert(args.end(), c.groups.begin(), c.groups.end());
        ChildResult r = tool(args);
        ASSERT_EQ(r.exitCode, 0) << shown(args, r);
        JsonValue document = parsed(r.out, shown(args, r));
        EXPECT_EQ(document.find("serial")->asString(), "TVX00001");
        std::vector<std::string> sections;
        for (const auto& member : document.members()) {
            if (member.second.isObject() && member.first != "fields") sections.push_back(member.first);
        }
        std::vector<std::string> expected;
        for (const tavixqueries::Query* q : c.shown) {
            expected.push_back(q->group);
            EXPECT_EQ(sectionNames(document, *q), queryNames(*q)) << shown(args, r);
        }
        EXPECT_EQ(sections, expected) << shown(args, r);
        // The text shows each section under its group, with the profile's labels.
        args.erase(args.begin());
        ChildResult text = tool(args);
        EXPECT_EQ(text.exitCode, 0) << shown(args, text);
        for (const std::string& group : expected) EXPECT_TRUE(has(text.out, "\n" + group + "\n")) << shown(args, text);
        EXPECT_TRUE(has(text.out, "instrument profile 'simulator'")) << shown(args, text);
    }
    expectAll({{{"query", "--profile", "none", "clock"}, {"clock\n  timeStamp  "}},
               {{"query", "clock"}, {"clock\n  time stamp  "}}},
              0);

    // A group no query has is a usage error that names every group, as the help does.
    std::string every;
    for (const tavixqueries::Query& q : tavixqueries::queries) every += (every.empty() ? "" : ", ") + std::string(q.group);
    expectAll({{{"query", "nothing"}, {"unknown group 'nothing'", every, "see 'tavix query --help'"}},
               {{"query", std::string(first.group) + "x"}, {"(did you mean '" + std::string(first.group) + "'?)"}},
               {{"query", last.group, "nothing"}, {"unknown group 'nothing'"}}},
              2);
    ChildResult help = tool({"query", "--help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    for (const tavixqueries::Query& q : tavixqueries::queries) {
        EXPECT_TRUE(has(help.out, std::string("\n  ") + q.group + " ")) << q.group << "\n" << help.out;
        EXPECT_TRUE(has(help.out, q.exportName)) << help.out;
    }

    // The status shows the queries whose body is the description's after its own sections.
    ChildResult status = tool({"--json", "status"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    JsonValue document = parsed(status.out, status.out);
    std::vector<std::string> sections;
    for (const auto& member : document.members()) {
        if (member.second.isObject() && member.first != "fields") sections.push_back(member.first);
    }
    std::vector<std::string> expected = {"systemStatus", "readiness", "clock", "bounds"};
    for (const tavixqueries::Query& q : tavixqueries::queries) {
        if (!q.generatedBody) continue;
        expected.push_back(q.group);
        EXPECT_EQ(sectionNames(document, q), queryNames(q)) << status.out;
    }
    EXPECT_EQ(sections, expected) << status.out;
}

// ---- Commands ---------------------------------------------------------------------

TEST(CliCommands, InstrumentAcknowledgesTheActions) {
    expectAll({{{"move", "--length", "30", "--wait"},
                {"moving to 30.00 mm", "the calibrator stands still after", "calibrator position    30.00 mm",
                 "calibrator step        5500 steps"}},
               {{"move", "--length", "1", "--unit", "in"}, {"moving to 1.000 in"}},
               {{"move", "--step", "100", "--wait"}, {"calibrator step        100 steps"}},
               {{"move", "--position", "2", "--set", "5", "--wait"}, {"calibrator position    52.50 mm"}},
               {{"move", "--position", "1"}, {"moving to position 1 of the selected set"}},
               {{"tune", "--wait"}, {"tuning the calibrator", "calibrator position    2.50 mm"}},
               {{"abort"}, {"calibrator stopped", "calibrator step        0 steps"}},
               {{"positions", "select", "6"}, {"position set 6 selected"}},
               {{"positions", "store", "4", "1", "--step", "1234"}, {"position 1 of set 4 stored: step 1234"}},
               {{"positions", "store", "5", "0", "--length", "12.5"}, {"stored: 12.50 mm"}},
               {{"gain", "2", "3"}, {"probe 2: preamp gain set to 18 dB (3)"}},
               {{"mic", "1", "2"}, {"probe 1: microphone low-frequency response set to 2"}},
               {{"heater", "1", "37.5"}, {"probe 1: heater set point set to 37.50 °C"}},
               {{"heater", "2", "0"}, {"probe 2: heater set point set to off (0)"}},
               {{"rate", "25"}, {"measurement rate set to 25 1/s"}},
               {{"rate", "0"}, {"measurement stream stopped"}},
               {{"reset", "preamp"}, {"preamps reset"}},
               {{"reset", "defaults"}, {"every setting back to its default"}},
               {{"reset", "setting", "4"}, {"heater set point (setting 4) back to its default"}},
               {{"reset", "instrument"}, {"instrument restarting"}},
               {{"calibration", "enable"}, {"calibration changes enabled"}},
               {{"calibration", "bore", "12.71"}, {"bore diameter set to 12.710"}},
               {{"calibration", "factory", "position"}, {"factory position calibration in use"}},
               {{"calibration", "past", "bore", "1"}, {"past bore diameter 1 in use"}},
               {{"calibration", "auto", "50", "--wait"}, {"automatic calibration started", "calibration done", "2024-01-16"}},
               {{"calibration", "abort"}, {"calibration stopped"}}},
              0);
}

TEST(CliCommands, RefusalsNameTheStatusAndItsNumber) {
    expectAll({{{"gain", "4"}, {"reading the gain of probe 4: probe 4 is not plugged in"}},
               {{"move", "--length", "500"},
                {"moving to 500.00 mm: TAVIX_ERR_INVALID_PARAMETER (-52): a value is out of range",
                 "the calibrator's range: 2.50 to 102.50 mm"}},
               {{"--profile", "none", "heater", "1", "99"}, {"TAVIX_ERR_INVALID_PARAMETER (-52)"}},
               {{"calibration", "past", "position", "5"}, {"returning to past position calibration 5: TAVIX_ERR_INVALID_PARAMETER (-52)"}}},
              1);
}

// ---- Measurement stream -------------------------------------------------------------

TEST(CliStream, MonitorWritesPlainLinesOffATerminal) {
    std::vector<std::string> args = {"monitor", "--rate", "200", "--count", "20"};
    ChildResult r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_EQ(countPrefixed(r.out, "measurement time stamp="), 20u) << shown(args, r);
    EXPECT_TRUE(has(r.out, "event settings: measurement rate [0] = 200 1/s")) << shown(args, r);
    EXPECT_TRUE(has(r.out, "20 measurements and ")) << shown(args, r);
    EXPECT_FALSE(has(r.out, "\x1b"));

    args = {"--json", "monitor", "--rate", "200", "--count", "5"};
    r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    std::vector<std::string> all = lines(r.out);
    ASSERT_GE(all.size(), 7u) << shown(args, r);
    EXPECT_EQ(parsed(all.front(), r.out).find("kind")->asString(), "header");
    EXPECT_EQ(parsed(all.back(), r.out).find("kind")->asString(), "summary");
    size_t measurements = 0;
    for (const auto& line : all) {
        JsonValue record = parsed(line, shown(args, r));
        std::vector<std::string> strange;
        strangeKeys(record, strange);
        EXPECT_TRUE(strange.empty()) << strange.front() << " in " << line;
        if (record.find("kind")->asString() == "measurement") ++measurements;
    }
    EXPECT_EQ(measurements, 5u) << shown(args, r);
}

TEST(CliStream, AtRateZeroTheStreamCommandsSaySoAndEnd) {
    TempDir dir;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"monitor", "--count", "3"}, {"record", "--csv", dir.file("m.csv"), "--count", "3"}}) {
        ChildResult r = tool(args);
        EXPECT_EQ(r.exitCode, 1) << shown(args, r);
        EXPECT_TRUE(has(r.err, "the instrument's measurement rate is 0, so no measurements come")) << shown(args, r);
        EXPECT_TRUE(has(r.err, "no measurement arrived in 2 s")) << shown(args, r);
        EXPECT_TRUE(has(r.err, "start it with --rate N")) << shown(args, r);
    }
}

// The cells of a CSV row (quoted cells with commas and doubled quotes).
std::vector<std::string> csvCells(const std::string& row) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t i = 0; i < row.size(); ++i) {
        char c = row[i];
        if (quoted && c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
            cells.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

// A recording's CSV: its comment lines, its header's cells, its rows by kind.
struct Recording {
    std::string comments;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> measurements;
    std::vector<std::vector<std::string>> events;
    std::vector<std::string> strange; // rows of another kind or width
};

Recording readRecording(const std::string& text) {
    Recording r;
    for (const auto& line : lines(text)) {
        if (line.rfind("#", 0) == 0) {
            r.comments += line + "\n";
            continue;
        }
        std::vector<std::string> cells = csvCells(line);
        if (r.header.empty()) r.header = cells;
        else if (cells.size() != r.header.size()) r.strange.push_back(line);
        else if (cells[0] == "measurement") r.measurements.push_back(cells);
        else if (cells[0] == "event") r.events.push_back(cells);
        else r.strange.push_back(line);
    }
    return r;
}

TEST(CliStream, RecordWritesMetadataTheStateAHeaderWithUnitsAndTypedRows) {
    TempDir dir;
    std::string csv = dir.file("m.csv");
    std::vector<std::string> args = {"record", "--csv", csv, "--rate", "200", "--count", "50"};
    ChildResult r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_TRUE(has(r.out, "recorded 50 measurements to")) << shown(args, r);
    EXPECT_TRUE(has(r.out, "none lost")) << shown(args, r);
#if !defined(_WIN32)
    EXPECT_EQ(fs::status(csv).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    Recording rec = readRecording(readFile(csv));
    EXPECT_TRUE(rec.strange.empty()) << rec.strange.front();
    const std::vector<std::string> header = {"kind",  "hostTime [UTC]", "timeStamp [\xc2\xb5s]", "flag1",
                                             "flag2", "value1 [counts]", "value2 [counts]",       "value3 [counts]",
                                             "value4", "type", "typeName", "text", "data"};
    EXPECT_EQ(rec.header, header);
    ASSERT_EQ(rec.measurements.size(), 50u);
    // value4 is the simulator's running number: no row missing, none twice,
    // and the rows in the order they came, each with the host's UTC time.
    for (size_t i = 0; i < rec.measurements.size(); ++i) {
        const auto& row = rec.measurements[i];
        EXPECT_EQ(row[8], std::to_string(i)) << "row " << i;
        EXPECT_EQ(row[1].size(), 27u) << row[1];
        EXPECT_EQ(row[1].back(), 'Z') << row[1];
        EXPECT_EQ(row[9] + row[10] + row[11] + row[12], "") << "a measurement's event cells are empty";
        if (i > 0) {
            EXPECT_GT(std::stoull(row[2]), std::stoull(rec.measurements[i - 1][2]));
            EXPECT_GE(row[1], rec.measurements[i - 1][1]);
        }
    }
    // The rate set at the start: a settings event, in words and as its bytes.
    auto rateEvent = std::find_if(rec.events.begin(), rec.events.end(), [](const std::vector<std::string>& row) {
        return row[11] == "settings: measurement rate [0] = 200 1/s";
    });
    ASSERT_NE(rateEvent, rec.events.end()) << readFile(csv);
    EXPECT_EQ((*rateEvent)[9], "0");
    EXPECT_EQ((*rateEvent)[10], "TAVIX_EVENT_SETTINGS");
    EXPECT_EQ((*rateEvent)[12].size(), 53u * 3 - 1);
    EXPECT_EQ((*rateEvent)[3] + (*rateEvent)[8], "") << "an event's measurement cells are empty";
    for (const char* item :
         {"# serial: TVX00001\n", "# firmware: 0.1.4\n", "# library: ", "# tool: ", "# rate: 200\n", "# startTime: 2",
          "Z\n", "# profile: simulator", "# label: value4 = running number\n",
          "# state: settings.setting0 = 200 (measurement rate: 200 1/s)\n",
          "# state: probes.1.serial = \"TP2400011\"\n",
          "# state: probes.2.gain = 2 (preamp gain: 12 dB (2))\n",
          "# state: systemStatus.out2 = 2.5 (calibrator position: 2.50 mm)\n",
          "# state: systemStatus.out9 = 0 (state: idle (0))\n"}) {
        EXPECT_TRUE(has(rec.comments, item)) << item << "\n" << rec.comments;
    }

    // To standard output: the rows there, the summary on standard error;
    // without a profile the columns and the state keep their neutral names.
    args = {"--profile", "none", "record", "--csv", "-", "--rate", "200", "--count", "10"};
    r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    rec = readRecording(r.out);
    EXPECT_EQ(rec.measurements.size(), 10u) << shown(args, r);
    EXPECT_EQ(rec.header, (std::vector<std::string>{"kind", "hostTime [UTC]", "timeStamp", "flag1", "flag2", "value1",
                                                    "value2", "value3", "value4", "type", "typeName", "text", "data"}));
    EXPECT_TRUE(has(rec.comments, "# state: settings.setting0 = 200\n")) << rec.comments;
    EXPECT_TRUE(has(r.err, "recorded 10 measurements to standard output")) << shown(args, r);
    EXPECT_FALSE(fs::exists("-"));

    args = {"record", "--csv", "/nonexistent/folder/x.csv", "--rate", "200", "--count", "1"};
    r = tool(args);
    EXPECT_EQ(r.exitCode, 1) << shown(args, r);
    EXPECT_TRUE(has(r.err, "cannot write /nonexistent/folder/x.csv: ")) << shown(args, r);

#if defined(_WIN32)
    // The Windows build has no HDF5, and says so.
    args = {"record", "--hdf5", dir.file("m.h5"), "--rate", "200", "--count", "1"};
    r = tool(args);
    EXPECT_EQ(r.exitCode, 2) << shown(args, r);
    EXPECT_TRUE(has(r.err, "this build of tavix has no HDF5")) << shown(args, r);
    EXPECT_TRUE(has(tool({"--help"}).out, "(this build has no HDF5)"));
#else
    EXPECT_TRUE(has(tool({"--help"}).out, "record measurements and events to CSV or HDF5"));
#endif
}

TEST(CliStream, RecordCountsWhatTheQueueOverflowLost) {
    // A queue of 5 drained every 200 ms while 2000 measurements a second
    // arrive: most are lost, and the tool says how many.
    TempDir dir;
    std::string csv = dir.file("m.csv");
    std::vector<std::string> args = {"record", "--csv",   csv, "--rate", "2000", "--queue",
                                     "5",      "--interval", "200", "--seconds", "1"};
    ChildResult r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_TRUE(has(r.out, "the queue reached its bound of 5")) << shown(args, r);
    unsigned long recorded = 0, lost = 0;
    size_t at = r.out.find("recorded ");
    ASSERT_NE(at, std::string::npos) << shown(args, r);
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "recorded %lu measurements", &recorded), 1);
    at = r.out.find("lost ");
    ASSERT_NE(at, std::string::npos) << shown(args, r);
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "lost %lu", &lost), 1);
    EXPECT_GT(lost, recorded) << shown(args, r);
    EXPECT_EQ(readRecording(readFile(csv)).measurements.size(), recorded);
}

// ---- The simulated instrument on the desk -------------------------------------------

namespace {

// Runs the tool with the simulator's state kept in `file` for the scope.
class KeptState {
public:
    explicit KeptState(const std::string& file) { tavixtest::setEnvironment("TAVIX_SIM_STATE", file); }
    ~KeptState() { tavixtest::setEnvironment("TAVIX_SIM_STATE", "off"); }
};

double calibratorPosition(const ChildResult& r) {
    JsonValue status = tavix::parseJson(r.out);
    return status.find("systemStatus")->find("out2")->asDouble();
}

} // namespace

TEST(CliSimulatorState, PersistsAcrossProcessesUntilReset) {
    TempDir dir;
    std::string state = dir.file("state.txt");
    {
        KeptState kept(state);
        ChildResult moved = tool({"move", "--length", "32.5", "--wait"});
        ASSERT_EQ(moved.exitCode, 0) << moved.err;
        tool({"gain", "2", "5"});
        ChildResult status = tool({"--json", "status"});
        ASSERT_EQ(status.exitCode, 0) << status.err;
        EXPECT_DOUBLE_EQ(calibratorPosition(status), 32.5) << status.out;
        EXPECT_TRUE(has(tool({"gain", "2"}).out, "30 dB (5)"));

        ChildResult reset = tool({"reset-simulator"});
        EXPECT_EQ(reset.exitCode, 0) << reset.err;
        EXPECT_TRUE(has(reset.out, "back to its first state")) << reset.out;
        EXPECT_DOUBLE_EQ(calibratorPosition(tool({"--json", "status"})), 2.5);
    }
    // Without a state file every process starts afresh.
    tool({"move", "--length", "40", "--wait"});
    EXPECT_DOUBLE_EQ(calibratorPosition(tool({"--json", "status"})), 2.5);
}

// ---- Firmware update ----------------------------------------------------------------

namespace {

std::string dataRecord(uint16_t offset, const std::vector<uint8_t>& data) {
    std::string text = tavix::hexText(data, {offset, 255, "\n"});
    return text.substr(0, text.find('\n') + 1); // without its end-of-file record
}

} // namespace

TEST(CliFlash, ProgramsVerifiesAndStartsTheApplication) {
    TempDir dir;
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    // Across the 64 KiB boundary: an extended linear address record on the way.
    std::string file = dir.file("app.hex", tavix::hexText(bytes, {0xFA00, 32, "\n"}));
    std::vector<std::string> args = {"flash", file};
    ChildResult r = tool(args, 60.0);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    for (const char* fragment : {"firmware 0.1.4; restarting into the bootloader", "bootloader 1.2", "erasing",
                                 "programming 100%", "2.9 KiB / 2.9 KiB", "96/96 records", "verified: CRC 0x",
                                 "over 3000 bytes matches the file", "firmware updated: 0.1.4 -> 0.1.4"}) {
        EXPECT_TRUE(has(r.out, fragment)) << fragment << "\n" << shown(args, r);
    }
    EXPECT_TRUE(has(r.err, "warning: the firmware version did not change (0.1.4 before and after)")) << shown(args, r);

    args = {"flash", file, "--check"};
    r = tool(args);
    EXPECT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_TRUE(has(r.out, "the file is a valid image")) << shown(args, r);
    EXPECT_FALSE(has(r.out, "bootloader"));
}

TEST(CliFlash, RefusesAMalformedFileOrOneOutsideTheRangeBeforeErasing) {
    TempDir dir;
    std::string good = dataRecord(0, {1, 2, 3, 4});
    std::string badChecksum = good.substr(0, good.size() - 3) + "00\n";
    struct Case {
        std::string content;
        const char* message;
    } cases[] = {
        {good + good.substr(0, 5) + "X" + good.substr(6) + ":00000001FF\n", "line 2: 'X' at column 6"},
        {good + dataRecord(16, {5}) + badChecksum + ":00000001FF\n", "line 3: checksum is 0x00"},
        {good + dataRecord(16, {5}), "line 3: the file ends without an end-of-file record"},
        {tavix::hexText(std::vector<uint8_t>(32, 0x22), {0x1FFF0, 16, "\n"}),
         "line 4 writes address 0x00020000, outside the application's flash 0x00000000 to 0x0001FFFF (profile simulator)"},
    };
    for (const Case& c : cases) {
        std::string file = dir.file("bad.hex", c.content);
        for (const char* check : {"", "--check"}) {
            std::vector<std::string> args = {"flash", file};
            if (*check) args.push_back(check);
            ChildResult r = tool(args);
            EXPECT_EQ(r.exitCode, 1) << shown(args, r);
            EXPECT_TRUE(has(r.err, c.message)) << shown(args, r);
            if (!*check) {
                EXPECT_TRUE(has(r.err, "nothing was erased")) << shown(args, r);
            }
            EXPECT_FALSE(has(r.out, "bootloader")) << shown(args, r);
        }
    }
    std::vector<std::string> args = {"flash", dir.file("missing.hex")};
    ChildResult r = tool(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "cannot read")) << shown(args, r);
    args = {"--profile", "none", "flash", "--check", dir.file("ok.hex", good + ":00000001FF\n")};
    r = tool(args);
    EXPECT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_TRUE(has(r.err, "are unchecked: no instrument profile declares the application's flash range")) << shown(args, r);
}

TEST(CliFlash, AFailedUpdateLeavesTheBootloaderAndAGoodImageRecoversIt) {
    // Without a profile the range is unchecked: the bootloader itself
    // refuses the record beyond its flash, after the erase. The next run of
    // the tool finds the instrument still in its bootloader and recovers it,
    // whether that bootloader refuses the application's packets (the version
    // query among them) or ignores them.
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent bootloader" : "refusing bootloader");
        TempDir dir;
        const std::string stateFile = dir.file("state.txt");
        KeptState kept(stateFile);
        if (silent) {
            ASSERT_EQ(tool({"status"}).exitCode, 0);
            // The simulated instrument's trait, in its saved state.
            std::ifstream in(stateFile);
            std::stringstream text;
            text << in.rdbuf();
            std::string state = text.str();
            const std::string section = "[TVX00001]\n"; // the default instrument
            const size_t at = state.find(section);
            ASSERT_NE(at, std::string::npos) << state;
            state.insert(at + section.size(), "silentBootloader 1\n");
            std::ofstream(stateFile, std::ios::trunc) << state;
        }
        std::string beyond =
            dir.file("beyond.hex", tavix::hexText(std::vector<uint8_t>(32, 0x22), {0x1FFF0, 16, "\n"}));
        std::vector<std::string> args = {"--profile", "none", "flash", beyond};
        ChildResult r = tool(args, 60.0);
        EXPECT_EQ(r.exitCode, 1) << shown(args, r);
        EXPECT_TRUE(has(r.err, "programming line 4 of")) << shown(args, r);
        EXPECT_TRUE(has(r.err, "the instrument stays in its bootloader without an application: flash a good image"))
            << shown(args, r);

        std::string good = dir.file("good.hex", tavix::hexText(std::vector<uint8_t>(256, 0x5A), {0, 32, "\n"}));
        args = {"flash", good};
        r = tool(args, 60.0);
        EXPECT_EQ(r.exitCode, 0) << shown(args, r);
        EXPECT_TRUE(has(r.out, "no application answers; looking for the bootloader")) << shown(args, r);
        EXPECT_TRUE(has(r.out, "firmware updated: ")) << shown(args, r);
        EXPECT_EQ(tool({"status"}).exitCode, 0);
    }
}

TEST(CliFlash, VerificationFailsWhenFlashDoesNotHoldTheFile) {
    // Every checksum is right, but the second record writes the bytes of
    // the first again: flash bits only go from 1 to 0 without an erase, so
    // the instrument ends up with the first record's zeros, not the file's
    // 0xFF.
    TempDir dir;
    std::string file = dir.file("twice.hex", dataRecord(0, std::vector<uint8_t>(16, 0x00)) +
                                                 dataRecord(0, std::vector<uint8_t>(16, 0xFF)) +
                                                 dataRecord(16, std::vector<uint8_t>(16, 0x5A)) + ":00000001FF\n");
    std::vector<std::string> args = {"flash", file};
    ChildResult r = tool(args, 60.0);
    EXPECT_EQ(r.exitCode, 1) << shown(args, r);
    EXPECT_TRUE(has(r.err, "line 2: writes address 0x00000000 again (first written on line 1)")) << shown(args, r);
    EXPECT_TRUE(has(r.err, "verification failed: the instrument's CRC over 32 bytes from 0x00000000 is")) << shown(args, r);
    EXPECT_TRUE(has(r.err, "the application was not started; the instrument stays in its bootloader")) << shown(args, r);
    EXPECT_FALSE(has(r.out, "firmware updated")) << shown(args, r);
}

// ---- Demo and watch --------------------------------------------------------------------

TEST(CliDemo, RunsToCompletion) {
    std::vector<std::string> args = {"demo"};
    ChildResult r = tool(args, 60.0);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    for (const char* fragment : {"Step 1 of 6", "TVX00001", "Step 3 of 6", "probes plugged in",
                                 "verified: CRC", "firmware updated", "Step 6 of 6: disconnecting", "tour complete in"}) {
        EXPECT_TRUE(has(r.out, fragment)) << fragment << "\n" << shown(args, r);
    }
}

TEST(CliWatch, ListsWhatIsAttachedAndEnds) {
    std::vector<std::string> args = {"--json", "watch", "--seconds", "0.2", "--interval", "50"};
    ChildResult r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    std::vector<std::string> all = lines(r.out);
    ASSERT_EQ(all.size(), 1u) << shown(args, r);
    JsonValue line = parsed(all[0], r.out);
    EXPECT_EQ(line.find("kind")->asString(), "arrived");
    EXPECT_EQ(line.find("serial")->asString(), "TVX00001");
}
