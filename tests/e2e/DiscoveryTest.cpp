// Discovery as a host sees it: the count and list of attached instruments,
// without a link.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "TAVIXConnect.h"
#include "tavixsim.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// What the enumeration wrote to the debugger output. On POSIX the simulator
// collects it; on Windows the system raises an exception for each piece,
// which a vectored handler collects.
class DebugOutputCapture {
public:
    DebugOutputCapture() {
#if defined(_WIN32)
        text().clear();
        handler = AddVectoredExceptionHandler(1, &DebugOutputCapture::onException);
#else
        char discard[4096];
        tavixsim_take_debug_output(discard, sizeof discard);
#endif
    }
    ~DebugOutputCapture() {
#if defined(_WIN32)
        RemoveVectoredExceptionHandler(handler);
#endif
    }
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

    std::string take() {
#if defined(_WIN32)
        std::lock_guard<std::mutex> lock(mutex());
        std::string out = text();
        text().clear();
        return out;
#else
        static char buffer[65536];
        tavixsim_take_debug_output(buffer, sizeof buffer);
        return buffer;
#endif
    }

private:
#if defined(_WIN32)
    static std::string& text() {
        static std::string collected;
        return collected;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static LONG CALLBACK onException(EXCEPTION_POINTERS* info) {
        const DWORD printException = 0x40010006; // the debug-output exception
        EXCEPTION_RECORD* record = info->ExceptionRecord;
        if (record->ExceptionCode != printException || record->NumberParameters < 2)
            return EXCEPTION_CONTINUE_SEARCH;
        const char* piece = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
        size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
        std::lock_guard<std::mutex> lock(mutex());
        // The length counts the terminator.
        if (piece != nullptr && length > 0) text().append(piece, strnlen(piece, length));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    void* handler = nullptr;
#endif
};

std::string listDevices(int length, int* result) {
    char buffer[256];
    std::memset(buffer, 0x7E, sizeof buffer);
    *result = tavix_find_devices(buffer, length);
    if (length > 0) {
        EXPECT_EQ(buffer[length], 0x7E) << "written beyond the length";
    }
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

class DiscoveryTest : public testing::Test {
protected:
    void SetUp() override { tavixsim_reset(); }
    void TearDown() override {
        // Every call closes the device information set it opened.
        EXPECT_EQ(tavixsim_open_set_count(), 0);
    }
};

} // namespace

TEST_F(DiscoveryTest, NoInstrumentGivesAnEmptyList) {
    int result = -1;
    EXPECT_EQ(listDevices(100, &result), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tavix_get_num_attached(), 0);
}

TEST_F(DiscoveryTest, InstrumentsAreListedByUpperCaseSerialInOrder) {
    tavixsim_attach("a1");
    int result = -1;
    EXPECT_EQ(listDevices(100, &result), "A1");
    EXPECT_EQ(result, 1);
    tavixsim_attach("B22");
    EXPECT_EQ(listDevices(100, &result), "A1,B22");
    EXPECT_EQ(result, 2);
    EXPECT_EQ(tavix_get_num_attached(), 2);
}

TEST_F(DiscoveryTest, TheListStopsAtTheLastSerialThatFits) {
    tavixsim_attach("A1");
    tavixsim_attach("B22");
    struct Case {
        int length;
        const char* list;
    };
    // Each serial needs room for itself, its separator and a terminator.
    const Case cases[] = {{100, "A1,B22"}, {8, "A1,B22"}, {7, "A1,B22"}, {6, "A1"},
                          {4, "A1"},       {3, ""},       {1, ""}};
    for (const Case& c : cases) {
        int result = -1;
        EXPECT_EQ(listDevices(c.length, &result), c.list) << c.length;
        // The count tells that more are attached than were listed.
        EXPECT_EQ(result, 2) << c.length;
    }
}

TEST_F(DiscoveryTest, CountOnlyCallsLeaveTheBufferAlone) {
    tavixsim_attach("A1");
    tavixsim_attach("B22");
    EXPECT_EQ(tavix_find_devices(nullptr, 100), 2);
    char buffer[8] = "untouch";
    EXPECT_EQ(tavix_find_devices(buffer, 0), 2);
    EXPECT_EQ(tavix_find_devices(buffer, -1), 2);
    EXPECT_STREQ(buffer, "untouch");
}

TEST_F(DiscoveryTest, ALongSerialIsCutTo49Characters) {
    std::string serial(60, 'S');
    tavixsim_attach(serial.c_str());
    int result = -1;
    EXPECT_EQ(listDevices(200, &result), std::string(49, 'S'));
    EXPECT_EQ(result, 1);
}

TEST_F(DiscoveryTest, ForeignHardwareIsSkippedWithItsTrace) {
    tavixsim_attach_foreign("F1", "USB\\VID_1234&PID_0001");
    tavixsim_attach("T7");
    DebugOutputCapture capture;
    int result = -1;
    EXPECT_EQ(listDevices(100, &result), "T7");
    EXPECT_EQ(result, 1);
    std::string trace = capture.take();
#if defined(_WIN32)
    // Outside Wine the system may keep the output to itself.
    if (trace.empty()) GTEST_SKIP() << "debug output not observable here";
#endif
    EXPECT_NE(trace.find("Device found: USB\\VID_1234&PID_0001"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\nLooking for substring: VID_04D8&PID_F656\nNo match\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Match found!\n"), std::string::npos) << trace;
}

TEST_F(DiscoveryTest, HardwareIdsAreComparedInUpperCase) {
    tavixsim_attach_foreign("LOWER", "usb\\vid_04d8&pid_f656&rev_0001");
    tavixsim_attach_foreign("OTHER", "USB\\VID_04D8&PID_F657");
    int result = -1;
    EXPECT_EQ(listDevices(100, &result), "LOWER");
    EXPECT_EQ(result, 1);
}

TEST_F(DiscoveryTest, UnpluggedInstrumentsAreNotListed) {
    int first = tavixsim_attach("A1");
    tavixsim_attach("B22");
    tavixsim_unplug(first);
    int result = -1;
    EXPECT_EQ(listDevices(100, &result), "B22");
    EXPECT_EQ(result, 1);
    tavixsim_replug(first);
    EXPECT_EQ(tavix_get_num_attached(), 2);
}
