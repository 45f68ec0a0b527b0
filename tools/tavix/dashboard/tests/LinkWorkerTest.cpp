// The link thread against the simulated instrument: commands from several
// threads at once are answered one at a time (the busy status never comes
// back), a changed gain reads back, a lost instrument is noticed and found
// again, and a firmware update is reported to its end.
#include "Hub.h"
#include "JsonValue.h"
#include "LinkWorker.h"

#include "tavixsim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace tavix::dashboard;
using tavix::JsonValue;
using tavix::parseJson;

namespace {

// Tests start from a fresh simulated instrument, not one kept on disk.
const bool freshSimulator = [] {
    setenv("TAVIX_SIM_STATE", "off", 1);
    return true;
}();

// Watches the feed: waits (bounded) for a message of a kind that passes a test.
class Feed {
public:
    explicit Feed(Hub& hub) : hub(hub) {
        id = hub.subscribe([this](const std::shared_ptr<const HubMessage>& m) {
            std::lock_guard<std::mutex> guard(lock);
            messages.push_back(*m);
            changed.notify_all();
        });
    }
    ~Feed() { hub.unsubscribe(id); }

    // The JSON of the next message of `name` that passes `test`: the search
    // starts after the message the previous wait found.
    JsonValue waitFor(const std::string& name, const std::function<bool(const JsonValue&)>& test,
                      std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(lock);
        JsonValue found;
        bool ok = changed.wait_for(guard, limit, [&] {
            for (; seen < messages.size(); ++seen) {
                if (messages[seen].name != name) continue;
                std::string frame = messages[seen].frame;
                JsonValue v = parseJson(frame.substr(frame.find("data: ") + 6));
                if (test(v)) {
                    found = v;
                    ++seen;
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(ok) << "no '" << name << "' message as expected";
        return found;
    }

private:
    Hub& hub;
    int id = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<HubMessage> messages;
    size_t seen = 0;
};

bool connectionIs(const JsonValue& v, const char* state) { return v.find("state")->asString() == state; }

// A command's outcome, awaited.
Outcome run(LinkWorker& worker, const std::string& json) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto answer = done->get_future();
    worker.submit(parseJson(json, tavix::pageRequestLimits()), [done](const Outcome& o) { done->set_value(o); });
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return answer.get();
}

struct WorkerFixture : ::testing::Test {
    Hub hub;
    Feed feed{hub};
    std::unique_ptr<LinkWorker> worker;

    void SetUp() override {
        tavixsim_reset_default();
        WorkerOptions options;
        options.statusIntervalMs = 100;
        options.searchIntervalMs = 50;
        worker.reset(new LinkWorker(options, hub));
        worker->start();
        feed.waitFor("connection", [](const JsonValue& v) { return connectionIs(v, "connected"); });
    }
    void TearDown() override { worker->stop(); }
};

} // namespace

TEST_F(WorkerFixture, AnswersCommandsFromManyThreadsWithoutTheBusyStatus) {
    const char* commands[] = {R"({"command":"refresh"})", R"({"command":"gain","probe":1,"gain":3})",
                              R"({"command":"rate","rate":200})", R"({"command":"positionSet","positionSet":5})"};
    std::vector<std::thread> threads;
    std::mutex lock;
    std::vector<Outcome> outcomes;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                Outcome o = run(*worker, commands[(t + i) % 4]);
                std::lock_guard<std::mutex> guard(lock);
                outcomes.push_back(o);
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(outcomes.size(), 60u);
    for (const Outcome& o : outcomes) {
        EXPECT_EQ(o.httpStatus, 200) << o.json;
        EXPECT_EQ(o.json.find("-28"), std::string::npos) << o.json;
    }
    // Meanwhile the stream went on and reached the feed.
    feed.waitFor("measurements", [](const JsonValue& v) { return v.find("value1")->items().size() > 0; });
}

TEST_F(WorkerFixture, ReadsBackAChangedGainAndReportsRefusalsWithTheirStatus) {
    Outcome set = run(*worker, R"({"command":"gain","probe":2,"gain":5})");
    ASSERT_EQ(set.httpStatus, 200) << set.json;
    EXPECT_EQ(parseJson(set.json).find("gain")->asDouble(), 5);
    feed.waitFor("info", [](const JsonValue& v) { return v.find("probes")->items()[1].find("gain")->asDouble() == 5; });

    struct Case {
        const char* json;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {R"({"command":"move","length":1e6,"unit":"mm"})", 422, "TAVIX_ERR_INVALID_PARAMETER"},
        {R"({"command":"move","length":10,"unit":"furlong"})", 400, "'unit'"},
        {R"({"command":"move","length":10,"step":3})", 400, "exactly one"},
        {R"({"command":"move","step":-1})", 400, "0 to 65535"},
        {R"({"command":"gain","probe":1,"gain":2.5})", 400, "whole number"},
        {R"({"command":"rate","rate":4294967296})", 400, "4294967295"},
        {R"({"command":"reset","what":"everything"})", 400, "'what'"},
        {R"({"command":"heater","probe":1})", 400, "'temperature' is missing"},
        {R"({"command":7})", 400, "'command'"},
        {R"({"command":"tune","zeta":1,"alpha":2})", 400, "unknown member 'alpha'"}, // the first in order of names
    };
    for (const Case& c : cases) {
        Outcome o = run(*worker, c.json);
        EXPECT_EQ(o.httpStatus, c.status) << c.json << " -> " << o.json;
        EXPECT_NE(o.json.find(c.text), std::string::npos) << c.json << " -> " << o.json;
    }
}

TEST_F(WorkerFixture, NoticesAnUnpluggedInstrumentAndConnectsAgain) {
    int id = tavixsim_find(TAVIXSIM_DEFAULT_SERIAL);
    ASSERT_GE(id, 0);
    ASSERT_EQ(tavixsim_unplug(id), 0);
    feed.waitFor("connection", [](const JsonValue& v) { return connectionIs(v, "disconnected"); });
    Outcome refused = run(*worker, R"({"command":"tune"})");
    EXPECT_EQ(refused.httpStatus, 503) << refused.json;
    EXPECT_NE(refused.json.find("TAVIX_ERR_NOT_CONNECTED"), std::string::npos);

    ASSERT_EQ(tavixsim_replug(id), 0);
    feed.waitFor("connection", [](const JsonValue& v) { return connectionIs(v, "connected"); });
    EXPECT_EQ(run(*worker, R"({"command":"tune"})").httpStatus, 200);
}

// Against a bootloader that refuses the application's packets (the version
// query of the reconnect among them), and one that ignores them.
struct FirmwareFixture : WorkerFixture, ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Bootloaders, FirmwareFixture, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Silent" : "Refusing"; });

TEST_P(FirmwareFixture, ReportsAFirmwareUpdateToItsNewVersion) {
    const int id = tavixsim_find(TAVIXSIM_DEFAULT_SERIAL);
    ASSERT_GE(id, 0);
    ASSERT_EQ(tavixsim_set_silent_bootloader(id, GetParam() ? 1 : 0), 0);
    std::vector<uint8_t> bytes(512, 0x11);
    const std::string mark = "TAVIXFW 0.3.1";
    std::copy(mark.begin(), mark.end(), bytes.begin() + 16);
    auto done = std::make_shared<std::promise<Outcome>>();
    worker->submitFirmware(tavix::parseHex(tavix::hexText(bytes)), "test.hex",
                           [done](const Outcome& o) { done->set_value(o); });
    EXPECT_EQ(done->get_future().get().httpStatus, 202);
    JsonValue end = feed.waitFor("firmware", [](const JsonValue& v) {
        return v.find("state")->asString() == "done" || v.find("state")->asString() == "failed";
    }, std::chrono::seconds(30));
    ASSERT_EQ(end.find("state")->asString(), "done") << end.find("message")->asString();
    EXPECT_EQ(end.find("details")->find("newVersion")->asString(), "0.3.1");
    feed.waitFor("info", [](const JsonValue& v) { return v.find("firmware")->asString() == "0.3.1"; });
}
