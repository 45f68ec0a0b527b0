// The measurement stream: monitor (a live view) and record (to CSV).
//
// Both drain the link's measurement and event queues at a steady pace. Loss
// is found two ways: the queue count reaching its bound means the library
// dropped the oldest measurements, and the instrument's running number in
// value4 shows how many are missing between two that arrived.
#include "Commands.h"
#include "Session.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>

namespace tavix {

namespace {

using Clock = std::chrono::steady_clock;

StreamOptions takeStreamOptions(Args& args, const StreamOptions& defaults) {
    StreamOptions options = defaults;
    if (auto seconds = args.number("--seconds")) {
        if (*seconds <= 0.0 || *seconds > 1e6) usageError("--seconds: give a time above 0");
        options.seconds = *seconds;
    }
    if (auto count = args.integer("--count", 1, 1000000000LL)) options.count = *count;
    if (auto rate = args.integer("--rate", 0, 0xFFFFFFFFLL)) options.rate = *rate;
    if (auto bound = args.integer("--queue", 1, 10000000LL)) options.queueBound = static_cast<uint32_t>(*bound);
    if (auto interval = args.integer("--interval", 1, 10000)) options.intervalMs = static_cast<int>(*interval);
    return options;
}

// One streaming session on a connected instrument: sets the queue bounds
// and the rate, drains the queues, counts what arrived and what was lost,
// and stops the stream again if it started it.
class StreamSession {
public:
    StreamSession(Instrument& inst, const StreamOptions& options) : inst(inst), options(options) {
        TAVIXLink* link = inst.link();
        inst.check(tavix_probe_set_max_queue_length(link, options.queueBound), "bounding the measurement queue");
        inst.check(tavix_event_set_max_queue_length(link, 10000), "bounding the event queue");
        inst.check(tavix_probe_flush_queue(link), "emptying the measurement queue");
        inst.check(tavix_event_flush_queue(link), "emptying the event queue");
        // After the flush: the instrument's answer to a new rate is an event worth showing.
        if (options.rate >= 0) {
            inst.check(tavix_probe_set_read_rate(link, static_cast<int>(static_cast<uint32_t>(options.rate))),
                       "setting the measurement rate");
        }
        start = Clock::now();
        installInterruptHandler();
    }

    ~StreamSession() {
        if (options.rate > 0) tavix_probe_set_read_rate(inst.link(), 0);
    }

    bool finished() const {
        if (interrupted()) return true;
        if (options.count > 0 && measurements >= static_cast<uint64_t>(options.count)) return true;
        return options.seconds > 0.0 && elapsed() >= options.seconds;
    }

    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start).count(); }

    // Takes every queued record; stops handing out measurements once --count
    // is reached.
    void drain(const std::function<void(const TAVIXProbeMeasurement&)>& onMeasurement,
               const std::function<void(const TAVIXEvent&)>& onEvent) {
        TAVIXLink* link = inst.link();
        int32_t queued = inst.check(tavix_probe_get_queue_count(link), "counting the measurements");
        if (static_cast<uint32_t>(queued) >= options.queueBound) ++overflows;
        while (true) {
            TAVIXEvent event;
            std::memset(&event, 0, sizeof event);
            int32_t status = tavix_event_dequeue(link, &event);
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
            if (options.count > 0 && measurements >= static_cast<uint64_t>(options.count)) continue;
            noteSequence(static_cast<uint32_t>(m.value4));
            ++measurements;
            onMeasurement(m);
        }
    }

    void wait() { pause(options.intervalMs); }

    uint64_t measurements = 0;
    uint64_t events = 0;
    uint64_t lost = 0;
    uint64_t overflows = 0;

private:
    void noteSequence(uint32_t number) {
        // A running number that goes back means the instrument restarted.
        if (haveSequence && number > lastSequence + 1) lost += number - lastSequence - 1;
        haveSequence = true;
        lastSequence = number;
    }

    Instrument& inst;
    StreamOptions options;
    Clock::time_point start;
    bool haveSequence = false;
    uint32_t lastSequence = 0;
};

std::string lossText(const StreamSession& s, uint32_t bound) {
    if (s.lost == 0 && s.overflows == 0) return "none lost";
    std::string text = "lost " + std::to_string(s.lost) + " measurement" + (s.lost == 1 ? "" : "s");
    if (s.overflows > 0) {
        text += " (the queue reached its bound of " + std::to_string(bound) + " " + std::to_string(s.overflows) +
                (s.overflows == 1 ? " time" : " times") + "; drain more often or raise --queue)";
    }
    return text;
}

// ---- Events in words ----------------------------------------------------------

