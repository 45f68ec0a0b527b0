// The library's packet capture against the simulated instrument, checked
// with the analysis tool's command-line form (tshark with the protocol's
// Lua dissector), capinfos, and `tavix decode`.
//
// The capture file belongs to the process, so one session records every
// scenario into one file before the checks read it; the size bound runs in a
// child process of its own. Checks that need tshark are skipped where it is
// not installed (the capture test step installs it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CaptureDecode.h"
#include "TAVIXConnect.h"
#include "support/HexImage.h"
#include "support/SimLink.h"
#include "tavixsim.h"

namespace {

using tavixtest::packet;

std::string buildDir;   // folder of this program: the tool is beside it
std::string selfPath;
std::string workDir;
std::string luaScript = TAVIX_LUA_SCRIPT; // the dissector the build writes

const char* const errorText = "heater element open";

std::string capturePath() { return workDir + "/session.pcapng"; }

// Runs a shell command (bounded by `timeout`), returns its standard output
// (and its standard error with `withErrors`).
std::string run(const std::string& command, int* status = nullptr, bool withErrors = false, int seconds = 300) {
    std::string output;
    FILE* pipe = popen(("timeout " + std::to_string(seconds) + " " + command + (withErrors ? " 2>&1" : " 2>/dev/null"))
                           .c_str(),
                       "r");
    if (pipe == nullptr) return output;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    int rc = pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

bool haveTshark() {
    static int have = -1;
    if (have < 0) have = std::system("command -v tshark >/dev/null 2>&1 && command -v capinfos >/dev/null 2>&1") == 0;
    return have == 1;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, separator)) out.push_back(part);
    if (!line.empty() && line.back() == separator) out.push_back("");
    return out;
}

// tshark -T fields over the session's capture with the dissector, one row
// per frame that passes `filter`.
std::vector<std::vector<std::string>> tsharkFields(const std::string& file, const std::string& filter,
                                                   const std::vector<std::string>& fields) {
    std::string command = "tshark -X lua_script:" + luaScript + " -r " + file + " -Y '" + filter +
                          "' -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const std::string& field : fields) command += " -e " + field;
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : lines(run(command))) rows.push_back(split(line, '\t'));
    return rows;
}

uint16_t crc16(const std::vector<uint8_t>& bytes) { return tavixtest::crc16Xmodem(bytes); }

// A tunnelled bootloader answer: frame content with its CRC (low byte
// first), escaped, in one packet.
tavixtest::Packet bootloaderAnswer(const std::vector<uint8_t>& content, uint16_t crc) {
    tavixtest::Packet p{};
    p[0] = 0xA5;
    p[1] = 0xFE;
    p[2] = 0xFE;
    size_t at = 3;
    p[at++] = 0x01;
    std::vector<uint8_t> body = content;
    body.push_back(static_cast<uint8_t>(crc));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    for (uint8_t b : body) {
        if (b == 0x01 || b == 0x04 || b == 0x10) p[at++] = 0x10;
        p[at++] = b;
    }
    p[at] = 0x04;
    return p;
}

// ---- The recorded session ----------------------------------------------------------

struct Session {
    bool recorded = false;
    int32_t statusQuery = 1;
    int32_t refused = 1;
    int measurements = 0;
    int32_t unplugged = 1;
    int32_t erase = 1;
    int programmed = 0;
    int32_t corrupted = 1;
};

Session session;

