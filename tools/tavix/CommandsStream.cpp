// The measurement stream: monitor (a live view) and record (to CSV).
//
// Both drain the link's measurement and event queues at a steady pace. Loss
// is found two ways: the queue count reaching its bound means the library
// dropped the oldest measurements, and, where the instrument profile names a
// running number among the values (role "sequence"), gaps in it show how
// many are missing between two that arrived.
//
// A stream that never starts is said so: when the instrument's rate is 0
// (the profile's role "rate" names where the instrument keeps it) the tool
// says so at once, and without --rate it gives up after a short wait for a
// first measurement instead of waiting for ever.
#include "Commands.h"
#include "HexFile.h"
#include "Recorder.h"
#include "Session.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <iostream>

namespace tavix {

namespace {

using Clock = std::chrono::steady_clock;

// How long a stream may stay without its first measurement before the tool
// gives up (unless --seconds asks for a longer look).
constexpr double firstMeasurementSeconds = 2.0;

// Starts from the caller's defaults and overwrites only what was given, so monitor and record can
// differ in their queue bound. Has to run before args.finish(). The limits here are repeated by
// hand in both help texts.
StreamOptions takeStreamOptions(Args& args, const StreamOptions& defaults) {
    StreamOptions options = defaults;
    if (auto seconds = args.number("--seconds")) {
        // The range is checked here because args.number takes no limits, unlike args.integer
        // below. Zero is refused since the session reads a time of 0 as no time limit.
        if (*seconds <= 0.0 || *seconds > 1e6) usageError("--seconds: give a time above 0 and up to 1000000");
        options.seconds = *seconds;
    }
    if (auto count = args.integer("--count", 1, 1000000000LL)) options.count = *count;
    // 0 is a valid rate and stops the stream, so "not given" has to be a negative value; the
    // session tests for rate >= 0.
    if (auto rate = args.integer("--rate", 0, 0xFFFFFFFFLL)) options.rate = *rate;
    if (auto bound = args.integer("--queue", 1, 10000000LL)) options.queueBound = static_cast<uint32_t>(*bound);
    if (auto interval = args.integer("--interval", 1, 10000)) options.intervalMs = static_cast<int>(*interval);
    return options;
}

// The instrument's rate where the profile says where it is kept, else -1.
long long instrumentRate(Context& ctx, Instrument& inst) {
    // settings.setting0 is the one place this function can read, so a profile that names another
    // field for the rate, or none, gives -1 just as a missing profile does.
    if (ctx.profile.role("rate") != "settings.setting0") return -1;
    TAVIXSettings settings;
    std::memset(&settings, 0, sizeof settings);
    // The status is compared directly and not passed to inst.check: the rate only serves messages
    // and metadata, so a failed read counts as unknown and does not end the command.
    if (tavix_get_settings(inst.link(), &settings) != TAVIX_OK) return -1;
    return settings.setting0;
}

// One streaming session on a connected instrument: sets the queue bounds
// and the rate, drains the queues, counts what arrived and what was lost,
// and stops the stream again if it started it.
class StreamSession {
public:
    // The order matters. The bounds are set and old records flushed first, so the counts start
    // from an empty queue; then the rate is set, and only then does the clock start. Callers read
    // the instrument's former rate before making the session, because this may change it.
    StreamSession(Context& ctx, Instrument& inst, const StreamOptions& options)
        : inst(inst), options(options), sequenceField(ctx.profile.role("sequence")) {
        TAVIXLink* link = inst.link();
        inst.check(tavix_probe_set_max_queue_length(link, options.queueBound), "bounding the measurement queue");
        // The event queue has a fixed bound of 10000; --queue applies to measurements alone, and
        // only their queue is watched for overflow.
        inst.check(tavix_event_set_max_queue_length(link, 10000), "bounding the event queue");
        inst.check(tavix_probe_flush_queue(link), "emptying the measurement queue");
        inst.check(tavix_event_flush_queue(link), "emptying the event queue");
        // After the flush: the instrument's answer to a new rate is an event worth showing.
        if (options.rate >= 0) {
            // The library takes an int, so the upper half of the 32-bit range is passed as the
            // same bits: 4294967295 arrives as -1.
            inst.check(tavix_probe_set_read_rate(link, static_cast<int>(static_cast<uint32_t>(options.rate))),
                       "setting the measurement rate");
        }
        // elapsed(), the --seconds limit and the wait for a first measurement all count from here.
        // In record, that includes the time spent reading the state for the file's head.
        start = Clock::now();
        installInterruptHandler();
    }

