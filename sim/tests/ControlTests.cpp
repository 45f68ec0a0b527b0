// The control API: scripted answers, injection, the wire log, debug output,
// notification registrations and the bus's bookkeeping.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Instrument.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

using namespace simtest;

// Each script call queues the answer to one later request, and the model answers again once the
// queue is empty. The model's reply is recorded first, so that its return can be told from a
// scripted one.
TEST(Control, ScriptedAnswersReplaceTheModelsInTheOrderGiven) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    const Bytes request = packet({0xA5, 0x00});
    const std::vector<Bytes> model = instrument.ask(request);
    ASSERT_FALSE(model.empty());

    Bytes two(128, 0);
    // The script takes packets laid end to end at 64 bytes each, so offsets 64 and 65 are the
    // first two bytes of the second packet.
    two[0] = 0xA5, two[1] = 0x0E, two[64] = 0xA5, two[65] = 0x0F;
    ASSERT_EQ(0, tavixsim_script_answer(instrument.id, two.data(), 2, 0));
    // A count of 0 still takes a place in the queue: it uses up one request and answers it with
    // silence.
    ASSERT_EQ(0, tavixsim_script_answer(instrument.id, nullptr, 0, 0));
    EXPECT_EQ((std::vector<Bytes>{Bytes(two.begin(), two.begin() + 64), Bytes(two.begin() + 64, two.end())}),
              instrument.ask(request));
    EXPECT_TRUE(instrument.ask(request).empty()) << "a script of no packets answers nothing";
    EXPECT_EQ(model, instrument.ask(request)) << "then the model answers again";

    // The queued script is cleared before any request meets it, so the next answer has to be the
    // model's.
    ASSERT_EQ(0, tavixsim_script_answer(instrument.id, two.data(), 1, 0));
    ASSERT_EQ(0, tavixsim_clear_script(instrument.id));
    EXPECT_EQ(model, instrument.ask(request));

    // A script that also runs the request: the model acts on it (here: the
    // reboot into the bootloader) while the scripted packet is the answer.
    Bytes toBootloader(64, 0xFF);
    // Only bytes 0 and 2 are set; byte 1 and the rest keep the 0xFF of the fill.
    toBootloader[0] = 0xA5, toBootloader[2] = 0x00;
    ASSERT_EQ(0, tavixsim_script_answer(instrument.id, two.data(), 1, 1));
    EXPECT_EQ((std::vector<Bytes>{Bytes(two.begin(), two.begin() + 64)}), instrument.ask(toBootloader));
    // The scripted reply alone would not show that the model ran; the changed mode does.
    EXPECT_EQ(1, tavixsim_get_mode(instrument.id));
}

// One large write overfills the log by ten packets, and the packets' own numbers show which
// entries survived. Requests are then counted separately on OUT 0x01.
TEST(Control, WireLogKeepsTheNewestEntriesAndCountsRequests) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    tavixsim_log_clear(instrument.id);
    const size_t capacity = 65536, extra = 10;
    // That makes 65,546 packets of 64 bytes, 4,194,944 bytes in all.
    Bytes many((capacity + extra) * 64);
    // Each packet starts with its own index, so a log entry can be traced back to its place in the
    // write.
    for (size_t k = 0; k < capacity + extra; ++k) std::memcpy(&many[64 * k], &k, sizeof k);
    // The one write is logged as a separate entry for each 64-byte packet, which the count below
    // depends on.
    ASSERT_TRUE(instrument.write(0x02, many).ok);
    ASSERT_EQ(static_cast<int>(capacity), tavixsim_log_count(instrument.id));
    TavixSimLogEntry oldest, newest;
    ASSERT_EQ(0, tavixsim_log_get(instrument.id, 0, &oldest));
    ASSERT_EQ(0, tavixsim_log_get(instrument.id, static_cast<int>(capacity) - 1, &newest));
    size_t first = 0, last = 0;
    std::memcpy(&first, oldest.data, sizeof first);
    std::memcpy(&last, newest.data, sizeof last);
    // Packets 0 to 9 were dropped, so the oldest entry is packet 10 and the newest is packet
    // 65,545.
    EXPECT_EQ(extra, first);
    EXPECT_EQ(capacity + extra - 1, last);
    // Valid indexes end at capacity - 1, so capacity itself is the first one refused.
    EXPECT_EQ(-1, tavixsim_log_get(instrument.id, static_cast<int>(capacity), &oldest));
    EXPECT_EQ(0, tavixsim_writes(instrument.id)) << "only OUT 0x01 carries requests";

    instrument.ask(packet({0xA5, 0x00}));
    instrument.ask(packet({0xA5, 0x00}));
    EXPECT_EQ(2, tavixsim_writes(instrument.id));
    // Clearing resets the entries and the request count together; both are checked because they
    // are kept separately.
    ASSERT_EQ(0, tavixsim_log_clear(instrument.id));
    EXPECT_EQ(0, tavixsim_log_count(instrument.id));
    EXPECT_EQ(0, tavixsim_writes(instrument.id));
}

