// The soak: one link used the way a busy host uses it, against two simulated
// instruments that misbehave, for a given time.
//
//   tavix_soak SECONDS
//
// Host threads run commands whose answers identify their request (derived
// answers), a status command the instrument acknowledges and one it refuses;
// another thread drains the measurement queue; a manager reconnects,
// switching between the two instruments; a fault thread unplugs, slows the
// answers down (beyond twice the read time-out too), cuts them short,
// swallows them and floods the stream. At the end it prints what it did and
// what it found:
//   misattributed  an answer or a status reported for a command it does not
//                  answer (must be 0)
//   duplicated     a measurement delivered twice (must be 0)
//   lost           gaps in the running numbers while nothing disturbed the
//                  stream, against the library's own count of what the
//                  queue's bound dropped (must not exceed it)
// and the process's resident memory, descriptors and threads at the start
// and the end. Exits 1 when a check fails.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "TAVIXConnect.h"
#include "e2e/StressSupport.h"
#include "link/TAVIXLink.h"
#include "support/SimInstrument.h"
#include "tavixsim.h"

namespace {

using Clock = std::chrono::steady_clock;

const int readTimeoutMs = 40;
const int commandThreads = 3;

struct Usage {
    long rssKiB = -1;
    int descriptors = -1;
    int threads = -1;
};

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    }
    return -1;
}

int entries(const char* folder) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

Usage usage() { return Usage{residentKiB(), entries("/proc/self/fd"), entries("/proc/self/task")}; }

struct Counters {
    std::atomic<uint64_t> commands{0};
    std::atomic<uint64_t> answered{0};
    std::atomic<uint64_t> connects{0};
    std::atomic<uint64_t> faults{0};
    std::atomic<uint64_t> misattributed{0};
    std::atomic<uint64_t> measurements{0};
    std::atomic<uint64_t> duplicated{0};
    std::atomic<uint64_t> lost{0};
    // Bumped before and after whatever may interrupt the stream (a
    // reconnect, an unplug, a flood), one counter for each thread that does
    // so: odd while it happens. Gaps across a disturbance are not losses.
    std::atomic<uint64_t> reconnects{0};
    std::atomic<uint64_t> disturbances{0};
    // Short answers armed and not yet seen: each may make one command end
    // with -32 (an answer that tells nothing). Any other -32 is an answer
    // taken for a request it does not answer.
    std::atomic<int64_t> shortAnswers{0};
};

bool allowedBadResponse(int32_t status, Counters& c) {
    return status == TAVIX_ERR_BAD_RESPONSE && c.shortAnswers.fetch_sub(1) > 0;
}

// The statuses a command may give in this soak besides its own answer:
// none of them claims an answer.
bool noAnswerStatus(int32_t status) {
    switch (status) {
    case TAVIX_ERR_NOT_CONNECTED:
    case TAVIX_ERR_WRITE_TIMEOUT:
    case TAVIX_ERR_READ_TIMEOUT:
    case TAVIX_ERR_LINK_CLOSED:
    case TAVIX_ERR_BUSY:
    case TAVIX_ERR_IO_PENDING:
    case TAVIX_ERR_INVALID_DEVICE_HANDLE:
    case TAVIX_ERR_GENERAL:
        return true;
    default:
        return false;
    }
}

