// The run-time loader against a real dynamic library built for the tests
// (tests/fixtures/procs.c, beside this program as loader_fixture.dll).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "system/LibraryCalls.h"
#include "system/WindowsLibrary.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

using TAVIXSystem::LibraryCalls;
using TAVIXSystem::WindowsLibrary;
namespace os = TAVIXSystem::os;
namespace fs = std::filesystem;

namespace {

typedef int (*FixtureProc)();

fs::path programFolder() {
#if defined(_WIN32)
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return fs::path(std::string(path, length)).parent_path();
#else
    return fs::canonical("/proc/self/exe").parent_path();
#endif
}

std::string fixturePath() { return (programFolder() / "loader_fixture.dll").string(); }

int processId() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// Whether the process still has this module mapped, without taking a
// reference to it.
bool isResident(const std::string& path) {
#if defined(_WIN32)
    return GetModuleHandleA(path.c_str()) != nullptr;
#else
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return false;
    dlclose(module);
    return true;
#endif
}

int callFixture(void* address) { return reinterpret_cast<FixtureProc>(address)(); }

void* const untouched = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A5A));

} // namespace

TEST(LibraryCallsTest, ResolvesNamedSlotsOnFirstUseAndKeepsThem) {
    LibraryCalls calls(fixturePath().c_str(), 3);
    calls.setProcName(0, "FixtureProcA");
    calls.setProcName(1, "FixtureProcB");
    EXPECT_FALSE(calls.isLibraryLoaded()) << "naming slots must not load the library";

    void* first = untouched;
    ASSERT_EQ(calls.getProc(0, first), LibraryCalls::CallOk);
    EXPECT_TRUE(calls.isLibraryLoaded());
    EXPECT_EQ(callFixture(first), 0xA);

    void* second = untouched;
    ASSERT_EQ(calls.getProc(1, second), LibraryCalls::CallOk);
    EXPECT_EQ(callFixture(second), 0xB);

    void* again = nullptr;
    ASSERT_EQ(calls.getProc(0, again), LibraryCalls::CallOk);
    EXPECT_EQ(again, first);

    void* unnamed = untouched;
    EXPECT_EQ(calls.getProc(2, unnamed), LibraryCalls::ProcNotFound);
    EXPECT_EQ(unnamed, nullptr);
}

TEST(LibraryCallsTest, BareFileNameIsFoundBesideTheProgram) {
    // As winusb.dll and the others are named: no folder, found beside us.
    LibraryCalls calls("loader_fixture.dll", 1);
    calls.setProcName(0, "FixtureProcB");
    void* address = nullptr;
    ASSERT_EQ(calls.getProc(0, address), LibraryCalls::CallOk);
    EXPECT_EQ(callFixture(address), 0xB);
}

