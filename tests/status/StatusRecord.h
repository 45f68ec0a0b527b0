// The statuses the exported functions returned during a test run, and the
// statuses the public header documents for them.
//
// The test program is linked with --wrap for every exported function, so its
// calls reach a generated wrapper (status_lists.py) that calls the library's
// function and records the result here. When the tests end, every status a
// function returned must be in its documented list.
#pragma once

#include <cstdint>

namespace tavixstatus {

// One function's status list from the header.
struct FunctionStatuses {
    const char* name;
    bool returnsCount;        // any value >= 0 is a count, not a status
    const int32_t* documented; // the statuses it names
    int documentedCount;
};

// Generated from the header, in its order; `function` below indexes it.
extern const FunctionStatuses functionStatuses[];
extern const int functionCount;

// Notes that `function` returned `status`. Thread safe and lock-free for
// every documented kind of value.
void record(int function, int32_t status);

} // namespace tavixstatus
