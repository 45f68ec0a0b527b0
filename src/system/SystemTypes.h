// Helpers shared by the system-library wrappers.
#pragma once

#include "os/WinTypes.h"

namespace TAVIXSystem {

// The system procedures take 32-bit ULONG/DWORD counters; the wrappers take
// `unsigned long`, which is 64 bits wide on 64-bit POSIX. This carries a
// caller's counter through a 32-bit one and back (a null pointer stays null).
class SystemCounter {
public:
    explicit SystemCounter(unsigned long* target)
        : target(target), value(target != nullptr ? static_cast<DWORD>(*target) : 0) {}
    ~SystemCounter() {
        if (target != nullptr) *target = value;
    }
    SystemCounter(const SystemCounter&) = delete;
    SystemCounter& operator=(const SystemCounter&) = delete;

    DWORD* get() { return target != nullptr ? &value : nullptr; }

private:
    unsigned long* target;
    DWORD value;
};

} // namespace TAVIXSystem
