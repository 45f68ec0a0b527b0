// The link thread against the simulated instrument: commands from several
// threads at once are answered one at a time (the busy status never comes
// back), a changed gain reads back, a lost instrument is noticed and found
// again, and a firmware update is reported to its end. And what it shares
// with the command line: a value is refused in the same words before it is
// sent, the feed and the state document carry the field table's names only,
// and every event type has one name for the page, the decoder and the tool.
#include "ChildProcess.h"
#include "CommandCore.h"
#include "FieldTable.h"
#include "Hub.h"
#include "JsonValue.h"
#include "LinkWorker.h"
#include "Router.h"
#include "TAVIXProtocolTable.h"
#include "TAVIXQueryTable.h"

#include "tavixsim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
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
    EXPECT_EQ(parseJson(set.json).find("probe")->find("gain")->asDouble(), 5);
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

namespace {
// Every key of a document is a field of its group (below).
void expectFieldNames(const JsonValue& v, const std::string& group, const std::string& where);
} // namespace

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
    EXPECT_EQ(end.find("details")->find("versionAfter")->asString(), "0.3.1");
    expectFieldNames(end, "dashboard", "firmware");
    feed.waitFor("info", [](const JsonValue& v) { return v.find("versions")->find("text2")->asString() == "0.3.1"; });
}

// ---- One core for the command line and the page ------------------------------------

namespace {

const std::string simulatorProfile = TAVIX_SOURCE_DIR "/sim/profiles/simulator.json";

// A worker that checks values against the simulator's profile, as
// 'tavix dashboard --sim' does.
struct ProfiledWorker : WorkerFixture {
    void SetUp() override {
        tavixsim_reset_default();
        WorkerOptions options;
        options.statusIntervalMs = 100;
        options.searchIntervalMs = 50;
        options.profile = tavix::loadProfile(simulatorProfile);
        worker.reset(new LinkWorker(options, hub));
        worker->start();
        feed.waitFor("connection", [](const JsonValue& v) { return connectionIs(v, "connected"); });
    }
};

tavixtest::ChildResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"--sim", "--profile", simulatorProfile});
    return tavixtest::runChild(tavixtest::toolPath(), args, 60.0);
}

// The message after "<command>: ", the way both front ends put it.
std::string afterCommand(const std::string& text, const std::string& command) {
    std::string head = command + ": ";
    return text.compare(0, head.size(), head) == 0 ? text.substr(head.size()) : text;
}

} // namespace