void runCommands(TAVIXLink* link, int seed, Clock::time_point end, Counters& c) {
    std::mt19937 random(static_cast<unsigned>(seed));
    while (Clock::now() < end) {
        const int kind = static_cast<int>(random() % 6);
        int32_t status;
        bool wrong = false;
        if (kind < 4) {
            bool matches = false;
            status = tavixtest::runDerivedCommand(link, kind, static_cast<uint8_t>(1 + random() % 4), matches);
            wrong = status == TAVIX_OK ? !matches : !noAnswerStatus(status);
        } else if (kind == 4) {
            status = tavix_abort_move(link); // acknowledged
            wrong = status != TAVIX_OK && !noAnswerStatus(status);
        } else {
            status = tavix_is_probe_present(link, 1); // refused: no probe there
            wrong = status != TAVIX_ERR_INVALID_PARAMETER && !noAnswerStatus(status);
        }
        if (wrong && allowedBadResponse(status, c)) wrong = false;
        if (status == TAVIX_ERR_BUSY || status == TAVIX_ERR_NOT_CONNECTED) {
            // Another thread's command, or a reconnect: nothing was sent.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        ++c.commands;
        if (status == TAVIX_OK || status == TAVIX_ERR_INVALID_PARAMETER) ++c.answered;
        if (wrong) {
            if (c.misattributed++ < 5) std::fprintf(stderr, "soak: command kind %d gave %d\n", kind, status);
        }
    }
}

void drain(TAVIXLink* link, Clock::time_point end, Counters& c) {
    std::set<std::pair<uint64_t, int32_t>> seen;
    std::vector<std::pair<uint64_t, int32_t>> order;
    int32_t previous = -1;
    uint64_t previousDisturbances = ~0ull;
    while (Clock::now() < end) {
        TAVIXProbeMeasurement m;
        if (tavix_probe_dequeue_reading(link, &m) != TAVIX_OK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        ++c.measurements;
        // The two instruments number their measurements alike: a repeat is
        // looked for within one undisturbed period, on one instrument.
        // Both counters in one number; odd halves mean a disturbance is on.
        const uint64_t now = (c.reconnects.load() << 32) | (c.disturbances.load() & 0xFFFFFFFFu);
        const bool quiet = (now & 0x100000001ull) == 0;
        if (now != previousDisturbances || !quiet) {
            seen.clear();
            order.clear();
        }
        const std::pair<uint64_t, int32_t> key(m.timeStamp, m.value4);
        if (!seen.insert(key).second) ++c.duplicated;
        order.push_back(key);
        if (order.size() > 20000) {
            for (size_t i = 0; i < 10000; ++i) seen.erase(order[i]);
            order.erase(order.begin(), order.begin() + 10000);
        }
        if (quiet && previous >= 0 && now == previousDisturbances && m.value4 > previous + 1) {
            c.lost += static_cast<uint64_t>(m.value4 - previous - 1);
        }
        previous = m.value4;
        previousDisturbances = now;
    }
}

void manage(TAVIXLink* link, Clock::time_point end, Counters& c) {
    std::mt19937 random(7);
    const char* serials[2] = {"SOAK0001", "SOAK0002"};
    int current = 0;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
        ++c.reconnects;
        if (random() % 3 == 0) {
            tavix_disconnect(link);
        } else {
            current = 1 - current;
            tavix_select_serial(link, const_cast<char*>(serials[current]));
        }
        tavix_connect(link);
        ++c.connects;
        tavix_set_read_timeout(link, readTimeoutMs);
        ++c.reconnects;
    }
}

void misbehave(const int ids[2], Clock::time_point end, Counters& c) {
    std::mt19937 random(11);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 150));
        const int id = ids[random() % 2];
        ++c.faults;
        switch (random() % 7) {
        case 0:
            ++c.disturbances;
            tavixsim_unplug(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 60));
            tavixsim_replug(id);
            ++c.disturbances;
            break;
        case 1: // late, beyond twice the read time-out
            tavixsim_set_latency_us(id, 3 * readTimeoutMs * 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            tavixsim_set_latency_us(id, 0);
            break;
        case 2: // around the time-out
            tavixsim_set_latency_us(id, readTimeoutMs * 900);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            tavixsim_set_latency_us(id, 0);
            break;
        case 3:
            tavixsim_set_fault(id, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1 + static_cast<int>(random() % 3));
            break;
        case 4:
            ++c.shortAnswers;
            tavixsim_set_fault(id, TAVIXSIM_FAULT_SHORT_ANSWER, static_cast<int>(random() % 64), 0, 1);
            break;
        case 5:
            tavixsim_set_fault(id, TAVIXSIM_FAULT_LATE_ANSWER, 3 * readTimeoutMs, 0, 1);
            break;
        default:
            ++c.disturbances;
            tavixsim_flood_measurements(id, 500);
            ++c.disturbances;
            break;
        }
    }
    for (int i = 0; i < 2; ++i) {
        tavixsim_clear_faults(ids[i]);
        tavixsim_set_latency_us(ids[i], 0);
    }
}