// Every scenario, one after another, into one capture.
void recordSession() {
    if (session.recorded) return;
    session.recorded = true;
    setenv("TAVIX_CAPTURE", capturePath().c_str(), 1);
    unsetenv("TAVIX_CAPTURE_MAX_MB");
    {
        // A status query and a command the instrument refuses with a text.
        tavixtest::SimLink link;
        bool flag1 = false, flag7 = false;
        double out2 = 0, out3 = 0, out4 = 0;
        int out5 = 0;
        uint8_t out6 = 0, out8 = 0, out9 = 0;
        session.statusQuery = tavix_get_system_status(link.handle, &flag1, &out2, &out3, &out4, &out5, &out6, &flag7,
                                                      &out8, &out9);
        tavixsim_set_fault_text(link.sim, errorText);
        tavixsim_set_fault(link.sim, TAVIXSIM_FAULT_STATUS, 0xFF, 0, 1);
        session.refused = tavix_set_heater_temperature(link.handle, 2, 37.5);

        // A measurement stream.
        tavix_probe_set_max_queue_length(link.handle, 1000);
        tavixsim_flood_measurements(link.sim, 20);
        tavixtest::waitFor([&] { return tavix_probe_get_queue_count(link.handle) >= 20; }, 5000);
        session.measurements = tavix_probe_get_queue_count(link.handle);

        // The instrument is unplugged while a command waits for its answer.
        tavix_set_read_timeout(link.handle, 3000);
        tavixsim_set_fault(link.sim, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1);
        int before = tavixsim_writes(link.sim);
        std::thread waiting([&] {
            uint8_t gain = 0;
            session.unplugged = tavix_get_gain(link.handle, 1, &gain);
        });
        tavixtest::waitFor([&] { return tavixsim_writes(link.sim) > before; }, 5000);
        tavixsim_unplug(link.sim);
        waiting.join();
        tavix_disconnect(link.handle);
    }
    {
        // A firmware update of a small HEX image, then an answer whose CRC
        // is wrong.
        tavixtest::SimLink link;
        tavixsim_set_mode(link.sim, 1);
        session.erase = tavix_btldr_erase_app(link.handle);
        std::vector<uint8_t> image = tavixtest::makeFirmwareImage(48, 3);
        for (std::vector<uint8_t> record : tavixtest::hexRecords(image)) {
            if (tavix_btldr_program_app(link.handle, record.data(), static_cast<unsigned>(record.size())) == 0) {
                ++session.programmed;
            }
        }
        tavixtest::Packet bad = bootloaderAnswer({0x02}, static_cast<uint16_t>(crc16({0x02}) ^ 0x0100));
        link.scriptAnswer({bad});
        session.corrupted = tavix_btldr_erase_app(link.handle);
        tavix_disconnect(link.handle);
    }
}

class CaptureSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { recordSession(); }
};

TEST_F(CaptureSession, TheScenariosRanAsTheyShould) {
    EXPECT_EQ(session.statusQuery, TAVIX_OK);
    EXPECT_EQ(session.refused, TAVIX_ERR_DEVICE_MESSAGE);
    EXPECT_GE(session.measurements, 20);
    EXPECT_NE(session.unplugged, TAVIX_OK);
    EXPECT_EQ(session.erase, TAVIX_OK);
    EXPECT_EQ(session.programmed, 4); // three data records and the end record
    EXPECT_EQ(session.corrupted, TAVIX_ERR_BTLDR_BAD_FRAME);
}

// ---- Without the analysis tool: the decoder reads what the library wrote -----------

std::vector<const tavix::DecodedTransfer*> withSummary(const tavix::CaptureDecoding& d, const std::string& part) {
    std::vector<const tavix::DecodedTransfer*> found;
    for (const tavix::DecodedTransfer& t : d.transfers) {
        if (t.summary.find(part) != std::string::npos) found.push_back(&t);
    }
    return found;
}

std::string fieldOf(const tavix::DecodedTransfer& t, const std::string& name) {
    for (const auto& field : t.fields) {
        if (field.first == name) return field.second;
    }
    return "";
}

TEST_F(CaptureSession, EveryTransferIsRecordedWithItsInstrumentAndOutcome) {
    tavix::CaptureDecoding d = tavix::decodeCaptureFile(capturePath());
    ASSERT_FALSE(d.transfers.empty());
    for (const tavix::DecodedTransfer& t : d.transfers) EXPECT_EQ(t.interfaceName, "TST0001");

    auto refused = withSummary(d, "setHeaterTemperature status TAVIX_ERR_DEVICE_MESSAGE (-305)");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(fieldOf(*refused[0], "error_text"), errorText);
    auto request = withSummary(d, "setHeaterTemperature request");
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(fieldOf(*request[0], "probe"), "2");
    EXPECT_EQ(fieldOf(*request[0], "temperature"), "37.50");
    EXPECT_EQ(fieldOf(*refused[0], "request_frame"), std::to_string(request[0]->frame));

    EXPECT_GE(withSummary(d, "measurement timeStamp=").size(), 20u);
    EXPECT_EQ(withSummary(d, "getSystemStatus reply").size(), 1u);

    // The unplug: reads that fail because the device is gone.
    auto gone = withSummary(d, "device not connected (system error 1167)");
    EXPECT_FALSE(gone.empty());
    for (const auto* t : gone) EXPECT_EQ(t->usbStatus, 0xC0007000u);

    EXPECT_EQ(withSummary(d, "btldrProgramFlash request").size(), 4u);
    EXPECT_EQ(withSummary(d, "frame_crc=bad").size(), 1u);
}