TEST_F(ProfiledWorker, RefusesAValueInTheWordsOfTheCommandLine) {
    struct Case {
        std::vector<std::string> cli;
        const char* request;
        const char* words; // what both must say
        bool usage;        // refused before sending (else the instrument refused it)
    };
    const Case cases[] = {
        {{"gain", "1", "9"}, R"({"command":"gain","probe":1,"gain":9})", "GAIN: 9 is outside 0 to 7 (profile simulator)", true},
        {{"gain", "1", "300"}, R"({"command":"gain","probe":1,"gain":300})", "GAIN: 300 is out of range: give 0 to 255", true},
        {{"gain", "1", "2.5"}, R"({"command":"gain","probe":1,"gain":2.5})", "GAIN: '2.5' is not a whole number", true},
        {{"gain", "256", "1"}, R"({"command":"gain","probe":256,"gain":1})", "PROBE: 256 is out of range: give 0 to 255", true},
        {{"mic", "1", "4"}, R"({"command":"mic","probe":1,"response":4})", "RESPONSE: 4 is outside 0 to 3 (profile simulator)", true},
        {{"heater", "1", "61"}, R"({"command":"heater","probe":1,"temperature":61})", "VALUE: 61 is outside 0 to 60", true},
        {{"heater", "1", "700"}, R"({"command":"heater","probe":1,"temperature":700})", "(what the library sends)", true},
        {{"rate", "20000"}, R"({"command":"rate","rate":20000})", "RATE: 20000 is outside 0 to 10000 1/s (profile simulator)", true},
        {{"rate", "-1"}, R"({"command":"rate","rate":-1})", "RATE: -1 is out of range: give 0 to 4294967295", true},
        {{"reset", "setting", "9"}, R"({"command":"reset","what":"setting","setting":9})", "ID: 9 is out of range: give 0 to 7", true},
        {{"move", "--step", "70000"}, R"({"command":"move","step":70000})", "--step: 70000 is out of range: give 0 to 65535", true},
        {{"positions", "select", "7"}, R"({"command":"positionSet","positionSet":7})", "there are position sets 4, 5 and 6", true},
        // The instrument's refusal keeps the calibrator's range on the page too.
        {{"move", "--length", "500"}, R"({"command":"move","length":500})",
         "moving to 500.00 mm: TAVIX_ERR_INVALID_PARAMETER (-52): a value is out of range (the calibrator's range: 2.50 to 102.50 mm",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        tavixtest::ChildResult cli = tool(c.cli);
        ASSERT_FALSE(cli.timedOut);
        EXPECT_EQ(cli.exitCode, c.usage ? 2 : 1) << cli.err;
        std::string cliLine = cli.err.substr(0, cli.err.find('\n'));
        std::string cliWords = afterCommand(cliLine, "tavix " + c.cli[0]);

        Outcome page = run(*worker, c.request);
        EXPECT_EQ(page.httpStatus, c.usage ? 400 : 422) << page.json;
        JsonValue error = *parseJson(page.json).find("error");
        EXPECT_EQ(error.find("name")->asString(), c.usage ? "TAVIX_TOOL_USAGE" : "TAVIX_ERR_INVALID_PARAMETER");
        std::string command = parseJson(c.request).find("command")->asString();
        std::string pageWords = afterCommand(error.find("message")->asString(), command);

        EXPECT_NE(cliWords.find(c.words), std::string::npos) << cliWords;
        EXPECT_EQ(pageWords, cliWords);
    }
    // Nothing refused reached the instrument: the gain is still its own.
    Outcome gain = run(*worker, R"({"command":"gain","probe":1,"gain":7})");
    EXPECT_EQ(gain.httpStatus, 200) << gain.json;
}

namespace {

// The group a container key holds (the report group's containers and the
// dashboard's state document), "" for one whose members are not fields.
std::string containerGroup(const std::string& key) {
    static const std::map<std::string, std::string> groups = {
        {"identity", "identity"},   {"versions", "versions"},         {"numberOfProbes", "numberOfProbes"},
        {"probes", "probe"},        {"probe", "probe"},               {"settings", "settings"},
        {"systemStatus", "systemStatus"}, {"readiness", "readiness"}, {"clock", "clock"},
        {"bounds", "bounds"},       {"positionSets", "positionSet"},  {"error", "error"},
        {"connection", "dashboard"}, {"firmware", "dashboard"},       {"info", "report"},
        {"positions", "report"},    {"status", "report"},         {"details", "image"},
    };
    auto found = groups.find(key);
    if (found != groups.end()) return found->second;
    // A described query's section holds the fields of its group.
    return tavixqueries::findQuery(key.c_str()) != nullptr ? key : std::string();
}

bool nameIn(const std::string& name, const std::vector<std::string>& groups) {
    for (const tavix::FieldInfo& field : tavix::fieldTable()) {
        for (const std::string& group : groups) {
            if (group == field.group && name == field.name) return true;
        }
    }
    return false;
}

// Every key of `v` is the name of a field of `group` (or of the report
// group, which every document may carry), and so on inward.
void expectFieldNames(const JsonValue& v, const std::string& group, const std::string& where) {
    if (v.isArray()) {
        for (const JsonValue& item : v.items()) expectFieldNames(item, group, where + "[]");
        return;
    }
    if (!v.isObject()) return;
    for (const auto& member : v.members()) {
        EXPECT_TRUE(nameIn(member.first, {group, "report"})) << where << "." << member.first << " is no field of " << group;
        std::string inner = containerGroup(member.first);
        if (!inner.empty()) expectFieldNames(member.second, inner, where + "." + member.first);
    }
}

} // namespace

TEST_F(ProfiledWorker, FeedAndStateCarryTheFieldTableNamesOnly) {
    // A rate change sends a settings event and starts the stream.
    ASSERT_EQ(run(*worker, R"({"command":"rate","rate":200})").httpStatus, 200);
    // The stream's messages as they come (the event first: the batches go on),
    // the kept ones as a page that opens now gets them.
    const std::pair<const char*, const char*> kinds[] = {
        {"event", "event"},   {"measurements", "measurement"}, {"info", "report"},          {"settings", "settings"},
        {"positions", "report"}, {"status", "report"},         {"connection", "dashboard"}, {"firmware", "dashboard"},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.first);
        std::string name = kind.first;
        JsonValue message = name == "event" || name == "measurements"
                                ? feed.waitFor(kind.first, [](const JsonValue&) { return true; })
                                : parseJson(hub.latest(name));
        ASSERT_TRUE(message.isObject());
        // A batch of measurements: the measurement fields as columns, with the dashboard's batch fields.
        if (std::string(kind.first) == "measurements") {
            for (const auto& member : message.members()) {
                EXPECT_TRUE(nameIn(member.first, {"measurement", "dashboard", "report"})) << member.first;
            }
            continue;
        }
        expectFieldNames(message, kind.second, kind.first);
    }
    // A command's outcome and its refusal.
    Outcome gain = run(*worker, R"({"command":"gain","probe":1,"gain":3})");
    expectFieldNames(parseJson(gain.json), "report", "gain");
    expectFieldNames(parseJson(run(*worker, R"({"command":"gain","probe":1,"gain":9})").json), "report", "refusal");

    // The page's state document, as the server answers it.
    Router::Config config;
    config.token = "t";
    config.hosts = {"here"};
    Router router(config, hub, worker.get(), nullptr);
    HttpRequest request;
    request.method = "GET";
    request.target = "/api/state";
    request.host = "here";
    request.token = "t";
    std::string body;
    router.handle(request, [&](HttpResponse r) { body = r.body; });
    ASSERT_FALSE(body.empty());
    expectFieldNames(parseJson(body), "dashboard", "state");
}