// Every case is a call that must return -1. The lambdas capture by reference and run only in the
// loop below, so the locals they use have to outlive the table.
TEST(Control, BadArgumentsAndUnknownIdsAreRefused) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    const int id = instrument.id, unknown = id + 7;
    // One byte longer than a packet, so the oversized injection still points at 65 readable bytes.
    unsigned char bytes[65] = {0xA5};
    // Deliberately too short for a device path.
    char text[8];
    TavixSimLogEntry entry;
    // The limits are probed closely where they are known: the flash read starts on the last byte
    // and asks for two, and log index 1 << 20 (1,048,576) lies above the 65,536 entries a log can
    // hold.
    const struct {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"inject on an OUT pipe", [&] { return tavixsim_inject(id, 0x01, bytes, 1); }},
        {"inject more than a packet", [&] { return tavixsim_inject(id, 0x81, bytes, 65); }},
        {"script without packets", [&] { return tavixsim_script_answer(id, nullptr, 1, 0); }},
        {"version text 4", [&] { return tavixsim_set_version_text(id, 4, "x"); }},
        {"mode 2", [&] { return tavixsim_set_mode(id, 2); }},
        {"five probes", [&] { return tavixsim_set_probe_count(id, 5); }},
        {"negative latency", [&] { return tavixsim_set_latency_us(id, -1); }},
        {"flash beyond its end", [&] { return tavixsim_flash_read(id, TAVIXSIM_FLASH_SIZE - 1, bytes, 2); }},
        {"path that does not fit", [&] { return tavixsim_device_path(id, text, sizeof text); }},
        {"log entry that is not there", [&] { return tavixsim_log_get(id, 1 << 20, &entry); }},
        {"serial that is no file name", [&] { return tavixsim_attach("a/b"); }},
        {"no serial", [&] { return tavixsim_attach(nullptr); }},
        {"unknown id: unplug", [&] { return tavixsim_unplug(unknown); }},
        {"unknown id: inject", [&] { return tavixsim_inject(unknown, 0x81, bytes, 1); }},
        {"unknown id: log", [&] { return tavixsim_log_count(unknown); }},
        {"unknown id: mode", [&] { return tavixsim_get_mode(unknown); }},
        {"unknown id: path", [&] { return tavixsim_device_path(unknown, text, sizeof text); }},
    };
    for (const auto& c : cases) EXPECT_EQ(-1, c.call()) << c.what;
    // A lookup by serial uses -1 for "not found", which cannot be mistaken for an id because ids
    // start at 0.
    EXPECT_EQ(-1, tavixsim_find("nobody"));
    EXPECT_EQ(id, tavixsim_find("SIM0001"));
}

// Erased flash reads as 0xFF. Only the first and the last 16 bytes are sampled, which also shows
// that a read may end exactly at the end of the flash.
TEST(Control, FlashIsErasedAtFirst) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    unsigned char start[16], end[16];
    ASSERT_EQ(0, tavixsim_flash_read(instrument.id, 0, start, sizeof start));
    ASSERT_EQ(0, tavixsim_flash_read(instrument.id, TAVIXSIM_FLASH_SIZE - sizeof end, end, sizeof end));
    EXPECT_EQ(Bytes(16, 0xFF), Bytes(start, start + 16));
    EXPECT_EQ(Bytes(16, 0xFF), Bytes(end, end + 16));
}

