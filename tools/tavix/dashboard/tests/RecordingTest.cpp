// The dashboard's recording is the command line's: the page starts and stops
// it on the link thread, in CSV or HDF5, and downloads the finished file
// through the server (GET /api/recording/<id>, behind the token and Host
// checks of every route). The CSV has the header row, the metadata and the
// state lines of 'tavix record --csv' on the same instrument; the HDF5 file
// reads back with h5py as 'tavix record --hdf5' does; both hold every
// measurement (the simulator's running number without a gap) and the events
// that came meanwhile.
#include "ChildProcess.h"
#include "HttpServer.h"
#include "Hub.h"
#include "JsonValue.h"
#include "LinkWorker.h"
#include "Profile.h"
#include "Recorder.h"
#include "Router.h"

#include "tavixsim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

// The initialiser of a namespace-scope constant runs during static initialisation, so the variable
// is in the environment before any test body runs. The final 1 makes setenv replace a value
// inherited from the shell.
const bool freshSimulator = [] {
    setenv("TAVIX_SIM_STATE", "off", 1);
    return true;
}();

// Both the dashboard's worker and the command line child are given this one profile; the
// comparison of their two recordings rests on that.
const std::string simulatorProfile = TAVIX_SOURCE_DIR "/sim/profiles/simulator.json";

// Turns the worker's callback into a blocking call: the callback fulfils a promise and the caller
// waits on its future. A promise can only be moved, so it sits behind a shared pointer, which lets
// the lambda be copied and keeps the promise alive as long as a copy of the callback exists.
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
    // Subscribing in the constructor body is sound because the mutex, the condition variable and
    // the counters below are already initialised by then; a message may arrive as soon as
    // subscribe has the callback.
    explicit MeasurementCount(Hub& hub) : hub(hub) {
        id = hub.subscribe([this](const std::shared_ptr<const HubMessage>& m) {
            std::lock_guard<std::mutex> guard(lock);
            // The flag follows the latest connection message, so it goes back to false when one
            // arrives without the connected text.
            if (m->name == "connection") connected = m->frame.find("\"connected\":true") != std::string::npos;
            if (m->name == "measurements") {
                // The JSON starts after the six characters of "data: ". A batch is stored by
                // column, so the length of one column, here value4, is the number of measurements
                // in it.
                JsonValue batch = parseJson(m->frame.substr(m->frame.find("data: ") + 6));
                count += batch.find("value4")->size();
            }
            // Wakes the waiters on every message, whatever its name; each checks its own condition
            // again and goes back to sleep if it doesn't hold yet.
            changed.notify_all();
        });
    }
    // The callback holds this object's address, so the subscription must not outlive it.
    ~MeasurementCount() { hub.unsubscribe(id); }
    // The target is relative to the moment of the call: with 40 already counted, waitForMore(300)
    // returns true at 340. It returns false if that takes longer than 20 seconds.
    bool waitForMore(size_t more) {
        std::unique_lock<std::mutex> guard(lock);
        size_t until = count + more;
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return count >= until; });
    }
    // Returns at once if the connection message came before the call, because the state is kept in
    // a flag and not only signalled.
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

// What the tests compare of a CSV file. Sets make the comparison of two files independent of the
// order and repetition of their comment lines.
struct Recording {
    std::set<std::string> keys;       // of the comment lines ("serial", "state", ...)
    std::set<std::string> stateNames; // "settings.setting0", ...
    std::string header;
    std::vector<std::vector<std::string>> measurements, events;
};

