// The platform layer's files for the library's diagnostics (capture, trace):
// what it refuses to open, what it makes of a new file, and a write into a
// pipe nobody reads any more.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "os/Os.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace os = TAVIXSystem::os;
namespace fs = std::filesystem;

namespace {

// The number goes into each test's folder name, so that two test programs running at the same time
// do not share a folder.
int processId() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// Reads in binary mode, so the text compared is exactly the bytes on disk. A file that cannot be
// opened gives "" just as an empty one does.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder of the test's own, removed afterwards.
class DiagnosticFile : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process number plus test name, as in "tavix-diagfile-4711-ADirectoryIsRefused". Process
        // numbers come round again, so a folder left by an earlier run may carry the same name; it
        // is removed before the new one is made.
        folder = fs::temp_directory_path() /
                 ("tavix-diagfile-" + std::to_string(processId()) + "-" + info->name());
        fs::remove_all(folder);
        fs::create_directory(folder);
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        fs::remove_all(folder, ignored);
    }
    // Opens with the layer; the text of a refusal, or "" when it opened
    // (and then writes `text` and closes).
    std::string open(const fs::path& path, const char* mode, const std::string& text = "data") {
        // Starts as null, which lets the success path check that the layer sets a reason only
        // together with a refusal.
        const char* why = nullptr;
        std::FILE* file = os::openPrivateFile(path.string().c_str(), mode, &why);
        // A refusal without a reason gets a text of its own; "" would read as a successful open.
        if (file == nullptr) return why != nullptr ? why : "(refused without a reason)";
        EXPECT_EQ(why, nullptr);
        EXPECT_TRUE(os::writeFlushed(file, text.data(), text.size()));
        std::fclose(file);
        return "";
    }
    fs::path folder;
};

// Each open() closes its file before returning, so readText sees the finished content. The last
// step shows that "a" keeps what "wb" wrote: "second" and " third" make "second third".
TEST_F(DiagnosticFile, ANewFileIsMadeAndAnExistingOneEmptiedOrAppendedTo) {
    const fs::path file = folder / "capture.bin";
    EXPECT_EQ(open(file, "wb", "first"), "");
    EXPECT_EQ(readText(file), "first");
    EXPECT_EQ(open(file, "wb", "second"), "");
    EXPECT_EQ(readText(file), "second");
    EXPECT_EQ(open(file, "a", " third"), "");
    EXPECT_EQ(readText(file), "second third");
}

TEST_F(DiagnosticFile, ADirectoryIsRefused) {
    EXPECT_EQ(open(folder, "wb"), "is a directory, not a regular file");
    EXPECT_EQ(open(folder, "a"), "is a directory, not a regular file");
}

#if defined(_WIN32)

TEST_F(DiagnosticFile, ADeviceIsRefused) {
    // The null device opens like a file, but is none.
    EXPECT_EQ(open("NUL", "wb"), "is a device, not a regular file");
}

#else

// Makes a file without going through the layer under test. The stream is a temporary that closes
// at the end of the statement, so the text is in the file before the function returns.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs `body` with the umask at `mask`, restoring it afterwards.
template <typename Body> void withUmask(mode_t mask, Body body) {
    // umask hands back the mask it replaces, and that is the only way to learn it here. The mask
    // belongs to the whole process, so it must be put back before other tests create files.
    mode_t previous = umask(mask);
    body();
    umask(previous);
}

