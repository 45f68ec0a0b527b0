// The platform layer: semaphores, threads, the last error, device files and
// module loading, as the link relies on them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/Os.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace os = TAVIXSystem::os;
namespace fs = std::filesystem;

namespace {

// Long enough never to expire on a loaded machine; a wait only reaches it
// when the code under test is broken.
const unsigned long deadline = 10000;

int processId() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// A thread procedure that takes `start`, then releases `done`.
struct Handshake {
    os::Semaphore start = os::createSemaphore(0, 1);
    os::Semaphore done = os::createSemaphore(0, 1);
    ~Handshake() {
        os::closeSemaphore(start);
        os::closeSemaphore(done);
    }
    static unsigned long TAVIX_THREAD_CALL run(void* argument) {
        Handshake* handshake = static_cast<Handshake*>(argument);
        if (os::waitSemaphore(handshake->start, 0xFFFFFFFFul)) os::releaseSemaphore(handshake->done);
        return 0;
    }
};

} // namespace

TEST(OsTest, SemaphoreCountsUpToItsMaximum) {
    struct Case {
        long initial;
        long maximum;
    } cases[] = {{0, 1}, {1, 1}, {2, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.initial << "/" << c.maximum);
        os::Semaphore semaphore = os::createSemaphore(c.initial, c.maximum);
        ASSERT_NE(semaphore, nullptr);
        for (long i = 0; i < c.initial; ++i) EXPECT_TRUE(os::waitSemaphore(semaphore, 0));
        EXPECT_FALSE(os::waitSemaphore(semaphore, 0));
        EXPECT_FALSE(os::waitSemaphore(semaphore, 20)) << "a timed wait on an empty semaphore";
        // Releasing beyond the maximum has no effect.
        for (long i = 0; i < c.maximum + 2; ++i) os::releaseSemaphore(semaphore);
        for (long i = 0; i < c.maximum; ++i) EXPECT_TRUE(os::waitSemaphore(semaphore, 0));
        EXPECT_FALSE(os::waitSemaphore(semaphore, 0));
        EXPECT_FALSE(os::waitSemaphore(semaphore, 20)) << "a release at the maximum left something to take";
        os::closeSemaphore(semaphore);
    }
}

TEST(OsTest, TimedSemaphoreWaitNeverEndsEarly) {
    typedef std::chrono::steady_clock Clock;
    // The test's clock and the wait's may round a reading differently by
    // less than a microsecond.
    const auto rounding = std::chrono::microseconds(1);
    os::Semaphore semaphore = os::createSemaphore(0, 1);
    ASSERT_NE(semaphore, nullptr);
    for (unsigned long milliseconds : {1ul, 2ul, 15ul, 16ul, 17ul, 40ul}) {
        SCOPED_TRACE(milliseconds);
        for (int round = 0; round < 3; ++round) {
            const Clock::time_point start = Clock::now();
            EXPECT_FALSE(os::waitSemaphore(semaphore, milliseconds));
            const Clock::duration waited = Clock::now() - start;
            EXPECT_GE(waited + rounding, std::chrono::milliseconds(milliseconds))
                << std::chrono::duration<double, std::milli>(waited).count() << " ms";
        }
    }
    os::closeSemaphore(semaphore);
}

TEST(OsTest, SemaphoreTakenByOneThreadIsReleasedByAnother) {
    // As the link does for a reader ended by force: the lock a thread took
    // is given back by another, and a third that waits for it gets it.
    os::Semaphore lock = os::createSemaphore(1, 1);
    ASSERT_NE(lock, nullptr);
    std::thread taker([&] { EXPECT_TRUE(os::waitSemaphore(lock, 0)); });
    taker.join();
    std::atomic<bool> got{false};
    std::thread waiter([&] { got.store(os::waitSemaphore(lock, deadline)); });
    std::thread releaser([&] { os::releaseSemaphore(lock); });
    releaser.join();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_FALSE(os::waitSemaphore(lock, 0)) << "the waiter holds it now";
    os::closeSemaphore(lock);
}

