// The dashboard's recording is the command line's: the page starts and stops
// it on the link thread, and what it downloads has the header row, the
// metadata and the state lines of 'tavix record --csv' on the same
// instrument, with every measurement (the simulator's running number without
// a gap) and the events that came meanwhile.
#include "ChildProcess.h"
#include "Hub.h"
#include "JsonValue.h"
#include "LinkWorker.h"
#include "Profile.h"

#include "tavixsim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

using namespace tavix::dashboard;
using tavix::JsonValue;
using tavix::parseJson;

namespace {

const bool freshSimulator = [] {
    setenv("TAVIX_SIM_STATE", "off", 1);
    return true;
}();

const std::string simulatorProfile = TAVIX_SOURCE_DIR "/sim/profiles/simulator.json";

Outcome run(LinkWorker& worker, const std::string& json) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto answer = done->get_future();
    worker.submit(parseJson(json, tavix::pageRequestLimits()), [done](const Outcome& o) { done->set_value(o); });
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return answer.get();
}

// Counts the measurements the feed carried and waits (bounded) for a number.
class MeasurementCount {
public:
    explicit MeasurementCount(Hub& hub) : hub(hub) {
        id = hub.subscribe([this](const std::shared_ptr<const HubMessage>& m) {
            std::lock_guard<std::mutex> guard(lock);
            if (m->name == "connection") connected = m->frame.find("\"connected\":true") != std::string::npos;
            if (m->name == "measurements") {
                JsonValue batch = parseJson(m->frame.substr(m->frame.find("data: ") + 6));
                count += batch.find("value4")->size();
            }
            changed.notify_all();
        });
    }
    ~MeasurementCount() { hub.unsubscribe(id); }
    bool waitForMore(size_t more) {
        std::unique_lock<std::mutex> guard(lock);
        size_t until = count + more;
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return count >= until; });
    }
    bool waitConnected() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return connected; });
    }

private:
    Hub& hub;
    int id = 0;
    std::mutex lock;
    std::condition_variable changed;
    size_t count = 0;
    bool connected = false;
};

struct Recording {
    std::set<std::string> keys;       // of the comment lines ("serial", "state", ...)
    std::set<std::string> stateNames; // "settings.setting0", ...
    std::string header;
    std::vector<std::vector<std::string>> measurements, events;
};

// The cells of a row; quoted cells (event texts) may hold commas.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char c : row) {
        if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

Recording readRecording(const std::string& text) {
    Recording r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            size_t colon = line.find(": ");
            if (colon == std::string::npos) continue;
            std::string key = line.substr(2, colon - 2);
            r.keys.insert(key);
            if (key == "state") r.stateNames.insert(line.substr(colon + 2, line.find(" = ") - colon - 2));
        } else if (r.header.empty()) {
            r.header = line;
        } else {
            std::vector<std::string> row = cells(line);
            (row[0] == "measurement" ? r.measurements : r.events).push_back(row);
        }
    }
    return r;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(DashboardRecording, DownloadsWhatTheServerRecordedInTheFormOfTheCommandLine) {
    tavixsim_reset_default();
    Hub hub;
    MeasurementCount feed(hub);
    WorkerOptions options;
    options.statusIntervalMs = 100;
    options.searchIntervalMs = 50;
    options.profile = tavix::loadProfile(simulatorProfile);
    LinkWorker worker(options, hub);
    worker.start();
    ASSERT_TRUE(feed.waitConnected());

    // Stopping what never started, starting twice: refused in words.
    Outcome o = run(worker, R"({"command":"recordStop"})");
    EXPECT_EQ(o.httpStatus, 400) << o.json;
    EXPECT_NE(o.json.find("no recording is running"), std::string::npos) << o.json;
    o = run(worker, R"({"command":"recordStart"})");
    ASSERT_EQ(o.httpStatus, 200) << o.json;
    o = run(worker, R"({"command":"recordStart"})");
    EXPECT_EQ(o.httpStatus, 400) << o.json;
    EXPECT_NE(o.json.find("a recording is running"), std::string::npos) << o.json;

    // A rate set while recording: its event is among the rows.
    ASSERT_EQ(run(worker, R"({"command":"rate","rate":500})").httpStatus, 200);
    ASSERT_TRUE(feed.waitForMore(300));
    o = run(worker, R"({"command":"recordStop"})");
    ASSERT_EQ(o.httpStatus, 200) << o.json.substr(0, 400);
    run(worker, R"({"command":"rate","rate":0})");
    worker.stop();
    JsonValue stopped = parseJson(o.json);
    Recording page = readRecording(stopped.find("recording")->asString());
    EXPECT_GE(page.measurements.size(), 300u);
    EXPECT_EQ(stopped.find("measurements")->asDouble(), static_cast<double>(page.measurements.size()));
    EXPECT_EQ(stopped.find("events")->asDouble(), static_cast<double>(page.events.size()));
    for (size_t i = 1; i < page.measurements.size(); ++i) {
        ASSERT_EQ(std::stoll(page.measurements[i][8]), std::stoll(page.measurements[i - 1][8]) + 1)
            << "the running number jumps at row " << i;
    }
    bool rateEvent = false;
    for (const auto& row : page.events) rateEvent = rateEvent || row[11] == "settings: measurement rate [0] = 500 1/s";
    EXPECT_TRUE(rateEvent) << stopped.find("recording")->asString().substr(0, 4000);

    // The command line's recording of the same instrument.
    std::string csv = (std::filesystem::temp_directory_path() / ("tavix_dashboard_record_" +
                                                                  std::to_string(getpid()) + ".csv")).string();
    tavixtest::ChildResult cli = tavixtest::runChild(
        tavixtest::toolPath(), {"--sim", "--profile", simulatorProfile, "record", "--csv", csv, "--rate", "200", "--count", "5"},
        60.0);
    ASSERT_EQ(cli.exitCode, 0) << cli.err;
    Recording line = readRecording(readFile(csv));
    std::filesystem::remove(csv);
    EXPECT_EQ(page.header, line.header);
    EXPECT_EQ(page.keys, line.keys);
    for (const char* name : {"settings.setting0", "settings.setting2", "probes.1.serial", "probes.2.gain",
                             "numberOfProbes.count", "identity.controllerSerial", "versions.text2",
                             "systemStatus.out2", "systemStatus.out9"}) {
        EXPECT_TRUE(page.stateNames.count(name)) << name << " missing from the page's recording";
        EXPECT_TRUE(line.stateNames.count(name)) << name << " missing from the command line's recording";
    }
}
