// What the stress and robustness tests share: how much work they do, the
// process's thread count, and commands whose answers tell which request
// they belong to.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "TAVIXConnect.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>
#elif defined(__linux__)
#include <dirent.h>
#endif

namespace tavixtest {

// ---- How much work -----------------------------------------------------------

// The full counts natively and under AddressSanitizer (whose leak check at
// the end should see every cycle), fewer where threads run slowly (under
// ThreadSanitizer, and the 32-bit Windows build under Wine). What the tests
// check is the same everywhere.
#if defined(__SANITIZE_THREAD__)
constexpr int stressDivisor = 2;
#elif defined(_WIN32)
constexpr int stressDivisor = 4;
#else
constexpr int stressDivisor = 1;
#endif

// `count` scaled down for a slow build, at least 1.
constexpr int scaled(int count) { return count / stressDivisor > 0 ? count / stressDivisor : 1; }

// ---- Threads -------------------------------------------------------------------

// The number of threads of this process, or -1 where it cannot be told.
inline int processThreadCount() {
#if defined(__linux__)
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
#elif defined(_WIN32)
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
#else
    return -1;
#endif
}

// ---- Commands with derived answers ---------------------------------------------

// With tavixsim_set_derived_answers the instrument computes the k-th field
// of an answer from its request alone: seed = request byte 2 x 256 + byte 3,
// field = seed x 100 + k, cut to the field's width.
inline uint32_t derivedField(unsigned seed, unsigned k) { return seed * 100 + k; }

// Whether a value the library decoded as hundredths is that many
// hundredths. Compared as a count, not as a double: a 32-bit x86 build may
// keep one side of a comparison of doubles in extended precision.
inline bool isHundredths(double value, uint16_t hundredths) { return std::lround(value * 100.0) == hundredths; }

const int DERIVED_COMMAND_KINDS = 5;

// Runs command kind `kind` (any number; taken modulo the kinds) for probe
// (or record index) `probe` and tells whether what came back is the answer
// to exactly this request. The kinds have command identifiers of their own,
// so that the library's checks (identifier, echoed probe) tell any answer
// to another request apart, however late it comes. The last kind is an
// acknowledged command, so that status packets and data answers interleave.
inline int32_t runDerivedCommand(TAVIXLink* handle, int kind, uint8_t probe, bool& answerMatches) {
    answerMatches = false;
    int32_t status = TAVIX_ERR_GENERAL;
    switch (kind % DERIVED_COMMAND_KINDS) {
    case 0: { // 0E 00 <probe>: two temperatures in hundredths
        double first = -1, second = -1;
        status = tavix_get_heater_temperature(handle, probe, &first, &second);
        answerMatches = isHundredths(first, static_cast<uint16_t>(derivedField(probe, 1))) &&
                        isHundredths(second, static_cast<uint16_t>(derivedField(probe, 2)));
        break;
    }
    case 1: { // 02 00 <probe>: the gain byte
        uint8_t gain = 0;
        status = tavix_get_gain(handle, probe, &gain);
        answerMatches = gain == static_cast<uint8_t>(derivedField(probe, 1));
        break;
    }
    case 2: { // 0F E1 <index>: a past position calibration record
        const unsigned seed = 0xE1 * 256 + probe;
        bool valid = false, automatic = false;
        int32_t date = -1;
        int16_t offset = -1;
        double reference = -1;
        status = tavix_get_past_position_calibration(handle, probe, &valid, &date, &automatic, &offset, &reference);
        answerMatches = valid == (static_cast<uint8_t>(derivedField(seed, 1)) != 0) &&
                        date == static_cast<int32_t>(derivedField(seed, 2)) &&
                        automatic == (static_cast<uint8_t>(derivedField(seed, 3)) != 0) &&
                        offset == static_cast<int16_t>(static_cast<uint16_t>(derivedField(seed, 4))) &&
                        reference == static_cast<double>(derivedField(seed, 5));
        break;
    }
    case 3: { // E3 00 <probe>: a serial text "D<number>"
        char text[64];
        std::memset(text, 0x7E, sizeof text);
        status = tavix_get_probe_serial(handle, probe, text, sizeof text);
        answerMatches = std::string(text, strnlen(text, sizeof text)) == "D" + std::to_string(derivedField(probe, 1));
        break;
    }
    default:
        status = tavix_abort_move(handle);
        answerMatches = true;
        break;
    }
    return status;
}

// The command identifiers (request byte 1) that runDerivedCommand sends.
inline bool isDerivedCommandId(uint8_t id) {
    return id == 0x0E || id == 0x02 || id == 0x0F || id == 0xE3 || id == 0x03;
}

} // namespace tavixtest