// ---- With the analysis tool ---------------------------------------------------------

class AnalysisTool : public CaptureSession {
protected:
    void SetUp() override {
        if (!haveTshark()) GTEST_SKIP() << "tshark and capinfos are not installed";
    }
};

TEST_F(AnalysisTool, CapinfosAcceptsTheCapture) {
    int status = -1;
    std::string info = run("capinfos -M " + capturePath(), &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_NE(info.find("USB packets with USBPcap header"), std::string::npos) << info;
    EXPECT_NE(info.find("Number of interfaces in file: 1"), std::string::npos) << info;
}

TEST_F(AnalysisTool, TheUsbLayerParsesEndpointsDirectionsAndLengths) {
    auto rows = tsharkFields(capturePath(), "usb.transfer_type == 0x03 && usb.data_len > 0",
                             {"usb.endpoint_address", "usb.endpoint_address.direction", "usb.data_len",
                              "usb.device_address"});
    ASSERT_GT(rows.size(), 30u);
    std::map<std::string, int> endpoints;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 4u);
        endpoints[row[0]]++;
        bool in = row[0] == "0x81" || row[0] == "0x82";
        EXPECT_EQ(row[1], in ? "1" : "0") << row[0];
        EXPECT_TRUE(row[2] == "64" || (in && std::stoi(row[2]) <= 64)) << row[2];
        EXPECT_EQ(row[3], "1");
    }
    EXPECT_GT(endpoints["0x01"], 0);
    EXPECT_GT(endpoints["0x81"], 0);
    EXPECT_GT(endpoints["0x82"], 0);
    EXPECT_EQ(endpoints.count("0x02"), 0u);
    // The device descriptor tells the tool the vendor and product.
    auto descriptor = tsharkFields(capturePath(), "usb.idVendor", {"usb.idVendor", "usb.idProduct"});
    ASSERT_FALSE(descriptor.empty());
    EXPECT_EQ(descriptor[0][0], "0x04d8");
    EXPECT_EQ(descriptor[0][1], "0xf656");
}

TEST_F(AnalysisTool, TheDissectorShowsWhatWasSentAndReceived) {
    struct Case {
        const char* filter;
        std::vector<std::string> fields;
        std::vector<std::string> expected; // first matching frame
    };
    const std::vector<Case> cases = {
        {"tavix.command == \"setHeaterTemperature\" && usb.endpoint_address == 0x01",
         {"tavix.field"}, {"probe=2,temperature=37.50"}},
        {"tavix.status == -305", {"tavix.command", "tavix.status_name", "tavix.error_text"},
         {"setHeaterTemperature", "TAVIX_ERR_DEVICE_MESSAGE", errorText}},
        {"tavix.command == \"getSystemStatus\" && usb.endpoint_address == 0x81", {"tavix.command"},
         {"getSystemStatus"}},
        {"tavix.btldr.command == \"btldrEraseFlash\" && usb.endpoint_address == 0x81",
         {"tavix.btldr.frame_crc"}, {"good"}},
        {"tavix.btldr.frame_crc == \"bad\"", {"tavix.btldr.command", "_ws.expert.message"},
         {"btldrEraseFlash", "bootloader frame CRC"}},
    };
    for (const Case& c : cases) {
        auto rows = tsharkFields(capturePath(), c.filter, c.fields);
        ASSERT_FALSE(rows.empty()) << c.filter;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_NE(rows[0].at(i).find(c.expected[i]), std::string::npos)
                << c.filter << ": " << rows[0].at(i) << " lacks " << c.expected[i];
        }
    }
    // Every reply is matched to its request with a response time.
    auto replies = tsharkFields(capturePath(), "tavix && usb.endpoint_address == 0x81",
                                {"tavix.request_frame", "tavix.response_time"});
    for (const auto& row : replies) EXPECT_FALSE(row[0].empty());
    EXPECT_EQ(tsharkFields(capturePath(), "tavix.kind == \"measurement\"", {"frame.number"}).size() >= 20, true);
    EXPECT_EQ(tsharkFields(capturePath(), "tavix.btldr.command == \"btldrProgramFlash\" && usb.endpoint_address == 0x01 && tavix.btldr.frame_crc == \"good\"",
                           {"frame.number"}).size(), 4u);
}