void print(const char* when, const Usage& u) {
    std::printf("soak: %-5s rss %ld KiB, descriptors %d, threads %d\n", when, u.rssKiB, u.descriptors, u.threads);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    tavixsim_reset();
    int ids[2];
    ids[0] = tavixsim_attach("SOAK0001");
    ids[1] = tavixsim_attach("SOAK0002");
    for (int id : ids) {
        tavixsim_set_derived_answers(id, 1);
        tavixsim_set_probe_count(id, 0);
        tavixsim_set_stream_rate(id, 500);
    }
    TAVIXLink* link = nullptr;
    if (tavix_open(&link) != TAVIX_OK) return 1;
    tavix_select_serial(link, const_cast<char*>("SOAK0001"));
    tavix_set_read_timeout(link, readTimeoutMs);
    if (tavix_connect(link) != TAVIX_OK) {
        std::fprintf(stderr, "soak: the first connect failed\n");
        return 1;
    }
    tavix_set_read_timeout(link, readTimeoutMs);
    tavix_probe_set_max_queue_length(link, 2000);
    auto* inner = reinterpret_cast<TAVIXSystem::TAVIXLink*>(link);
    const uint32_t droppedBefore = inner->droppedMeasurementCount();

    const Usage start = usage();
    print("start", start);
    Counters c;
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < commandThreads; ++i) threads.emplace_back(runCommands, link, 100 + i, end, std::ref(c));
    threads.emplace_back(drain, link, end, std::ref(c));
    threads.emplace_back(manage, link, end, std::ref(c));
    threads.emplace_back(misbehave, ids, end, std::ref(c));
    // Memory over time: what a slow growth looks like, minute by minute.
    std::thread watch([&] {
        int minute = 0;
        while (Clock::now() + std::chrono::seconds(60) < end) {
            std::this_thread::sleep_for(std::chrono::seconds(60));
            // The debug output is taken, as a debugger would: the simulator
            // keeps at most 1 MiB of it for a process that never does.
            const int debugBytes = tavixsim_take_debug_output(nullptr, 0);
            std::printf("soak: minute %d rss %ld KiB, wire log entries %d + %d, debug output %d bytes\n", ++minute,
                        residentKiB(), tavixsim_log_count(ids[0]), tavixsim_log_count(ids[1]), debugBytes);
            std::fflush(stdout);
        }
    });
    for (std::thread& t : threads) t.join();
    watch.join();
    const uint32_t dropped = inner->droppedMeasurementCount() - droppedBefore;
    // What the instruments themselves lost (a full buffer while the host
    // read the other one, an unplug).
    const long long lostByInstruments = tavixsim_lost_transfers(ids[0], 0x82) + tavixsim_lost_transfers(ids[1], 0x82);
    tavix_disconnect(link);
    tavix_close(&link);
    tavixsim_take_debug_output(nullptr, 0);

    const Usage finish = usage();
    std::printf("soak: %.0f s, %llu commands (%llu answered), %llu connects, %llu faults\n", seconds,
                static_cast<unsigned long long>(c.commands.load()), static_cast<unsigned long long>(c.answered.load()),
                static_cast<unsigned long long>(c.connects.load()), static_cast<unsigned long long>(c.faults.load()));
    std::printf("soak: %llu measurements, %llu duplicated, %llu missing in undisturbed periods; dropped: %u by the "
                "library's queue, %lld by the instruments\n",
                static_cast<unsigned long long>(c.measurements.load()),
                static_cast<unsigned long long>(c.duplicated.load()), static_cast<unsigned long long>(c.lost.load()),
                dropped, lostByInstruments);
    std::printf("soak: %llu misattributed\n", static_cast<unsigned long long>(c.misattributed.load()));
    print("start", start);
    print("end", finish);
    const bool ok = c.misattributed == 0 && c.duplicated == 0 && static_cast<long long>(c.lost.load()) <= dropped + lostByInstruments && c.answered > 0 &&
                    finish.descriptors <= start.descriptors && finish.threads <= start.threads;
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
