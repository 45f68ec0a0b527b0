#include "LinkWorker.h"

#include "Cli.h"
#include "CommandCore.h"
#include "Recorder.h"
#include "Report.h"
#include "Router.h"
#include "Status.h"
#include "TAVIXQueryTable.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavix {
namespace dashboard {

namespace {

using Clock = std::chrono::steady_clock;

double hostMs() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Text of a fixed-size field up to its first zero byte.
std::string fieldText(const char* text, size_t size) {
    size_t n = 0;
    while (n < size && text[n] != '\0') ++n;
    return std::string(text, n);
}

std::string hexBytes(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

// A report as the feed carries it: the data under the field table's names.
std::string feedJson(const Report& report) { return report.data().dump(0); }

// A new folder private to the user in the temporary folder, for a recording.
std::string privateFolder() {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) throw ToolError{"no temporary folder: " + error.message()};
#if defined(_WIN32)
    // The user's temporary folder is the user's own.
    static unsigned counter = 0;
    auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path folder =
            base / ("tavix-recording-" + std::to_string(ticks) + "-" + std::to_string(counter++));
        if (std::filesystem::create_directory(folder, error)) return folder.string();
    }
    throw ToolError{"cannot make a folder in " + base.string()};
#else
    std::string pattern = (base / "tavix-recording-XXXXXX").string();
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (mkdtemp(text.data()) == nullptr) {
        throw ToolError{"cannot make a folder in " + base.string() + ": " + std::strerror(errno)};
    }
    return text.data();
#endif
}

// The name a recording downloads as: the instrument's serial and the start
// time (UTC, without the colons file systems refuse), such as
// "tavix-SIM0001-2027-01-03T15-41-32Z.csv".
std::string downloadName(const std::string& serial, long long startMicroseconds, const char* extension) {
    std::string start = isoUtcMicroseconds(startMicroseconds);
    size_t dot = start.find('.');
    if (dot != std::string::npos) start = start.substr(0, dot) + "Z";
    std::string name = "tavix-";
    for (char c : (serial.empty() ? std::string("instrument") : serial) + "-" + start) {
        bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        name += plain ? c : '-';
    }
    return name + extension;
}

// A status that means the instrument is gone or the link is down.
bool linkLost(int32_t status) {
    return status == TAVIX_ERR_NOT_FOUND || status == TAVIX_ERR_NOT_CONNECTED || status == TAVIX_ERR_LINK_CLOSED ||
           status == TAVIX_ERR_OPEN_DEVICE || status == TAVIX_ERR_WRITE_TIMEOUT || status == TAVIX_ERR_READ_TIMEOUT;
}

// A request the dashboard refuses before anything is sent.
struct BadRequest {
    std::string message;
};

const JsonValue& member(const JsonValue& request, const char* name) {
    const JsonValue* v = request.find(name);
    if (v == nullptr) throw BadRequest{std::string("'") + name + "' is missing"};
    return *v;
}

// A number a command sends, checked before anything is sent as the command
// line checks the same argument (CommandCore.h): the library's range, then
// the profile's, refused in the same words.
double argumentOf(const JsonValue& request, const Profile& profile, const char* command, const char* name) {
    const ArgumentRule* rule = findArgument(command, name);
    if (rule == nullptr) throw BadRequest{std::string("no argument '") + name + "'"};
    double value = 0.0;
    std::string problem = argumentProblem(*rule, profile, member(request, rule->member), value);
    if (!problem.empty()) throw BadRequest{problem};
    return value;
}

double numberArg(const JsonValue& request, const char* name) {
    const JsonValue& v = member(request, name);
    if (!v.isNumber()) throw BadRequest{std::string("'") + name + "' must be a number"};
    return v.asDouble();
}

std::string textArg(const JsonValue& request, const char* name) {
    const JsonValue& v = member(request, name);
    if (!v.isString()) throw BadRequest{std::string("'") + name + "' must be a text"};
    return v.asString();
}

// Only the members a command knows may be given; of several unknown ones
// the first in alphabetical order is named, whatever order the page sent.
void onlyMembers(const JsonValue& request, std::initializer_list<const char*> known) {
    const std::string* unknown = nullptr;
    for (const auto& entry : request.members()) {
        if (entry.first == "command") continue;
        bool found = false;
        for (const char* name : known) found = found || entry.first == name;
        if (!found && (unknown == nullptr || entry.first < *unknown)) unknown = &entry.first;
    }
    if (unknown) throw BadRequest{"unknown member '" + *unknown + "' for this command"};
}

// A library status that failed a command.
struct Failed {
    int32_t status;
    std::string action;
    std::string hint = std::string(); // after the status's words, as the command line adds it
};

} // namespace