TEST_F(AnalysisTool, TavixDecodeGivesTheDissectorsDecoding) {
    auto rows = tsharkFields(capturePath(), "tavix", {"frame.number", "tavix.summary"});
    std::map<std::string, std::string> dissector;
    for (const auto& row : rows) dissector[row[0]] = row.at(1);
    ASSERT_GT(dissector.size(), 30u);

    tavix::CaptureDecoding d = tavix::decodeCaptureFile(capturePath());
    size_t compared = 0;
    for (const tavix::DecodedTransfer& t : d.transfers) {
        if (t.length == 0) continue;
        auto found = dissector.find(std::to_string(t.frame));
        ASSERT_NE(found, dissector.end()) << "frame " << t.frame << " not dissected: " << t.summary;
        EXPECT_EQ(found->second, t.summary) << "frame " << t.frame;
        ++compared;
    }
    EXPECT_EQ(compared, dissector.size());

    // The tool prints the same summaries.
    int status = -1;
    std::string text = run(buildDir + "/tavix decode " + capturePath(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(text.find(dissector.begin()->second), std::string::npos);
    EXPECT_EQ(lines(text).size(), d.transfers.size() + d.notes.size());
}

// ---- The size bound, in a child process -------------------------------------------

TEST(CaptureBound, ChildFillsACaptureUpToItsBound) {
    const char* role = std::getenv("TAVIX_CAPTURE_TEST_CHILD");
    if (role == nullptr) GTEST_SKIP() << "run by CaptureBound.StopsAtTheBoundWithAValidFile";
    tavixtest::SimLink link;
    tavix_probe_set_max_queue_length(link.handle, 100000);
    tavixsim_flood_measurements(link.sim, 2000);
    tavixtest::waitFor([&] { return tavix_probe_get_queue_count(link.handle) >= 2000; }, 10000);
    tavix_disconnect(link.handle);
}

TEST(CaptureBound, StopsAtTheBoundWithAValidFile) {
    const std::string file = workDir + "/bounded.pcapng";
    std::string command = "env TAVIX_CAPTURE_TEST_CHILD=1 TAVIX_CAPTURE=" + file +
                          " TAVIX_CAPTURE_MAX_MB=0.05 " + selfPath +
                          " --gtest_filter=CaptureBound.ChildFillsACaptureUpToItsBound";
    int status = -1;
    run(command, &status);
    ASSERT_EQ(status, 0);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    const long bound = static_cast<long>(0.05 * 1024 * 1024);
    EXPECT_LE(info.st_size, bound);
    EXPECT_GT(info.st_size, bound * 9 / 10);
    tavix::CaptureDecoding d = tavix::decodeCaptureFile(file);
    ASSERT_EQ(d.notes.size(), 1u);
    EXPECT_NE(d.notes[0].find("size bound"), std::string::npos);
    if (haveTshark()) {
        int capinfos = -1;
        run("capinfos " + file, &capinfos);
        EXPECT_EQ(capinfos, 0);
    }
}

// ---- The decoded trace ------------------------------------------------------------

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Trace, OneLinePerCommandAndPerPacketTheLibraryDrops) {
    // The trace's output is chosen once per process, at its first line; no
    // other test here traces.
    const std::string file = workDir + "/trace.txt";
    setenv("TAVIX_TRACE", "1", 1);
    setenv("TAVIX_TRACE_FILE", file.c_str(), 1);
    unsetenv("TAVIX_CAPTURE");
    {
        tavixtest::SimLink link;
        unsetenv("TAVIX_TRACE");
        double a = 0, b = 0;
        EXPECT_EQ(tavix_get_heater_temperature(link.handle, 2, &a, &b), TAVIX_OK);
        tavixsim_set_fault_text(link.sim, errorText);
        tavixsim_set_fault(link.sim, TAVIXSIM_FAULT_STATUS, 0xFF, 0, 1);
        EXPECT_EQ(tavix_set_heater_temperature(link.handle, 2, 37.5), TAVIX_ERR_DEVICE_MESSAGE);
        tavix_set_read_timeout(link.handle, 50);
        tavixsim_set_fault(link.sim, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1);
        EXPECT_EQ(tavix_reset_preamp(link.handle), TAVIX_ERR_READ_TIMEOUT);
        const unsigned char foreign[3] = {0x5A, 0x00, 0x00};
        tavixsim_inject(link.sim, 0x82, foreign, 3);
        EXPECT_TRUE(tavixtest::waitFor([&] { return readText(file).find("5A 00 00") != std::string::npos; }, 5000));
    }
    const std::string trace = readText(file);
    for (const char* expected : {
             "command getHeaterTemperature request A5 0E 00 02 (60 zero bytes) -> TAVIX_OK (0) ",
             "command setHeaterTemperature request A5 0D 00 02 0E A6 (58 zero bytes) -> TAVIX_ERR_DEVICE_MESSAGE (-305) \"heater element open\" ",
             "command resetPreamp request A5 09 00 00 (60 zero bytes) -> TAVIX_ERR_READ_TIMEOUT (-22) no answer ",
             "IN 0x82 event-pipe packet the library does not decode (dropped): 5A 00 00",
         }) {
        EXPECT_NE(trace.find(expected), std::string::npos) << "missing: " << expected << "\n" << trace;
    }
    EXPECT_EQ(trace.find(" packet OUT"), std::string::npos) << "level 1 lists no plain packets";
}

// ---- Files the capture and the trace refuse, in child processes -------------------

// A refused capture stays off for the rest of its process, and the trace
// chooses its output once, so each case is a child process of its own: it
// connects twice, runs two commands on each link, and prints how they went
// and the library's debug output ("debug: " lines). Its roles:
//   plain           just that;
//   reader-leaves   a reader holds TAVIX_CAPTURE (a FIFO) open while the
//                   first link connects and leaves before the commands;
//   closed-stderr   standard error is a pipe whose reader has gone.
TEST(CaptureChild, ConnectsTwiceAndRunsCommands) {
    const char* role = std::getenv("TAVIX_CAPTURE_TEST_ROLE");
    if (role == nullptr) GTEST_SKIP() << "run by the tests of refused files";
    const std::string kind = role;
    int reader = -1;
    if (kind == "reader-leaves") reader = open(std::getenv("TAVIX_CAPTURE"), O_RDONLY | O_NONBLOCK);
    int savedStderr = -1;
    if (kind == "closed-stderr") {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);
        savedStderr = dup(STDERR_FILENO);
        dup2(ends[1], STDERR_FILENO);
        close(ends[1]);
    }
    bool ok = true;
    for (int round = 0; round < 2; ++round) {
        tavixtest::SimLink link;
        ok = ok && link.connectStatus == TAVIX_OK;
        if (reader >= 0) {
            close(reader);
            reader = -1;
        }
        double a = 0, b = 0;
        ok = ok && tavix_get_heater_temperature(link.handle, 2, &a, &b) == TAVIX_OK;
        ok = ok && tavix_reset_preamp(link.handle) == TAVIX_OK;
        tavix_disconnect(link.handle);
    }
    if (savedStderr >= 0) {
        dup2(savedStderr, STDERR_FILENO);
        close(savedStderr);
    }
    std::vector<char> debug(1 << 20);
    tavixsim_take_debug_output(debug.data(), static_cast<int>(debug.size()));
    std::printf("child: commands %s\n", ok ? "ok" : "failed");
    for (const std::string& line : lines(debug.data())) std::printf("debug: %s\n", line.c_str());
    std::fflush(stdout);
}