std::string settingName(unsigned id) {
    static const char* const names[] = {"measurement rate", "averaging",  "preamp gain",      "mic response",
                                        "heater set point", "channel on", "front-panel unit", "brightness"};
    if (id < 8) return names[id];
    if (id == 0xF0) return "selected position set";
    if (id >= 0xF4 && id <= 0xF6) return "positions of set " + std::to_string(id - 0xF0);
    return "setting " + hex(id, 2);
}

uint32_t hostValue(const uint8_t* at, unsigned size) {
    uint32_t value = 0;
    std::memcpy(&value, at, size < 4 ? size : 4); // elements arrive in host byte order
    return value;
}

uint32_t bigEndian(const uint8_t* at, unsigned size) {
    uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) value = value << 8 | at[i];
    return value;
}

std::string hexBytes(const uint8_t* data, size_t count) {
    std::string text;
    char digits[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", data[i]);
        text += (i ? " " : "") + std::string(digits);
    }
    return text;
}

std::string describeEvent(const TAVIXEvent& e) {
    const uint8_t* d = e.data;
    switch (e.type) {
    case TAVIX_EVENT_SETTINGS: {
        unsigned id = d[0], first = d[1], last = d[2], size = d[3];
        std::string text = "settings: " + settingName(id);
        if (first > last || size == 0 || size > 4) return text + " changed";
        text += first == last ? " [" + std::to_string(first) + "] =" : " [" + std::to_string(first) + ".." + std::to_string(last) + "] =";
        for (unsigned i = 0, offset = 4; i <= last - first && offset + size <= 52; ++i, offset += size) {
            text += " " + std::to_string(hostValue(d + offset, size));
        }
        return text;
    }
    case TAVIX_EVENT_CLASS2_SUB0: {
        static const char* const endings[] = {"target reached", "move aborted", "tuning done", "tuning aborted"};
        std::string how = d[0] < 4 ? endings[d[0]] : "motion ended (" + std::to_string(d[0]) + ")";
        return "calibrator: " + how + " at step " + std::to_string(bigEndian(d + 1, 2)) + " (" +
               formatLength(bigEndian(d + 3, 4) / 100.0, TAVIX_UNIT_MILLIMETRE) + ")";
    }
    case TAVIX_EVENT_CLASS2_SUB1:
        return std::string("calibration: ") + (d[0] ? "completed" : "aborted") +
               (d[0] ? ", new record of " + formatDateCode(static_cast<int32_t>(bigEndian(d + 2, 4))) : std::string());
    case TAVIX_EVENT_PROBE_DETAILS: {
        uint8_t probe = 0;
        char serial[16] = {0};
        int32_t v1 = 0, v2 = 0, v3 = 0;
        tavix_event_get_probe_details(e, &probe, serial, static_cast<int>(sizeof serial), &v1, &v2, &v3);
        return "probe " + std::to_string(probe) + " details: serial " + printable(serial, sizeof serial) +
               ", service date " + formatDate(v1, v2, v3);
    }
    case TAVIX_EVENT_PROBE: {
        uint8_t probe = 0;
        tavix_event_get_probe_details(e, &probe, nullptr, 0, nullptr, nullptr, nullptr);
        return "probe " + std::to_string(probe) + " plugged in or out";
    }
    default:
        return "event type " + std::to_string(e.type) + ": " + hexBytes(d, 12);
    }
}

void eventJson(JsonWriter& json, const TAVIXEvent& e) {
    json.beginObject().key("kind").value("event").key("type").value(static_cast<int>(e.type));
    json.key("timeStamp").value(static_cast<unsigned long long>(e.timeStamp));
    json.key("text").value(describeEvent(e)).key("data").value(hexBytes(e.data, sizeof e.data)).endObject();
}

void measurementJson(JsonWriter& json, const TAVIXProbeMeasurement& m) {
    json.beginObject().key("kind").value("measurement");
    json.key("timeStamp").value(static_cast<unsigned long long>(m.timeStamp));
    json.key("flag1").value(m.flag1).key("flag2").value(m.flag2);
    json.key("values").beginArray().value(m.value1).value(m.value2).value(m.value3).value(m.value4).endArray();
    json.endObject();
}

std::string measurementLine(const TAVIXProbeMeasurement& m) {
    return "measurement t=" + std::to_string(m.timeStamp) + " flag1=" + (m.flag1 ? "1" : "0") +
           " flag2=" + (m.flag2 ? "1" : "0") + " value1=" + std::to_string(m.value1) + " value2=" +
           std::to_string(m.value2) + " value3=" + std::to_string(m.value3) + " value4=" + std::to_string(m.value4);
}