    // Stops only a stream that this session started: with no --rate, or with --rate 0, the
    // instrument is left as it is. The status is dropped because a destructor may run while an
    // error is being passed up. The Instrument must outlive the session.
    ~StreamSession() {
        if (options.rate > 0) tavix_probe_set_read_rate(inst.link(), 0);
    }

    // Called once per round after drain, so a limit takes effect at the next check and not in the
    // middle of a drain. A count or a time of 0 sets no limit.
    bool finished() const {
        if (interrupted() || quit) return true;
        if (options.count > 0 && measurements >= static_cast<uint64_t>(options.count)) return true;
        return options.seconds > 0.0 && elapsed() >= options.seconds;
    }

    // True when no measurement came in the first seconds of a stream whose
    // rate the tool did not set: the stream is not running.
    bool noStream() const {
        // A rate above 0 or a time limit switches the check off, so such a run waits however long
        // the stream stays empty. With --rate 0 the check still applies.
        if (measurements > 0 || options.rate > 0 || options.seconds > 0.0) return false;
        return elapsed() >= firstMeasurementSeconds;
    }

    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start).count(); }

    // Takes every queued record; stops handing out measurements once --count
    // is reached.
    void drain(const std::function<void(const TAVIXProbeMeasurement&)>& onMeasurement,
               const std::function<void(const TAVIXEvent&)>& onEvent) {
        TAVIXLink* link = inst.link();
        int32_t queued = inst.check(tavix_probe_get_queue_count(link), "counting the measurements");
        // Tested before anything is taken out, since the loop below empties the queue. It counts
        // drains that found the queue full, not lost records: the queue can have dropped one
        // measurement or thousands between two drains.
        if (static_cast<uint32_t>(queued) >= options.queueBound) ++overflows;
        // Events go first, so within one round they come out ahead of the measurements, whatever
        // their time stamps say.
        while (true) {
            TAVIXEvent event;
            std::memset(&event, 0, sizeof event);
            int32_t status = tavix_event_dequeue(link, &event);
            // Two statuses mean that the queue is empty, and both end the loop normally; any other
            // goes to inst.check. The measurement loop has its own pair.
            if (status == TAVIX_ERR_QUEUE_EMPTY || status == TAVIX_ERR_NO_EVENT) break;
            inst.check(status, "taking an event");
            ++events;
            onEvent(event);
        }
        while (true) {
            TAVIXProbeMeasurement m;
            int32_t status = tavix_probe_dequeue_reading(link, &m);
            if (status == TAVIX_ERR_QUEUE_EMPTY || status == TAVIX_ERR_NO_MEASUREMENT) break;
            inst.check(status, "taking a measurement");
            // Surplus measurements are still taken out, so the loop ends on an empty queue, but
            // they are neither counted nor checked for gaps. With --count 100 and 130 queued, 100
            // are handed on and 30 discarded.
            if (options.count > 0 && measurements >= static_cast<uint64_t>(options.count)) continue;
            noteSequence(m);
            // Counted before the callback runs: monitorStream works out its every-nth choice from
            // this number and expects 1 at the first measurement.
            ++measurements;
            onMeasurement(m);
        }
    }

    // The pause between two drains. A longer interval lets more pile up: at 1000 measurements a
    // second, 50 ms leaves about 50 in the queue, and the bound has to stay well above that.
    void wait() { pause(options.intervalMs); }

    void addSummary(Report& report) const {
        report.section("report.stream");
        report.add("stream.measurements", static_cast<unsigned long long>(measurements));
        report.add("stream.events", static_cast<unsigned long long>(events));
        report.add("stream.lost", static_cast<unsigned long long>(lost));
        report.add("stream.overflows", static_cast<unsigned long long>(overflows));
        report.add("stream.queueBound", static_cast<unsigned long long>(options.queueBound));
        report.add("stream.seconds", elapsed());
        report.end();
    }

