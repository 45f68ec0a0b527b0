// Selecting an instrument by position or serial, reading the selection back,
// and registering a window for device-change notifications.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TAVIXConnect.h"
#include "tavixsim.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

class SelectionTest : public testing::Test {
protected:
    void SetUp() override {
        tavixsim_reset();
        ASSERT_EQ(tavix_open(&handle), 0);
    }
    void TearDown() override {
        if (handle != nullptr) tavix_close(&handle);
        EXPECT_EQ(tavixsim_open_set_count(), 0);
    }

    // The selected serial with the call's status.
    std::string selected(int length, int32_t* status) {
        char buffer[128];
        std::memset(buffer, 0x7E, sizeof buffer);
        *status = tavix_get_selected_serial(handle, buffer, length);
        if (length <= 0) {
            EXPECT_EQ(buffer[0], 0x7E);
            return "<untouched>";
        }
        EXPECT_EQ(buffer[length], 0x7E) << "written beyond the length";
        return std::string(buffer, strnlen(buffer, sizeof buffer));
    }

    TAVIXLink* handle = nullptr;
};

// A window that can receive device-change messages (any non-null handle on
// POSIX, where the simulator stands in for user32).
class Window {
public:
    Window() {
#if defined(_WIN32)
        hwnd = CreateWindowExA(0, "STATIC", "tavix-test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
#else
        hwnd = this;
#endif
    }
    ~Window() {
#if defined(_WIN32)
        if (hwnd != nullptr) DestroyWindow(static_cast<HWND>(hwnd));
#endif
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    void* hwnd = nullptr;
};

// Registrations are counted by the simulator's user32 only.
bool registrationsVisible() {
#if defined(_WIN32)
    return false;
#else
    return true;
#endif
}

} // namespace

TEST_F(SelectionTest, ANewLinkSelectsTheFirstInstrument) {
    int32_t status = 0;
    EXPECT_EQ(selected(50, &status), "");
    EXPECT_EQ(status, TAVIX_ERR_NOT_FOUND);

    tavixsim_attach("first1");
    tavixsim_attach("SECOND");
    EXPECT_EQ(selected(50, &status), "FIRST1");
    EXPECT_EQ(status, TAVIX_OK);
}

TEST_F(SelectionTest, ByIndex) {
    tavixsim_attach("A1");
    tavixsim_attach("B22");
    struct Case {
        int index;
        const char* serial;
        int32_t status;
    };
    const Case cases[] = {{0, "A1", TAVIX_OK}, {1, "B22", TAVIX_OK}, {2, "", TAVIX_ERR_NOT_FOUND},
                          {5, "", TAVIX_ERR_NOT_FOUND}, {-1, "", TAVIX_ERR_NOT_FOUND}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ASSERT_EQ(tavix_select_index(handle, c.index), TAVIX_OK);
        int32_t status = 0;
        EXPECT_EQ(selected(50, &status), c.serial);
        EXPECT_EQ(status, c.status);
    }
    // An index past the list is found out when connecting.
    ASSERT_EQ(tavix_select_index(handle, 5), TAVIX_OK);
    EXPECT_EQ(tavix_connect(handle), TAVIX_ERR_NOT_FOUND);
    EXPECT_EQ(tavix_is_connected(handle), TAVIX_ERR_NOT_CONNECTED);
}

TEST_F(SelectionTest, BySerial) {
    tavixsim_attach("TVX9");
    struct Case {
        const char* serial;
        int32_t connect;
    };
    // Only the serial as listed (upper case) finds the instrument; the
    // selection itself is reported whether or not it is attached.
    const Case cases[] = {{"NOPE", TAVIX_ERR_NOT_FOUND}, {"tvx9", TAVIX_ERR_NOT_FOUND}, {"TVX", TAVIX_ERR_NOT_FOUND},
                          {"TVX9", TAVIX_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        ASSERT_EQ(tavix_select_serial(handle, const_cast<char*>(c.serial)), TAVIX_OK);
        int32_t status = -1;
        EXPECT_EQ(selected(50, &status), c.serial);
        EXPECT_EQ(status, TAVIX_OK);
        EXPECT_EQ(tavix_connect(handle), c.connect);
    }
    EXPECT_EQ(tavix_disconnect(handle), TAVIX_OK);
}

TEST_F(SelectionTest, NoSerialSelectsNoInstrument) {
    // Not even one whose device path has an empty serial field: that one
    // answers to the empty serial.
    tavixsim_attach("TVX9");
    tavixsim_attach("");
    ASSERT_EQ(tavix_select_serial(handle, nullptr), TAVIX_OK);
    int32_t status = -1;
    EXPECT_EQ(selected(50, &status), "");
    EXPECT_EQ(status, TAVIX_OK);
    EXPECT_EQ(tavix_connect(handle), TAVIX_ERR_NOT_FOUND);
    ASSERT_EQ(tavix_select_serial(handle, const_cast<char*>("")), TAVIX_OK);
    EXPECT_EQ(tavix_connect(handle), TAVIX_OK);
    EXPECT_EQ(tavix_disconnect(handle), TAVIX_OK);
}

TEST_F(SelectionTest, TheSelectedSerialIsCutToTheBuffer) {
    tavixsim_attach("ABCDEFGHIJ");
    int32_t status = -1;
    // Resolved by index from the device path, and stored by serial.
    EXPECT_EQ(selected(5, &status), "ABCD");
    EXPECT_EQ(status, TAVIX_OK);
    ASSERT_EQ(tavix_select_serial(handle, const_cast<char*>("KLMNOPQRST")), TAVIX_OK);
    EXPECT_EQ(selected(4, &status), "KLM");
    EXPECT_EQ(selected(1, &status), "");
    EXPECT_EQ(selected(0, &status), "<untouched>");
    EXPECT_EQ(status, TAVIX_OK);
}

TEST_F(SelectionTest, OneRegistrationPerLink) {
    Window first, second;
    ASSERT_NE(first.hwnd, nullptr);
    EXPECT_EQ(tavix_unregister_for_events(handle), TAVIX_OK); // none held
    EXPECT_EQ(tavix_register_for_events(handle, first.hwnd), TAVIX_OK);
    EXPECT_EQ(tavix_register_for_events(handle, second.hwnd), TAVIX_OK);
    if (registrationsVisible()) {
        EXPECT_EQ(tavixsim_notification_count(), 1);
    }
    // Without a window nothing changes.
    EXPECT_EQ(tavix_register_for_events(handle, nullptr), TAVIX_ERR_REGISTER_NOTIFICATION);
    if (registrationsVisible()) {
        EXPECT_EQ(tavixsim_notification_count(), 1);
    }
    EXPECT_EQ(tavix_unregister_for_events(handle), TAVIX_OK);
    if (registrationsVisible()) {
        EXPECT_EQ(tavixsim_notification_count(), 0);
    }
    EXPECT_EQ(tavix_unregister_for_events(handle), TAVIX_OK);
}

TEST_F(SelectionTest, ARefusedRegistrationHoldsNone) {
    if (!registrationsVisible()) GTEST_SKIP() << "the system's user32 cannot be told to refuse";
    Window window;
    ASSERT_EQ(tavix_register_for_events(handle, window.hwnd), TAVIX_OK);
    tavixsim_set_notification_refusal(1);
    EXPECT_EQ(tavix_register_for_events(handle, window.hwnd), TAVIX_ERR_REGISTER_NOTIFICATION);
    tavixsim_set_notification_refusal(0);
    EXPECT_EQ(tavixsim_notification_count(), 0);
    EXPECT_EQ(tavix_unregister_for_events(handle), TAVIX_OK);
}

TEST_F(SelectionTest, ClosingReleasesTheRegistration) {
    Window window;
    ASSERT_EQ(tavix_register_for_events(handle, window.hwnd), TAVIX_OK);
    EXPECT_EQ(tavix_close(&handle), TAVIX_OK);
    EXPECT_EQ(handle, nullptr);
    if (registrationsVisible()) {
        EXPECT_EQ(tavixsim_notification_count(), 0);
    }
}
