// The platform layer: semaphores, threads, the last error, device files and
// module loading, as the link relies on them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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
        os::closeSemaphore(semaphore);
    }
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

TEST(OsTest, LastErrorIsKeptAcrossServicesThatCannotFail) {
    os::Semaphore semaphore = os::createSemaphore(1, 1);
    os::setLastError(4321);
    EXPECT_EQ(os::getLastError(), 4321ul);
    os::waitSemaphore(semaphore, 0);
    os::waitSemaphore(semaphore, 1);
    os::releaseSemaphore(semaphore);
    os::releaseSemaphore(semaphore); // beyond the maximum
    os::closeSemaphore(semaphore);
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