// ---- The live view ----------------------------------------------------------------

// A block of lines redrawn in place: a header, one line per measured value
// with its last readings as a sparkline, the flags. Events are printed above
// the block as they come.
class LiveView {
public:
    explicit LiveView(Terminal& term) : term(term) {}

    void event(const std::string& text) {
        erase();
        term.line(text);
        drawn = 0;
    }

    void measurement(const TAVIXProbeMeasurement& m) {
        latest = m;
        have = true;
        int32_t values[4] = {m.value1, m.value2, m.value3, m.value4};
        for (int i = 0; i < 4; ++i) {
            history[i].push_back(values[i]);
            if (history[i].size() > kHistory) history[i].pop_front();
        }
    }

    void draw(const StreamSession& s, double elapsed) {
        erase();
        std::string rate = elapsed > 0 ? formatFixed(static_cast<double>(s.measurements) / elapsed, 1) : "0.0";
        std::vector<std::string> lines;
        lines.push_back(term.bold("measurements ") + std::to_string(s.measurements) + " (" + rate + "/s)  " +
                        term.bold("events ") + std::to_string(s.events) + "  " + term.bold("lost ") +
                        std::to_string(s.lost) + "  " + formatDuration(elapsed));
        static const char* const labels[] = {"probe 1", "probe 2", "probe 3", "sequence"};
        int32_t values[4] = {latest.value1, latest.value2, latest.value3, latest.value4};
        for (int i = 0; i < 4; ++i) {
            std::string value = have ? std::to_string(values[i]) : "-";
            lines.push_back("  " + padRight(labels[i], 8) + padLeft(value, 12) + "  " +
                            sparkline(history[i], term.unicode()));
        }
        lines.push_back(std::string("  ") + (have && latest.flag1 ? term.yellow("moving") : term.dim("at rest")) + "  " +
                        (have && latest.flag2 ? term.yellow("calibrating") : term.dim("not calibrating")) +
                        (have ? "  t=" + std::to_string(latest.timeStamp) : std::string()));
        for (const std::string& line : lines) term.line(line);
        drawn = static_cast<int>(lines.size());
        term.flush();
    }

private:
    void erase() {
        for (int i = 0; i < drawn; ++i) term.write("\x1b[1A\x1b[2K");
        drawn = 0;
    }

    static constexpr size_t kHistory = 32;
    Terminal& term;
    std::deque<double> history[4];
    TAVIXProbeMeasurement latest{};
    bool have = false;
    int drawn = 0;
};

int runMonitor(Context& ctx, Args& args) {
    StreamOptions defaults;
    defaults.queueBound = 10000;
    StreamOptions options = takeStreamOptions(args, defaults);
    args.finish();
    args.expect(0, 0, "");
    Instrument inst(ctx);
    monitorStream(ctx, inst, options);
    return EXIT_OK;
}

// ---- record ---------------------------------------------------------------------

int runRecord(Context& ctx, Args& args) {
    auto path = args.value("--csv");
    StreamOptions options = takeStreamOptions(args, StreamOptions());
    args.finish();
    args.expect(0, 0, "");
    if (!path || path->empty()) usageError("give the file: --csv FILE");

    Instrument inst(ctx);
    std::ofstream csv(*path, std::ios::binary | std::ios::trunc);
    if (!csv) throw ToolError{"cannot write " + *path};
    csv << "timestamp,flag1,flag2,value1,value2,value3,value4\n";

    StreamSession session(inst, options);
    bool live = ctx.out.ansi() && !ctx.options.json;
    auto lastDraw = Clock::now();
    auto write = [&](const TAVIXProbeMeasurement& m) {
        csv << m.timeStamp << ',' << (m.flag1 ? 1 : 0) << ',' << (m.flag2 ? 1 : 0) << ',' << m.value1 << ','
            << m.value2 << ',' << m.value3 << ',' << m.value4 << '\n';
    };
    while (true) {
        session.drain(write, [](const TAVIXEvent&) {});
        if (!csv) throw ToolError{"writing " + *path + " failed"};
        if (live && Clock::now() - lastDraw > std::chrono::milliseconds(200)) {
            lastDraw = Clock::now();
            ctx.out.write("\r\x1b[2Krecording: " + std::to_string(session.measurements) + " measurements, " +
                          std::to_string(session.lost) + " lost, " + formatDuration(session.elapsed()));
            ctx.out.flush();
        }
        if (session.finished()) break;
        session.wait();
    }
    csv.close();
    if (!csv) throw ToolError{"writing " + *path + " failed"};
    double elapsed = session.elapsed();
    if (live) ctx.out.write("\r\x1b[2K");

    if (ctx.options.json) {
        JsonWriter json;
        json.beginObject().key("file").value(*path).key("measurements").value(static_cast<unsigned long long>(session.measurements));
        json.key("lost").value(static_cast<unsigned long long>(session.lost));
        json.key("overflows").value(static_cast<unsigned long long>(session.overflows));
        json.key("queueBound").value(static_cast<unsigned long long>(options.queueBound));
        json.key("seconds").value(elapsed).endObject();
        printJson(ctx, json);
    } else {
        ctx.out.line("recorded " + std::to_string(session.measurements) + " measurements to " + *path + " in " +
                     formatFixed(elapsed, 1) + " s; " + lossText(session, options.queueBound));
    }
    if (session.measurements == 0 && options.rate < 0) {
        ctx.err.line("tavix record: no measurements arrived; is the stream stopped? Start it with --rate N");
    }
    return EXIT_OK;
}

} // namespace