    uint64_t measurements = 0;
    uint64_t events = 0;
    uint64_t lost = 0;
    uint64_t overflows = 0;
    // Set from outside when a quit key is pressed; finished() sees it in the same round.
    bool quit = false;

private:
    void noteSequence(const TAVIXProbeMeasurement& m) {
        // Indices 3 to 6 are the four values, the only fields checked for the sequence role.
        // Without a profile role sequenceField is empty, nothing matches, and lost stays 0.
        for (int i = 3; i < 7; ++i) {
            if (sequenceField != measurementIds[i]) continue;
            uint32_t number = static_cast<uint32_t>(measurementValue(m, i).asInt());
            // A running number that goes back means the instrument restarted.
            if (haveSequence && number > lastSequence + 1) lost += number - lastSequence - 1;
            haveSequence = true;
            lastSequence = number;
        }
    }

    Instrument& inst;
    StreamOptions options;
    // A copy of the profile's role, compared with the measurement ids for each measurement that is
    // counted.
    std::string sequenceField;
    Clock::time_point start;
    bool haveSequence = false;
    uint32_t lastSequence = 0;
};

// Lost and overflows are separate findings: without a sequence field an overflow is reported as
// "lost 0 measurements" with the full queue in brackets, and the closing remark says that gaps
// were not checked.
std::string lossText(const StreamSession& s, uint32_t bound, const Profile& profile) {
    std::string text;
    if (s.lost == 0 && s.overflows == 0) {
        text = "none lost";
    } else {
        text = "lost " + std::to_string(s.lost) + " measurement" + (s.lost == 1 ? "" : "s");
        if (s.overflows > 0) {
            text += " (the queue reached its bound of " + std::to_string(bound) + " " + std::to_string(s.overflows) +
                    (s.overflows == 1 ? " time" : " times") + "; drain more often or raise --queue)";
        }
    }
    if (profile.role("sequence").empty()) text += "; gaps unchecked (no profile names a sequence field)";
    return text;
}

// The stream never started: the message says why and what to do.
[[noreturn]] void noStreamFailure(long long rate) {
    // Only a rate known to be 0 is given as the reason. The -1 for an unknown rate and any other
    // value get the vaguer wording.
    std::string why = rate == 0 ? "the instrument's measurement rate is 0" : "the measurement stream seems stopped";
    throw ToolError{"no measurement arrived in " + formatFixed(firstMeasurementSeconds, 0) + " s: " + why +
                    "; start it with --rate N (or 'tavix rate N')"};
}

// Says at once when the instrument will send nothing.
void warnOfStoppedStream(Context& ctx, long long rate, const StreamOptions& options) {
    // Quiet when --rate was given, even as 0, since the user then chose the rate, and quiet when
    // the rate is unknown (-1). Goes to standard error so that it does not mix with CSV or JSON
    // output.
    if (rate == 0 && options.rate < 0) {
        ctx.err.line(ctx.err.yellow("note: ") + "the instrument's measurement rate is 0, so no measurements come; "
                     "waiting " + formatFixed(firstMeasurementSeconds, 0) + " s (give --rate N to start the stream)");
        // Flushed so that the note is seen before the wait and not after it.
        ctx.err.flush();
    }
}

JsonValue streamLine(const std::string& kind, const std::vector<std::pair<std::string, JsonValue>>& fields) {
    JsonValue line = JsonValue::object();
    line.set("kind", kind);
    // Drops the group before the first dot: "measurement.value1" becomes "value1". A name without
    // a dot stays whole, because find then returns npos and adding 1 wraps to 0.
    for (const auto& field : fields) line.set(field.first.substr(field.first.find('.') + 1), field.second);
    return line;
}

// Uses the same ids as headerLine, so a reader of the stream can match each member with its label
// from the header.
JsonValue measurementLine(const TAVIXProbeMeasurement& m) {
    std::vector<std::pair<std::string, JsonValue>> fields;
    for (int i = 0; i < measurementFieldCount; ++i) fields.emplace_back(measurementIds[i], measurementValue(m, i));
    return streamLine("measurement", fields);
}

// The first line of a JSON stream: which profile, and every field's labels.
JsonValue headerLine(const Profile& profile) {
    JsonValue line = JsonValue::object();
    line.set("kind", "header");
    // Null when no profile is loaded, so a reader can tell that from a profile with a name.
    line.set("profile", profile.loaded() ? JsonValue(profile.name()) : JsonValue());
    std::vector<std::string> ids(std::begin(measurementIds), std::end(measurementIds));
    line.set("fields", profile.describe(ids));
    return line;
}

