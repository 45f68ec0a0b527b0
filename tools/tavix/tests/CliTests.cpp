// The tool as an engineer uses it: each test starts the built tool as a
// child process against the simulated instrument (its default bus: one
// instrument, TVX00001) and checks what it prints, writes and exits with.
// Every run has a response time-out and a hard deadline.
#include "ChildProcess.h"
#include "HexFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
    std::vector<std::string> all = {"--timeout", "2000"};
#if defined(_WIN32)
    all.push_back("--sim");
#endif
    all.insert(all.end(), args.begin(), args.end());
    ChildResult result = tavixtest::runChild(tavixtest::toolPath(), all, deadlineSeconds);
    EXPECT_FALSE(result.timedOut) << "tavix " << joined(args) << " outlived its deadline";
    return result;
}

std::string shown(const std::vector<std::string>& args, const ChildResult& r) {
    return "tavix " + joined(args) + "\nexit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out +
           "--- stderr\n" + r.err;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

// Brackets balance outside strings and the document is one object.
bool looksLikeJsonObject(const std::string& text) {
    int depth = 0;
    bool inString = false, escaped = false;
    size_t first = text.find_first_not_of(" \r\n"), last = text.find_last_not_of(" \r\n");
    if (first == std::string::npos || text[first] != '{' || text[last] != '}') return false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        if (depth < 0) return false;
    }
    return depth == 0 && !inString;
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

// ---- Command line -------------------------------------------------------------

TEST(CliUsage, HelpNamesEveryCommand) {
    ChildResult r = tool({"--help"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* name : {"list", "info", "status", "move", "abort", "tune", "positions", "calibration", "gain", "mic",
                             "heater", "rate", "settings", "reset", "monitor", "record", "flash", "demo"}) {
        EXPECT_TRUE(has(r.out, std::string("\n  ") + name + " ")) << name;
    }
    EXPECT_TRUE(has(r.out, "--serial SERIAL"));
    expectAll({{{"move", "--help"}, {"usage: tavix move --length VALUE", "--wait"}},
               {{"help", "record"}, {"usage: tavix record --csv FILE", "--queue N"}},
               {{"flash", "--help"}, {"usage: tavix flash FILE.hex", "before anything is erased"}}},
              0);
}

TEST(CliUsage, CommandLineMistakesExitWithTwo) {
    expectAll({{{}, {"usage: tavix [global options] COMMAND"}},
               {{"frobnicate"}, {"unknown command 'frobnicate'"}},
               {{"list", "--bogus"}, {"unknown option --bogus", "see 'tavix list --help'"}},
               {{"move"}, {"give one target"}},
               {{"move", "--length", "ten"}, {"'ten' is not a number"}},
               {{"move", "--step", "70000"}, {"out of range (0 to 65535)"}},
               {{"gain"}, {"missing probe number"}},
               {{"positions", "select", "7"}, {"position sets 4, 5 and 6"}},
               {{"record", "--count", "5"}, {"--csv FILE"}},
               {{"--index", "0", "--serial", "TVX00001", "list"}, {"not both"}}},
              2);
}

// ---- Queries --------------------------------------------------------------------

TEST(CliQueries, ListAndSelection) {
    expectAll({{{"list"}, {"Index  Serial", "    0  TVX00001"}},
               {{"--json", "list"}, {"\"count\": 1", "\"serial\": \"TVX00001\""}},
               {{"--serial", "tvx00001", "gain", "1"}, {"probe 1: gain 2"}}},
              0);
    expectAll({{{"--serial", "TVX99999", "status"}, {"no instrument with serial TVX99999 is attached (attached: TVX00001)"}},
               {{"--index", "2", "info"}, {"there is no instrument at index 2 (1 attached: TVX00001)"}}},
              1);
}

TEST(CliQueries, ShowWhatTheInstrumentReports) {
    expectAll({{{"info"},
                {"Instrument TVX00001", "Firmware           0.1.4", "Controller serial  TVX00001", "TP2400011",
                 "Probes (2 plugged in)", "2024-03-11", "2 (12 dB)", "Calibration in use", "2024-01-15", "12.705 mm"}},
               {{"status"},
                {"State        idle", "Ready", "Time stamp", "2.50 mm", "step 0", "2.50 to 102.50 mm", "0 to 20000 steps",
                 "4 *   2000   6000  10000  14000"}},
               {{"settings"}, {"Measurement rate", "0 per second (stopped)", "Brightness", "Front-panel unit"}},
               {{"positions"}, {"Length (mm)", "5  19000        97.50", "* selected position set"}},
               {{"positions", "--unit", "in"}, {"Length (in)"}},
               {{"calibration"}, {"Position calibrations", "factory  yes    2021-03-01", "past 1", "Bore diameters", "12.700"}},
               {{"heater", "1"}, {"probe 1: heater off, temperature 23.00"}}},
              0);
}

TEST(CliQueries, JsonForScripts) {
    const std::vector<Expectation> cases = {
        {{"--json", "info"}, {"\"firmware\": \"0.1.4\"", "\"serial\": \"TP2400012\"", "\"brightness\": 5"}},
        {{"--json", "status"}, {"\"state\": \"idle\"", "\"bounds\"", "\"steps\": ["}},
        {{"--json", "positions"}, {"\"selectedSet\": 4", "\"steps\": 19000"}},
        {{"--json", "calibration"}, {"\"positionCalibrations\"", "\"diameterMm\": 12.7"}},
        {{"--json", "gain", "2"}, {"\"probe\": 2", "\"gain\": 2"}},
        {{"--json", "heater", "1"}, {"\"heaterOn\": false", "\"temperature\": 23"}},
        {{"--json", "settings"}, {"\"averaging\": 1"}},
    };
    expectAll(cases, 0);
    for (const Expectation& c : cases) {
        ChildResult r = tool(c.args);
        EXPECT_TRUE(looksLikeJsonObject(r.out)) << shown(c.args, r);
    }
}

// ---- Commands ---------------------------------------------------------------------

TEST(CliCommands, InstrumentAcknowledgesTheActions) {
    expectAll({{{"move", "--length", "30", "--wait"}, {"moving to 30.00 mm", "calibrator at 30.00 mm (step 5500)"}},
               {{"move", "--length", "1", "--unit", "in"}, {"moving to 1.000 in"}},
               {{"move", "--step", "100", "--wait"}, {"(step 100)"}},
               {{"move", "--position", "2", "--set", "5", "--wait"}, {"calibrator at 52.50 mm (step 10000)"}},
               {{"move", "--position", "1"}, {"moving to position 1 of the selected set"}},
               {{"tune", "--wait"}, {"tuning the calibrator", "calibrator at 2.50 mm"}},
               {{"abort"}, {"calibrator stopped at 2.50 mm (step 0)"}},
               {{"positions", "select", "6"}, {"position set 6 selected"}},
               {{"positions", "store", "4", "1", "--step", "1234"}, {"position 1 of set 4 stored: step 1234"}},
               {{"positions", "store", "5", "0", "--length", "12.5"}, {"stored: 12.50 mm"}},
               {{"gain", "2", "3"}, {"probe 2: gain set to 3 (18 dB)"}},
               {{"mic", "1", "2"}, {"probe 1: microphone low-frequency response set to 2"}},
               {{"heater", "1", "37.5"}, {"probe 1: heater set to 37.50"}},
               {{"heater", "2", "off"}, {"probe 2: heater off"}},
               {{"rate", "25"}, {"measurement rate set to 25 per second"}},
               {{"rate", "0"}, {"measurement stream stopped"}},
               {{"reset", "preamp"}, {"preamps reset"}},
               {{"reset", "defaults"}, {"every setting back to its default"}},
               {{"reset", "setting", "4"}, {"setting 4 back to its default"}},
               {{"reset", "instrument"}, {"instrument restarting"}},
               {{"calibration", "enable"}, {"calibration changes enabled"}},
               {{"calibration", "bore", "12.71"}, {"bore diameter set to 12.710 mm"}},
               {{"calibration", "factory", "position"}, {"factory position calibration in use"}},
               {{"calibration", "past", "bore", "1"}, {"past bore diameter 1 in use"}},
               {{"calibration", "auto", "50", "--wait"},
                {"automatic calibration started", "calibration done: user position calibration of 2024-01-16"}},
               {{"calibration", "abort"}, {"calibration stopped"}}},
              0);
}

TEST(CliCommands, RefusalsNameTheStatusAndItsNumber) {
    expectAll({{{"gain", "4"}, {"reading the gain of probe 4: probe 4 is not plugged in"}},
               {{"move", "--length", "500"},
                {"moving to 500.00 mm: TAVIX_ERR_INVALID_PARAMETER (-52): a value is out of range",
                 "the calibrator's range: 2.50 to 102.50 mm"}},
               {{"heater", "1", "99"}, {"TAVIX_ERR_INVALID_PARAMETER (-52)"}},
               {{"calibration", "past", "position", "5"}, {"returning to past position calibration 5: TAVIX_ERR_INVALID_PARAMETER (-52)"}}},
              1);
}

// ---- Measurement stream -------------------------------------------------------------

TEST(CliStream, MonitorWritesPlainLinesOffATerminal) {
    std::vector<std::string> args = {"monitor", "--rate", "200", "--count", "20"};
    ChildResult r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_EQ(countPrefixed(r.out, "measurement t="), 20u) << shown(args, r);
    EXPECT_TRUE(has(r.out, "settings: measurement rate [0] = 200")) << shown(args, r);
    EXPECT_TRUE(has(r.out, "20 measurements and ")) << shown(args, r);
    EXPECT_FALSE(has(r.out, "\x1b"));

    args = {"--json", "monitor", "--rate", "200", "--count", "5"};
    r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_EQ(countPrefixed(r.out, "{\"kind\":\"measurement\""), 5u) << shown(args, r);
    for (const auto& line : lines(r.out)) EXPECT_TRUE(looksLikeJsonObject(line)) << line;
}

TEST(CliStream, RecordWritesAHeaderAndOneRowPerMeasurement) {
    TempDir dir;
    std::string csv = dir.file("m.csv");
    std::vector<std::string> args = {"record", "--csv", csv, "--rate", "200", "--count", "50"};
    ChildResult r = tool(args);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_TRUE(has(r.out, "recorded 50 measurements to")) << shown(args, r);
    EXPECT_TRUE(has(r.out, "none lost")) << shown(args, r);
    std::vector<std::string> rows = lines(readFile(csv));
    ASSERT_EQ(rows.size(), 51u);
    EXPECT_EQ(rows[0], "timestamp,flag1,flag2,value1,value2,value3,value4");
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(std::count(rows[i].begin(), rows[i].end(), ','), 6) << rows[i];
    }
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
    EXPECT_EQ(lines(readFile(csv)).size(), recorded + 1);
}

// ---- Firmware update ----------------------------------------------------------------

namespace {

std::string dataRecord(uint16_t offset, const std::vector<uint8_t>& data) {
    std::string text = tavix::makeHexText(offset, data, 255);
    return text.substr(0, text.find('\n') + 1); // without its end-of-file record
}

} // namespace

TEST(CliFlash, ProgramsVerifiesAndStartsTheApplication) {
    TempDir dir;
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    // Across the 64 KiB boundary: an extended linear address record on the way.
    std::string file = dir.file("app.hex", tavix::makeHexText(0xFA00, bytes, 32));
    std::vector<std::string> args = {"flash", file};
    ChildResult r = tool(args, 60.0);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    for (const char* fragment : {"firmware 0.1.4; restarting into the bootloader", "bootloader 1.2", "erasing",
                                 "programming 100%", "2.9 KiB / 2.9 KiB", "96/96 records", "verified: CRC 0x",
                                 "over 3000 bytes matches the file", "firmware updated: 0.1.4 -> 0.1.4"}) {
        EXPECT_TRUE(has(r.out, fragment)) << fragment << "\n" << shown(args, r);
    }

    args = {"flash", file, "--check"};
    r = tool(args);
    EXPECT_EQ(r.exitCode, 0) << shown(args, r);
    EXPECT_TRUE(has(r.out, "the file is a valid image")) << shown(args, r);
    EXPECT_FALSE(has(r.out, "bootloader"));
}

TEST(CliFlash, RefusesAMalformedFileBeforeErasing) {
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
    };
    for (const Case& c : cases) {
        std::string file = dir.file("bad.hex", c.content);
        std::vector<std::string> args = {"flash", file};
        ChildResult r = tool(args);
        EXPECT_EQ(r.exitCode, 1) << shown(args, r);
        EXPECT_TRUE(has(r.err, c.message)) << shown(args, r);
        EXPECT_TRUE(has(r.err, "nothing was erased")) << shown(args, r);
        EXPECT_FALSE(has(r.out, "bootloader")) << shown(args, r);
    }
    std::vector<std::string> args = {"flash", dir.file("missing.hex")};
    ChildResult r = tool(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "cannot read")) << shown(args, r);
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
    EXPECT_TRUE(has(r.err, "the application was not started")) << shown(args, r);
    EXPECT_FALSE(has(r.out, "firmware updated")) << shown(args, r);
}

// ---- Demo ---------------------------------------------------------------------------

TEST(CliDemo, RunsToCompletion) {
    std::vector<std::string> args = {"demo"};
    ChildResult r = tool(args, 60.0);
    ASSERT_EQ(r.exitCode, 0) << shown(args, r);
    for (const char* fragment : {"Step 1 of 6", "TVX00001", "Step 3 of 6", "Probes (2 plugged in)",
                                 "calibrator: target reached", "verified: CRC", "firmware updated",
                                 "Step 6 of 6: disconnecting", "tour complete in"}) {
        EXPECT_TRUE(has(r.out, fragment)) << fragment << "\n" << shown(args, r);
    }
}
