// The service's log: one line per change of state on standard error, for a
// person (or journald, which adds the time itself) or, with --json-log, one
// JSON object per line with the time, the instrument's serial ("" for the
// service itself), the part that changed ("service", "link", "broker",
// "sim") and its new state. Any thread may write; lines never interleave.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace tavix {
namespace serve {

class ServiceLog {
public:
    explicit ServiceLog(bool json, FILE* stream = stderr) : json(json), stream(stream) {}

    void note(const std::string& serial, const std::string& part, const std::string& state, const std::string& message);

private:
    const bool json;
    FILE* const stream;
    std::mutex lock;
};

} // namespace serve
} // namespace tavix
