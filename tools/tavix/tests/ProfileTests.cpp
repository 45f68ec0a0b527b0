// Instrument profiles as a user meets them: a template started with
// 'profile --init', the check that names every problem by its line, the
// search path (TAVIX_PROFILE, the user's folder, the installed one) and the
// choice by the instrument's identity, against the simulated instrument
// (serial TVX00001; version texts "TAVIX Controller", "HW rev. C (controller
// board 3)", "0.1.4", "build 2024-03-18 r1187").
#include "ChildProcess.h"
#include "FieldTable.h"
#include "JsonValue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using tavixtest::ChildResult;

namespace {

// The user's profile folder is tavix/profiles in the folder this variable
// names; the tests' main points it to a folder that does not exist.
#if defined(_WIN32)
const char* const userVariable = "APPDATA";
#else
const char* const userVariable = "XDG_CONFIG_HOME";
#endif
const char* const userSubfolder = "tavix/profiles";

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// The tool against the simulator; CR LF read as LF.
ChildResult tool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--timeout", "2000", "--sim"};
    all.insert(all.end(), args.begin(), args.end());
    ChildResult result = tavixtest::runChild(tavixtest::toolPath(), all, 30.0);
    EXPECT_FALSE(result.timedOut) << "tavix " << joined(args) << " outlived its deadline";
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
    return "tavix " + joined(args) + "\nexit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

long processId() {
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path = fs::temp_directory_path() / ("tavix_profile_" + std::to_string(processId()) + "_" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // A file below the folder (its folders made), with this content.
    // Names are given with '/'; the paths have the system's separator, as
    // the tool writes them.
    std::string file(const std::string& name, const std::string& content) const {
        fs::path at = (path / fs::path(name)).make_preferred();
        fs::create_directories(at.parent_path());
        std::ofstream(at, std::ios::binary) << content;
        return at.string();
    }
    std::string at(const std::string& name) const { return (path / fs::path(name)).make_preferred().string(); }
    fs::path path;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A variable of the environment the tool runs in, for one scope.
class Variable {
public:
    Variable(std::string name, const std::string& value) : name(std::move(name)) { tavixtest::setEnvironment(this->name, value); }
    ~Variable() { tavixtest::setEnvironment(name, ""); }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

private:
    std::string name;
};

// The name of the profile a run takes ("" for none), from 'profile --json'.
std::string chosenProfile(const std::vector<std::string>& before = {}) {
    std::vector<std::string> args = before;
    args.insert(args.end(), {"--json", "profile"});
    ChildResult r = tool(args);
    EXPECT_EQ(r.exitCode, 0) << shown(args, r);
    try {
        tavix::JsonValue document = tavix::parseJson(r.out);
        const tavix::JsonValue* name = document.find("profileInfo")->find("name");
        return name->isString() ? name->asString() : std::string();
    } catch (...) {
        ADD_FAILURE() << "no profile in\n" << shown(args, r);
        return "?";
    }
}

std::string profileText(const std::string& name, const std::string& match) {
    return "{\"name\": \"" + name + "\"" + (match.empty() ? "" : ", \"match\": " + match) +
           ", \"fields\": {\"settings.setting7\": {\"label\": \"" + name + " knob\"}}}\n";
}

} // namespace

TEST(ProfileTemplate, InitThenCheckPassesAndTheTemplateLoads) {
    TempDir dir;
    // Into a folder that does not exist yet, as into a fresh user folder.
    std::string file = dir.at("new/folder/bench.json");
    std::vector<std::string> args = {"profile", "--init", file};
    ChildResult r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_TRUE(has(r.out, "wrote the profile template " + file)) << shown(args, r);

    // Every field of the table, with its neutral name as the key and an
    // empty label, and a note for people.
    std::string text = readFile(file);
    tavix::JsonValue parsed = tavix::parseJson(text);
    EXPECT_EQ(parsed.find("name")->asString(), "bench");
    ASSERT_TRUE(parsed.find("note") && parsed.find("note")->isArray());
    const tavix::JsonValue* fields = parsed.find("fields");
    ASSERT_TRUE(fields && fields->isObject());
    EXPECT_EQ(fields->size(), tavix::fieldTable().size());
    for (const tavix::FieldInfo& field : tavix::fieldTable()) {
        const tavix::JsonValue* entry = fields->find(tavix::fieldId(field));
        ASSERT_TRUE(entry) << tavix::fieldId(field) << " is not in the template";
        EXPECT_EQ(entry->find("label")->asString(), "") << tavix::fieldId(field);
        EXPECT_TRUE(has(entry->find("note")->asString(), field.type)) << tavix::fieldId(field);
    }
#if !defined(_WIN32)
    // The file holds nothing secret: it has the user's usual permissions.
    mode_t mask = umask(0);
    umask(mask);
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
#endif

    args = {"profile", "--check", file};
    r = tool(args);
    EXPECT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_TRUE(has(r.out, "is good: it describes 0 fields; it declares no match")) << shown(args, r);

    // The template loads, and as it stands it labels nothing.
    args = {"--profile", file, "settings"};
    r = tool(args);
    EXPECT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_TRUE(has(r.out, "setting7  5")) << shown(args, r);
    EXPECT_TRUE(has(r.out, "instrument profile 'bench'")) << shown(args, r);

    // An existing file is kept unless --force; a link is never written through.
    std::string filled = readFile(file) + " ";
    std::ofstream(file, std::ios::binary) << filled;
    args = {"profile", "--init", file};
    r = tool(args);
    EXPECT_EQ(r.exitCode, 1) << shown(args, r);
    EXPECT_TRUE(has(r.err, "the file exists (--force replaces it)")) << shown(args, r);
    EXPECT_EQ(readFile(file), filled);
    args = {"profile", "--init", file, "--force"};
    r = tool(args);
    EXPECT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_EQ(readFile(file), text);
#if !defined(_WIN32)
    std::string target = dir.file("target.json", "kept\n");
    for (const char* name : {"link.json", "dangling.json"}) {
        std::string link = dir.at(name);
        fs::create_symlink(std::string(name) == "link.json" ? target : dir.at("nowhere.json"), link);
        for (bool force : {false, true}) {
            args = {"profile", "--init", link};
            if (force) args.push_back("--force");
            r = tool(args);
            EXPECT_EQ(r.exitCode, 1) << shown(args, r);
            EXPECT_TRUE(has(r.err, "it is a link")) << shown(args, r);
        }
    }
    EXPECT_EQ(readFile(target), "kept\n");
    EXPECT_FALSE(fs::exists(dir.at("nowhere.json")));
#endif

    // To standard output.
    args = {"profile", "--init", "-"};
    r = tool(args);
    EXPECT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_EQ(tavix::parseJson(r.out).find("fields")->size(), tavix::fieldTable().size());
}

TEST(ProfileCheck, NamesEveryProblemByItsLine) {
    TempDir dir;
    std::string file = dir.file("bad.json",
                                "{\n"
                                "  \"name\": \"bench\",\n"
                                "  \"match\": {\"serial\": \"TVX[0-9\",\n"
                                "            \"txt2\": \"1.*\", \"simulator\": \"yes\"},\n"
                                "  \"fields\": {\n"
                                "    \"settings.setting7\": {\"label\": \"knob\"},\n"
                                "    \"settings.setting9\": {\"label\": \"dial\"},\n"
                                "    \"probe.gain\": {\"label\": 5, \"range\": [0, 7]},\n"
                                "    \"probe.micResponse\": {\"lable\": \"mic\"}\n"
                                "  },\n"
                                "  \"roles\": {\"moving\": \"systemStatus.out1\"}\n"
                                "}\n");
    std::vector<std::string> args = {"profile", "--check", file};
    ChildResult r = tool(args);
    EXPECT_EQ(r.exitCode, 1) << shown(args, r);
    for (const char* problem : {
             "6 problems",
             "line 3: match.serial: the pattern \"TVX[0-9\" opens a set \"[\" that no \"]\" closes",
             "line 4: match: unknown key \"txt2\" (did you mean \"text2\"?)",
             "line 4: match.simulator must be true or false",
             "line 7: fields: \"settings.setting9\" is no field of the tool (did you mean \"settings.setting0\"?)",
             "line 8: fields.probe.gain.label must be a text in quotes",
             "line 9: fields.probe.micResponse: unknown key \"lable\" (did you mean \"label\"?)",
         }) {
        EXPECT_TRUE(has(r.err, problem)) << problem << "\n" << shown(args, r);
    }
    // The problems in the order of the file.
    EXPECT_LT(r.err.find("line 3:"), r.err.find("line 9:")) << shown(args, r);

    // What the file must be before any of that.
    struct Case {
        const char* content;
        const char* problem;
    } cases[] = {
        {"{\"name\": \"x\",\n \"fields\": [}", "line 2, column"},
        {"{\"fields\": {}}", "\"name\" is missing"},
        {"{\"name\": \"x\", \"match\": {}}", "\"match\" must be an object of one or more of serial"},
        {"{\"name\": \"x\", \"match\": {\"text0\": [\"\"]}}", "match.text0: an empty pattern fits nothing"},
        {"{\"name\": \"x\", \"match\": {\"serial\": 7}}", "match.serial must be a pattern in quotes or an array of them"},
    };
    for (const Case& c : cases) {
        args = {"profile", "--check", dir.file("case.json", c.content)};
        r = tool(args);
        EXPECT_EQ(r.exitCode, 1) << shown(args, r);
        EXPECT_TRUE(has(r.err, c.problem)) << c.problem << "\n" << shown(args, r);
    }

    std::string good = dir.file("good.json", profileText("good", "{\"serial\": [\"TVX1*\", \"TVX2*\"]}"));
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"profile", "--init", good, "--check", good}, {"profile", "--force"}}) {
        r = tool(wrong);
        EXPECT_EQ(r.exitCode, 2) << shown(wrong, r);
    }

    // The check reads its own file, also when TAVIX_PROFILE names a broken
    // one, which the other commands refuse with the first problem.
    Variable broken("TAVIX_PROFILE", file);
    args = {"profile", "--check", good};
    r = tool(args);
    EXPECT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_TRUE(has(r.out, "it describes 1 field; for serial \"TVX1*\" or \"TVX2*\"")) << shown(args, r);
    args = {"settings"};
    r = tool(args);
    EXPECT_EQ(r.exitCode, 1) << shown(args, r);
    EXPECT_TRUE(has(r.err, "profile " + file + ": line 3: match.serial")) << shown(args, r);
    EXPECT_TRUE(has(r.err, "(and 5 more: 'tavix profile --check " + file + "' lists them)")) << shown(args, r);

}