// The plain form for output that is not a terminal: the fields are separated by semicolons, with
// the profile's labels and formatting.
std::string measurementText(const Profile& profile, const TAVIXProbeMeasurement& m) {
    std::string text = "measurement";
    for (int i = 0; i < measurementFieldCount; ++i) {
        text += (i ? "; " : " ") + profile.label(measurementIds[i]) + "=" +
                Report::show(profile, measurementIds[i], measurementValue(m, i));
    }
    return text;
}

// ---- The live view ----------------------------------------------------------------

// A block of lines redrawn in place: a header, one line per measured value
// with its last readings as a sparkline, the flags. Events are printed above
// the block as they come. Each draw fits the terminal's width at that moment,
// so a resize takes effect at the next draw; a narrow terminal loses the
// sparklines first, then the counts' labels.
class LiveView {
public:
    // Keeps references only, so the terminal and the profile have to outlive the view.
    LiveView(Terminal& term, const Profile& profile) : term(term), profile(profile) {}

    // The block is removed, the event takes its place, and the next draw puts the block
    // underneath. Until then the block is gone from the screen, which lasts for one redraw
    // interval at most in normal running.
    void event(const std::string& text) {
        erase();
        term.line(fit(text, width()));
        drawn = 0;
    }

    // Only stores; nothing is drawn here. However fast measurements come, the screen is redrawn at
    // the pace monitorStream sets, with the newest one shown.
    void measurement(const TAVIXProbeMeasurement& m) {
        latest = m;
        have = true;
        int32_t values[4] = {m.value1, m.value2, m.value3, m.value4};
        for (int i = 0; i < 4; ++i) {
            history[i].push_back(values[i]);
            if (history[i].size() > historyLength) history[i].pop_front();
        }
    }

    void draw(const StreamSession& s, double elapsed) {
        // Erasing comes first and relies on the cursor still being just below the block, so
        // nothing else may write to this terminal between two draws except through event().
        erase();
        size_t columns = width();
        // An average over the whole session, not the momentary rate. The test avoids a division by
        // zero at the very start.
        std::string rate = elapsed > 0 ? formatFixed(static_cast<double>(s.measurements) / elapsed, 1) : "0.0";
        std::vector<std::string> lines;
        std::string counts = columns >= 60 ? term.bold("measurements ") + std::to_string(s.measurements) + " (" + rate +
                                                 "/s)  " + term.bold("events ") + std::to_string(s.events) + "  " +
                                                 term.bold("lost ") + std::to_string(s.lost) + "  " + formatDuration(elapsed) +
                                                 term.dim("  q quits")
                                           : std::to_string(s.measurements) + " / " + std::to_string(s.lost) + " lost";
        lines.push_back(counts);
        size_t labelWidth = 0;
        for (int i = 0; i < 4; ++i)
            labelWidth = std::max(labelWidth, displayWidth(profile.label(measurementIds[i + 3])));
        // Labels get a third of the width at most: with 79 columns, 26. Longer ones are cut by
        // fit, so the values stay in line.
        labelWidth = std::min<size_t>(labelWidth, columns / 3);
        for (int i = 0; i < 4; ++i) {
            const char* id = measurementIds[i + 3];
            std::string value = have ? Report::show(profile, id, measurementValue(latest, i + 3)) : "-";
            std::string line = "  " + padRight(fit(profile.label(id), labelWidth), labelWidth) + padLeft(value, 14);
            // The 3 covers the two blanks before the sparkline and one spare column. With 79
            // columns and labels 20 wide the line takes 2 + 20 + 14 = 36, which leaves room for 40
            // readings. The comparison comes first because size_t would wrap below zero.
            size_t room = columns > displayWidth(line) + 3 ? columns - displayWidth(line) - 3 : 0;
            // Below 8 columns the sparkline is left out. Otherwise a copy of the history is
            // shortened from its old end, so the newest readings are shown and the stored history
            // stays whole for a wider terminal.
            if (room >= 8) {
                std::deque<double> recent = history[i];
                while (recent.size() > room) recent.pop_front();
                line += "  " + sparkline(recent, term.unicode());
            }
            lines.push_back(fit(line, columns));
        }
        std::string flags = "  ";
        for (int i = 1; i <= 2; ++i) {
            flags += profile.label(measurementIds[i]) + " " +
                     (have ? Report::show(profile, measurementIds[i], measurementValue(latest, i)) : "-") + "  ";
        }
        if (have) {
            flags += profile.label(measurementIds[0]) + " " +
                     Report::show(profile, measurementIds[0], measurementValue(latest, 0));
        }
        lines.push_back(fit(flags, columns));
        for (const std::string& line : lines) term.line(line);
        // The number of lines to erase next time. This holds only while each entry takes up one
        // row on the screen, which is why the lines are cut to the width.
        drawn = static_cast<int>(lines.size());
        term.flush();
    }

private:
    // One column is left free so that a full line does not wrap: a wrapped line takes two rows and
    // erase() would clear too few. An 80-column terminal gives 79, as does a width of 10 or less,
    // which is treated as unknown.
    size_t width() const {
        int columns = terminalColumns(term.stream());
        return columns > 10 ? static_cast<size_t>(columns) - 1 : 79;
    }