// The plain reset leaves no instrument at all, while the default reset leaves exactly one, with id
// 0.
TEST(Control, ResetsEmptyOrRestoreTheBus) {
    tavixsim_attach("EXTRA");
    ASSERT_EQ(0, tavixsim_reset());
    EXPECT_EQ(0, tavixsim_count());
    EXPECT_EQ(-1, tavixsim_find("EXTRA"));
    ASSERT_EQ(0, tavixsim_reset_default());
    EXPECT_EQ(1, tavixsim_count());
    EXPECT_EQ(0, tavixsim_find(TAVIXSIM_DEFAULT_SERIAL));
    // The default instrument holds id 0, so the next attach gets 1, although "EXTRA" was attached
    // before the resets.
    EXPECT_EQ(1, tavixsim_attach("SECOND")) << "ids count from 0 again after a reset";
}

TEST(Control, DebugOutputIsCollectedUntilTaken) {
    char text[64];
#if defined(_WIN32)
    // On Windows the simulator collects nothing, so there is never any text to take.
    EXPECT_EQ(0, tavixsim_take_debug_output(text, sizeof text));
#else
    typedef void (*Output)(const char*);
    // The function is looked up by name at run time, so the test calls whatever the process
    // exports under it.
    Output output = reinterpret_cast<Output>(dlsym(RTLD_DEFAULT, "OutputDebugStringA"));
    ASSERT_NE(nullptr, output) << "the library finds it in the process";
    // Discards text left by earlier code, so that the length below counts only these two calls.
    tavixsim_take_debug_output(nullptr, 0);
    output("Device found: ");
    output("USB\\VID_04D8&PID_F656\n");
    // Pieces are joined without a separator: 14 characters and 22, newline included, make 36. The
    // terminator is not counted.
    EXPECT_EQ(36, tavixsim_take_debug_output(text, sizeof text));
    EXPECT_STREQ("Device found: USB\\VID_04D8&PID_F656\n", text);
    EXPECT_EQ(0, tavixsim_take_debug_output(text, sizeof text));
    output("0123456789");
    // A buffer of 4 holds three characters and the terminator, and the result is the number of
    // characters stored.
    EXPECT_EQ(3, tavixsim_take_debug_output(text, 4));
    EXPECT_STREQ("012", text);
#endif
}

#if !defined(_WIN32)
TEST(Control, NotificationRegistrationsAreHeldAndCounted) {
    const Procedures& p = procs();
    // Counts are compared with this starting value, as other code in the process may hold
    // registrations of its own.
    const int before = tavixsim_notification_count();
    DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
    filter.dbcc_size = 32;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // Its address merely serves as a window handle that is not null.
    int window = 0;
    HDEVNOTIFY handle = p.RegisterDeviceNotificationA(&window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(before + 1, tavixsim_notification_count());
    EXPECT_TRUE(p.UnregisterDeviceNotification(handle));
    EXPECT_EQ(before, tavixsim_notification_count());
    SetLastError(0);
    // The first call used the handle up, so the second has to fail and leave the count alone.
    EXPECT_FALSE(p.UnregisterDeviceNotification(handle));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

    // While refusal is on, even the arguments that worked above are turned down.
    ASSERT_EQ(0, tavixsim_set_notification_refusal(1));
    SetLastError(0);
    EXPECT_EQ(nullptr, p.RegisterDeviceNotificationA(&window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    ASSERT_EQ(0, tavixsim_set_notification_refusal(0));
    SetLastError(0);
    // With refusal off again, the null window alone causes the failure.
    EXPECT_EQ(nullptr, p.RegisterDeviceNotificationA(nullptr, &filter, DEVICE_NOTIFY_WINDOW_HANDLE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(before, tavixsim_notification_count());
}
#endif