// The cells of a row; quoted cells (event texts) may hold commas.
std::vector<std::string> cells(const std::string& row) {
    // Starting with one empty cell keeps out.back() valid and gives even an empty row a first
    // cell. The row a,"b,c", becomes three cells: a, then b,c, then an empty one.
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char c : row) {
        // The quotes themselves are dropped, so the tests compare event texts without them.
        if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// Sorts lines by form and position: those starting with "# " are metadata, the first other line is
// the header, and everything after that is a row.
Recording readRecording(const std::string& text) {
    Recording r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            size_t colon = line.find(": ");
            if (colon == std::string::npos) continue;
            // For "# serial: X" the colon is at 8, so six characters from position 2 give
            // "serial".
            std::string key = line.substr(2, colon - 2);
            r.keys.insert(key);
            // For "# state: settings.setting0 = 5" the colon is at 7 and " = " at 26, so the name
            // is the 17 characters from position 9. The value is not kept.
            if (key == "state") r.stateNames.insert(line.substr(colon + 2, line.find(" = ") - colon - 2));
        } else if (r.header.empty()) {
            r.header = line;
        } else {
            // Any row whose first cell is not "measurement" counts as an event.
            std::vector<std::string> row = cells(line);
            (row[0] == "measurement" ? r.measurements : r.events).push_back(row);
        }
    }
    return r;
}

// Binary mode keeps the line ends as written. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string testToken = "0123456789abcdef0123456789abcdef";

// A status of 0 means that no complete response head arrived, whether the socket, the connection,
// the sending or the wait failed.
struct Download {
    int status = 0;
    std::string head; // status line and header fields
    std::string body;
};

// One GET through the loopback socket, the connection closed after it; every
// wait is bounded.
Download get(unsigned short port, const std::string& target, const std::string& token) {
    Download d;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return d;
    // The 20 seconds apply to each socket call, not to the whole exchange, so a long download may
    // take longer as long as data keeps coming.
    timeval bound{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The Host value must match the one given to allowHosts, port included. "Connection: close" is
    // what ends the receive loop below. An empty token leaves the header field out altogether
    // instead of sending it empty.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n" + (token.empty() ? "" : "X-Tavix-Token: " + token + "\r\n") +
                          "\r\n";
    std::string received;
    // MSG_NOSIGNAL turns a send to a closed connection into an error; without it SIGPIPE would end
    // the test process. A partial send counts as failure and nothing is read.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char chunk[65536];
        // Zero (the server closed) and a negative result (error or time out) both end the loop.
        // Appending by length keeps the zero bytes of a binary body.
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    // The head keeps the line end of its last field, so headerField finds a terminator for that
    // one too; the body starts after all four characters.
    size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos) return d;
    d.head = received.substr(0, end + 2);
    d.body = received.substr(end + 4);
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three digits are taken from 9.
    d.status = std::stoi(d.head.substr(d.head.find(' ') + 1, 3));
    return d;
}

// The leading line end in the search keeps a name from matching inside another field's name or
// value. The match is case-sensitive, and a missing field gives an empty string.
std::string headerField(const Download& d, const std::string& name) {
    size_t at = d.head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    at += name.size() + 4;
    return d.head.substr(at, d.head.find("\r\n", at) - at);
}

// The dashboard as 'tavix dashboard' runs it: link worker, router and server.
struct Dashboard {
    // The order of the members matters: each is built after those it refers to and destroyed
    // before them. The hub comes first because the feed still unsubscribes from it in its
    // destructor.
    Hub hub;
    MeasurementCount feed{hub};
    LinkWorker worker;
    Router router;
    HttpServer server;

    // Static, because it is called in the constructor's initialiser list, before the object is
    // complete.
    static WorkerOptions workerOptions() {
        WorkerOptions options;
        options.statusIntervalMs = 100;
        options.searchIntervalMs = 50;
        options.profile = tavix::loadProfile(simulatorProfile);
        return options;
    }
    static Router::Config routerConfig() {
        Router::Config config;
        config.token = testToken;
        return config;
    }
    Dashboard() : worker(workerOptions(), hub), router(routerConfig(), hub, &worker, nullptr), server(router, hub) {
        // Port 0 lets the system pick a free port. It is known only after listen, so the allowed
        // host is set next, and the server starts last, when the router is fully configured.
        server.listen("127.0.0.1", 0);
        router.allowHosts({"127.0.0.1:" + std::to_string(server.port())});
        worker.start();
        server.start();
    }
    // The server stops first, while the worker that the router points to is still running.
    ~Dashboard() {
        server.stop();
        worker.stop();
    }
    Download download(const std::string& id, const std::string& token = testToken) {
        return get(server.port(), "/api/recording/" + id, token);
    }
};