    // Cuts a line of plain text to `columns` characters (colour codes count
    // for nothing; a cut line loses them).
    static std::string fit(const std::string& text, size_t columns) {
        // A line that fits is returned with its colours. A cut one is stripped first, as the cut
        // might otherwise fall inside an escape sequence or before the code that resets the
        // colour.
        if (displayWidth(text) <= columns) return text;
        std::string plain;
        bool escape = false;
        for (char c : text) {
            if (escape) {
                // A colour sequence ends at its 'm', so everything from the escape character up to
                // and including that letter is dropped.
                escape = c != 'm';
                continue;
            }
            if (c == '\x1b') {
                escape = true;
                continue;
            }
            plain += c;
        }
        std::string out;
        size_t width = 0;
        for (size_t i = 0; i < plain.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(plain[i]);
            // UTF-8 bytes of the form 10xxxxxx continue a character and are copied without being
            // counted. The limit is tested only at a character's first byte, so the cut never
            // splits one: "éa" cut to 1 keeps both bytes of the é and stops at the a.
            if ((c & 0xC0) != 0x80) {
                if (width + 1 > columns) break;
                ++width;
            }
            out += plain[i];
        }
        return out;
    }

    void erase() {
        // Each step moves the cursor up one row and clears that row, so it ends where the block
        // began. With drawn at 0 nothing is touched.
        for (int i = 0; i < drawn; ++i) term.write("\x1b[1A\x1b[2K");
        drawn = 0;
    }

    // Also the longest sparkline that can appear, however wide the terminal is.
    static constexpr size_t historyLength = 64;
    Terminal& term;
    const Profile& profile;
    std::deque<double> history[4];
    TAVIXProbeMeasurement latest{};
    bool have = false;
    int drawn = 0;
};

int runMonitor(Context& ctx, Args& args) {
    StreamOptions defaults;
    // A smaller bound than the one record starts with; --queue overrides either.
    defaults.queueBound = 10000;
    StreamOptions options = takeStreamOptions(args, defaults);
    args.finish();
    args.expect(0, 0, "");
    Instrument inst(ctx);
    monitorStream(ctx, inst, options);
    return exitOk;
}

// ---- record ---------------------------------------------------------------------

// The state at the start: what 'tavix info' shows (versions, probes with
// their serials and gains, settings, calibration in use) and the system
// status (the calibrator's position and state).
StateSnapshot readState(Context& ctx, Instrument& inst) {
    // The state is passed on as the report's JSON, so the head of a recording uses the same field
    // names as the output of info and status.
    Report report = infoReport(ctx, inst);
    addSystemStatus(report, inst);
    return stateSnapshot(report.json());
}