// Mask 0 would let through any wider permissions asked for at creation, so 0600 there has to come
// from the layer's own request. The masks 022 and 077 take nothing from 0600, so the result stays
// the same.
TEST_F(DiagnosticFile, ANewFileIsTheUsersAloneWhateverTheUmask) {
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        const fs::path file = folder / ("umask" + std::to_string(mask));
        for (const char* mode : {"wb", "a"}) {
            // Without this, the "a" round would find the file of the "wb" round and show nothing
            // about the permissions of a new one.
            fs::remove(file);
            withUmask(mask, [&] { EXPECT_EQ(open(file, mode), ""); });
            struct stat info {};
            ASSERT_EQ(stat(file.c_str(), &info), 0);
            // 07777 covers the set-id and sticky bits besides the nine permission bits, so none of
            // those may be set either.
            EXPECT_EQ(info.st_mode & 07777, 0600u) << "umask " << mask << ", mode " << mode;
        }
    }
    // An existing file keeps the permissions its user gave it.
    const fs::path shared = folder / "shared";
    writeText(shared, "old");
    // Set explicitly, because the permissions writeText leaves depend on the umask the tests were
    // started with.
    ASSERT_EQ(chmod(shared.c_str(), 0644), 0);
    EXPECT_EQ(open(shared, "wb"), "");
    struct stat info {};
    ASSERT_EQ(stat(shared.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(DiagnosticFile, WhatIsNoRegularFileOfTheUserIsRefusedAndLeftAsItWas) {
    const fs::path target = folder / "precious";
    writeText(target, "keep me");
    const fs::path link = folder / "link";
    fs::create_symlink(target, link);
    const fs::path dangling = folder / "dangling";
    // The link's target does not exist. An open that followed the link would create it, which the
    // check after the loop would notice.
    fs::create_symlink(folder / "made-through-the-link", dangling);
    const fs::path fifoWithReader = folder / "fifo-read";
    ASSERT_EQ(mkfifo(fifoWithReader.c_str(), 0600), 0);
    // O_NONBLOCK lets the read end open although nobody writes yet. With a reader present, opening
    // the FIFO for writing would succeed at once, so the refusal has to come from the kind of file
    // and not from a missing reader.
    int reader = ::open(fifoWithReader.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    struct Case {
        fs::path path;
        const char* refusal;
    };
    const Case cases[] = {
        {link, "is a symbolic link"},
        {dangling, "is a symbolic link"},
        {fifoWithReader, "is a FIFO, not a regular file"},
        {"/dev/null", "is a device, not a regular file"},
    };
    for (const Case& c : cases) {
        for (const char* mode : {"wb", "a"}) EXPECT_EQ(open(c.path, mode), c.refusal) << c.path << " " << mode;
    }
    EXPECT_EQ(readText(target), "keep me");
    EXPECT_FALSE(fs::exists(folder / "made-through-the-link"));
    char byte;
    // With no data in the FIFO, read gives 0 when no writer is left, or -1 when one still has it
    // open. A single byte written would make it 1, since the FIFO keeps its data while this reader
    // is open.
    EXPECT_LE(read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
    close(reader);
}

TEST_F(DiagnosticFile, AFifoWithoutAReaderDoesNotHoldTheOpen) {
    const fs::path fifo = folder / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    os::Semaphore done = os::createSemaphore(0, 1);
    std::string refusal;
    // The open runs in a thread of its own so that this one can put a time limit on it. The
    // refusal is written before the thread ends and read only after join, so the two threads never
    // touch it together.
    std::thread opener([&] {
        refusal = open(fifo, "wb");
        os::releaseSemaphore(done);
    });
    // An open that blocked would wait for a reader: one comes after a long
    // while, so that the test ends (and fails) rather than hangs.
    const bool blocked = !os::waitSemaphore(done, 10000);
    if (blocked) {
        // Opening the read end lets a waiting open for writing go on, so that join can return. It
        // is closed only after join, because the opener would still write its text and needs a
        // reader for that.
        int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        opener.join();
        if (reader >= 0) close(reader);
    } else {
        opener.join();
    }
    os::closeSemaphore(done);
    EXPECT_FALSE(blocked) << "the open waited for a reader";
    EXPECT_EQ(refusal, "is a FIFO, not a regular file");
}

TEST_F(DiagnosticFile, AFileOfAnotherUserIsRefused) {
    // Only root may give a file away, so an ordinary user's run skips the test.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const fs::path planted = folder / "planted";
    writeText(planted, "theirs");
    // Anybody may write to the file by its permissions, so a refusal must rest on its owner.
    ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    EXPECT_EQ(open(planted, "wb"), "belongs to another user");
    EXPECT_EQ(open(planted, "a"), "belongs to another user");
    EXPECT_EQ(readText(planted), "theirs");
}

// SIGPIPE deliveries while the counter is installed.
std::atomic<int> brokenPipeSignals{0};
// Does no more than raise an atomic counter, as very little else is allowed inside a signal
// handler.
void countBrokenPipe(int) { brokenPipeSignals.fetch_add(1); }

TEST(DiagnosticWrite, APipeWithoutAReaderFailsTheWriteWithoutASignal) {
    // Counted rather than left to kill the test program, should one come.
    struct sigaction counting {}, previous {};
    counting.sa_handler = countBrokenPipe;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &counting, &previous), 0);
    brokenPipeSignals.store(0);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // With the read end gone, a write into the pipe fails with EPIPE and by default also raises
    // SIGPIPE, which would end the process.
    close(ends[0]);
    std::FILE* stream = fdopen(ends[1], "w");
    ASSERT_NE(stream, nullptr);
    errno = 1234; // the thread's last error, which the write keeps
    const char line[] = "a trace line\n";
    // The size leaves out the literal's terminating zero: 13 of the array's 14 bytes are written.
    EXPECT_FALSE(os::writeFlushed(stream, line, sizeof line - 1));
    EXPECT_EQ(errno, 1234);
    EXPECT_FALSE(std::ferror(stream)) << "the stream is left usable";
    // A second write on the same stream must report the failure again, not only the first one.
    EXPECT_FALSE(os::writeFlushed(stream, line, sizeof line - 1));

    EXPECT_EQ(brokenPipeSignals.load(), 0);
    sigset_t pending, mask;
    sigemptyset(&pending);
    // A signal that was blocked during the write and never taken would show up here, although the
    // handler did not count it.
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no signal is left waiting";
    // With a null set, the call changes nothing and only reads the thread's current mask.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the thread's signal mask is as it was";

    // Closes the pipe's write end too, which fdopen handed to the stream. The old handler comes
    // back only afterwards, so a signal raised by a last flush would still meet the counter.
    std::fclose(stream);
    sigaction(SIGPIPE, &previous, nullptr);
}

#endif

} // namespace