std::vector<std::string> attachedInstruments(int32_t& status) {
    std::vector<std::string> serials;
    status = tavix_find_devices(nullptr, 0);
    if (status <= 0) return serials;
    std::vector<char> text(static_cast<size_t>(status) * 64 + 64, '\0');
    status = tavix_find_devices(text.data(), static_cast<int>(text.size()));
    if (status < 0) return serials;
    text.back() = '\0';
    std::string all = text.data();
    size_t start = 0;
    while (start < all.size()) {
        size_t comma = all.find(',', start);
        std::string one = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!one.empty()) serials.push_back(one);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    status = 0;
    return serials;
}

std::string statusErrorJson(int32_t status, const std::string& action, const std::string& deviceText) {
    return failureJson(status, action + ": " + describeStatus(status, deviceText), exitFailure, deviceText, false).dump(0);
}

std::string requestErrorJson(const std::string& message) {
    return failureJson(0, message, exitFailure, std::string(), false).dump(0);
}

std::string refusedRequestJson(const std::string& message) {
    return failureJson(0, message, exitUsage, std::string(), false).dump(0);
}

int httpStatusFor(int32_t status) {
    switch (status) {
    case TAVIX_ERR_INVALID_PARAMETER: return 422;
    case TAVIX_ERR_FIRMWARE_TOO_OLD: return 409;
    case TAVIX_ERR_NOT_FOUND:
    case TAVIX_ERR_NOT_CONNECTED:
    case TAVIX_ERR_LINK_CLOSED:
    case TAVIX_ERR_OPEN_DEVICE: return 503;
    case TAVIX_ERR_READ_TIMEOUT:
    case TAVIX_ERR_WRITE_TIMEOUT: return 504;
    default: return 502;
    }
}

LinkWorker::LinkWorker(WorkerOptions options, Hub& hub) : options(std::move(options)), hub(hub) {
    if (this->options.serial) {
        serial = *this->options.serial;
        std::transform(serial.begin(), serial.end(), serial.begin(), [](unsigned char c) { return std::toupper(c); });
        sharedSerial = serial;
    }
}

LinkWorker::~LinkWorker() { stop(); }

std::string LinkWorker::currentSerial() const {
    std::lock_guard<std::mutex> guard(lock);
    return sharedSerial;
}

void LinkWorker::start() {
    if (tavix_open(&link) != TAVIX_OK) link = nullptr;
    publishConnection("searching", "looking for the instrument");
    publishFirmware("idle", 0.0, "");
    thread = std::thread([this] { run(); });
}

void LinkWorker::stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping && !thread.joinable()) return;
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    recorder.reset();
    removeRecording();
    // Whatever is still queued is answered, so no page waits for ever.
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> guard(lock);
        left.swap(jobs);
    }
    for (Job& job : left) job.done(Outcome{503, requestErrorJson("the dashboard is stopping")});
    if (link != nullptr) {
        if (connected) tavix_disconnect(link);
        tavix_close(&link);
        link = nullptr;
    }
    connected = false;
}

void LinkWorker::submit(JsonValue request, Done done) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!stopping && jobs.size() < options.maxPending) {
            Job job;
            job.request = std::move(request);
            job.done = std::move(done);
            jobs.push_back(std::move(job));
            wake.notify_all();
            return;
        }
    }
    done(Outcome{stopping ? 503 : 429, requestErrorJson(stopping ? "the dashboard is stopping"
                                                                 : "too many commands are waiting; try again")});
}