TEST(ProfileSearch, TheVariableComesBeforeTheUsersFolderBeforeTheInstalledOne) {
    TempDir dir;
    Variable user(userVariable, dir.at("config"));
    std::string userFolder = dir.at("config/" + std::string(userSubfolder));
    // Nothing of the user's: the installed simulator's profile, whose match
    // is the simulator.
    EXPECT_EQ(chosenProfile(), "simulator");

    // A profile of the user's without a match yields to one whose match fits.
    dir.file("config/" + std::string(userSubfolder) + "/any.json", profileText("any", ""));
    EXPECT_EQ(chosenProfile(), "simulator");
    // Its match fits: the user's folder comes first.
    dir.file("config/" + std::string(userSubfolder) + "/mine.json", profileText("mine", "{\"serial\": \"TVX00001\"}"));
    std::vector<std::string> args = {"profile"};
    ChildResult r = tool(args);
    EXPECT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_TRUE(has(r.out, "found in the user folder " + userFolder + ": serial TVX00001 fits \"TVX00001\"")) << shown(args, r);

    // A folder in TAVIX_PROFILE comes before the user's.
    dir.file("variable/first.json", profileText("first", "{\"simulator\": true}"));
    {
        Variable folder("TAVIX_PROFILE", dir.at("variable"));
        EXPECT_EQ(chosenProfile(), "first");
        args = {"--json", "profile"};
        r = tool(args);
        tavix::JsonValue document = tavix::parseJson(r.out);
        const tavix::JsonValue* searched = document.find("profileInfo")->find("searchPath");
        ASSERT_TRUE(searched && searched->size() >= 3) << shown(args, r);
        EXPECT_EQ(searched->at(0).asString(), dir.at("variable")) << shown(args, r);
        EXPECT_EQ(searched->at(1).asString(), userFolder) << shown(args, r);
        EXPECT_EQ(fs::path(searched->at(2).asString()), (fs::path(tavixtest::toolPath()).parent_path() / "profiles"))
            << shown(args, r);
        // A profile that does not read is skipped with a note; the run goes on.
        std::string broken = dir.file("variable/a-broken.json", "{\"name\": \"broken\", \"fields\": {\"x.y\": {}}}");
        args = {"settings"};
        r = tool(args);
        EXPECT_EQ(r.exitCode, 0) << shown(args, r);
        EXPECT_TRUE(has(r.err, "note: skipped the profile " + broken + ": line 1: fields: \"x.y\" is no field")) << shown(args, r);
        EXPECT_TRUE(has(r.out, "first knob")) << shown(args, r);
        // --profile wins over every folder.
        EXPECT_EQ(chosenProfile({"--profile", dir.at("config/" + std::string(userSubfolder) + "/any.json")}), "any");
        EXPECT_EQ(chosenProfile({"--profile", "none"}), "");
    }
    // TAVIX_PROFILE as a file is taken as it is, whatever its match.
    {
        Variable one("TAVIX_PROFILE", dir.file("other.json", profileText("other", "{\"serial\": \"TVX9*\"}")));
        EXPECT_EQ(chosenProfile(), "other");
    }
}

