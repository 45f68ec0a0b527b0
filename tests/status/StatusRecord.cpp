// The record of returned statuses and its comparison with the header's
// status lists, run as a test environment: it is set up before the first
// test and compares in its TearDown, after the last one.
#include "StatusRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tavixstatus {

namespace {

// One flag per function and kind of value: the statuses 0 to -63, -305,
// -400 to -406, -999, -1000, and a count. Set once, read at the end; a flag
// already set is only read, so threads that keep returning the same status
// do not contend for it.
constexpr int maxFunctions = 128;
constexpr int smallStatuses = 64;
constexpr int deviceMessageSlot = smallStatuses;
constexpr int bootloaderSlot = deviceMessageSlot + 1; // -400 .. -406
constexpr int bootloaderStatuses = 7;
constexpr int outOfMemorySlot = bootloaderSlot + bootloaderStatuses;
constexpr int generalSlot = outOfMemorySlot + 1;
constexpr int countSlot = generalSlot + 1;
constexpr int slotCount = countSlot + 1;

std::atomic<bool> seen[maxFunctions][slotCount];

// Values no slot holds (no TAVIXError value, or a positive value from a
// function that returns no count) are kept exactly; a library that returns
// them is wrong, so this is no hot path.
std::mutex strayLock;
std::set<std::pair<int, int32_t>> strays;

// The slot of a status, or -1 when none holds it.
int slotOf(int32_t status) {
    if (status <= 0 && status > -smallStatuses) return -status;
    if (status == -305) return deviceMessageSlot;
    if (status <= -400 && status > -400 - bootloaderStatuses) return bootloaderSlot + (-400 - status);
    if (status == -999) return outOfMemorySlot;
    if (status == -1000) return generalSlot;
    return -1;
}

int32_t statusOf(int slot) {
    if (slot < smallStatuses) return -slot;
    if (slot == deviceMessageSlot) return -305;
    if (slot < outOfMemorySlot) return -400 - (slot - bootloaderSlot);
    return slot == outOfMemorySlot ? -999 : -1000;
}

bool documents(const FunctionStatuses& f, int32_t status) {
    return std::find(f.documented, f.documented + f.documentedCount, status) != f.documented + f.documentedCount;
}

std::string join(const std::vector<int32_t>& values) {
    std::ostringstream out;
    for (size_t i = 0; i < values.size(); ++i) out << (i > 0 ? ", " : "") << values[i];
    return out.str();
}

class StatusListCheck : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_LE(functionCount, maxFunctions) << "the status record holds " << maxFunctions << " functions";
    }

    void TearDown() override {
        std::vector<std::vector<int32_t>> returned(static_cast<size_t>(functionCount));
        std::vector<bool> counted(static_cast<size_t>(functionCount), false);
        for (int f = 0; f < functionCount && f < maxFunctions; ++f) {
            for (int slot = 0; slot < countSlot; ++slot) {
                if (seen[f][slot].load()) returned[f].push_back(statusOf(slot));
            }
            counted[f] = seen[f][countSlot].load();
        }
        {
            std::lock_guard<std::mutex> guard(strayLock);
            for (const std::pair<int, int32_t>& stray : strays) returned[stray.first].push_back(stray.second);
        }

        int called = 0;
        int documentedTotal = 0;
        int seenTotal = 0;
        int undocumented = 0;
        std::vector<std::string> neverCalled;
        std::vector<std::string> unseen;
        for (int f = 0; f < functionCount; ++f) {
            const FunctionStatuses& function = functionStatuses[f];
            if (returned[f].empty() && !counted[f]) {
                neverCalled.push_back(function.name);
                continue;
            }
            ++called;
            documentedTotal += function.documentedCount;
            for (int32_t status : returned[f]) {
                // 0 stands in a count function's list as a count.
                if (documents(function, status) || (function.returnsCount && status >= 0)) continue;
                ++undocumented;
                ADD_FAILURE() << function.name << " returned " << status
                              << ", which its status list in include/TAVIXConnect.h does not name";
            }
            std::vector<int32_t> missing;
            for (int i = 0; i < function.documentedCount; ++i) {
                const int32_t status = function.documented[i];
                const bool returnedIt =
                    std::find(returned[f].begin(), returned[f].end(), status) != returned[f].end();
                if (returnedIt) {
                    ++seenTotal;
                } else {
                    missing.push_back(status);
                }
            }
            if (!missing.empty()) unseen.push_back(std::string(function.name) + ": " + join(missing));
        }

        // Documented statuses that no test made a function return are told,
        // not failed: some need a fault no test provokes.
        std::printf("[ statuses ] %d of %d functions called; %d of their %d documented statuses returned\n", called,
                    functionCount, seenTotal, documentedTotal);
        for (const std::string& line : unseen) std::printf("[ statuses ] not returned by %s\n", line.c_str());
        if (!neverCalled.empty()) {
            std::string names;
            for (const std::string& name : neverCalled) names += (names.empty() ? "" : ", ") + name;
            std::printf("[ statuses ] never called: %s\n", names.c_str());
        }
        // The runner's summary counts tests only; this failure is the run's.
        if (undocumented > 0) {
            std::printf("[  FAILED  ] status lists: %d returned statuses not in the header's lists\n", undocumented);
        }
        std::fflush(stdout);
    }
};

::testing::Environment* const statusListCheck = ::testing::AddGlobalTestEnvironment(new StatusListCheck);

} // namespace

void record(int function, int32_t status) {
    if (function < 0 || function >= functionCount || function >= maxFunctions) return;
    int slot = slotOf(status);
    if (status >= 0 && functionStatuses[function].returnsCount) slot = countSlot;
    if (slot < 0) {
        std::lock_guard<std::mutex> guard(strayLock);
        strays.insert(std::make_pair(function, status));
        return;
    }
    std::atomic<bool>& flag = seen[function][slot];
    if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
}

} // namespace tavixstatus