void LinkWorker::submitFirmware(HexImage image, std::string name, Done done) {
    bool expected = false;
    if (!firmwareRunning.compare_exchange_strong(expected, true)) {
        done(Outcome{409, requestErrorJson("a firmware update is already running")});
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (stopping) {
        firmwareRunning = false;
        done(Outcome{503, requestErrorJson("the dashboard is stopping")});
        return;
    }
    Job job;
    job.firmware = true;
    job.image = std::move(image);
    job.name = std::move(name);
    job.done = std::move(done);
    jobs.push_back(std::move(job));
    wake.notify_all();
}

void LinkWorker::run() {
    auto nextStatus = Clock::now();
    auto nextSearch = Clock::now();
    while (true) {
        Job job;
        bool haveJob = false;
        {
            std::unique_lock<std::mutex> guard(lock);
            auto now = Clock::now();
            auto until = now + std::chrono::milliseconds(connected ? options.batchIntervalMs : options.searchIntervalMs);
            if (connected && nextStatus < until) until = nextStatus;
            wake.wait_until(guard, until, [&] { return stopping || !jobs.empty(); });
            if (stopping) return;
            if (!jobs.empty()) {
                job = std::move(jobs.front());
                jobs.pop_front();
                haveJob = true;
            }
        }
        if (haveJob) {
            if (job.firmware) {
                JsonValue accepted = JsonValue::object();
                accepted.set(fieldName("report.ok"), true);
                accepted.set(fieldName("dashboard.accepted"), true);
                job.done(Outcome{202, accepted.dump(0)});
                runFirmware(job.image, job.name);
                firmwareRunning = false;
            } else {
                job.done(execute(job.request));
            }
        }
        auto now = Clock::now();
        if (!connected) {
            if (now >= nextSearch) {
                tryConnect();
                nextSearch = Clock::now() + std::chrono::milliseconds(options.searchIntervalMs);
                nextStatus = Clock::now();
            }
            continue;
        }
        drainEvents();
        drainMeasurements();
        if (connected && (statusDue || Clock::now() >= nextStatus)) {
            statusDue = false;
            if (stillAttached()) pollStatus();
            nextStatus = Clock::now() + std::chrono::milliseconds(options.statusIntervalMs);
        }
    }
}

bool LinkWorker::stillAttached() {
    int32_t status = 0;
    std::vector<std::string> serials = attachedInstruments(status);
    // Discovery itself failing says nothing about the link: its own statuses will.
    if (status < 0) return true;
    if (std::find(serials.begin(), serials.end(), serial) != serials.end()) return true;
    dropConnection("the instrument " + serial + " was unplugged");
    return false;
}

bool LinkWorker::tryConnect() {
    if (link == nullptr && tavix_open(&link) != TAVIX_OK) {
        link = nullptr;
        return false;
    }
    std::string failure;
    int32_t found = 0;
    std::vector<std::string> serials = attachedInstruments(found);
    if (found < 0) failure = "listing instruments: " + describeStatus(found);
    std::string wanted = serial;
    if (failure.empty()) {
        if (wanted.empty()) {
            if (options.index >= 0 && static_cast<size_t>(options.index) < serials.size()) {
                wanted = serials[static_cast<size_t>(options.index)];
            } else {
                failure = serials.empty() ? "no instrument attached"
                                          : "there is no instrument at index " + std::to_string(options.index);
            }
        } else if (std::find(serials.begin(), serials.end(), wanted) == serials.end()) {
            failure = "waiting for the instrument " + wanted;
        }
    }
    if (failure.empty()) {
        std::vector<char> text(wanted.begin(), wanted.end());
        text.push_back('\0');
        int32_t status = tavix_select_serial(link, text.data());
        if (status == TAVIX_OK) status = tavix_connect(link);
        if (status == TAVIX_OK) {
            // By serial from now on: the index of an instrument can change, its serial does not.
            serial = wanted;
            {
                std::lock_guard<std::mutex> guard(lock);
                sharedSerial = serial;
            }
            connected = true;
            if (options.timeoutMs) {
                tavix_set_read_timeout(link, *options.timeoutMs);
                tavix_set_write_timeout(link, *options.timeoutMs);
            }
            tavix_probe_set_max_queue_length(link, options.queueBound);
            tavix_event_set_max_queue_length(link, 10000);
            lastConnectFailure.clear();
            lastBatchMs = hostMs();
            if (options.initialRate) {
                int32_t rateStatus = tavix_probe_set_read_rate(link, static_cast<int>(*options.initialRate));
                if (rateStatus < 0) publishConnection("connected", "setting the rate: " + describeStatus(rateStatus));
                options.initialRate.reset();
            }
            readAll();
            if (connected) publishConnection("connected", "connected to " + serial);
            return connected;
        }
        failure = "connecting to " + wanted + ": " + describeStatus(status);
    }
    if (failure != lastConnectFailure) {
        lastConnectFailure = failure;
        publishConnection("disconnected", failure);
    }
    return false;
}

void LinkWorker::dropConnection(const std::string& why) {
    if (!connected) return;
    tavix_disconnect(link);
    connected = false;
    lastConnectFailure = why;
    publishConnection("disconnected", why);
}

void LinkWorker::noteStatus(int32_t status) {
    if (connected && linkLost(status)) stillAttached();
}

void LinkWorker::publishConnection(const std::string& state, const std::string& message) {
    Report report(options.profile);
    report.add("dashboard.state", state).add("dashboard.connected", state == "connected");
    report.add("report.serial", serial).add("dashboard.message", message).add("report.hostTime", hostMs());
    hub.publish("connection", feedJson(report), true);
}

void LinkWorker::readAll() {
    readInfo();
    readSettings();
    readPositions();
    pollStatus();
}

void LinkWorker::readInfo() {
    if (!connected) return;
    // The fields of `tavix info`, under the same names.
    Report report(options.profile);
    report.add("report.serial", serial);
    int major = 0, minor = 0, build = 0, revision = 0;
    tavix_get_library_version(&major, &minor, &build, &revision);
    report.add("report.library", std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
                                     std::to_string(revision));
    char text[4][64] = {};
    int32_t status = tavix_get_version(link, text[0], text[1], text[2], text[3]);
    noteStatus(status);
    report.section("report.versions");
    for (int i = 0; i < 4; ++i) report.add("versions.text" + std::to_string(i), fieldText(text[i], sizeof text[i]));
    report.end();
    char controller[64] = {};
    status = tavix_get_controller_serial(link, controller, static_cast<int>(sizeof controller));
    report.section("report.identity");
    report.add("identity.controllerSerial", status == TAVIX_OK ? fieldText(controller, sizeof controller) : std::string());
    char plugins[256] = {};
    status = tavix_get_plugin_serials(link, plugins, static_cast<int>(sizeof plugins));
    JsonValue pluginSerials = JsonValue::array();
    if (status == TAVIX_OK) {
        std::string all = fieldText(plugins, sizeof plugins);
        size_t start = 0;
        while (start < all.size()) {
            size_t comma = all.find(',', start);
            std::string one = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!one.empty()) pluginSerials.push(one);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    report.add("identity.pluginSerials", pluginSerials).end();
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    uint16_t steps = 0;
    status = tavix_get_calibrator_bounds(link, &lo[0], &hi[0], &lo[1], &hi[1], &lo[2], &hi[2], &steps);
    if (status == TAVIX_OK) {
        report.section("report.bounds");
        for (int u = 0; u < 3; ++u) {
            std::string unit = "bounds.unit" + std::to_string(u);
            report.add(unit + "First", lo[u]).add(unit + "Second", hi[u]);
        }
        report.add("bounds.steps", static_cast<unsigned>(steps)).end();
    }
    uint8_t count = 0;
    bool flag1 = false, flag2 = false;
    status = tavix_get_number_of_probes(link, &count, &flag1, &flag2);
    noteStatus(status);
    report.section("report.numberOfProbes");
    report.add("numberOfProbes.count", static_cast<unsigned>(status == TAVIX_OK ? count : 0));
    report.add("numberOfProbes.flag1", flag1).add("numberOfProbes.flag2", flag2).end();
    report.list("report.probes");
    for (int probe = 1; status == TAVIX_OK && probe <= count; ++probe) {
        report.row().add("probe.number", probe);
        char probeSerial[64] = {};
        int32_t s = tavix_get_probe_serial(link, probe, probeSerial, static_cast<int>(sizeof probeSerial));
        report.add("probe.serial", s == TAVIX_OK ? fieldText(probeSerial, sizeof probeSerial) : std::string());
        int date[3] = {0, 0, 0};
        s = tavix_get_probe_service_date(link, probe, &date[0], &date[1], &date[2]);
        if (s == TAVIX_OK && date[0] >= 1900 && date[0] <= 9999 && date[1] >= 1 && date[1] <= 12 && date[2] >= 1 &&
            date[2] <= 31) {
            char iso[16];
            std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", date[0], date[1], date[2]);
            report.add("probe.serviceDate", std::string(iso));
        } else {
            report.add("probe.serviceDate", JsonValue());
        }
        if (s == TAVIX_OK) {
            JsonValue values = JsonValue::array();
            for (int v : date) values.push(v);
            report.add("probe.serviceDateValues", values);
        }
        uint8_t gain = 0;
        s = tavix_get_gain(link, probe, &gain);
        report.add("probe.gain", s == TAVIX_OK ? JsonValue(static_cast<unsigned>(gain)) : JsonValue());
        double t1 = 0.0, t2 = 0.0;
        s = tavix_get_heater_temperature(link, probe, &t1, &t2);
        if (s == TAVIX_OK) report.add("probe.temperature1", t1).add("probe.temperature2", t2);
    }
    report.end();
    if (connected) hub.publish("info", feedJson(report), true);
}

void LinkWorker::readSettings() {
    if (!connected) return;
    TAVIXSettings fresh;
    std::memset(&fresh, 0, sizeof fresh);
    int32_t status = tavix_get_settings(link, &fresh);
    noteStatus(status);
    if (status != TAVIX_OK) return;
    settings = fresh;
    Report report(options.profile);
    addSettingsFields(report, settings);
    hub.publish("settings", feedJson(report), true);
}

void LinkWorker::readPositions() {
    if (!connected) return;
    TAVIXPositionSettings fresh;
    std::memset(&fresh, 0, sizeof fresh);
    int32_t status = tavix_get_calibrator_position_settings(link, &fresh);
    noteStatus(status);
    if (status != TAVIX_OK) return;
    positions = fresh;
    Report report(options.profile);
    addPositionSetFields(report, positions);
    hub.publish("positions", feedJson(report), true);
}

void LinkWorker::pollStatus() {
    if (!connected) return;
    bool out1 = false, out7 = false;
    double out2 = 0, out3 = 0, out4 = 0;
    int out5 = 0;
    uint8_t out6 = 0, out8 = 0, out9 = 0;
    int32_t status = tavix_get_system_status(link, &out1, &out2, &out3, &out4, &out5, &out6, &out7, &out8, &out9);
    noteStatus(status);
    if (status != TAVIX_OK) return;
    bool ready = false;
    uint8_t detail = 0;
    int32_t readyStatus = tavix_is_system_ready(link, &ready, &detail);
    unsigned long long stamp = 0;
    int32_t stampStatus = tavix_get_current_timestamp(link, &stamp);
    Report report(options.profile);
    report.section("report.systemStatus");
    report.add("systemStatus.out1", out1).add("systemStatus.out2", out2).add("systemStatus.out3", out3);
    report.add("systemStatus.out4", out4).add("systemStatus.out5", out5);
    report.add("systemStatus.out6", static_cast<unsigned>(out6)).add("systemStatus.out7", out7);
    report.add("systemStatus.out8", static_cast<unsigned>(out8)).add("systemStatus.out9", static_cast<unsigned>(out9));
    report.end();
    if (readyStatus == TAVIX_OK) {
        report.section("report.readiness").add("readiness.ready", ready);
        report.add("readiness.detail", static_cast<unsigned>(detail)).end();
    }
    if (stampStatus == TAVIX_OK) report.section("report.clock").add("clock.timeStamp", stamp).end();
    // The queries whose body is the description's, each a section of its
    // group; one that fails is left out of this poll, as the readiness is.
    for (const tavixqueries::Query* query : generatedQueries()) addQuerySection(report, link, *query);
    report.add("report.hostTime", hostMs());
    hub.publish("status", feedJson(report), true);
}

void LinkWorker::drainMeasurements() {
    // A bounded share per pass keeps commands flowing at any rate; the
    // library's queue holds what is left for the next pass.
    const size_t maxPerBatch = 20000;
    std::vector<TAVIXProbeMeasurement> batch;
    while (batch.size() < maxPerBatch) {
        TAVIXProbeMeasurement m;
        int32_t status = tavix_probe_dequeue_reading(link, &m);
        if (status != TAVIX_OK) break;
        batch.push_back(m);
    }
    if (recorder) {
        try {
            long long taken = hostMicroseconds();
            for (const auto& m : batch) recorder->measurement(m, taken);
            recordedMeasurements += batch.size();
            recorder->poll();
        } catch (const ToolError& failure) {
            recordingFailed(failure.message);
        }
    }
    double now = hostMs();
    if (batch.empty()) {
        lastBatchMs = now;
        return;
    }
    // Column arrays under the measurement fields' names: written directly,
    // as a batch holds up to maxPerBatch rows.
    static const std::string hostTimeKey = fieldName("report.hostTime"), sinceKey = fieldName("dashboard.since"),
                             firstKey = fieldName("dashboard.first"), stampKey = fieldName("measurement.timeStamp"),
                             flag1Key = fieldName("measurement.flag1"), flag2Key = fieldName("measurement.flag2");
    static const std::string valueKeys[4] = {fieldName("measurement.value1"), fieldName("measurement.value2"),
                                             fieldName("measurement.value3"), fieldName("measurement.value4")};
    JsonWriter json;
    json.beginObject();
    json.key(hostTimeKey).value(now);
    json.key(sinceKey).value(lastBatchMs);
    json.key(firstKey).value(measurementsSent);
    json.key(stampKey).beginArray();
    for (const auto& m : batch) json.value(static_cast<uint64_t>(m.timeStamp));
    json.endArray();
    for (int v = 0; v < 4; ++v) {
        json.key(valueKeys[v]).beginArray();
        for (const auto& m : batch) {
            int32_t value = v == 0 ? m.value1 : v == 1 ? m.value2 : v == 2 ? m.value3 : m.value4;
            json.value(static_cast<int64_t>(value));
        }
        json.endArray();
    }
    json.key(flag1Key).beginArray();
    for (const auto& m : batch) json.value(m.flag1 ? 1 : 0);
    json.endArray();
    json.key(flag2Key).beginArray();
    for (const auto& m : batch) json.value(m.flag2 ? 1 : 0);
    json.endArray();
    json.endObject();
    lastBatchMs = now;
    measurementsSent += batch.size();
    hub.publish("measurements", json.str(), false, true);
}

void LinkWorker::drainEvents() {
    bool settingsChanged = false, probesChanged = false;
    for (int n = 0; n < 1000; ++n) {
        TAVIXEvent event;
        std::memset(&event, 0, sizeof event);
        if (tavix_event_dequeue(link, &event) != TAVIX_OK) break;
        if (recorder) {
            try {
                recorder->event(event, hostMicroseconds());
                ++recordedEvents;
            } catch (const ToolError& failure) {
                recordingFailed(failure.message);
            }
        }
        Report report(options.profile);
        report.add("report.hostTime", hostMs());
        report.add("event.timeStamp", static_cast<unsigned long long>(event.timeStamp));
        report.add("event.type", static_cast<int>(event.type));
        report.add("event.typeName", eventTypeText(event.type));
        size_t used = sizeof event.data;
        while (used > 0 && event.data[used - 1] == 0) --used;
        report.add("event.data", hexBytes(event.data, used));
        if (event.type == TAVIX_EVENT_SETTINGS) {
            settingsChanged = tavix_event_settings_update(event, &settings, &positions) == TAVIX_OK || settingsChanged;
        } else if (event.type == TAVIX_EVENT_PROBE_DETAILS || event.type == TAVIX_EVENT_PROBE) {
            uint8_t probe = 0;
            char probeSerial[64] = {};
            int32_t v1 = 0, v2 = 0, v3 = 0;
            if (tavix_event_get_probe_details(event, &probe, probeSerial, static_cast<int>(sizeof probeSerial), &v1,
                                              &v2, &v3) == TAVIX_OK) {
                report.add("event.probe", static_cast<unsigned>(probe));
                if (event.type == TAVIX_EVENT_PROBE_DETAILS) {
                    report.add("event.serial", fieldText(probeSerial, sizeof probeSerial));
                    JsonValue values = JsonValue::array();
                    values.push(v1);
                    values.push(v2);
                    values.push(v3);
                    report.add("event.values", values);
                }
            }
            probesChanged = true;
        } else {
            // The calibrator and the instrument report through these: ask
            // for the status now rather than at the next period.
            statusDue = true;
        }
        hub.publish("event", feedJson(report), false);
    }
    // The records as the events left them, read again in full: one read
    // also covers what an event does not carry.
    if (settingsChanged) {
        readSettings();
        readPositions();
    }
    if (probesChanged) readInfo();
}

Outcome LinkWorker::execute(const JsonValue& request) {
    if (!request.isObject()) return Outcome{400, requestErrorJson("a command is a JSON object")};
    const JsonValue* nameValue = request.find("command");
    if (nameValue == nullptr || !nameValue->isString()) {
        return Outcome{400, requestErrorJson("'command' is missing (a text such as \"move\")")};
    }
    const std::string name = nameValue->asString();
    const Profile& profile = options.profile;
    try {
        // Arguments are checked first, as the command line checks them;
        // then the instrument must be there. What an action reports goes
        // into `out`, under the field table's names.
        std::function<void(Report&)> action;
        auto call = [&](int32_t status, const std::string& what) {
            if (status < 0) throw Failed{status, what};
        };
        auto whole = [&](const char* command, const char* member) {
            return static_cast<int>(argumentOf(request, profile, command, member));
        };
        // A refused target carries the calibrator's range, a refused probe
        // command the probe that is not plugged in, as on the command line.
        auto target = [&](int32_t status, const std::string& what) {
            if (status < 0) throw Failed{status, what, refusedTargetHint(link, status)};
        };
        auto probeCall = [&](int32_t status, int probe, const std::string& what) {
            std::string absent = status < 0 ? absentProbe(link, status, probe) : std::string();
            if (!absent.empty()) throw BadRequest{what + ": " + absent};
            call(status, what);
        };
        if (name == "move") {
            onlyMembers(request, {"length", "unit", "step", "position", "positionSet"});
            bool byLength = request.find("length") != nullptr, byStep = request.find("step") != nullptr,
                 byPosition = request.find("position") != nullptr;
            if (int(byLength) + int(byStep) + int(byPosition) != 1) {
                throw BadRequest{"give exactly one of 'length' (with 'unit'), 'step' or 'position'"};
            }
            if (byLength) {
                double length = numberArg(request, "length");
                if (length < 0) throw BadRequest{"--length: a length is not negative"};
                std::string unitName = request.find("unit") ? textArg(request, "unit") : std::string("mm");
                TAVIXCalibratorUnit unit;
                if (unitName == "mm") unit = TAVIX_UNIT_MILLIMETRE;
                else if (unitName == "in") unit = TAVIX_UNIT_INCH;
                else if (unitName == "cm") unit = TAVIX_UNIT_CENTIMETRE;
                else throw BadRequest{"'unit' must be \"mm\", \"in\" or \"cm\""};
                action = [=](Report&) {
                    target(tavix_move_to_length(link, length, unit), "moving to " + lengthText(length, unit));
                };
            } else if (byStep) {
                int step = whole("move", "step");
                action = [=](Report&) {
                    target(tavix_move_to_step(link, step), "moving to step " + std::to_string(step));
                };
            } else {
                int position = whole("move", "position");
                if (request.find("positionSet")) {
                    int set = whole("move", "positionSet");
                    action = [=](Report&) {
                        call(tavix_move_to_position_in_set(link, position, set),
                             "moving to position " + std::to_string(position) + " of set " + std::to_string(set));
                    };
                } else {
                    action = [=](Report&) {
                        call(tavix_move_to_position(link, position),
                             "moving to position " + std::to_string(position) + " of the selected set");
                    };
                }
            }
        } else if (name == "abort") {
            onlyMembers(request, {});
            action = [=](Report&) { call(tavix_abort_move(link), "stopping the calibrator"); };
        } else if (name == "tune") {
            onlyMembers(request, {});
            action = [=](Report&) { call(tavix_tune_calibrator(link), "starting the tuning"); };
        } else if (name == "positionSet") {
            onlyMembers(request, {"positionSet"});
            int set = whole("positions", "positionSet");
            std::string problem = positionSetProblem(set);
            if (!problem.empty()) throw BadRequest{problem};
            action = [=](Report&) {
                call(tavix_set_position_set(link, set), "selecting position set " + std::to_string(set));
                readPositions();
            };
        } else if (name == "gain") {
            onlyMembers(request, {"probe", "gain"});
            int probe = whole("gain", "probe");
            int gain = whole("gain", "gain");
            action = [=](Report& out) {
                std::string which = "probe " + std::to_string(probe);
                probeCall(tavix_set_gain(link, probe, gain), probe, "setting the gain of " + which);
                uint8_t now = 0;
                probeCall(tavix_get_gain(link, probe, &now), probe, "reading the gain of " + which);
                out.section("report.probe").add("probe.number", probe).add("probe.gain", static_cast<unsigned>(now)).end();
                readInfo();
                readSettings();
            };
        } else if (name == "mic") {
            onlyMembers(request, {"probe", "response"});
            int probe = whole("mic", "probe");
            int response = whole("mic", "response");
            action = [=](Report&) {
                probeCall(tavix_set_mic_response(link, probe, response), probe,
                          "setting the microphone response of probe " + std::to_string(probe));
                readSettings();
            };
        } else if (name == "heater") {
            onlyMembers(request, {"probe", "temperature"});
            int probe = whole("heater", "probe");
            double temperature = argumentOf(request, profile, "heater", "temperature");
            action = [=](Report&) {
                probeCall(tavix_set_heater_temperature(link, probe, temperature), probe,
                          "setting the heater of probe " + std::to_string(probe));
                readInfo();
                readSettings();
            };
        } else if (name == "rate") {
            onlyMembers(request, {"rate"});
            auto rate = static_cast<uint32_t>(argumentOf(request, profile, "rate", "rate"));
            action = [=](Report&) {
                call(tavix_probe_set_read_rate(link, static_cast<int>(rate)), "setting the measurement rate");
                readSettings();
            };
        } else if (name == "reset") {
            onlyMembers(request, {"what", "setting"});
            std::string what = textArg(request, "what");
            if (what == "preamp") {
                action = [=](Report&) { call(tavix_reset_preamp(link), "resetting the preamps"); };
            } else if (what == "defaults") {
                action = [=](Report&) { call(tavix_reset_defaults(link), "resetting the settings"); };
            } else if (what == "setting") {
                int setting = whole("reset", "setting");
                action = [=](Report&) {
                    call(tavix_reset_setting(link, static_cast<TAVIXSettingValue>(setting)),
                         "resetting setting " + std::to_string(setting));
                };
            } else {
                throw BadRequest{"'what' must be \"preamp\", \"defaults\" or \"setting\""};
            }
            auto reset = action;
            action = [=](Report& out) {
                reset(out);
                readInfo();
                readSettings();
            };
        } else if (name == "refresh") {
            onlyMembers(request, {});
            action = [=](Report&) { readAll(); };
        } else if (name == "recordStop") {
            onlyMembers(request, {});
            return stopRecording();
        } else if (name == "recordStart") {
            onlyMembers(request, {"format"});
            std::string format = request.find("format") == nullptr ? std::string("csv") : textArg(request, "format");
            if (format != "csv" && format != "hdf5") throw BadRequest{"'format' must be \"csv\" or \"hdf5\""};
            if (format == "hdf5" && !haveHdf5()) throw BadRequest{"'format' hdf5: " + noHdf5Text() + "; use \"csv\""};
            if (!connected) return Outcome{503, statusErrorJson(TAVIX_ERR_NOT_CONNECTED, name, std::string())};
            return startRecording(format);
        } else {
            throw BadRequest{"unknown command '" + name + "'"};
        }
        if (firmwareRunning) return Outcome{409, requestErrorJson("a firmware update is running")};
        if (!connected) {
            return Outcome{503, statusErrorJson(TAVIX_ERR_NOT_CONNECTED, name, std::string())};
        }
        Report out(profile);
        out.add("report.ok", true).add("report.command", name);
        action(out);
        statusDue = true;
        return Outcome{200, feedJson(out)};
    } catch (const BadRequest& bad) {
        return Outcome{400, refusedRequestJson(name + ": " + bad.message)};
    } catch (const Failed& failed) {
        char text[128] = {};
        if (failed.status == TAVIX_ERR_DEVICE_MESSAGE) tavix_get_last_err_desc(link, text, static_cast<int>(sizeof text) - 1);
        std::string deviceText = fieldText(text, sizeof text);
        std::string json = failureJson(failed.status,
                                       failed.action + ": " + describeStatus(failed.status, deviceText) + failed.hint,
                                       exitFailure, deviceText, false)
                               .dump(0);
        noteStatus(failed.status);
        return Outcome{httpStatusFor(failed.status), json};
    }
}

Outcome LinkWorker::startRecording(const std::string& format) {
    if (recorder) throw BadRequest{"a recording is running; recordStop ends it"};
    removeRecording();
    recordingFailure.clear();
    recordedMeasurements = 0;
    recordedEvents = 0;
    try {
        recordingFolder = privateFolder();
        bool hdf5 = format == "hdf5";
        recordingFormat = format;
        recording.path = (std::filesystem::path(recordingFolder) / (hdf5 ? "recording.h5" : "recording.csv")).string();
        recording.contentType = hdf5 ? "application/x-hdf5" : "text/csv; charset=utf-8";
        std::unique_ptr<Recorder> made(
            hdf5 ? new Recorder(options.profile, std::nullopt, recording.path)
                 : new Recorder(options.profile, recording.path, std::nullopt));
        // The state as it is now: read again, on the feed and in the recording.
        readAll();
        RecordingMetadata meta;
        meta.serial = serial;
        char text[4][64] = {};
        if (tavix_get_version(link, text[0], text[1], text[2], text[3]) == TAVIX_OK) {
            meta.firmware = fieldText(text[2], sizeof text[2]);
        }
        int major = 0, minor = 0, build = 0, revision = 0;
        tavix_get_library_version(&major, &minor, &build, &revision);
        meta.library = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
                       std::to_string(revision);
        const Profile& profile = options.profile;
        meta.profile = profile.loaded() ? profile.name() : std::string();
        meta.profileFile = profile.loaded() ? profile.file() : std::string();
        if (profile.role("rate") == "settings.setting0") meta.rate = settings.setting0;
        meta.startMicroseconds = hostMicroseconds();
        recording.fileName = downloadName(serial, meta.startMicroseconds, hdf5 ? ".h5" : ".csv");
        StateSnapshot state;
        for (const char* kind : {"info", "settings", "status"}) {
            std::string json = hub.latest(kind);
            if (json.empty()) continue;
            JsonValue document = parseJson(json);
            // The settings go out as the fields of one record, as 'tavix settings' shows them.
            if (std::string(kind) == "settings") document = JsonValue::object({{"settings", document}});
            StateSnapshot part = stateSnapshot(document);
            state.insert(state.end(), part.begin(), part.end());
        }
        made->begin(meta, state);
        recorder = std::move(made);
    } catch (const ToolError& failure) {
        removeRecording();
        return Outcome{500, requestErrorJson("recording: " + failure.message)};
    }
    Report out(options.profile);
    out.add("report.ok", true).add("report.command", std::string("recordStart"));
    return Outcome{200, feedJson(out)};
}

Outcome LinkWorker::stopRecording() {
    if (!recorder && recordingFailure.empty()) throw BadRequest{"no recording is running; recordStart starts one"};
    std::string failure = recordingFailure;
    if (recorder) {
        try {
            recorder->finish(recordedMeasurements, recordedEvents, 0);
        } catch (const ToolError& error) {
            failure = error.message;
        }
        recorder.reset();
    }
    std::error_code sizeError;
    auto size = failure.empty() ? std::filesystem::file_size(recording.path, sizeError) : 0;
    if (failure.empty() && sizeError) failure = "the recorded file is gone: " + sizeError.message();
    std::string id;
    if (failure.empty()) {
        try {
            id = randomToken(8);
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
    }
    recordingFailure.clear();
    if (!failure.empty()) {
        removeRecording();
        return Outcome{500, requestErrorJson("recording: " + failure)};
    }
    {
        // Kept for the page's download until the next recording starts.
        std::lock_guard<std::mutex> guard(lock);
        finished = recording;
        finishedId = id;
    }
    Report out(options.profile);
    out.add("report.ok", true).add("report.command", std::string("recordStop"));
    out.add("stream.measurements", static_cast<unsigned long long>(recordedMeasurements));
    out.add("stream.events", static_cast<unsigned long long>(recordedEvents));
    out.add("dashboard.recording", id);
    out.add("dashboard.format", recordingFormat);
    out.add("dashboard.file", recording.fileName);
    out.add("dashboard.size", static_cast<unsigned long long>(size));
    return Outcome{200, feedJson(out)};
}

std::optional<RecordingFile> LinkWorker::finishedRecording(const std::string& id) const {
    std::lock_guard<std::mutex> guard(lock);
    if (finishedId.empty() || id != finishedId) return std::nullopt;
    return finished;
}

void LinkWorker::recordingFailed(const std::string& why) {
    recordingFailure = why;
    recorder.reset();
}

void LinkWorker::removeRecording() {
    {
        std::lock_guard<std::mutex> guard(lock);
        finished = RecordingFile();
        finishedId.clear();
    }
    if (recordingFolder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(recordingFolder, ignored);
    recordingFolder.clear();
}

void LinkWorker::publishFirmware(const std::string& state, double progress, const std::string& message,
                                 const std::string& extraJson) {
    Report report(options.profile);
    report.add("dashboard.state", state).add("dashboard.progress", progress).add("dashboard.message", message);
    if (!extraJson.empty()) {
        try {
            report.add("dashboard.details", parseJson(extraJson));
        } catch (const JsonError&) {
            // What the update wrote itself: never unreadable.
        }
    }
    hub.publish("firmware", feedJson(report), true);
}

} // namespace dashboard
} // namespace tavix