// Runs the child with `role` and the environment `variables` (none of the
// diagnostics' variables of this process), bounded by a minute; its
// standard output and error.
std::string runChild(const std::string& role, const std::string& variables, int* status,
                     const std::string& umaskFirst = "") {
    std::string command = "env -u TAVIX_CAPTURE -u TAVIX_CAPTURE_MAX_MB -u TAVIX_TRACE -u TAVIX_TRACE_FILE "
                          "TAVIX_CAPTURE_TEST_ROLE=" +
                          role + " " + variables + " " + selfPath +
                          " --gtest_filter=CaptureChild.ConnectsTwiceAndRunsCommands";
    if (!umaskFirst.empty()) command = "sh -c 'umask " + umaskFirst + " && exec " + command + "'";
    return run(command, status, true, 60);
}

size_t countLines(const std::string& text, const std::string& line) {
    std::vector<std::string> all = lines(text);
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
}

TEST(RefusedFiles, TheCaptureRefusesWhatIsNoRegularFileWithoutHoldingUpTheHost) {
    const std::string folder = workDir + "/refused";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string precious = folder + "/precious";
    std::ofstream(precious) << "keep me";
    struct Case {
        const char* name;
        const char* role;
        const char* reason;
    };
    const std::vector<Case> cases = {
        // Without the non-blocking open, connect waited for a reader forever.
        {"fifo", "plain", "is a FIFO, not a regular file"},
        // With a reader that goes away, the first write raised SIGPIPE.
        {"fifo-reader", "reader-leaves", "is a FIFO, not a regular file"},
        {"link", "plain", "is a symbolic link"},
        {"dangling-link", "plain", "is a symbolic link"},
        {"folder", "plain", "is a directory, not a regular file"},
        {"device", "plain", "is a device, not a regular file"},
    };
    for (const Case& c : cases) {
        std::string path = folder + "/" + c.name;
        const std::string name = c.name;
        if (name.rfind("fifo", 0) == 0) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (name == "link") {
            ASSERT_EQ(symlink(precious.c_str(), path.c_str()), 0);
        } else if (name == "dangling-link") {
            ASSERT_EQ(symlink((folder + "/made-through-the-link").c_str(), path.c_str()), 0);
        } else if (name == "folder") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else {
            path = "/dev/null";
        }
        int status = -1;
        const std::string output = runChild(c.role, "TAVIX_CAPTURE=" + path, &status);
        EXPECT_EQ(status, 0) << c.name << " (124: it hung, -1: a signal ended it)\n" << output;
        EXPECT_EQ(countLines(output, "child: commands ok"), 1u) << c.name << "\n" << output;
        EXPECT_EQ(countLines(output, "debug: TAVIXConnect: capture turned off: " + path + " " + c.reason), 1u)
            << c.name << "\n" << output;
    }
    EXPECT_EQ(readText(precious), "keep me");
    struct stat info {};
    EXPECT_NE(lstat((folder + "/made-through-the-link").c_str(), &info), 0);
}