// Records at 500/s until the feed carried `count` more measurements.
JsonValue record(Dashboard& d, const std::string& startJson, size_t count) {
    // The rate is set after the start on purpose: its event then falls inside the recording, where
    // both tests look for it. EXPECT is used because ASSERT cannot return from a function that has
    // a result.
    Outcome o = run(d.worker, startJson);
    EXPECT_EQ(o.httpStatus, 200) << o.json;
    EXPECT_EQ(run(d.worker, R"({"command":"rate","rate":500})").httpStatus, 200);
    // At 500 per second, 300 measurements take about 0.6 s and 1500 about 3 s, well within the
    // wait's limit. Counting begins here, so the file may hold more than `count`; the tests check
    // for at least that many.
    EXPECT_TRUE(d.feed.waitForMore(count));
    o = run(d.worker, R"({"command":"recordStop"})");
    EXPECT_EQ(o.httpStatus, 200) << o.json;
    // Sent after the stop and with its outcome dropped, so `o` still holds the answer of
    // recordStop for the caller.
    run(d.worker, R"({"command":"rate","rate":0})");
    return parseJson(o.json);
}

// The process id keeps test processes running side by side from sharing a file. Only the name is
// made here; the caller removes the file.
std::string temporaryFile(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("tavix_dashboard_" + std::to_string(getpid()) + "_" + name)).string();
}

} // namespace


