// The tavix tool on the backend, as a user runs it: a child process that
// finds the emulated instrument through libusb (umockdev's preload and
// testbed reach it too) and talks to this process's emulated device.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "BackendFixture.h"

namespace usbtest {

namespace {

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the tool with a hard deadline; `restricted` takes away the child's
// rights to open files it has no permission for (also as root).
ToolRun runTool(const std::vector<std::string>& args, bool restricted = false, double deadlineSeconds = 60) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return ToolRun();
    pid_t child = fork();
    if (child == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (restricted && geteuid() == 0) {
            prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
            prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
        }
        std::vector<char*> argv;
        std::string tool = TAVIXUSB_TOOL;
        argv.push_back(&tool[0]);
        std::vector<std::string> copies(args);
        for (std::string& arg : copies) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    ToolRun run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadlineSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            kill(child, SIGKILL);
            break;
        }
        if (poll(fds, 2, left) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    int status = 0;
    waitpid(child, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string shown(const ToolRun& run) {
    return "exit " + std::to_string(run.exitCode) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

} // namespace

TEST_F(BackendTest, ToolListsInformsAndRecordsFromTheInstrument) {
    ToolRun version = runTool({"--version"});
    EXPECT_EQ(version.exitCode, 0) << shown(version);
    EXPECT_TRUE(has(version.out, "backend libusb")) << shown(version);

    ToolRun list = runTool({"list"});
    EXPECT_EQ(list.exitCode, 0) << shown(list);
    EXPECT_TRUE(has(list.out, "TVX00001")) << shown(list);

    ToolRun info = runTool({"--timeout", "2000", "info"});
    EXPECT_EQ(info.exitCode, 0) << shown(info);
    EXPECT_TRUE(has(info.out, "0.1.4")) << shown(info);
    EXPECT_TRUE(has(info.out, "TAVIX Controller")) << shown(info);

    char folder[] = "/tmp/tavixusb-record-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string csv = std::string(folder) + "/measurements.csv";
    ToolRun record = runTool({"--timeout", "2000", "record", "--csv", csv, "--count", "20", "--rate", "200"});
    EXPECT_EQ(record.exitCode, 0) << shown(record);
    std::ifstream file(csv);
    std::string line;
    int rows = 0;
    // One row of kind "measurement" per measurement (events are rows too).
    while (std::getline(file, line)) rows += line.rfind("measurement,", 0) == 0 ? 1 : 0;
    EXPECT_EQ(rows, 20) << shown(record);
    std::remove(csv.c_str());
    rmdir(folder);
    EXPECT_TRUE(eventually([this] { return device().openClients() == 0; })) << "the tool let the device go";
}

TEST_F(BackendTest, ToolSaysWhichBackendFoundNothingAndHowToAllowAccess) {
    device().setNodeAccessible(false);
    ToolRun refused = runTool({"info"}, true);
    EXPECT_EQ(refused.exitCode, 1) << shown(refused);
    EXPECT_TRUE(has(refused.err, "may not open it")) << shown(refused);
    EXPECT_TRUE(has(refused.err, "ATTR{idVendor}==\"04d8\", ATTR{idProduct}==\"f656\", MODE=\"0660\", "
                                 "GROUP=\"plugdev\", TAG+=\"uaccess\""))
        << shown(refused);
    device().setNodeAccessible(true);

    device().unplug();
    expectAttached(0);
    ToolRun none = runTool({"info"});
    EXPECT_EQ(none.exitCode, 1) << shown(none);
    EXPECT_TRUE(has(none.err, "no instrument attached (backend: libusb")) << shown(none);
    EXPECT_TRUE(has(none.err, "'tavix --sim' uses the simulated instrument")) << shown(none);
}

} // namespace usbtest
