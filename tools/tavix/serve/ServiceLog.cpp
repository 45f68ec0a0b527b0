/*
 * Turns one change of state into one line, JSON or plain text, and writes it to the stream given
 * at construction. The line is built before the lock is taken, so threads wait for one another
 * just for the write and the flush.
 */
#include "ServiceLog.h"

#include "JsonValue.h"

#include <chrono>
#include <ctime>

namespace tavix {
namespace serve {

namespace {

// "2027-01-03T15:45:04.123Z"
std::string utcNow() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder of 1000 keeps the part below a second.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
    return text;
}

} // namespace

void ServiceLog::note(const std::string& serial, const std::string& part, const std::string& state,
                      const std::string& message) {
    std::string line;
    if (json) {
        JsonWriter out(toolStyle(0));
        out.beginObject();
        out.key("time").value(utcNow());
        out.key("serial").value(serial);
        out.key("part").value(part);
        out.key("state").value(state);
        out.key("message").value(message);
        out.endObject();
        line = out.str();
    } else {
        // Serial TVX00001, part "link", state "closed" and no message give "tavix serve: TVX00001:
        // link closed"; an empty serial drops its prefix.
        line = "tavix serve: " + (serial.empty() ? std::string() : serial + ": ") + part + " " + state +
               (message.empty() ? std::string() : ": " + message);
    }
    line += '\n';
    std::lock_guard<std::mutex> guard(lock);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

} // namespace serve
} // namespace tavix