uint64_t monitorStream(Context& ctx, Instrument& inst, const StreamOptions& options) {
    StreamSession session(inst, options);
    Terminal& out = ctx.out;
    bool live = out.ansi() && !ctx.options.json;
    LiveView view(out);
    auto lastDraw = Clock::now() - std::chrono::seconds(1);
    auto onEvent = [&](const TAVIXEvent& e) {
        if (ctx.options.json) {
            JsonWriter json;
            json.setCompact(true);
            eventJson(json, e);
            out.write(json.str());
        } else if (live) {
            view.event(out.bold("event ") + describeEvent(e));
        } else {
            out.line("event t=" + std::to_string(e.timeStamp) + " " + describeEvent(e));
        }
    };
    auto onMeasurement = [&](const TAVIXProbeMeasurement& m) {
        if (ctx.options.json) {
            JsonWriter json;
            json.setCompact(true);
            measurementJson(json, m);
            out.write(json.str());
        } else if (live) {
            view.measurement(m);
        } else if ((session.measurements - 1) % static_cast<uint64_t>(options.everyNth) == 0) {
            out.line(measurementLine(m));
        }
    };
    if (options.started) options.started();
    while (true) {
        session.drain(onMeasurement, onEvent);
        if (live && Clock::now() - lastDraw >= std::chrono::milliseconds(100)) {
            lastDraw = Clock::now();
            view.draw(session, session.elapsed());
        }
        out.flush();
        if (session.finished()) break;
        session.wait();
    }
    if (live) view.draw(session, session.elapsed());
    if (!ctx.options.json) {
        out.line(std::to_string(session.measurements) + " measurement" + (session.measurements == 1 ? "" : "s") +
                 " and " + std::to_string(session.events) + " event" + (session.events == 1 ? "" : "s") + " in " + formatFixed(session.elapsed(), 1) + " s; " + lossText(session, options.queueBound));
        if (session.measurements == 0 && options.rate < 0) {
            ctx.err.line("no measurements arrived; is the stream stopped? Start it with --rate N");
        }
    }
    out.flush();
    return session.measurements;
}

const Command monitorCommand = {
    "monitor", "live view of measurements and events",
    "monitor [--seconds S] [--count N] [--rate R] [--queue N] [--interval MS]\n\n"
    "Shows measurements and instrument events as they arrive, until Ctrl-C, --seconds\n"
    "or --count. On a terminal each value gets a live line with a sparkline of its\n"
    "last readings; otherwise (and with --json, one JSON object per line) every\n"
    "measurement and event is written as a line of its own.\n\n"
    "  --seconds S    stop after S seconds\n"
    "  --count N      stop after N measurements\n"
    "  --rate R       set the measurement rate to R per second first, stop it at the end\n"
    "  --queue N      bound of the measurement queue (default 10000)\n"
    "  --interval MS  how often the queues are drained (default 50)\n",
    runMonitor};

const Command recordCommand = {
    "record", "record measurements to a CSV file",
    "record --csv FILE [--seconds S] [--count N] [--rate R] [--queue N] [--interval MS]\n\n"
    "Writes the measurements to FILE as CSV with a header row (timestamp, flag1, flag2,\n"
    "value1 to value4), until Ctrl-C, --seconds or --count. Measurements lost on the\n"
    "way (the queue reaching its bound, or gaps in the instrument's running number)\n"
    "are counted and reported.\n\n"
    "  --seconds S    stop after S seconds\n"
    "  --count N      stop after N measurements\n"
    "  --rate R       set the measurement rate to R per second first, stop it at the end\n"
    "  --queue N      bound of the measurement queue (default 100000)\n"
    "  --interval MS  how often the queue is drained (default 50)\n",
    runRecord};

} // namespace tavix