int runRecord(Context& ctx, Args& args) {
    // Both paths are taken before args.finish(), and all the checks on them come before the
    // Instrument is made, so a wrong command line touches neither the instrument nor a file.
    auto csvPath = args.value("--csv");
    auto hdf5Path = args.value("--hdf5");
    StreamOptions options = takeStreamOptions(args, StreamOptions());
    args.finish();
    args.expect(0, 0, "");
    if (csvPath && csvPath->empty()) usageError("give the file: --csv FILE (or --csv - for standard output)");
    if (hdf5Path && (hdf5Path->empty() || *hdf5Path == "-")) usageError("give the file: --hdf5 FILE (a file, not standard output)");
    if (!csvPath && !hdf5Path) {
        usageError(std::string("give the file: --csv FILE (or --csv - for standard output)") +
                   (haveHdf5() ? " or --hdf5 FILE" : ""));
    }
    if (hdf5Path && !haveHdf5()) usageError("--hdf5: " + noHdf5Text() + "; use --csv");

    Instrument inst(ctx);
    // Read before the session is made, which may set a new rate. It is what the metadata shows
    // when no --rate was given.
    long long rateNow = instrumentRate(ctx, inst);
    // Made before the session and so destroyed after it: when an error leaves this function, the
    // stream is stopped first.
    Recorder recorder(ctx.profile, csvPath, hdf5Path);
    // With the rows on standard output, everything else goes to standard error.
    Terminal& info = recorder.csvToStandardOutput() ? ctx.err : ctx.out;
    warnOfStoppedStream(ctx, rateNow, options);

    StreamSession session(ctx, inst, options);
    // The head after the stream's rate is set, so that the state shows it.
    RecordingMetadata meta;
    meta.serial = inst.serial();
    meta.firmware = inst.firmwareVersion();
    meta.library = libraryVersion();
    meta.profile = ctx.profile.loaded() ? ctx.profile.name() : std::string();
    meta.profileFile = ctx.profile.loaded() ? ctx.profile.file() : std::string();
    // An unknown rate goes into the metadata as -1.
    meta.rate = options.rate >= 0 ? options.rate : rateNow;
    meta.startMicroseconds = hostMicroseconds();
    // Reading the state takes several calls, during which measurements already collect in the
    // queue. They are not lost as long as the bound holds; the first drain takes them.
    recorder.begin(meta, readState(ctx, inst));

    bool live = info.ansi() && !ctx.options.json;
    auto lastDraw = Clock::now();
    // The host time is taken when the record is handed over, not when it was measured, so records
    // from one drain carry nearly the same time. The instrument's own time stamp is the one for
    // intervals.
    auto onMeasurement = [&](const TAVIXProbeMeasurement& m) { recorder.measurement(m, hostMicroseconds()); };
    auto onEvent = [&](const TAVIXEvent& e) { recorder.event(e, hostMicroseconds()); };
    while (true) {
        session.drain(onMeasurement, onEvent);
        recorder.poll();
        // The progress line is rewritten in place, at most about five times a second, and only on
        // a terminal.
        if (live && Clock::now() - lastDraw > std::chrono::milliseconds(200)) {
            lastDraw = Clock::now();
            info.write("\r\x1b[2Krecording: " + std::to_string(session.measurements) + " measurements, " +
                       std::to_string(session.events) + " events, " + std::to_string(session.lost) + " lost, " +
                       formatDuration(session.elapsed()));
            info.flush();
        }
        if (session.finished()) break;
        // Tested after drain, so a measurement that came in during the set-up counts. The recorder
        // is finished before the error is thrown, so the file is completed even though the command
        // fails.
        if (session.noStream()) {
            recorder.finish(session.measurements, session.events, session.lost);
            noStreamFailure(rateNow);
        }
        session.wait();
    }
    recorder.finish(session.measurements, session.events, session.lost);
    // Clears the progress line, so that the summary starts on an empty row.
    if (live) info.write("\r\x1b[2K");

    std::string where;
    // Joins the targets that were given: "run.csv and run.h5" for both, and "standard output" in
    // place of a dash.
    for (const auto& path : {csvPath, hdf5Path}) {
        if (!path) continue;
        where += (where.empty() ? "" : " and ") + (*path == "-" ? std::string("standard output") : *path);
    }
    Report report(ctx.profile);
    report.done("recorded " + std::to_string(session.measurements) + " measurements to " + where + " in " +
                formatFixed(session.elapsed(), 1) + " s, with " + std::to_string(session.events) + " event" +
                (session.events == 1 ? "" : "s") + "; " + lossText(session, options.queueBound, ctx.profile));
    session.addSummary(report);
    report.section("report.stream").add("stream.file", csvPath ? *csvPath : *hdf5Path).end();
    report.print(info, ctx.err, ctx.options.json);
    return exitOk;
}

} // namespace

