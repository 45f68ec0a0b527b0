// Progress of long operations and small charts of recent values.
#pragma once

#include "Terminal.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace tavix {

// Progress of a long operation in bytes and records: a redrawn bar on a
// terminal, a line at every quarter otherwise.
class ProgressBar {
public:
    ProgressBar(Terminal& term, std::string label, uint64_t totalBytes, size_t totalRecords);
    void update(uint64_t bytes, size_t records);
    // Ends the bar with its last state and a summary line.
    void finish();
    double elapsedSeconds() const;

private:
    std::string text(bool forTerminal) const;

    Terminal& term;
    std::string label;
    uint64_t totalBytes;
    size_t totalRecords;
    uint64_t bytes = 0;
    size_t records = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDraw;
    int lastQuarter = 0;
    bool drawn = false;
};

// A small chart of the values, one character each, scaled to their range.
std::string sparkline(const std::deque<double>& values, bool unicode);

} // namespace tavix