TEST(LibraryCallsTest, UnloadableLibraryReportsNotLoadedForEveryValidSlot) {
    const std::string missing = (programFolder() / "no_such_library.dll").string();
    const std::string overlong(256, 'x');
    const std::string longest = std::string(251, 'y') + ".dll"; // 255 characters: kept, but absent
    struct Case {
        const char* label;
        const char* name;
    } cases[] = {
        {"absent file", missing.c_str()},
        {"empty name", ""},
        {"null name", nullptr},
        {"256 characters", overlong.c_str()},
        {"255 characters, absent", longest.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LibraryCalls calls(c.name, 2);
        calls.setProcName(0, "FixtureProcA");
        calls.setProcName(1, "FixtureProcB");
        for (int slot = 0; slot < 2; ++slot) {
            void* address = untouched;
            EXPECT_EQ(calls.getProc(slot, address), LibraryCalls::LibraryNotLoaded);
            EXPECT_EQ(address, nullptr);
        }
        EXPECT_FALSE(calls.isLibraryLoaded());
    }
}

TEST(LibraryCallsTest, SlotNumbersOutsideTheTableNeitherResolveNorLoad) {
    LibraryCalls calls(fixturePath().c_str(), 2);
    calls.setProcName(0, "FixtureProcA");
    calls.setProcName(1, "FixtureProcB");
    for (int slot : {-1, 2, 3, INT32_MIN}) {
        SCOPED_TRACE(slot);
        void* address = untouched;
        EXPECT_EQ(calls.getProc(slot, address), LibraryCalls::ProcNotFound);
        EXPECT_EQ(address, nullptr);
        EXPECT_FALSE(calls.isLibraryLoaded());
    }
    // Naming an out-of-range slot is ignored as well.
    calls.setProcName(2, "FixtureProcA");
    calls.setProcName(-1, "FixtureProcA");
    void* address = nullptr;
    EXPECT_EQ(calls.getProc(1, address), LibraryCalls::CallOk);
}

TEST(LibraryCallsTest, UnusableProcedureNamesAreNotFoundInALoadedLibrary) {
    const std::string overlong = "FixtureProcA" + std::string(244, 'A'); // 256 characters
    struct Case {
        const char* label;
        const char* name;
    } cases[] = {
        {"not exported", "FixtureProcC"},
        {"empty", ""},
        {"256 characters", overlong.c_str()},
        {"null (slot stays unnamed)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LibraryCalls calls(fixturePath().c_str(), 1);
        calls.setProcName(0, c.name);
        for (int attempt = 0; attempt < 2; ++attempt) {
            void* address = untouched;
            EXPECT_EQ(calls.getProc(0, address), LibraryCalls::ProcNotFound);
            EXPECT_EQ(address, nullptr);
        }
        EXPECT_TRUE(calls.isLibraryLoaded());
    }
}

TEST(LibraryCallsTest, RenamingASlotDiscardsItsCachedAddress) {
    LibraryCalls calls(fixturePath().c_str(), 1);
    calls.setProcName(0, "FixtureProcA");
    void* address = nullptr;
    ASSERT_EQ(calls.getProc(0, address), LibraryCalls::CallOk);
    EXPECT_EQ(callFixture(address), 0xA);

    calls.setProcName(0, "FixtureProcB");
    ASSERT_EQ(calls.getProc(0, address), LibraryCalls::CallOk);
    EXPECT_EQ(callFixture(address), 0xB);

    calls.setProcName(0, nullptr); // ignored: the slot keeps its name
    ASSERT_EQ(calls.getProc(0, address), LibraryCalls::CallOk);
    EXPECT_EQ(callFixture(address), 0xB);

    calls.setProcName(0, std::string(256, 'B').c_str()); // old name dropped, new one refused
    EXPECT_EQ(calls.getProc(0, address), LibraryCalls::ProcNotFound);
    EXPECT_EQ(address, nullptr);

    calls.setProcName(0, "FixtureProcA");
    ASSERT_EQ(calls.getProc(0, address), LibraryCalls::CallOk);
    EXPECT_EQ(callFixture(address), 0xA);
}

TEST(LibraryCallsTest, LibraryThatAppearsLaterIsLoadedByALaterLookup) {
    const fs::path folder = programFolder() / ("late-library-" + std::to_string(processId()));
    fs::remove_all(folder);
    fs::create_directory(folder);
    const fs::path late = folder / "late_fixture.dll";
    {
        LibraryCalls calls(late.string().c_str(), 1);
        calls.setProcName(0, "FixtureProcB");
        void* address = untouched;
        EXPECT_EQ(calls.getProc(0, address), LibraryCalls::LibraryNotLoaded);
        EXPECT_EQ(address, nullptr);
        EXPECT_EQ(calls.getProc(0, address), LibraryCalls::LibraryNotLoaded);

        fs::copy_file(fixturePath(), late);
        ASSERT_EQ(calls.getProc(0, address), LibraryCalls::CallOk);
        EXPECT_EQ(callFixture(address), 0xB);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

TEST(LibraryCallsTest, ReleasesOnlyTheReferenceItTook) {
    const std::string path = fixturePath();
    ASSERT_FALSE(isResident(path)) << "an earlier test kept the fixture loaded";
    os::Module own = os::loadLibrary(path.c_str());
    ASSERT_NE(own, nullptr);
    {
        LibraryCalls neverUsed(path.c_str(), 1);
        LibraryCalls outOfRangeOnly(path.c_str(), 1);
        void* address = nullptr;
        outOfRangeOnly.getProc(1, address);
        LibraryCalls used(path.c_str(), 1);
        used.setProcName(0, "FixtureProcA");
        ASSERT_EQ(used.getProc(0, address), LibraryCalls::CallOk);
    }
    // Each loaded LibraryCalls gave back its one reference; ours still holds.
    ASSERT_TRUE(isResident(path));
    EXPECT_EQ(callFixture(os::getProcAddress(own, "FixtureProcA")), 0xA);
    os::freeLibrary(own);
    EXPECT_FALSE(isResident(path)) << "a LibraryCalls kept its reference after destruction";
}

TEST(LibraryCallsTest, ConcurrentFirstLookupsOfASlotAgree) {
    LibraryCalls calls(fixturePath().c_str(), 2);
    calls.setProcName(0, "FixtureProcA");
    calls.setProcName(1, "FixtureProcB");
    // The library is loaded before other threads use it, as a link does.
    void* address = nullptr;
    ASSERT_EQ(calls.getProc(1, address), LibraryCalls::CallOk);

    std::atomic<int> ready(0);
    std::vector<void*> found(4, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < found.size(); ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < static_cast<int>(found.size())) std::this_thread::yield();
            void* mine = nullptr;
            if (calls.getProc(0, mine) == LibraryCalls::CallOk) found[i] = mine;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (void* each : found) {
        ASSERT_NE(each, nullptr);
        EXPECT_EQ(callFixture(each), 0xA);
        EXPECT_EQ(each, found[0]);
    }
}

TEST(WindowsLibraryTest, LoadsOnRequestAndReportsItsState) {
    WindowsLibrary library(fixturePath().c_str());
    EXPECT_FALSE(library.isLoaded());
    ASSERT_TRUE(library.loadLibrary());
    EXPECT_TRUE(library.isLoaded());
    os::Module module = library.getLibrary();
    EXPECT_NE(module, nullptr);
    EXPECT_TRUE(library.loadLibrary());
    EXPECT_EQ(library.getLibrary(), module);

    WindowsLibrary unnamed("");
    EXPECT_FALSE(unnamed.loadLibrary());
    EXPECT_EQ(unnamed.getLibrary(), nullptr);
    EXPECT_FALSE(unnamed.isLoaded());
}

TEST(WindowsLibraryTest, NarrowAndWideStringHelpers) {
    struct Case {
        const char* narrow;
        const wchar_t* wide;
        int length;
    } cases[] = {{"", L"", 0}, {"a", L"a", 1}, {"winusb.dll", L"winusb.dll", 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrow);
        EXPECT_EQ(WindowsLibrary::strlen(c.narrow), c.length);
        EXPECT_EQ(WindowsLibrary::strlen(c.wide), c.length);
        char narrow[16];
        std::memset(narrow, '#', sizeof(narrow));
        EXPECT_EQ(WindowsLibrary::strcpy(narrow, c.narrow), c.length);
        EXPECT_STREQ(narrow, c.narrow);
        EXPECT_EQ(narrow[c.length + 1], '#') << "wrote past the terminator";
        wchar_t wide[16];
        std::wmemset(wide, L'#', 16);
        EXPECT_EQ(WindowsLibrary::strcpy(wide, c.wide), c.length);
        EXPECT_EQ(std::wcscmp(wide, c.wide), 0);
        EXPECT_EQ(wide[c.length + 1], L'#');
    }

    const char* nullText = nullptr;
    const wchar_t* nullWide = nullptr;
    EXPECT_EQ(WindowsLibrary::strlen(nullText), 0);
    EXPECT_EQ(WindowsLibrary::strlen(nullWide), 0);
    char destination[4] = "abc";
    EXPECT_EQ(WindowsLibrary::strcpy(destination, nullText), 0);
    EXPECT_STREQ(destination, "abc");
    EXPECT_EQ(WindowsLibrary::strcpy(static_cast<char*>(nullptr), "abc"), 0);
    wchar_t wideDestination[4] = L"abc";
    EXPECT_EQ(WindowsLibrary::strcpy(wideDestination, nullWide), 0);
    EXPECT_EQ(std::wcscmp(wideDestination, L"abc"), 0);
}
