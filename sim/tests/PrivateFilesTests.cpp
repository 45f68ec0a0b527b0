// The folders and files the simulator and the stand-ins keep for the user
// (common/standin/PrivateFolder, sim/src/StateFile), tried as another user
// on the same machine would: a shared folder like /tmp (mode 1777) where
// anyone may plant a link, a file or a folder of their own under the names
// the user's programs use. Where the tests run as root, "another user" is a
// child process that has given up root for the unprivileged uid 65534; as
// any other user those cases are skipped (the link cases run either way).
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StateFile.h"
#include "standin/PrivateFolder.h"

namespace fs = std::filesystem;

namespace {

const uid_t otherUid = 65534;

// A folder shared by all users, as /tmp is: mode 1777. Removed at the end
// (std::filesystem removes a link, never what it points to).
class SharedFolder {
public:
    SharedFolder() {
        std::string pattern = (fs::temp_directory_path() / "tavixtest-shared-XXXXXX").string();
        if (mkdtemp(&pattern[0]) != nullptr) path = pattern;
        chmod(path.c_str(), 01777);
    }
    ~SharedFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

bool runsAsRoot() { return geteuid() == 0; }

// Runs `plant` in a child process as uid 65534; true when it succeeded. The
// child only makes system calls on paths prepared before the fork.
bool asAnotherUser(const std::function<bool()>& plant) {
    pid_t child = fork();
    if (child == 0) {
        if (setgid(otherUid) != 0 || setuid(otherUid) != 0 || getuid() != otherUid) _exit(2);
        _exit(plant() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The id of a process that has ended (and been reaped).
pid_t endedProcess() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t modeOf(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool isLink(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// A folder of the user's that a planted link points to, with a file in it
// that must survive whatever the tests do.
struct Victim {
    explicit Victim(const SharedFolder& shared) : folder(shared / "victim"), file(folder + "/data") {
        mkdir(folder.c_str(), 0750);
        write(file, "the user's data");
    }
    bool intact() const { return contents(file) == "the user's data" && modeOf(folder) == 0750; }
    std::string folder, file;
};

} // namespace

TEST(UserFolder, IsMadeForThisUserAloneAndCheckedBeforeUse) {
    enum class Planter { nobody, thisUser, anotherUser };
    struct Case {
        const char* name;
        Planter planter;
        // What is planted at the folder's path (a link points to the victim).
        std::function<bool(const std::string& at, const std::string& victim)> plant;
        const char* refusal; // nullptr: the folder is used
    } cases[] = {
        {"missing: made", Planter::nobody, nullptr, nullptr},
        {"this user's, closed to others", Planter::thisUser,
         [](const std::string& at, const std::string&) { return mkdir(at.c_str(), 0700) == 0; }, nullptr},
        {"this user's, others may read: closed to them", Planter::thisUser,
         [](const std::string& at, const std::string&) {
             return mkdir(at.c_str(), 0700) == 0 && chmod(at.c_str(), 0755) == 0;
         },
         nullptr},
        {"this user's, others may write", Planter::thisUser,
         [](const std::string& at, const std::string&) {
             return mkdir(at.c_str(), 0700) == 0 && chmod(at.c_str(), 0777) == 0;
         },
         "may be written by other users"},
        {"a link to a folder of this user's", Planter::thisUser,
         [](const std::string& at, const std::string& victim) { return symlink(victim.c_str(), at.c_str()) == 0; },
         "is a symbolic link"},
        {"a file", Planter::thisUser,
         [](const std::string& at, const std::string&) {
             int fd = open(at.c_str(), O_CREAT | O_WRONLY, 0600);
             return fd >= 0 && close(fd) == 0;
         },
         "is not a folder"},
        {"another user's folder, closed to others", Planter::anotherUser,
         [](const std::string& at, const std::string&) { return mkdir(at.c_str(), 0700) == 0; },
         "belongs to uid 65534, not to this user"},
        {"another user's folder, open to all", Planter::anotherUser,
         [](const std::string& at, const std::string&) {
             return mkdir(at.c_str(), 0700) == 0 && chmod(at.c_str(), 0777) == 0;
         },
         "belongs to uid 65534, not to this user"},
        {"another user's link to a folder of this user's", Planter::anotherUser,
         [](const std::string& at, const std::string& victim) { return symlink(victim.c_str(), at.c_str()) == 0; },
         "is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.planter == Planter::anotherUser && !runsAsRoot()) continue;
        SharedFolder shared;
        Victim victim(shared);
        const std::string at = shared / "tavixtest-1000";
        if (c.planter == Planter::thisUser) {
            ASSERT_TRUE(c.plant(at, victim.folder));
        }
        if (c.planter == Planter::anotherUser) {
            const std::string target = victim.folder;
            ASSERT_TRUE(asAnotherUser([&] { return c.plant(at, target); }));
        }
        std::string why;
        const std::string folder = tavixstandin::userFolderIn(shared.path, "tavixtest-1000", why);
        if (c.refusal == nullptr) {
            EXPECT_EQ(folder, at + "/") << why;
            EXPECT_EQ(modeOf(at), 0700u);
        } else {
            EXPECT_EQ(folder, "");
            EXPECT_NE(why.find(at), std::string::npos) << why;
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
        EXPECT_TRUE(victim.intact());
    }
}

TEST(UserFolder, IsNotMadeWhereOthersCouldMoveIt) {
    SharedFolder shared;
    const std::string open = shared / "open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0); // writable by all, without the sticky bit
    std::string why;
    EXPECT_EQ(tavixstandin::userFolderIn(open, "tavixtest-1000", why), "");
    EXPECT_NE(why.find("may be changed by other users"), std::string::npos) << why;
    EXPECT_FALSE(exists(open + "/tavixtest-1000"));
}

namespace {

// The shared folder the private folders of the next test go in.
std::string sharedForPrivateFolders;

std::string testUserFolder(std::string& why) {
    return tavixstandin::userFolderIn(sharedForPrivateFolders, "tavixtest-user", why);
}

} // namespace

TEST(PrivateFolder, LeftoversAreRemovedOnlyInTheUserFolderAndNoLinkIsFollowed) {
    SharedFolder shared;
    sharedForPrivateFolders = shared.path;
    Victim victim(shared);
    const std::string dead = std::to_string(endedProcess());

    // In the shared folder, a link named like a leftover: not the user's to
    // clean up, and what it points to is never entered.
    const std::string plantedLink = shared / ("tavixtest-" + dead + "-planted");
    const std::string target = victim.folder;
    auto plantLink = [&] { return symlink(target.c_str(), plantedLink.c_str()) == 0; };
    ASSERT_TRUE(runsAsRoot() ? asAnotherUser(plantLink) : plantLink());

    // In the user folder: a leftover of an ended process holding a link to
    // the victim among its files, a link named like a leftover, and the
    // folder of a process that still runs.
    std::string why;
    const std::string user = testUserFolder(why);
    ASSERT_NE(user, "") << why;
    const std::string leftover = user + "tavixtest-" + dead + "-a1b2c3";
    const std::string leftoverLink = user + "tavixtest-" + dead + "-link";
    const std::string running = user + "tavixtest-1-running";
    ASSERT_EQ(mkdir(leftover.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((leftover + "/d0").c_str(), 0700), 0);
    write(leftover + "/d0/device", "x");
    write(leftover + "/file", "x");
    ASSERT_EQ(symlink(victim.folder.c_str(), (leftover + "/d1").c_str()), 0);
    ASSERT_EQ(symlink(victim.file.c_str(), (leftover + "/d0/file").c_str()), 0);
    ASSERT_EQ(symlink(victim.folder.c_str(), leftoverLink.c_str()), 0);
    ASSERT_EQ(mkdir(running.c_str(), 0700), 0);

    std::string made;
    {
        tavixstandin::PrivateFolder folder("tavixtest-", testUserFolder);
        made = folder.path();
        ASSERT_EQ(made.compare(0, user.size(), user), 0) << made;
        EXPECT_EQ(tavixstandin::ownerOf(made.substr(user.size()), "tavixtest-"), static_cast<unsigned long>(getpid()));
        EXPECT_EQ(modeOf(made), 0700u);
        EXPECT_FALSE(exists(leftover));
        EXPECT_FALSE(exists(leftoverLink));
        EXPECT_TRUE(exists(running));
        EXPECT_TRUE(isLink(plantedLink));
        EXPECT_TRUE(victim.intact());
        write(made + "device", "x");
    }
    EXPECT_FALSE(exists(made)) << "the process's own folder goes with it";
    EXPECT_TRUE(victim.intact());
}

TEST(PrivateFolder, IsNotMadeInAFolderOfAnotherUser) {
    if (!runsAsRoot()) GTEST_SKIP() << "needs a second uid";
    SharedFolder shared;
    sharedForPrivateFolders = shared.path;
    const std::string planted = shared / "tavixtest-user";
    ASSERT_TRUE(asAnotherUser([&] { return mkdir(planted.c_str(), 0777) == 0 && chmod(planted.c_str(), 0777) == 0; }));
    tavixstandin::PrivateFolder folder("tavixtest-", testUserFolder);
    testing::internal::CaptureStderr();
    EXPECT_EQ(folder.path(), "");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("tavixtest: no folder for device files: " + planted + " belongs to uid 65534"),
              std::string::npos)
        << said;
    EXPECT_TRUE(fs::is_empty(planted));
}

namespace {

const std::string section = "brightness 3\n";

std::map<std::string, std::string> read(const std::string& path, std::string& why) {
    return tavixsim::readStateFile(path, why);
}

// Restores the umask at the end of the scope.
class Umask {
public:
    explicit Umask(mode_t mask) : saved(umask(mask)) {}
    ~Umask() { umask(saved); }

private:
    mode_t saved;
};

} // namespace

TEST(StateFile, IsWrittenForThisUserAloneThroughNoLink) {
    SharedFolder shared;
    Victim victim(shared);
    std::string why;
    const std::string folder = tavixstandin::userFolderIn(shared.path, "tavix-sim-test", why);
    ASSERT_NE(folder, "") << why;
    const std::string state = folder + "state.txt";

    // A link where the new file is written (its name is the process id's):
    // removed as a link, and the file made afresh.
    const std::string temporary = state + ".new." + std::to_string(getpid());
    ASSERT_EQ(symlink(victim.file.c_str(), temporary.c_str()), 0);
    {
        Umask open(0); // the file's mode does not depend on the user's umask
        ASSERT_TRUE(tavixsim::mergeIntoStateFile(state, {{"TVX1", section}}, why)) << why;
    }
    EXPECT_TRUE(victim.intact());
    EXPECT_FALSE(exists(temporary));
    EXPECT_EQ(modeOf(state), 0600u);
    EXPECT_EQ(modeOf(state + ".lock"), 0600u);
    EXPECT_EQ(read(state, why), (std::map<std::string, std::string>{{"TVX1", section}})) << why;

    // The state file replaced by a link: not read, and replaced by a file
    // (the link's target is left as it is).
    const std::string planted = "tavix simulator state 1\n[TVX1]\nbrightness 9\n";
    write(victim.file + ".state", planted);
    ASSERT_EQ(unlink(state.c_str()), 0);
    ASSERT_EQ(symlink((victim.file + ".state").c_str(), state.c_str()), 0);
    why.clear();
    EXPECT_TRUE(read(state, why).empty());
    EXPECT_NE(why.find("is a symbolic link"), std::string::npos) << why;
    ASSERT_TRUE(tavixsim::mergeIntoStateFile(state, {{"TVX2", section}}, why)) << why;
    EXPECT_FALSE(isLink(state));
    EXPECT_EQ(contents(victim.file + ".state"), planted);
    EXPECT_EQ(read(state, why).size(), 1u);

    // A FIFO there: refused at once, without waiting for a writer.
    ASSERT_EQ(unlink(state.c_str()), 0);
    ASSERT_EQ(mkfifo(state.c_str(), 0600), 0);
    why.clear();
    EXPECT_TRUE(read(state, why).empty());
    EXPECT_NE(why.find("is not a regular file"), std::string::npos) << why;
}

TEST(StateFile, AnotherUsersFileIsNotRead) {
    if (!runsAsRoot()) GTEST_SKIP() << "needs a second uid";
    SharedFolder shared;
    // TAVIX_SIM_STATE may name a file in a shared folder: what another user
    // put there under that name is not taken for the user's state.
    const std::string state = shared / "state.txt";
    ASSERT_TRUE(asAnotherUser([&] {
        int fd = open(state.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        static const char text[] = "tavix simulator state 1\n[TVX00001]\nversionText2 9.9.9\n";
        return fd >= 0 && ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1) && close(fd) == 0;
    }));
    std::string why;
    EXPECT_TRUE(read(state, why).empty());
    EXPECT_NE(why.find("belongs to uid 65534"), std::string::npos) << why;
}

TEST(StateFile, ALockHolderThatEndedHoldsUpNoOne) {
    SharedFolder shared;
    std::string why;
    const std::string folder = tavixstandin::userFolderIn(shared.path, "tavix-sim-test", why);
    ASSERT_NE(folder, "") << why;
    const std::string state = folder + "state.txt";
    const std::string lock = state + ".lock";

    // A process that took the lock and was killed while it held it.
    int ready[2], never[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(never), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        char byte = 1;
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || ::write(ready[1], &byte, 1) != 1) _exit(1);
        ssize_t ignored = ::read(never[0], &byte, 1); // until it is killed
        (void)ignored;
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    for (int fd : {ready[0], ready[1], never[0], never[1]}) close(fd);
    EXPECT_TRUE(tavixsim::mergeIntoStateFile(state, {{"TVX1", section}}, why)) << why;

    // The lock folder an earlier simulator left behind.
    ASSERT_EQ(unlink(lock.c_str()), 0);
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
    EXPECT_TRUE(tavixsim::mergeIntoStateFile(state, {{"TVX2", section}}, why)) << why;
    EXPECT_EQ(read(state, why).size(), 2u) << why;
}

TEST(StateFile, WritersAtOnceKeepEachOthersInstruments) {
    SharedFolder shared;
    std::string why;
    const std::string folder = tavixstandin::userFolderIn(shared.path, "tavix-sim-test", why);
    ASSERT_NE(folder, "") << why;
    const std::string state = folder + "state.txt";
    const int writers = 8;
    std::vector<std::thread> threads;
    std::vector<int> written(writers, 0);
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            std::string threadWhy;
            written[static_cast<size_t>(i)] =
                tavixsim::mergeIntoStateFile(state, {{"TVX" + std::to_string(i), section}}, threadWhy);
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < writers; ++i) EXPECT_EQ(written[static_cast<size_t>(i)], 1) << i;
    std::map<std::string, std::string> all = read(state, why);
    EXPECT_EQ(all.size(), static_cast<size_t>(writers)) << why;
    std::string removeWhy;
    EXPECT_TRUE(tavixsim::removeStateFile(state, removeWhy)) << removeWhy;
    EXPECT_FALSE(exists(state));
}

namespace {

// Whether another process can take the hold file's lock now (it lets go of
// it at once); runs in a child that only makes system calls.
bool anotherProcessCanHold(const std::string& holdFile) {
    pid_t child = fork();
    if (child == 0) {
        int fd = open(holdFile.c_str(), O_RDWR);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(InstrumentHold, OneProcessHoldsAnInstrumentAndSavesItsStateWhenItLetsGo) {
    SharedFolder shared;
    std::string why;
    const std::string folder = tavixstandin::userFolderIn(shared.path, "tavix-sim-test", why);
    ASSERT_NE(folder, "") << why;
    const std::string state = folder + "state.txt";
    const std::string holdFile = state + ".TVX1.held";

    // Held by this process, with two openings.
    bool fresh = false;
    std::string holder;
    ASSERT_TRUE(tavixsim::holdInstrument(state, "TVX1", fresh, holder));
    EXPECT_TRUE(fresh) << "just taken: the state is to be read again";
    ASSERT_TRUE(tavixsim::holdInstrument(state, "TVX1", fresh, holder));
    EXPECT_FALSE(fresh);
    EXPECT_EQ(modeOf(holdFile), 0600u);
    EXPECT_EQ(contents(holdFile).compare(0, std::to_string(getpid()).size() + 1, std::to_string(getpid()) + "\n"), 0)
        << contents(holdFile);
    EXPECT_EQ(tavixsim::instrumentHolder(state, "TVX1"), "") << "no other process holds it";
    EXPECT_EQ(tavixsim::heldInstruments(), std::vector<std::string>{"TVX1"});
    EXPECT_FALSE(anotherProcessCanHold(holdFile));

    int saves = 0;
    auto stateText = [&saves] {
        ++saves;
        return section;
    };
    tavixsim::letGoOfInstrument(state, "TVX1", stateText);
    EXPECT_EQ(saves, 0) << "one opening is left";
    EXPECT_FALSE(anotherProcessCanHold(holdFile));
    tavixsim::letGoOfInstrument(state, "TVX1", stateText);
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(anotherProcessCanHold(holdFile));
    EXPECT_TRUE(tavixsim::heldInstruments().empty());
    EXPECT_EQ(read(state, why), (std::map<std::string, std::string>{{"TVX1", section}})) << why;
}

TEST(InstrumentHold, AnotherProcessesHoldIsRefusedAndNamedUntilItEnds) {
    SharedFolder shared;
    std::string why;
    const std::string folder = tavixstandin::userFolderIn(shared.path, "tavix-sim-test", why);
    ASSERT_NE(folder, "") << why;
    const std::string state = folder + "state.txt";
    const std::string holdFile = state + ".TVX1.held";

    // Another process holds it, with control characters in what it calls
    // itself; it is killed while it holds it.
    int ready[2], never[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(never), 0);
    pid_t other = fork();
    if (other == 0) {
        static const char text[] = "4242\nlogger \x1b[2J--serial\tTVX1\n";
        int fd = open(holdFile.c_str(), O_RDWR | O_CREAT, 0600);
        char byte = 1;
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || ::write(fd, text, sizeof text - 1) != sizeof text - 1 ||
            ::write(ready[1], &byte, 1) != 1)
            _exit(1);
        ssize_t ignored = ::read(never[0], &byte, 1); // until it is killed
        (void)ignored;
        _exit(0);
    }
    ASSERT_GT(other, 0);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    const std::string named = "process 4242 (logger  [2J--serial TVX1)";
    bool fresh = true;
    std::string holder;
    EXPECT_FALSE(tavixsim::holdInstrument(state, "TVX1", fresh, holder));
    EXPECT_FALSE(fresh);
    EXPECT_EQ(holder, named);
    EXPECT_EQ(tavixsim::instrumentHolder(state, "TVX1"), named);
    EXPECT_TRUE(tavixsim::heldInstruments().empty());

    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    for (int fd : {ready[0], ready[1], never[0], never[1]}) close(fd);
    EXPECT_EQ(tavixsim::instrumentHolder(state, "TVX1"), "");
    ASSERT_TRUE(tavixsim::holdInstrument(state, "TVX1", fresh, holder)) << "a holder that ended holds up no one";
    EXPECT_TRUE(fresh);
    tavixsim::letGoOfInstrument(state, "TVX1", [] { return section; });
}

#endif