TEST(DashboardRecording, CsvDownloadIsTheCommandLinesFormWithEveryMeasurement) {
    tavixsim_reset_default();
    Dashboard d;
    ASSERT_TRUE(d.feed.waitConnected());

    // Stopping what never started, starting twice, formats it has not: refused in words.
    Outcome o = run(d.worker, R"({"command":"recordStop"})");
    EXPECT_EQ(o.httpStatus, 400) << o.json;
    EXPECT_NE(o.json.find("no recording is running"), std::string::npos) << o.json;
    // The answer is searched as raw JSON, where inner quotes are escaped; hence the backslash
    // before each quote in the expected words.
    struct Refusal {
        const char* request;
        const char* words;
    } refusals[] = {
        {R"({"command":"recordStart","format":"xlsx"})", "recordStart: 'format' must be \\\"csv\\\" or \\\"hdf5\\\""},
        {R"({"command":"recordStart","format":1})", "recordStart: 'format' must be a text"},
        {R"({"command":"recordStart","file":"/tmp/x"})", "file"},
    };
    for (const Refusal& r : refusals) {
        o = run(d.worker, r.request);
        EXPECT_EQ(o.httpStatus, 400) << r.request << ": " << o.json;
        EXPECT_NE(o.json.find(r.words), std::string::npos) << r.request << ": " << o.json;
        EXPECT_NE(o.json.find("TAVIX_TOOL_USAGE"), std::string::npos) << o.json;
    }
    if (!tavix::haveHdf5()) {
        o = run(d.worker, R"({"command":"recordStart","format":"hdf5"})");
        EXPECT_EQ(o.httpStatus, 400) << o.json;
        EXPECT_NE(o.json.find(tavix::noHdf5Text()), std::string::npos) << o.json;
    }
    o = run(d.worker, R"({"command":"recordStart"})");
    ASSERT_EQ(o.httpStatus, 200) << o.json;
    o = run(d.worker, R"({"command":"recordStart"})");
    EXPECT_EQ(o.httpStatus, 400) << o.json;
    EXPECT_NE(o.json.find("a recording is running"), std::string::npos) << o.json;
    // Ends the trial recording; otherwise the start inside record() would be refused as the second
    // one was.
    run(d.worker, R"({"command":"recordStop"})");

    // recordStop names the file; the download is the whole of it. A rate set
    // while recording: its event is among the rows.
    JsonValue stopped = record(d, R"({"command":"recordStart","format":"csv"})", 300);
    ASSERT_NE(stopped.find("recording"), nullptr) << stopped.dump(0);
    std::string id = stopped.find("recording")->asString();
    EXPECT_EQ(stopped.find("format")->asString(), "csv");
    std::string fileName = stopped.find("file")->asString();
    EXPECT_EQ(fileName.rfind("tavix-TVX00001-20", 0), 0u) << fileName;
    EXPECT_EQ(fileName.substr(fileName.size() - 4), ".csv");
    Download got = d.download(id);
    ASSERT_EQ(got.status, 200) << got.head << got.body;
    EXPECT_EQ(headerField(got, "Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(headerField(got, "Content-Disposition"), "attachment; filename=\"" + fileName + "\"");
    EXPECT_EQ(headerField(got, "Content-Length"), std::to_string(got.body.size()));
    // The size is checked from three sides: the answer of recordStop, the Content-Length field and
    // the bytes received. A download cut short would show here.
    EXPECT_EQ(stopped.find("size")->asDouble(), static_cast<double>(got.body.size()));

    Recording page = readRecording(got.body);
    EXPECT_GE(page.measurements.size(), 300u);
    EXPECT_EQ(stopped.find("measurements")->asDouble(), static_cast<double>(page.measurements.size()));
    EXPECT_EQ(stopped.find("events")->asDouble(), static_cast<double>(page.events.size()));
    for (size_t i = 1; i < page.measurements.size(); ++i) {
        // Cell 8, counted from zero, is the running number. 41, 42, 43 passes; 41, 43 fails, and
        // ASSERT stops at the first jump.
        ASSERT_EQ(std::stoll(page.measurements[i][8]), std::stoll(page.measurements[i - 1][8]) + 1)
            << "the running number jumps at row " << i;
    }
    bool rateEvent = false;
    // Cell 11 is the event's text, already without its quotes.
    for (const auto& row : page.events) rateEvent = rateEvent || row[11] == "settings: measurement rate [0] = 500 1/s";
    EXPECT_TRUE(rateEvent) << got.body.substr(0, 4000);

    // The route's checks: the token, a known id; the kept recording is the last one.
    struct Check {
        // The wrong token has the length of the right one, so it differs in content alone. The
        // empty id requests the bare "/api/recording/" path.
        const char* what;
        std::string id, token;
        int status;
    } checks[] = {
        {"no token", id, "", 403},
        {"another token", id, std::string(testToken.size(), '0'), 403},
        {"an unknown id", "0123456789abcdef", testToken, 404},
        {"no id", "", testToken, 404},
    };
    for (const Check& c : checks) {
        Download refused = d.download(c.id, c.token);
        EXPECT_EQ(refused.status, c.status) << c.what << ": " << refused.head;
        // The serial number stands in a recording, so its absence shows that a refusal carries
        // none of the content.
        EXPECT_EQ(refused.body.find("TVX00001"), std::string::npos) << c.what;
    }
    o = run(d.worker, R"({"command":"recordStart"})");
    ASSERT_EQ(o.httpStatus, 200) << o.json;
    // The old id is gone as soon as the new recording has started, not only once that one is
    // stopped.
    EXPECT_EQ(d.download(id).status, 404) << "a new recording replaces the one kept";
    EXPECT_EQ(run(d.worker, R"({"command":"recordStop"})").httpStatus, 200);

    // The command line's recording of the same instrument.
    std::string csv = temporaryFile("record.csv");
    // Rate and count differ from the page's recording, so only the header, the metadata keys and
    // the state names are compared below, not values or numbers of rows.
    tavixtest::ChildResult cli = tavixtest::runChild(
        tavixtest::toolPath(), {"--sim", "--profile", simulatorProfile, "record", "--csv", csv, "--rate", "200", "--count", "5"},
        60.0);
    ASSERT_EQ(cli.exitCode, 0) << cli.err;
    Recording line = readRecording(readFile(csv));
    std::filesystem::remove(csv);
    EXPECT_EQ(page.header, line.header);
    EXPECT_EQ(page.keys, line.keys);
    // The two sets of state names are not compared whole; these samples must be in both.
    for (const char* name : {"settings.setting0", "settings.setting2", "probes.1.serial", "probes.2.gain",
                             "numberOfProbes.count", "identity.controllerSerial", "versions.text2",
                             "systemStatus.out2", "systemStatus.out9"}) {
        EXPECT_TRUE(page.stateNames.count(name)) << name << " missing from the page's recording";
        EXPECT_TRUE(line.stateNames.count(name)) << name << " missing from the command line's recording";
    }
}

// Read back as a lab user reads it (h5py), as tools/tavix/tests/record_hdf5.py
// reads the command line's: the counts recordStop gave, the running number
// without a gap, the event of the rate set while recording, the metadata and
// the state at the start.
const char* const readHdf5 = R"PY(
import sys, h5py
path, measurements, events = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with h5py.File(path, "r") as f:
    m, e = f["measurements"][:], f["events"][:]
    assert len(m) == measurements, (len(m), measurements)
    assert len(e) == events, (len(e), events)
    numbers = [int(v) for v in m["value4"]]
    gaps = [(a, b) for a, b in zip(numbers, numbers[1:]) if b != a + 1]
    assert not gaps, gaps[:5]
    assert (m["timeStamp"][1:] > m["timeStamp"][:-1]).all(), "time stamps out of order"
    texts = [t.decode() if isinstance(t, bytes) else t for t in e["text"]]
    assert "settings: measurement rate [0] = 500 1/s" in texts, texts
    a = f.attrs
    assert a["serial"] == "TVX00001", a["serial"]
    assert a["profile"] == "simulator", a["profile"]
    assert a["measurementsTaken"] == measurements and a["eventsTaken"] == events
    assert f["measurements"].attrs["value1.unit"] == "counts"
    s = f["state"].attrs
    assert s["probes.1.serial"] == "TP2400011", s["probes.1.serial"]
    assert "settings.setting0" in s and "systemStatus.out2" in s
print("ok", len(m), len(e))
)PY";