TEST(RefusedFiles, CaptureAndTraceFilesAreTheUsersAloneUnderAPermissiveUmask) {
    const std::string capture = workDir + "/private.pcapng";
    const std::string trace = workDir + "/private-trace.txt";
    int status = -1;
    const std::string output =
        runChild("plain", "TAVIX_CAPTURE=" + capture + " TAVIX_TRACE=1 TAVIX_TRACE_FILE=" + trace, &status, "0");
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(countLines(output, "child: commands ok"), 1u) << output;
    for (const std::string& file : {capture, trace}) {
        struct stat info {};
        ASSERT_EQ(lstat(file.c_str(), &info), 0) << file;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << file;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
    }
    EXPECT_EQ(withSummary(tavix::decodeCaptureFile(capture), "getHeaterTemperature request").size(), 2u);
    EXPECT_NE(readText(trace).find("command getHeaterTemperature"), std::string::npos);
}

TEST(RefusedFiles, ATraceFileThatIsALinkIsNotFollowed) {
    const std::string target = workDir + "/trace-target";
    std::ofstream(target) << "keep me";
    const std::string link = workDir + "/trace-link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    int status = -1;
    const std::string output = runChild("plain", "TAVIX_TRACE=1 TAVIX_TRACE_FILE=" + link, &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(readText(target), "keep me");
    EXPECT_EQ(countLines(output, "debug: TAVIXConnect: trace file " + link +
                                     " is a symbolic link; tracing to standard error"),
              1u)
        << output;
    // The lines went to standard error instead.
    EXPECT_NE(output.find("tavix-trace "), std::string::npos) << output;
}

TEST(RefusedFiles, ATraceIntoAClosedPipeTurnsItselfOff) {
    // Standard error a pipe nobody reads any more (a host piped into a
    // program that ended): the first line raised SIGPIPE.
    int status = -1;
    const std::string output = runChild("closed-stderr", "TAVIX_TRACE=2", &status);
    EXPECT_EQ(status, 0) << "-1: a signal ended it\n" << output;
    EXPECT_EQ(countLines(output, "child: commands ok"), 1u) << output;
    EXPECT_EQ(countLines(output, "debug: TAVIXConnect: trace turned off: cannot write to standard error"), 1u)
        << output;
}

TEST(RefusedFiles, AnUnknownTraceLevelIsSaidOnce) {
    const std::string warning = "TAVIXConnect: TAVIX_TRACE=\"yes\" is not a trace level (0 off, 1 commands, 2 every "
                                "packet); no trace";
    struct Case {
        const char* value;
        size_t warnings;
        bool traced;
    };
    const Case cases[] = {{"yes", 1, false}, {"", 0, false}, {"000", 0, false}, {"1", 0, true}, {"99999999999999999999", 0, true}};
    for (const Case& c : cases) {
        int status = -1;
        const std::string output = runChild("plain", std::string("TAVIX_TRACE='") + c.value + "'", &status);
        ASSERT_EQ(status, 0) << c.value << "\n" << output;
        // Two links connected; once on standard error, once as debug output.
        EXPECT_EQ(countLines(output, warning), c.warnings) << c.value << "\n" << output;
        EXPECT_EQ(countLines(output, "debug: " + warning), c.warnings) << c.value << "\n" << output;
        EXPECT_EQ(output.find("tavix-trace ") != std::string::npos, c.traced) << c.value << "\n" << output;
    }
}

// ---- Bad input to the decoder ------------------------------------------------------

std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(CaptureSession, BadInputGivesAClearError) {
    const std::vector<unsigned char> good = readFile(capturePath());
    ASSERT_GT(good.size(), 1000u);
    std::vector<unsigned char> truncated(good.begin(), good.begin() + static_cast<long>(good.size() - 7));
    std::vector<unsigned char> pcap = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0xFF, 0xFF, 0, 0, 1, 0, 0, 0};
    std::vector<unsigned char> ethernet = good;
    // The first interface block follows the section header; its link type
    // is the first field of its body.
    size_t headerLength = good[4] | good[5] << 8;
    ethernet[headerLength + 8] = 1;
    ethernet[headerLength + 9] = 0;
    std::vector<unsigned char> garbage(300, 0x5A);
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"truncated", truncated, "truncated"},
        {"pcap", pcap, "pcap file, not pcapng"},
        {"ethernet", ethernet, "link type 1"},
        {"garbage", garbage, "not a pcapng file"},
        {"empty", {}, "too short"},
    };
    for (const Case& c : cases) {
        try {
            tavix::decodeCapture(c.bytes);
            ADD_FAILURE() << c.name << " was decoded";
        } catch (const tavix::CaptureError& error) {
            EXPECT_NE(error.message.find(c.message), std::string::npos) << c.name << ": " << error.message;
        }
    }
    // The tool says so and fails.
    const std::string file = workDir + "/garbage.pcapng";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(garbage.data()), 300);
    int status = -1;
    std::string output = run(buildDir + "/tavix decode " + file + " 2>&1", &status);
    EXPECT_EQ(status, 1);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\0';
        selfPath = path;
        buildDir = selfPath.substr(0, selfPath.rfind('/'));
    }
    char folder[] = "/tmp/tavix-capture-XXXXXX";
    if (mkdtemp(folder) != nullptr) workDir = folder;
    int result = RUN_ALL_TESTS();
    if (!workDir.empty() && std::getenv("TAVIX_CAPTURE_TEST_KEEP") == nullptr && std::getenv("TAVIX_CAPTURE_TEST_CHILD") == nullptr) {
        std::system(("rm -rf " + workDir).c_str());
    }
    return result;
}