TEST(ProfileSearch, ChoosesByTheInstrumentsSerialAndVersionTexts) {
    // Each match alone in the TAVIX_PROFILE folder: taken when the simulated
    // instrument fits it, else the installed simulator's profile is.
    struct Case {
        const char* match;
        bool fits;
    } cases[] = {
        {"{\"serial\": \"tvx0000?\"}", true},
        {"{\"serial\": \"TVX[0-9][!a-z]*1\"}", true},
        {"{\"serial\": [\"X*\", \"*01\"]}", true},
        {"{\"text0\": \"tavix controller\", \"text2\": \"0.1.*\"}", true},
        {"{\"text1\": \"HW rev. C \\\\(controller board [3]\\\\)\"}", true},
        {"{\"simulator\": true, \"serial\": \"TVX*\", \"text3\": \"build 2024-*\"}", true},
        {"{\"serial\": \"TVX9*\"}", false},
        {"{\"serial\": \"TVX0000\"}", false},
        {"{\"serial\": \"TVX[!0]*\"}", false},
        {"{\"text0\": \"TAVIX\"}", false},
        {"{\"serial\": \"TVX0*\", \"text2\": \"9.*\"}", false},
        {"{\"simulator\": false}", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.file("candidate.json", profileText("candidate", c.match));
        Variable folder("TAVIX_PROFILE", dir.path.string());
        EXPECT_EQ(chosenProfile(), c.fits ? "candidate" : "simulator") << c.match;
    }
    // Of two that fit, the first by file name; one for another serial is passed over.
    TempDir dir;
    dir.file("a-other.json", profileText("other", "{\"serial\": \"TVX00002\"}"));
    dir.file("b-mine.json", profileText("mine", "{\"serial\": \"TVX00001\"}"));
    dir.file("c-also.json", profileText("also", "{\"text2\": \"0.1.4\"}"));
    Variable folder("TAVIX_PROFILE", dir.path.string());
    std::vector<std::string> args = {"settings"};
    ChildResult r = tool(args);
    EXPECT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_TRUE(has(r.out, "mine knob")) << shown(args, r);
    EXPECT_TRUE(has(r.out, "instrument profile 'mine'")) << shown(args, r);
}