// Outside the unnamed namespace so that other commands can run the same view with their own
// options. Returns the number of measurements and ends by throwing when no stream came.
uint64_t monitorStream(Context& ctx, Instrument& inst, const StreamOptions& options) {
    // A given rate replaces the reading, so the instrument is asked only when no --rate was set.
    long long rateNow = options.rate >= 0 ? options.rate : instrumentRate(ctx, inst);
    warnOfStoppedStream(ctx, rateNow, options);
    StreamSession session(ctx, inst, options);
    Terminal& out = ctx.out;
    bool live = out.ansi() && !ctx.options.json;
    LiveView view(out, ctx.profile);
    KeyReader keys;
    // Set a second into the past, so the first round draws at once and does not wait for the 100
    // ms to pass.
    auto lastDraw = Clock::now() - std::chrono::seconds(1);
    if (ctx.options.json) out.line(headerLine(ctx.profile).dump(0));
    auto onEvent = [&](const TAVIXEvent& e) {
        std::vector<std::pair<std::string, JsonValue>> fields = eventFields(ctx.profile, e);
        if (ctx.options.json) {
            out.line(streamLine("event", fields).dump(0));
        } else {
            // Relies on the order in eventFields: its last field has to be the event's text, held
            // as a string.
            std::string text = fields.back().second.asString();
            if (live) view.event(out.bold("event ") + text);
            else out.line("event " + text);
        }
    };
    auto onMeasurement = [&](const TAVIXProbeMeasurement& m) {
        if (ctx.options.json) {
            out.line(measurementLine(m).dump(0));
        } else if (live) {
            view.measurement(m);
        } else if ((session.measurements - 1) % static_cast<uint64_t>(options.everyNth) == 0) {
            out.line(measurementText(ctx.profile, m));
        }
    };
    // Called once the rate is set and the clock runs, but before the first drain, so what the
    // callback sets off on the instrument can show up in this stream.
    if (options.started) options.started();
    while (true) {
        session.drain(onMeasurement, onEvent);
        // Empties the key buffer in each round; 0 means that no key is waiting. 27 is the Escape
        // key.
        for (int key = keys.poll(); key != 0; key = keys.poll()) {
            if (key == 'q' || key == 'Q' || key == 27) session.quit = true;
        }
        if (live && Clock::now() - lastDraw >= std::chrono::milliseconds(100)) {
            lastDraw = Clock::now();
            view.draw(session, session.elapsed());
        }
        // Once per round and not per line, so output that is piped on arrives at the pace of
        // --interval.
        out.flush();
        if (session.finished()) break;
        if (session.noStream()) noStreamFailure(rateNow);
        session.wait();
    }
    // A last draw, since up to 100 ms of measurements may have come after the previous one. The
    // block then stays on the screen above the summary.
    if (live) view.draw(session, session.elapsed());
    Report report(ctx.profile);
    report.done(std::to_string(session.measurements) + " measurement" + (session.measurements == 1 ? "" : "s") + " and " +
                std::to_string(session.events) + " event" + (session.events == 1 ? "" : "s") + " in " +
                formatFixed(session.elapsed(), 1) + " s; " + lossText(session, options.queueBound, ctx.profile));
    session.addSummary(report);
    if (ctx.options.json) {
        JsonValue summary = report.json();
        JsonValue line = JsonValue::object();
        line.set("kind", "summary");
        for (const auto& member : summary.members()) {
            // The field descriptions are left out because the header line at the start of the
            // stream has already given them.
            if (member.first != "fields") line.set(member.first, member.second);
        }
        out.line(line.dump(0));
    } else {
        out.write(report.text(out));
    }
    out.flush();
    return session.measurements;
}

