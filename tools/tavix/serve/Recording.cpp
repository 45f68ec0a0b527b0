/*
 * Turns one instrument's feed of named JSON messages into a series of recording files. take()
 * keeps the newest info, settings and status as text and hands measurements and events to their
 * handlers, which open a file on first need, so a connection without news makes no file. A file
 * ends when the link leaves the connected state, when it reaches its age or size limit, when
 * writing fails, or in close(). take() and close() hold the one mutex for their whole run, and the
 * private methods count on that. Nothing in the recording path makes the folder, so
 * prepareRecordFolder() has to come first.
 */
#include "Recording.h"

#include "ServiceLog.h"

#include "Cli.h"
#include "CommandCore.h"
#include "JsonValue.h"
#include "Recorder.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(TAVIX_HAVE_HDF5)
#include <hdf5.h>
#endif

namespace tavix {
namespace serve {

namespace {

// After a file could not be begun, how long before the next try.
constexpr long long retryMicroseconds = 10 * 1000000ll;

const JsonValue* memberOf(const JsonValue& document, const char* id) { return document.find(fieldName(id)); }

// A missing member and one of another type both give the empty string, so a connection message
// without a state counts as not connected in take().
std::string textOf(const JsonValue* value) { return value && value->isString() ? value->asString() : std::string(); }

// A serial as part of a file name: letters, digits, '-' and '_' as they
// are, anything else '_'.
std::string fileSafe(const std::string& serial) {
    std::string out;
    for (char c : serial) {
        // Works byte by byte, so a two-byte UTF-8 character becomes two underscores. "A/1" and
        // "A.1" both become "A_1"; the number that nextPath() adds keeps their files apart.
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        out += plain ? c : '_';
    }
    return out.empty() ? std::string("instrument") : out;
}

// Gives 0 to 15, or -1 for a character that is no hex digit, which ends the decoding in event().
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The feed's host time (milliseconds since 1970) in the recorder's microseconds.
long long hostTimeOf(const JsonValue& document) {
    // Without a numeric host time the present time stands in. A double holds whole numbers exactly
    // up to about 9e15, so present-day times in microseconds, near 1.8e15, still fit.
    const JsonValue* ms = memberOf(document, "report.hostTime");
    return ms && ms->isNumber() ? static_cast<long long>(ms->asDouble() * 1000.0) : hostMicroseconds();
}

} // namespace

void prepareRecordFolder(const std::string& folder) {
    if (folder.empty()) throw ToolError{"--record needs a folder", exitUsage};
    struct stat info;
    // lstat, unlike stat, describes a link itself, which the check for links below depends on.
    if (lstat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT) throw ToolError{"--record: cannot use " + folder + ": " + std::strerror(errno)};
        // Makes one level, for the owner alone; a missing parent folder ends in the error below.
        if (mkdir(folder.c_str(), 0700) != 0) {
            throw ToolError{"--record: cannot make the folder " + folder + ": " + std::strerror(errno)};
        }
        return;
    }
    if (S_ISLNK(info.st_mode)) throw ToolError{"--record: " + folder + " is a link; give the folder itself"};
    if (!S_ISDIR(info.st_mode)) throw ToolError{"--record: " + folder + " is not a folder"};
}

StationRecording::StationRecording(RecordOptions options, std::string serial, Profile profile, ServiceLog& log)
    : options(std::move(options)), serial(std::move(serial)), profile(std::move(profile)), log(log) {}

StationRecording::~StationRecording() { close(); }

void StationRecording::take(const std::string& name, const std::string& json) {
    // Held while rows are written, so close() on another thread waits for the current message and
    // does not pull the recorder away from under it.
    std::lock_guard<std::mutex> guard(lock);
    if (name == "measurements") {
        measurements(json);
    } else if (name == "event") {
        event(json);
    } else if (name == "info") {
        // Parsed no earlier than open(), so a new info does not change the file already open, and
        // text that is not JSON shows up as a failure to open the next one.
        info = json;
    } else if (name == "settings") {
        settings = json;
    } else if (name == "status") {
        status = json;
    } else if (name == "connection") {
        std::string state;
        try {
            state = textOf(memberOf(parseJson(json), "dashboard.state"));
        } catch (const JsonError&) {
            return;
        }
        // A file per connection: the one open ends with the link; the next
        // begins with the first news of the next connection, when the link
        // has published the instrument's info, settings and status afresh.
        bool now = state == "connected";
        // Acts on the change from connected to anything else; repeated reports of a lost link find
        // no recorder and do nothing.
        if (connected && !now && recorder) finish("the link is " + state);
        connected = now;
    }
}

// Calling it twice is harmless, since finish() leaves no recorder behind. Nothing marks the
// recording as closed, though: news taken afterwards opens another file, so the feed has to end
// first.
void StationRecording::close() {
    std::lock_guard<std::mutex> guard(lock);
#if defined(TAVIX_HAVE_HDF5)
    // The HDF5 library prints its error stack on standard error for each
    // thread that has not told it otherwise; the recorder tells the thread
    // that begins a file (the link's), and the service finishes its files
    // on its own. A failure reaches the log as the recorder words it.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
#endif
    if (recorder) finish("the service stopped");
}

// With serial "T7" and a start of 90000000, the name is T7-19700101T000130Z plus the extension; if
// that exists, "-2" is added, then "-3". UTC keeps names in time order across clock changes. lstat
// makes a dangling link count as a taken name too.
std::string StationRecording::nextPath(long long startMicroseconds) const {
    std::time_t seconds = static_cast<std::time_t>(startMicroseconds / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string base = options.folder + "/" + fileSafe(serial) + "-" + stamp;
    const char* extension = haveHdf5() ? ".h5" : ".csv";
    for (int n = 1;; ++n) {
        std::string candidate = base + (n == 1 ? std::string() : "-" + std::to_string(n)) + extension;
        struct stat info;
        if (lstat(candidate.c_str(), &info) != 0 && errno == ENOENT) return candidate;
    }
}

// Leaves recorder set on success and null otherwise, so callers test it afterwards. News that
// arrives within ten seconds of a failure is not recorded.
void StationRecording::open() {
    long long now = hostMicroseconds();
    if (now < retryAfter) return;
    started = now;
    measurementCount = 0;
    eventCount = 0;
    path = nextPath(now);
    try {
        // HDF5 where the tool has it; else the recorder's CSV of the same rows.
        std::unique_ptr<Recorder> made(haveHdf5() ? new Recorder(profile, std::nullopt, path)
                                                  : new Recorder(profile, path, std::nullopt));
        RecordingMetadata meta;
        meta.serial = serial;
        meta.profile = profile.loaded() ? profile.name() : std::string();
        meta.profileFile = profile.loaded() ? profile.file() : std::string();
        meta.startMicroseconds = now;
        StateSnapshot state;
        // Empty text means that no such message has come yet; the file then begins without that
        // part of the state.
        if (!info.empty()) {
            JsonValue document = parseJson(info);
            if (const JsonValue* versions = memberOf(document, "report.versions")) {
                if (versions->isObject()) meta.firmware = textOf(versions->find(fieldName("versions.text2")));
            }
            meta.library = textOf(memberOf(document, "report.library"));
            StateSnapshot part = stateSnapshot(document);
            state.insert(state.end(), part.begin(), part.end());
        }
        if (!settings.empty()) {
            JsonValue document = parseJson(settings);
            // The setting is taken as the rate just when the profile gives it that role; otherwise
            // the metadata keeps its default.
            if (profile.role("rate") == "settings.setting0") {
                const JsonValue* rate = document.find(fieldName("settings.setting0"));
                if (rate && rate->isNumber()) meta.rate = rate->asInt();
            }
            // The settings as the fields of one record, as 'tavix settings' shows them.
            StateSnapshot part = stateSnapshot(JsonValue::object({{"settings", document}}));
            state.insert(state.end(), part.begin(), part.end());
        }
        if (!status.empty()) {
            StateSnapshot part = stateSnapshot(parseJson(status));
            state.insert(state.end(), part.begin(), part.end());
        }
        // The recorder becomes the member after begin() has succeeded. If anything above throws a
        // caught error, the local pointer destroys it and the next try starts afresh.
        made->begin(meta, state);
        recorder = std::move(made);
        log.note(serial, "record", "opened", path);
    } catch (const ToolError& failure) {
        failed(failure.message);
    } catch (const JsonError& failure) {
        failed("the instrument's state: " + failure.text());
    }
}

// Needs an open recorder. It is moved out first, so the member is null even if finishing fails,
// and the next news opens a new file.
void StationRecording::finish(const std::string& why) {
    std::unique_ptr<Recorder> done = std::move(recorder);
    try {
        done->finish(measurementCount, eventCount, 0);
        log.note(serial, "record", "closed",
                 path + ": " + std::to_string(measurementCount) + " measurements, " + std::to_string(eventCount) +
                     " events (" + why + ")");
    } catch (const ToolError& failure) {
        failed(failure.message);
    }
}

// A file that cannot be written is given up (it keeps what reached it); the
// next is tried after a while, so a full disk costs a line now and then.
void StationRecording::failed(const std::string& why) {
    // Also reached from open() and finish(), where the member is already null and this does
    // nothing.
    recorder.reset();
    retryAfter = hostMicroseconds() + retryMicroseconds;
    log.note(serial, "record", "failed", why);
}

// Runs after a batch of measurements, not on a timer, so a file can pass its limit before it ends.
// A limit of 0 turns that check off. The next file waits for the next news, so rotation leaves no
// empty file.
void StationRecording::rotateIfDue() {
    if (!recorder) return;
    long long now = hostMicroseconds();
    if (options.rotateMicroseconds > 0 && now - started >= options.rotateMicroseconds) {
        finish("rotated after " + std::to_string((now - started) / 1000000) + " s");
        return;
    }
    struct stat info;
    if (options.rotateBytes > 0 && lstat(path.c_str(), &info) == 0 &&
        static_cast<uint64_t>(info.st_size) >= options.rotateBytes) {
        finish("rotated at " + std::to_string(info.st_size) + " bytes");
    }
}

void StationRecording::measurements(const std::string& json) {
    if (!recorder) open();
    if (!recorder) return;
    try {
        JsonValue batch = parseJson(json);
        const JsonValue* stamps = memberOf(batch, "measurement.timeStamp");
        const JsonValue* flag1 = memberOf(batch, "measurement.flag1");
        const JsonValue* flag2 = memberOf(batch, "measurement.flag2");
        const JsonValue* values[4] = {memberOf(batch, "measurement.value1"), memberOf(batch, "measurement.value2"),
                                      memberOf(batch, "measurement.value3"), memberOf(batch, "measurement.value4")};
        if (!stamps || !stamps->isArray()) return;
        size_t count = stamps->size();
        // All columns must be as long as the time stamps before a row is written: with 3 stamps
        // and 2 values the whole batch is left out, and index i is valid in every column below.
        auto column = [count](const JsonValue* c) { return c && c->isArray() && c->size() == count; };
        if (!column(flag1) || !column(flag2) || !column(values[0]) || !column(values[1]) || !column(values[2]) ||
            !column(values[3])) {
            return;
        }
        long long taken = hostTimeOf(batch);
        for (size_t i = 0; i < count; ++i) {
            TAVIXProbeMeasurement m{};
            m.timeStamp = stamps->at(i).asUint();
            m.flag1 = flag1->at(i).asInt() != 0;
            m.flag2 = flag2->at(i).asInt() != 0;
            m.value1 = static_cast<int32_t>(values[0]->at(i).asInt());
            m.value2 = static_cast<int32_t>(values[1]->at(i).asInt());
            m.value3 = static_cast<int32_t>(values[2]->at(i).asInt());
            m.value4 = static_cast<int32_t>(values[3]->at(i).asInt());
            recorder->measurement(m, taken);
        }
        measurementCount += count;
        recorder->poll();
    } catch (const JsonError&) {
        // A malformed batch is skipped and the file stays open, whereas a recorder's error below
        // gives the file up.
        return;
    } catch (const ToolError& failure) {
        failed(failure.message);
        return;
    }
    rotateIfDue();
}

void StationRecording::event(const std::string& json) {
    if (!recorder) open();
    if (!recorder) return;
    try {
        JsonValue document = parseJson(json);
        TAVIXEvent e;
        // Supplies the zeros the feed leaves off: data "01A0" gives the bytes 1 and 160 (10 * 16 +
        // 0), and the rest stay 0.
        std::memset(&e, 0, sizeof e);
        const JsonValue* type = memberOf(document, "event.type");
        const JsonValue* stamp = memberOf(document, "event.timeStamp");
        if (!type || !type->isNumber() || !stamp || !stamp->isNumber()) return;
        e.type = static_cast<int32_t>(type->asInt());
        e.timeStamp = stamp->asUint();
        // The feed gives the data bytes in hex without the zeros that end them.
        std::string hex = textOf(memberOf(document, "event.data"));
        // Stops at the end of the data array and ignores a lone last digit; a bad digit ends the
        // loop and keeps the bytes before it.
        for (size_t i = 0; i + 1 < hex.size() && i / 2 < sizeof e.data; i += 2) {
            int high = hexDigit(hex[i]), low = hexDigit(hex[i + 1]);
            if (high < 0 || low < 0) break;
            e.data[i / 2] = static_cast<uint8_t>(high * 16 + low);
        }
        recorder->event(e, hostTimeOf(document));
        ++eventCount;
        recorder->poll();
    } catch (const JsonError&) {
    } catch (const ToolError& failure) {
        failed(failure.message);
    }
}

} // namespace serve
} // namespace tavix
