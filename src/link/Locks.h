// Scoped holding of the link's semaphores: a lock taken is released on every
// way out of the scope that took it.
#pragma once

#include <atomic>

#include "link/Protocol.h"
#include "os/Os.h"

namespace TAVIXSystem {

class SemaphoreGuard {
public:
    // Waits up to `milliseconds` (0: tries only). Where `holder` is given,
    // the lock is recorded there while it is held, so that a thread ended by
    // force while it holds the lock has it released for it (see
    // TAVIXLink::genReaderHolds).
    SemaphoreGuard(os::Semaphore semaphore, unsigned long milliseconds,
                   std::atomic<os::Semaphore>* holder = nullptr)
        : semaphore_(semaphore), holder_(holder), taken_(os::waitSemaphore(semaphore, milliseconds)) {
        if (taken_ && holder_ != nullptr) holder_->store(semaphore_);
    }
    ~SemaphoreGuard() { release(); }
    SemaphoreGuard(const SemaphoreGuard&) = delete;
    SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

    bool taken() const { return taken_; }

    // Releases now rather than at the end of the scope.
    void release() {
        if (!taken_) return;
        taken_ = false;
        if (holder_ != nullptr) holder_->store(nullptr);
        os::releaseSemaphore(semaphore_);
    }

private:
    os::Semaphore semaphore_;
    std::atomic<os::Semaphore>* holder_;
    bool taken_;
};

} // namespace TAVIXSystem