// The status poll adds a section for every query whose body is the
// description's (a new data query shows up on the feed without an edit of
// the worker), after the sections it reads by hand.
TEST_F(WorkerFixture, StatusCarriesASectionOfEveryGeneratedQuery) {
    JsonValue status = feed.waitFor("status", [](const JsonValue&) { return true; });
    ASSERT_TRUE(status.isObject());
    std::vector<std::string> expected = {"systemStatus", "readiness", "clock"};
    for (const tavixqueries::Query& q : tavixqueries::queries) {
        if (!q.generatedBody) continue;
        SCOPED_TRACE(q.group);
        expected.push_back(q.group);
        const JsonValue* section = status.find(q.group);
        ASSERT_TRUE(section && section->isObject()) << status.dump(0);
        std::vector<std::string> names, wanted;
        for (const auto& member : section->members()) names.push_back(member.first);
        for (int i = 0; i < q.fieldCount; ++i) wanted.push_back(tavix::fieldName(q.fields[i].id));
        EXPECT_EQ(names, wanted);
    }
    expected.push_back("hostTime");
    std::vector<std::string> keys;
    for (const auto& member : status.members()) keys.push_back(member.first);
    EXPECT_EQ(keys, expected) << status.dump(0);
}

TEST_F(ProfiledWorker, NamesEveryEventTypeAsTheDecoderAndTheCommandLine) {
    // The protocol's description names the public header's types.
#define TAVIX_CHECK_EVENT_TYPE(name, type)                                                                             \
    EXPECT_EQ(static_cast<int>(name), type);                                                                           \
    EXPECT_STREQ(tavix::eventTypeText(type), #name);
    TAVIX_PROTOCOL_EVENT_TYPES(TAVIX_CHECK_EVENT_TYPE)
#undef TAVIX_CHECK_EVENT_TYPE
    EXPECT_STREQ(tavix::eventTypeText(99), "unknown");

    // One packet of every event class on the instrument's event pipe.
    const int id = tavixsim_find(TAVIXSIM_DEFAULT_SERIAL);
    ASSERT_GE(id, 0);
    ASSERT_EQ(tavixsim_log_clear(id), 0);
    for (const tavixprotocol::EventClass& e : tavixprotocol::eventClasses) {
        unsigned char packet[64] = {tavixprotocol::syncByte, e.eventClass, e.subClass};
        packet[10] = static_cast<unsigned char>(e.type + 1); // the time stamp's last byte
        if (e.layout == tavixprotocol::EventLayout::settings) {
            packet[11] = 7; // setting 7, element 0, one byte: 1
            packet[14] = 1;
            packet[15] = 1;
        }
        ASSERT_EQ(tavixsim_inject(id, 0x82, packet, 64), 0);
    }
    std::map<int, std::string> dashboard;
    for (size_t n = 0; n < std::size(tavixprotocol::eventClasses); ++n) {
        JsonValue event = feed.waitFor("event", [](const JsonValue&) { return true; });
        dashboard[static_cast<int>(event.find("type")->asInt())] = event.find("typeName")->asString();
    }

    // The decoder reads the same packets from the wire log.
    const std::string capture = ::testing::TempDir() + "/events.pcapng";
    ASSERT_GT(tavixsim_log_write_pcapng(id, capture.c_str()), 0);
    tavixtest::ChildResult decoded = tavixtest::runChild(tavixtest::toolPath(), {"--json", "decode", capture}, 60.0);
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    std::map<int, std::string> decoder;
    const JsonValue transfers = *parseJson(decoded.out).find("transfers");
    for (const JsonValue& t : transfers.items()) {
        const JsonValue* fields = t.find("fields");
        const JsonValue* kind = fields->find("kind");
        if (kind && kind->asString() == "event") {
            decoder[std::stoi(fields->find("type")->asString())] = fields->find("typeName")->asString();
        }
    }
    std::remove(capture.c_str());

    // The command line's live view names the settings event of a rate change.
    tavixtest::ChildResult monitor = tool({"--json", "monitor", "--rate", "100", "--count", "3"});
    ASSERT_EQ(monitor.exitCode, 0) << monitor.err;
    std::map<int, std::string> cli;
    size_t start = 0;
    while (start < monitor.out.size()) {
        size_t end = monitor.out.find('\n', start);
        std::string line = monitor.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? monitor.out.size() : end + 1;
        if (line.find("\"kind\": \"event\"") == std::string::npos && line.find("\"kind\":\"event\"") == std::string::npos) continue;
        JsonValue event = parseJson(line);
        cli[static_cast<int>(event.find("type")->asInt())] = event.find("typeName")->asString();
    }

    for (const tavixprotocol::EventClass& e : tavixprotocol::eventClasses) {
        SCOPED_TRACE(e.typeName);
        EXPECT_EQ(dashboard[e.type], e.typeName);
        EXPECT_EQ(decoder[e.type], e.typeName);
    }
    ASSERT_FALSE(cli.empty()) << monitor.out;
    for (const auto& named : cli) EXPECT_EQ(named.second, tavix::eventTypeText(named.first));
}