TEST(DashboardRecording, Hdf5DownloadReadsBackWithEveryMeasurementAndTheState) {
    if (!tavix::haveHdf5()) GTEST_SKIP() << "this build has no HDF5";
    tavixsim_reset_default();
    Dashboard d;
    ASSERT_TRUE(d.feed.waitConnected());
    // More rows than a second's flush holds, so the file grew while recording.
    JsonValue stopped = record(d, R"({"command":"recordStart","format":"hdf5"})", 1500);
    ASSERT_NE(stopped.find("recording"), nullptr) << stopped.dump(0);
    EXPECT_EQ(stopped.find("format")->asString(), "hdf5");
    std::string fileName = stopped.find("file")->asString();
    EXPECT_EQ(fileName.substr(fileName.size() - 3), ".h5") << fileName;

    Download got = d.download(stopped.find("recording")->asString());
    ASSERT_EQ(got.status, 200) << got.head << got.body;
    EXPECT_EQ(headerField(got, "Content-Type"), "application/x-hdf5");
    EXPECT_EQ(headerField(got, "Content-Disposition"), "attachment; filename=\"" + fileName + "\"");
    EXPECT_EQ(stopped.find("size")->asDouble(), static_cast<double>(got.body.size()));
    // The eight bytes are the signature that opens an HDF5 file. None of them is zero, so a plain
    // string literal can hold them.
    ASSERT_EQ(got.body.compare(0, 8, "\x89HDF\r\n\x1a\n"), 0) << "not an HDF5 file";

    std::string path = temporaryFile("record.h5");
    {
        // The inner block closes the stream, which writes out its buffer, before Python opens the
        // file.
        std::ofstream out(path, std::ios::binary);
        out << got.body;
    }
    // JSON numbers arrive as doubles, and to_string would turn 1500.0 into "1500.000000", which
    // Python's int() rejects; the cast to an integer gives "1500".
    auto count = [&](const char* name) {
        return std::to_string(static_cast<unsigned long long>(stopped.find(name)->asDouble()));
    };
    // With -c the arguments after the script begin at sys.argv[1]. A failed assert in the script
    // ends Python with a nonzero exit code, and its traceback is shown through h5.err.
    tavixtest::ChildResult h5 =
        tavixtest::runChild("/usr/bin/python3", {"-c", readHdf5, path, count("measurements"), count("events")}, 60.0);
    std::filesystem::remove(path);
    EXPECT_EQ(h5.exitCode, 0) << h5.out << h5.err;
    EXPECT_GE(stopped.find("measurements")->asDouble(), 1500.0);
}