// Threads that contend for one lock: never more holders than its count,
// every wait gets through (a lost wake-up would show as a failed wait), and
// what the holders do is never lost.
TEST(OsTest, ManyThreadsContendingForALock) {
    const int threadCount = 8;
    const int rounds = 2000;
    struct Case {
        const char* name;
        long count; // 0: the mutex
    } cases[] = {{"semaphore 1/1", 1}, {"semaphore 3/3", 3}, {"mutex", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os::Semaphore semaphore = c.count > 0 ? os::createSemaphore(c.count, c.count) : nullptr;
        os::Mutex mutex = c.count == 0 ? os::createMutex() : nullptr;
        ASSERT_TRUE(semaphore != nullptr || mutex != nullptr);
        const long most = c.count > 0 ? c.count : 1;
        std::atomic<long> holders{0}, mostHolders{0}, failedWaits{0};
        long plainCounter = 0; // changed only by a sole holder
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < rounds; ++i) {
                    if (mutex != nullptr) {
                        os::lockMutex(mutex);
                    } else if (!os::waitSemaphore(semaphore, (i + t) % 3 == 0 ? 0xFFFFFFFFul : deadline)) {
                        failedWaits.fetch_add(1);
                        continue;
                    }
                    long now = holders.fetch_add(1) + 1;
                    long seen = mostHolders.load();
                    while (now > seen && !mostHolders.compare_exchange_weak(seen, now)) {
                    }
                    if (most == 1) ++plainCounter;
                    if (i % 64 == 0) std::this_thread::yield(); // let the others pile up behind
                    holders.fetch_sub(1);
                    if (mutex != nullptr) {
                        os::unlockMutex(mutex);
                    } else {
                        os::releaseSemaphore(semaphore);
                    }
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(failedWaits.load(), 0);
        EXPECT_LE(mostHolders.load(), most);
        if (most == 1) {
            EXPECT_EQ(plainCounter, static_cast<long>(threadCount) * rounds);
        }
        if (semaphore != nullptr) {
            // All counts are back, and no more.
            for (long i = 0; i < c.count; ++i) EXPECT_TRUE(os::waitSemaphore(semaphore, 0));
            EXPECT_FALSE(os::waitSemaphore(semaphore, 0));
        }
        os::closeSemaphore(semaphore);
        os::closeMutex(mutex);
    }
}

// Two threads handing a turn to each other through two semaphores: every
// hand-off finds the other side blocked or about to block.
TEST(OsTest, SemaphoreHandOffsBetweenTwoThreads) {
    const int rounds = 3000;
    os::Semaphore ping = os::createSemaphore(0, 1);
    os::Semaphore pong = os::createSemaphore(0, 1);
    std::atomic<int> answered{0};
    std::thread partner([&] {
        for (int i = 0; i < rounds; ++i) {
            if (!os::waitSemaphore(ping, deadline)) return;
            answered.fetch_add(1);
            os::releaseSemaphore(pong);
        }
    });
    int completed = 0;
    for (int i = 0; i < rounds; ++i) {
        os::releaseSemaphore(ping);
        if (!os::waitSemaphore(pong, deadline)) break;
        ++completed;
    }
    partner.join();
    EXPECT_EQ(completed, rounds);
    EXPECT_EQ(answered.load(), rounds);
    EXPECT_FALSE(os::waitSemaphore(ping, 0));
    EXPECT_FALSE(os::waitSemaphore(pong, 0));
    os::closeSemaphore(ping);
    os::closeSemaphore(pong);
}

TEST(OsTest, ThreadRunsWithItsArgumentAndCanBeAwaited) {
    Handshake handshake;
    os::Thread thread = os::startThread(&Handshake::run, &handshake);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(os::waitThread(thread, 0)) << "ended before it was let go";
    os::releaseSemaphore(handshake.start);
    // The waiting thread is woken by the release and answers.
    EXPECT_TRUE(os::waitSemaphore(handshake.done, deadline));
    EXPECT_TRUE(os::waitThread(thread, deadline));
    EXPECT_TRUE(os::waitThread(thread, 0)) << "an ended thread stays ended";
    os::closeThread(thread);
}

TEST(OsTest, ClosingTheHandleOfARunningThreadLetsItFinish) {
    Handshake handshake;
    os::Thread thread = os::startThread(&Handshake::run, &handshake);
    ASSERT_NE(thread, nullptr);
    os::closeThread(thread);
    os::releaseSemaphore(handshake.start);
    EXPECT_TRUE(os::waitSemaphore(handshake.done, deadline));
}

TEST(OsTest, TerminatingAThread) {
    Handshake handshake;
    os::Thread thread = os::startThread(&Handshake::run, &handshake);
    ASSERT_NE(thread, nullptr);
#if defined(_WIN32)
    // Only a thread that is blocked in a wait is ended: one ended while it
    // still starts up can take the process's start-up locks with it.
    os::Semaphore waiting = os::createSemaphore(0, 1);
    struct Blocked {
        os::Semaphore waiting;
        os::Semaphore never;
        static unsigned long TAVIX_THREAD_CALL run(void* argument) {
            Blocked* blocked = static_cast<Blocked*>(argument);
            os::releaseSemaphore(blocked->waiting);
            os::waitSemaphore(blocked->never, 0xFFFFFFFFul);
            return 0;
        }
    } blocked{waiting, handshake.start};
    os::releaseSemaphore(handshake.start); // the first thread ends on its own
    EXPECT_TRUE(os::waitThread(thread, deadline));
    os::closeThread(thread);
    thread = os::startThread(&Blocked::run, &blocked);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(os::waitSemaphore(waiting, deadline));
    os::sleepMs(20); // from its release into its wait
    EXPECT_TRUE(os::terminateThread(thread));
    EXPECT_TRUE(os::waitThread(thread, deadline));
    os::closeSemaphore(waiting);
#else
    // Not possible safely here: the thread goes on and must end by itself.
    EXPECT_FALSE(os::terminateThread(thread));
    os::releaseSemaphore(handshake.start);
    EXPECT_TRUE(os::waitThread(thread, deadline));
#endif
    os::closeThread(thread);
}

#if defined(_WIN32)
// A thread ended by force while it waits leaves nothing behind that would
// keep the semaphore from working for the threads that live on: its count
// is intact, a release reaches the next waiter, and a wait that nobody
// releases still lasts its full time.
TEST(OsTest, SemaphoreWorksOnAfterAWaiterIsEndedByForce) {
    struct Victim {
        os::Semaphore started;
        os::Semaphore awaited;
        static unsigned long TAVIX_THREAD_CALL run(void* argument) {
            Victim* victim = static_cast<Victim*>(argument);
            os::releaseSemaphore(victim->started);
            os::waitSemaphore(victim->awaited, 0xFFFFFFFFul);
            return 0;
        }
    };
    struct Case {
        long initial; // taken by the test before the victims wait
        long maximum;
        int victims;
    } cases[] = {{0, 1, 1}, {1, 1, 2}, {2, 2, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.initial << "/" << c.maximum << ", " << c.victims << " ended");
        os::Semaphore awaited = os::createSemaphore(c.initial, c.maximum);
        ASSERT_NE(awaited, nullptr);
        for (long i = 0; i < c.initial; ++i) ASSERT_TRUE(os::waitSemaphore(awaited, 0));
        std::vector<Victim> victims(static_cast<size_t>(c.victims));
        std::vector<os::Thread> threads;
        for (Victim& victim : victims) {
            victim = Victim{os::createSemaphore(0, 1), awaited};
            threads.push_back(os::startThread(&Victim::run, &victim));
            ASSERT_NE(threads.back(), nullptr);
            ASSERT_TRUE(os::waitSemaphore(victim.started, deadline));
        }
        // From their release into their wait: a thread ended anywhere on that
        // way must leave the semaphore as usable as one ended in the wait.
        os::sleepMs(20);
        for (os::Thread thread : threads) {
            EXPECT_TRUE(os::terminateThread(thread));
            EXPECT_TRUE(os::waitThread(thread, deadline));
            os::closeThread(thread);
        }

        // Released once: the count is there to take, not swallowed by an
        // ended waiter.
        os::releaseSemaphore(awaited);
        EXPECT_TRUE(os::waitSemaphore(awaited, 0));
        // A wait nobody answers lasts its time and fails.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(os::waitSemaphore(awaited, 30));
        EXPECT_GE(std::chrono::steady_clock::now() - start + std::chrono::microseconds(1),
                  std::chrono::milliseconds(30));
        // A living waiter is woken by a release from another thread.
        std::atomic<bool> got{false};
        std::thread waiter([&] { got.store(os::waitSemaphore(awaited, deadline)); });
        std::thread releaser([&] { os::releaseSemaphore(awaited); });
        releaser.join();
        waiter.join();
        EXPECT_TRUE(got.load());
        // The release at the maximum still has no effect.
        for (long i = 0; i < c.maximum + 2; ++i) os::releaseSemaphore(awaited);
        for (long i = 0; i < c.maximum; ++i) EXPECT_TRUE(os::waitSemaphore(awaited, 0));
        EXPECT_FALSE(os::waitSemaphore(awaited, 0));

        for (Victim& victim : victims) os::closeSemaphore(victim.started);
        os::closeSemaphore(awaited);
    }
}
#endif

TEST(OsTest, LastErrorIsKeptAcrossServicesThatCannotFail) {
    os::Semaphore semaphore = os::createSemaphore(1, 1);
    os::setLastError(4321);
    EXPECT_EQ(os::getLastError(), 4321ul);
    os::waitSemaphore(semaphore, 0);
    os::waitSemaphore(semaphore, 1);
    os::releaseSemaphore(semaphore);
    os::releaseSemaphore(semaphore); // beyond the maximum
    os::closeSemaphore(semaphore);
    os::Mutex mutex = os::createMutex();
    os::lockMutex(mutex);
    os::unlockMutex(mutex);
    os::closeMutex(mutex);
    os::sleepMs(1);
    EXPECT_EQ(os::getLastError(), 4321ul);
    os::setLastError(ERROR_SUCCESS);
    EXPECT_EQ(os::getLastError(), 0ul);
}

TEST(OsTest, OpeningDevicePaths) {
    const fs::path folder = fs::temp_directory_path() / ("tavix-os-test-" + std::to_string(processId()));
    fs::create_directories(folder);
    const fs::path existing = folder / "device#vid_04d8&pid_f656#serial#{guid}";
    std::ofstream(existing.string()).put('x');

    os::setLastError(4321);
    HANDLE handle = os::openDevice(existing.string().c_str());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(os::getLastError(), 4321ul) << "success must leave the last error as it was";
    HANDLE second = os::openDevice(existing.string().c_str());
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << "the path is opened shared";
    os::closeDevice(second);
    os::closeDevice(handle);

    os::setLastError(0);
    EXPECT_EQ(os::openDevice((folder / "absent").string().c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(os::getLastError(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    os::closeDevice(INVALID_HANDLE_VALUE); // ignored

    fs::remove_all(folder);
}

TEST(OsTest, MissingModulesAndProcedures) {
    os::setLastError(0);
    EXPECT_EQ(os::loadLibrary("tavix_no_such_module.dll"), nullptr);
    EXPECT_EQ(os::getLastError(), static_cast<unsigned long>(ERROR_MOD_NOT_FOUND));

    os::Module module = os::loadLibrary("loader_fixture.dll");
    ASSERT_NE(module, nullptr);
    os::setLastError(0);
    EXPECT_EQ(os::getProcAddress(module, "NoSuchProcedure"), nullptr);
    EXPECT_EQ(os::getLastError(), static_cast<unsigned long>(ERROR_PROC_NOT_FOUND));
    EXPECT_NE(os::getProcAddress(module, "FixtureProcA"), nullptr);
    os::freeLibrary(module);
}