// The ranges and defaults in this text are written by hand; takeStreamOptions, runMonitor and
// firstMeasurementSeconds hold the values that count, so a change there needs one here.
const Command monitorCommand = {
    "monitor", "live view of measurements and events",
    "monitor [--seconds S] [--count N] [--rate R] [--queue N] [--interval MS]\n\n"
    "Shows measurements and instrument events as they arrive, until q, Ctrl-C,\n"
    "--seconds or --count. On a terminal each value gets a live line with a\n"
    "sparkline of its last readings (fitted to the terminal's width); otherwise\n"
    "every measurement and event is a line of its own. With --json every line is\n"
    "one JSON object: a header with the fields' labels, then measurements and\n"
    "events, then a summary.\n\n"
    "When no measurement comes (the instrument's rate is 0), the tool says so and\n"
    "ends after 2 s with exit status 1, unless --rate starts the stream.\n\n"
    "  --seconds S    stop after S seconds (above 0)\n"
    "  --count N      stop after N measurements (1 to 1000000000)\n"
    "  --rate R       set the measurement rate first (0 to 4294967295), stop it at the end\n"
    "  --queue N      bound of the measurement queue (1 to 10000000, default 10000)\n"
    "  --interval MS  how often the queues are drained (1 to 10000, default 50)\n",
    runMonitor,
    {{"R", "target.rate", "0 to 4294967295 (32 bits)"}}};

#if defined(TAVIX_HAVE_HDF5)
// Both macros have to stay string literals, as they are joined with the literals next to them in
// recordCommand. The empty note lets the help text read on without a gap.
#define TAVIX_RECORD_SUMMARY "record measurements and events to CSV or HDF5"
#define TAVIX_RECORD_HDF5_NOTE ""
#else
#define TAVIX_RECORD_SUMMARY "record measurements and events to CSV (this build has no HDF5)"
#define TAVIX_RECORD_HDF5_NOTE "This build of tavix has no HDF5 (the Windows build leaves it out): --hdf5 is\n" \
                               "refused; the Linux build has it.\n\n"
#endif

// The help also describes the file formats, which the Recorder writes, so a change to columns,
// datasets or metadata there has to be carried over into this text.
const Command recordCommand = {
    "record", TAVIX_RECORD_SUMMARY,
    "record [--csv FILE|-] [--hdf5 FILE] [--seconds S] [--count N] [--rate R]\n"
    "       [--queue N] [--interval MS]\n\n"
    "Records the measurements and the instrument's events until Ctrl-C, --seconds or\n"
    "--count, to a CSV file (standard output with '--csv -': the summary then goes\n"
    "to standard error), an HDF5 file, or both (one of them at least). Both start\n"
    "with the metadata (serial, firmware, library, tool, profile, rate, startTime in\n"
    "UTC) and the state at the start (settings, probes with serials and gains,\n"
    "calibration in use, system status with the calibrator's position and state).\n"
    "Every row holds the host's UTC time when the tool took it (hostTime) and the\n"
    "instrument's time stamp.\n\n"
    "CSV: comment lines ('# serial: ...', '# state: settings.setting0 = 200 (...)'),\n"
    "which pandas.read_csv(FILE, comment='#') skips, then a header row: kind,\n"
    "hostTime [UTC], timeStamp, flag1, flag2, value1 to value4, type, typeName, text,\n"
    "data, with the profile's units in brackets. A row of kind 'measurement' fills\n"
    "timeStamp to value4, one of kind 'event' timeStamp and type to data.\n\n"
    "HDF5: the datasets /measurements (hostTime, timeStamp, flag1, flag2, value1 to\n"
    "value4) and /events (hostTime, timeStamp, type, typeName, text, data), raw\n"
    "values with '<member>.unit', '.label', '.scale' attributes; the metadata as\n"
    "attributes of the root, the state as attributes of /state. Written about every\n"
    "second, so a run cut short leaves a readable file up to the last second.\n\n"
    TAVIX_RECORD_HDF5_NOTE
    "Measurements lost on the way (the queue reaching its bound, or gaps in a\n"
    "running number that the profile names) are counted and reported.\n\n"
    "When no measurement comes (the instrument's rate is 0), the tool says so and\n"
    "ends after 2 s with exit status 1, unless --rate starts the stream.\n\n"
    "  --csv FILE     write CSV to FILE ('-': standard output)\n"
    "  --hdf5 FILE    write HDF5 to FILE\n"
    "  --seconds S    stop after S seconds (above 0)\n"
    "  --count N      stop after N measurements (1 to 1000000000)\n"
    "  --rate R       set the measurement rate first (0 to 4294967295), stop it at the end\n"
    "  --queue N      bound of the measurement queue (1 to 10000000, default 100000)\n"
    "  --interval MS  how often the queue is drained (1 to 10000, default 50)\n",
    runRecord,
    {{"R", "target.rate", "0 to 4294967295 (32 bits)"}}};

} // namespace tavix
