// The simulated instrument as one instrument on the desk for all of the
// user's programs, as the tool drives it: one program at a time has it open
// (another is refused, and told which program has it), what the program
// that had it open changed stays, a program that only looked changes
// nothing, and the demo tours an instrument of its own, the same every time.
#include "ChildProcess.h"
#include "JsonValue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using tavixtest::ChildResult;

namespace {

// The tool against the simulator, with a response time-out and a deadline;
// text lines with LF.
ChildResult tool(const std::vector<std::string>& args, double deadlineSeconds = 30.0) {
    std::vector<std::string> all = {"--timeout", "2000", "--sim"};
    all.insert(all.end(), args.begin(), args.end());
    ChildResult result = tavixtest::runChild(tavixtest::toolPath(), all, deadlineSeconds);
    EXPECT_FALSE(result.timedOut);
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

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string shown(const ChildResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

unsigned long processId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// The runs of the tool keep the simulator's state in a file of the test's
// own folder for the scope.
class Desk {
public:
    Desk() {
        static std::atomic<int> counter{0};
        folder =
            fs::temp_directory_path() / ("tavix_desk_" + std::to_string(processId()) + "_" + std::to_string(counter++));
        fs::create_directories(folder);
        state = (folder / "state.txt").string();
        tavixtest::setEnvironment("TAVIX_SIM_STATE", state);
    }
    ~Desk() {
        tavixtest::setEnvironment("TAVIX_SIM_STATE", "off");
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path folder;
    std::string state;
};

// Another program that has the instrument open, as the simulator records it:
// the lock on the instrument's hold file beside the state file, and its
// process id and command line in it. The lock goes with the scope.
class OtherProgram {
public:
    OtherProgram(const std::string& state, const std::string& serial) {
        const std::string path = state + "." + serial + ".held";
        const std::string holder = "4242\nlab-logger --serial " + serial + "\n";
#if defined(_WIN32)
        file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED at = {};
        at.Offset = 0x40000000;
        DWORD written = 0;
        holds = file != INVALID_HANDLE_VALUE &&
                LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) &&
                WriteFile(file, holder.data(), static_cast<DWORD>(holder.size()), &written, nullptr);
#else
        fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        holds = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                write(fd, holder.data(), holder.size()) == static_cast<ssize_t>(holder.size());
#endif
    }
    ~OtherProgram() { letGo(); }
    void letGo() {
#if defined(_WIN32)
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
#else
        if (fd >= 0) close(fd);
        fd = -1;
#endif
    }
    bool holds = false;

private:
#if defined(_WIN32)
    HANDLE file = INVALID_HANDLE_VALUE;
#else
    int fd = -1;
#endif
};

double calibratorPosition() {
    ChildResult status = tool({"--json", "status"});
    EXPECT_EQ(status.exitCode, 0) << shown(status);
    if (status.exitCode != 0) return -1;
    return tavix::parseJson(status.out).find("systemStatus")->find("out2")->asDouble();
}

} // namespace

TEST(CliSimulatorDesk, OneProgramAtATimeHasTheInstrumentOpenAndTheOthersAreToldWhich) {
    Desk desk;
    ChildResult moved = tool({"move", "--length", "30", "--wait"});
    ASSERT_EQ(moved.exitCode, 0) << shown(moved);
    {
        OtherProgram other(desk.state, "TVX00001");
        ASSERT_TRUE(other.holds);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"move", "--length", "80"}, std::vector<std::string>{"reset-simulator"}}) {
            ChildResult refused = tool(args);
            EXPECT_EQ(refused.exitCode, 1) << args[0] << "\n" << shown(refused);
            EXPECT_TRUE(has(refused.err, "the simulated instrument is in use by process 4242 "
                                         "(lab-logger --serial TVX00001)"))
                << args[0] << "\n"
                << shown(refused);
        }
        // Listing opens nothing: the instrument is listed as ever.
        ChildResult listed = tool({"list"});
        EXPECT_EQ(listed.exitCode, 0) << shown(listed);
        EXPECT_TRUE(has(listed.out, "TVX00001")) << shown(listed);
    }
    // Neither the refused move nor the refused reset happened.
    EXPECT_DOUBLE_EQ(calibratorPosition(), 30.0);
}

TEST(CliSimulatorDesk, OnlyAProgramThatHadTheInstrumentOpenSavesItsState) {
    Desk desk;
    // A program that only lists the instruments writes no state (it would
    // write over what a program that has the instrument open saves later).
    ChildResult listed = tool({"list"});
    ASSERT_EQ(listed.exitCode, 0) << shown(listed);
    EXPECT_FALSE(fs::exists(desk.state));
    ChildResult moved = tool({"move", "--length", "12.5", "--wait"});
    ASSERT_EQ(moved.exitCode, 0) << shown(moved);
    EXPECT_TRUE(fs::exists(desk.state));
    EXPECT_DOUBLE_EQ(calibratorPosition(), 12.5);
}

TEST(CliDemo, ToursAnInstrumentOfItsOwnTheSameEveryTime) {
    Desk desk;
    ChildResult moved = tool({"move", "--length", "40", "--wait"});
    ASSERT_EQ(moved.exitCode, 0) << shown(moved);
    for (int run = 0; run < 2; ++run) {
        ChildResult demo = tool({"demo"}, 60.0);
        ASSERT_EQ(demo.exitCode, 0) << "run " << run << "\n" << shown(demo);
        EXPECT_TRUE(has(demo.out, "moving the calibrator to 32.50 mm")) << "run " << run << "\n" << shown(demo);
        EXPECT_TRUE(has(demo.out, "firmware updated: 0.1.4 -> 0.1.5")) << "run " << run << "\n" << shown(demo);
        EXPECT_FALSE(has(demo.err, "did not change")) << "run " << run << "\n" << shown(demo);
    }
    // The instrument the user keeps for --sim is as it was left.
    EXPECT_DOUBLE_EQ(calibratorPosition(), 40.0);
}
