// System and probe information against the simulated instrument: the exact
// requests, the decoding of every reply layout, serial texts, readiness,
// the multi-packet plug-in serials and the reboot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e/CommandTable.h"

namespace tavixtest {
namespace {

// A reboot request fills its whole packet: byte 0 is the sync byte 0xA5, byte 2 selects the
// variant, and the remaining bytes, the identifier in byte 1 included, are 0xFF. The table passes
// 0xFF for a plain reboot and 0x00 for the bootloader.
Packet allFF(uint8_t byte2) {
    Packet p;
    p.fill(0xFF);
    p[0] = 0xA5;
    p[2] = byte2;
    return p;
}

// Each row pairs a call with the exact request it must send and an answer for it. Numbers go high
// byte first: 37.256 degrees become 3726 hundredths, sent as 0E 8E, and the read rate 100000 is
// 0x000186A0, sent as 00 01 86 A0 from byte 3. Probe number 0x103 fills bytes 2 and 3. Both the
// table tests and the busy test take their rows from here, so a new row extends both.
std::vector<CommandCase> systemInfoCommands() {
    const Packet ack = statusPacket(0);
    return {
        {"set_heater_temperature", [](TAVIXLink* h) { return tavix_set_heater_temperature(h, 2, 37.256); },
         request({0xA5, 0x0D, 0x00, 0x02, 0x0E, 0x8E}), ReplyKind::Ack, ack, false},
        {"set_heater_temperature_rounds_half_up",
         [](TAVIXLink* h) { return tavix_set_heater_temperature(h, 1, 0.004); },
         request({0xA5, 0x0D, 0x00, 0x01, 0x00, 0x00}), ReplyKind::Ack, ack, false},
        {"probe_set_read_rate", [](TAVIXLink* h) { return tavix_probe_set_read_rate(h, 100000); },
         request({0xA5, 0x10, 0x00, 0x00, 0x01, 0x86, 0xA0}), ReplyKind::Ack, ack, false},
        {"probe_set_read_rate_unsigned", [](TAVIXLink* h) { return tavix_probe_set_read_rate(h, -1); },
         request({0xA5, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}), ReplyKind::Ack, ack, false},
        {"is_probe_present", [](TAVIXLink* h) { return tavix_is_probe_present(h, 0x103); },
         request({0xA5, 0xE2, 0x01, 0x03}), ReplyKind::Ack, ack, false},
        {"reboot", [](TAVIXLink* h) { return tavix_reboot(h); }, allFF(0xFF), ReplyKind::Reboot, ack, false},
        {"reboot_to_bootloader", [](TAVIXLink* h) { return tavix_reboot_to_bootloader(h); }, allFF(0x00),
         ReplyKind::Reboot, ack, false},
        {"get_heater_temperature",
         [](TAVIXLink* h) {
             // The lambda hands back just the status; the decoded temperatures are checked in
             // SystemInfoHeater.
             double a, b;
             return tavix_get_heater_temperature(h, 2, &a, &b);
         },
         request({0xA5, 0x0E, 0x00, 0x02}), ReplyKind::Data, packet({0xA5, 0x0E, 0x00, 0x02}), false},
        {"get_current_timestamp",
         [](TAVIXLink* h) {
             unsigned long long t;
             return tavix_get_current_timestamp(h, &t);
         },
         request({0xA5, 0xE0, 0x00, 0x00}), ReplyKind::Data, packet({0xA5, 0xE0}), false},
        {"get_system_status",
         [](TAVIXLink* h) {
             // All nine outputs are null here, since the row is about the request and the status.
             // SystemInfoStatus checks the decoding.
             return tavix_get_system_status(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
         },
         request({0xA5, 0xE1, 0x00, 0x00}), ReplyKind::Data, packet({0xA5, 0xE1}), false},
        {"get_number_of_probes",
         [](TAVIXLink* h) {
             uint8_t n;
             return tavix_get_number_of_probes(h, &n, nullptr, nullptr);
         },
         request({0xA5, 0xE2, 0x00, 0x00}), ReplyKind::Data, packet({0xA5, 0xE2, 0x00, 0x02}), false},
        {"get_probe_serial",
         [](TAVIXLink* h) {
             // A probe's serial starts at byte 4, because byte 3 of the answer echoes the probe
             // number. The field runs to byte 63, so 60 bytes and a terminator fit into this
             // buffer.
             char text[80];
             return tavix_get_probe_serial(h, 1, text, sizeof text);
         },
         request({0xA5, 0xE3, 0x00, 0x01}), ReplyKind::Data, packet({0xA5, 0xE3, 0x00, 0x01, 'P'}), false},
        {"get_probe_service_date",
         [](TAVIXLink* h) {
             // The service date shares identifier 0xE3 with the probe serial; byte 2 tells them
             // apart, 1 for the date and 0 for the serial.
             int a, b, c;
             return tavix_get_probe_service_date(h, 1, &a, &b, &c);
         },
         request({0xA5, 0xE3, 0x01, 0x01}), ReplyKind::Data, packet({0xA5, 0xE3, 0x01, 0x01}), false},
        {"get_controller_serial",
         [](TAVIXLink* h) {
             // There is no probe to echo, so the controller's serial starts at byte 3, one byte
             // earlier than a probe's.
             char text[80];
             return tavix_get_controller_serial(h, text, sizeof text);
         },
         request({0xA5, 0xE5, 0x00, 0x00}), ReplyKind::Data, packet({0xA5, 0xE5, 0x00, 'C'}), false},
        {"is_system_ready",
         [](TAVIXLink* h) {
             bool ready;
             uint8_t detail;
             return tavix_is_system_ready(h, &ready, &detail);
         },
         request({0xA5, 0xED, 0x00, 0x00}), ReplyKind::Ready, packet({0xA5, 0xED, 0x03}), false},
    };
}

INSTANTIATE_TEST_SUITE_P(SystemInfo, CommandTable, ::testing::ValuesIn(systemInfoCommands()), commandCaseName);

// Takes the same rows as the table tests. The plug-in serials command has no row, so its refusal
// is checked in the next test.
TEST(SystemInfoBusy, EveryCommandIsRefusedWhileOneWaits) { expectAllBusyWhileOneWaits(systemInfoCommands()); }

// A refused call does not treat all outputs alike: the probe and controller serials become empty
// strings, while the plug-in serials buffer and the readiness outputs keep what they held. Callers
// can see this difference, so a change to the busy path must preserve it.
TEST(SystemInfoBusy, SerialTextsAreEmptiedAndOtherOutputsKept) {
    SimLinkOptions options;
    options.readTimeoutMs = 300;
    SimLink link(options);
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    // With the simulator's own answer held back, tavix_reset_preamp is still waiting when the four
    // other calls are made. The status packet passed to runWhileWaiting then lets it finish.
    tavixsim_set_fault(link.sim, TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1);
    // Starting from "old" separates a buffer that was emptied from one that was not touched. The
    // values true and 0xEE below do the same for the readiness outputs.
    char probe[8] = "old", controller[8] = "old", plugins[8] = "old";
    bool ready = true;
    uint8_t detail = 0xEE;
    int32_t status = runWhileWaiting(
        link, [&] { return tavix_reset_preamp(link.handle); },
        [&] {
            EXPECT_EQ(tavix_get_probe_serial(link.handle, 1, probe, sizeof probe), TAVIX_ERR_BUSY);
            EXPECT_EQ(tavix_get_controller_serial(link.handle, controller, sizeof controller), TAVIX_ERR_BUSY);
            EXPECT_EQ(tavix_get_plugin_serials(link.handle, plugins, sizeof plugins), TAVIX_ERR_BUSY);
            EXPECT_EQ(tavix_is_system_ready(link.handle, &ready, &detail), TAVIX_ERR_BUSY);
        },
        {statusPacket(0)});
    // The four refusals must not disturb the waiting command, which still receives its own answer.
    EXPECT_EQ(status, TAVIX_OK);
    EXPECT_EQ(probe[0], '\0');
    EXPECT_EQ(controller[0], '\0');
    EXPECT_STREQ(plugins, "old");
    EXPECT_TRUE(ready);
    EXPECT_EQ(detail, 0xEE);
}

// ---- Reboot ------------------------------------------------------------------

TEST(SystemInfoReboot, StatusComesFromByte2WhateverByte1Holds) {
    // Reboot answers are judged by byte 2 alone: 0x00 and 0x01 are success, 0x03 is a device code,
    // and 0xFF announces a message text. Byte 1 takes a different value in each of the four
    // answers to show that it has no say.
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({packet({0xA5, 0x77, 0x00})});
    EXPECT_EQ(tavix_reboot(link.handle), TAVIX_OK);
    link.scriptAnswer({packet({0xA5, 0xFF, 0x03})});
    EXPECT_EQ(tavix_reboot_to_bootloader(link.handle), TAVIX_ERR_DEVICE_CODE_3);
    // With 0xFF in byte 2 the text is read from byte 6, after three bytes that are zero here.
    Packet withText = packet({0xA5, 0x00, 0xFF, 0x00, 0x00, 0x00, 'f', 'l', 'a', 's', 'h'});
    link.scriptAnswer({withText});
    EXPECT_EQ(tavix_reboot(link.handle), TAVIX_ERR_DEVICE_MESSAGE);
    EXPECT_EQ(lastErrorText(link.handle), "flash");
    link.scriptAnswer({packet({0xA5, 0x12, 0x01})});
    EXPECT_EQ(tavix_reboot(link.handle), TAVIX_OK);
    // The earlier "flash" must be gone: a command that succeeds leaves no old error text behind.
    EXPECT_EQ(lastErrorText(link.handle), "");
}

// ---- Replies with values -------------------------------------------------------

TEST(SystemInfoHeater, TwoTemperaturesInHundredths) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    double a = 0, b = 0;
    // Two 16-bit values, high byte first, follow the echoed probe: 0x0E8E is 3726, so 37.26, and
    // 0x0064 is 100, so 1.0.
    link.scriptAnswer({packet({0xA5, 0x0E, 0x00, 0x02, 0x0E, 0x8E, 0x00, 0x64})});
    ASSERT_EQ(tavix_get_heater_temperature(link.handle, 2, &a, &b), TAVIX_OK);
    EXPECT_DOUBLE_EQ(a, 37.26);
    EXPECT_DOUBLE_EQ(b, 1.0);
    // The answer for another probe is not this probe's.
    link.scriptAnswer({packet({0xA5, 0x0E, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF})});
    // Byte 3 echoes probe 3 although probe 2 was asked. The outputs must stay as they were; the
    // check of the first one comes after the next call.
    EXPECT_EQ(tavix_get_heater_temperature(link.handle, 2, &a, &b), TAVIX_ERR_BAD_RESPONSE);
    link.scriptAnswer({packet({0xA5, 0x0E, 0x00, 0x02, 0xFF, 0xFF, 0x00, 0x00})});
    // The probe number is cut to its low byte, so 0x102 matches an echo of 2. The first output is
    // null, so its 0xFFFF is dropped and `a` still holds 37.26, which also proves that the
    // rejected answer above did not overwrite it.
    ASSERT_EQ(tavix_get_heater_temperature(link.handle, 0x102, nullptr, &b), TAVIX_OK);
    EXPECT_DOUBLE_EQ(a, 37.26);
    EXPECT_DOUBLE_EQ(b, 0.0);
}

// Multi-byte fields are read high byte first, and scale and sign differ by field. The same
// 0x00003039 (12345) gives 123.45 as hundredths and 12.345 as thousandths. The fourth field is
// unsigned, so 0xFFFFFFFF gives 4294967.295, while the fifth is signed, so 0xFFFFFFF6 gives -10. A
// flag byte of 2 counts as true.
TEST(SystemInfoStatus, NineOutputsDecoded) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({packet({0xA5, 0xE1, 0x00, 0x02,     // 1: true
                               0x00, 0x00, 0x30, 0x39,     // 2: 123.45
                               0x00, 0x00, 0x30, 0x39,     // 3: 12.345
                               0xFF, 0xFF, 0xFF, 0xFF,     // 4: 4294967.295
                               0xFF, 0xFF, 0xFF, 0xF6,     // 5: -10
                               0xC8, 0x00, 0x07, 0xFE})}); // 6: 200, 7: false, 8: 7, 9: 254
    // Both flags start as the opposite of what is expected, so an output that is not written fails
    // the test.
    bool o1 = false, o7 = true;
    double o2 = 0, o3 = 0, o4 = 0;
    int o5 = 0;
    uint8_t o6 = 0, o8 = 0, o9 = 0;
    ASSERT_EQ(tavix_get_system_status(link.handle, &o1, &o2, &o3, &o4, &o5, &o6, &o7, &o8, &o9), TAVIX_OK);
    EXPECT_TRUE(o1);
    EXPECT_DOUBLE_EQ(o2, 123.45);
    EXPECT_DOUBLE_EQ(o3, 12.345);
    EXPECT_DOUBLE_EQ(o4, 4294967.295);
    EXPECT_EQ(o5, -10);
    EXPECT_EQ(o6, 200);
    EXPECT_FALSE(o7);
    EXPECT_EQ(o8, 7);
    EXPECT_EQ(o9, 254);
}

TEST(SystemInfoValues, TimeStampProbesAndServiceDate) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    unsigned long long t = 0;
    // Eight different bytes from byte 3 on, so that a swapped or shifted byte would change the
    // result.
    link.scriptAnswer({packet({0xA5, 0xE0, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08})});
    ASSERT_EQ(tavix_get_current_timestamp(link.handle, &t), TAVIX_OK);
    EXPECT_EQ(t, 0x0102030405060708ull);

    uint8_t count = 0;
    bool f1 = true, f2 = false;
    // Byte 3 is the count, and bytes 4 and 5 are the two flags, where 2 counts as true just as 1
    // would.
    link.scriptAnswer({packet({0xA5, 0xE2, 0x00, 0x03, 0x00, 0x02})});
    ASSERT_EQ(tavix_get_number_of_probes(link.handle, &count, &f1, &f2), TAVIX_OK);
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(f1);
    EXPECT_TRUE(f2);

    // Three signed 32-bit numbers follow the echoed probe from byte 4 on: 0x07E8 is 2024, 0x0C is
    // 12, and four 0xFF bytes are -1, passed on without a range check.
    int d1 = 0, d2 = 0, d3 = 0;
    link.scriptAnswer(
        {packet({0xA5, 0xE3, 0x01, 0x04, 0x00, 0x00, 0x07, 0xE8, 0x00, 0x00, 0x00, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF})});
    ASSERT_EQ(tavix_get_probe_service_date(link.handle, 4, &d1, &d2, &d3), TAVIX_OK);
    EXPECT_EQ(d1, 2024);
    EXPECT_EQ(d2, 12);
    EXPECT_EQ(d3, -1);
    link.scriptAnswer({packet({0xA5, 0xE3, 0x01, 0x05, 0x00, 0x00, 0x00, 0x01})});
    EXPECT_EQ(tavix_get_probe_service_date(link.handle, 4, &d1, &d2, &d3), TAVIX_ERR_BAD_RESPONSE);
    // The answer for probe 5 carried a 1 in this place; a rejected answer must not reach the
    // outputs.
    EXPECT_EQ(d1, 2024);
}

// ---- Serial texts --------------------------------------------------------------

// A serial field filled from `start` with `text`, the rest of the packet
// with a pattern that contains zero bytes (copied like any other byte).
Packet serialReply(Packet p, int start, const std::string& text) {
    // Zero bytes inside the field catch a copy that stops at the first zero. For the probe reply,
    // whose 13 characters fill bytes 4 to 16, byte 17 is 'r' and byte 18 is zero.
    for (size_t i = static_cast<size_t>(start); i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(i % 3 == 0 ? 0 : 'a' + i % 26);
    // Written after the pattern, which it overwrites. The text has to fit between `start` and the
    // end of the packet, as nothing here checks it.
    for (size_t i = 0; i < text.size(); ++i) p[static_cast<size_t>(start) + i] = static_cast<uint8_t>(text[i]);
    return p;
}

// One scripted answer with the buffer length handed to the call, and the status and buffer
// contents that must result.
struct SerialCase {
    const char* name;
    bool controller; // controller serial, else probe 1
    Packet reply;
    int length; // handed to the call
    int32_t status;
    // On success this is the smaller of the field size and `length` - 1; the field has 60 bytes
    // for a probe and 61 for the controller.
    int copied; // bytes of the field expected before the zero byte; -1: buffer untouched
};

// Lets GoogleTest print a failing case by its name instead of dumping the bytes of the structure.
std::ostream& operator<<(std::ostream& os, const SerialCase& c) { return os << c.name; }

class SystemInfoSerial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SystemInfoSerial, RawBytesCutToTheBufferAndTerminated) {
    const SerialCase& c = GetParam();
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({c.reply});
    // As large as the greatest length in the cases, so no case tells the library about more room
    // than there is.
    char text[100];
    std::memset(text, 'x', sizeof text);

    int32_t status = c.controller ? tavix_get_controller_serial(link.handle, text, c.length)
                                  : tavix_get_probe_serial(link.handle, 1, text, c.length);

    EXPECT_EQ(status, c.status);
    // The expected picture starts as all 'x', then takes the copied bytes and the terminator. For
    // probe_cut_to_4 that is "PRB-", a zero byte and 95 times 'x'.
    std::string expected(sizeof text, 'x');
    if (c.copied >= 0) {
        int start = c.controller ? 3 : 4;
        for (int i = 0; i < c.copied; ++i) expected[static_cast<size_t>(i)] = static_cast<char>(c.reply[start + i]);
        expected[static_cast<size_t>(c.copied)] = '\0';
    }
    // Compares all 100 bytes by size, not as C strings, so bytes after an embedded zero and writes
    // past the given length are seen too.
    EXPECT_EQ(std::string(text, sizeof text), expected);
}

// Byte 3 is 1 to match the probe the test asks for. The case another_probe_empties changes it to
// 2, which must be rejected.
const Packet PROBE_REPLY = serialReply(packet({0xA5, 0xE3, 0x00, 0x01}), 4, "PRB-000012345");
const Packet CONTROLLER_REPLY = serialReply(packet({0xA5, 0xE5, 0x00}), 3, "CTL-42");

// The lengths sit on the edges: 62 holds the 61 controller bytes plus the terminator, 1 has room
// for the terminator alone, and 0 or less writes nothing yet still succeeds. A failed call empties
// the buffer, unless the length leaves no room even for a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemInfoSerial,
    ::testing::Values(
        SerialCase{"probe_cut_to_4", false, PROBE_REPLY, 5, TAVIX_OK, 4},
        SerialCase{"probe_whole_field", false, PROBE_REPLY, 100, TAVIX_OK, 60},
        SerialCase{"controller_whole_field", true, CONTROLLER_REPLY, 100, TAVIX_OK, 61},
        SerialCase{"controller_exactly_fits", true, CONTROLLER_REPLY, 62, TAVIX_OK, 61},
        SerialCase{"length_1_is_empty", true, CONTROLLER_REPLY, 1, TAVIX_OK, 0},
        SerialCase{"length_0_untouched", true, CONTROLLER_REPLY, 0, TAVIX_OK, -1},
        SerialCase{"negative_length_untouched", false, PROBE_REPLY, -5, TAVIX_OK, -1},
        SerialCase{"another_probe_empties", false, withByte(PROBE_REPLY, 3, 2), 100, TAVIX_ERR_BAD_RESPONSE, 0},
        SerialCase{"refusal_empties", true, statusPacket(2), 100, TAVIX_ERR_INVALID_PARAMETER, 0},
        SerialCase{"refusal_with_length_0_untouched", false, statusPacket(2), 0, TAVIX_ERR_INVALID_PARAMETER, -1}),
    [](const ::testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.name); });

// A null buffer drops the text but not the exchange: both calls send their request, and the second
// still reports the instrument's status 3.
TEST(SystemInfoSerialNullBuffer, StillAsks) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({CONTROLLER_REPLY});
    EXPECT_EQ(tavix_get_controller_serial(link.handle, nullptr, 100), TAVIX_OK);
    link.scriptAnswer({statusPacket(3)});
    EXPECT_EQ(tavix_get_probe_serial(link.handle, 1, nullptr, 100), TAVIX_ERR_DEVICE_CODE_3);
    EXPECT_EQ(link.writes().size(), 2u);
}

// ---- Readiness -------------------------------------------------------------------

struct ReadyCase {
    const char* name;
    // The version the link sees decides what a not-ready answer yields as detail: 0.0.7 gives byte
    // 5, while 0.1.4 and 0.0.0 give 0.
    const char* firmware;
    Packet reply;
    int32_t status;
    bool ready;
    int detail; // -1: untouched
};

// Names the case in GoogleTest's output, as for SerialCase.
std::ostream& operator<<(std::ostream& os, const ReadyCase& c) { return os << c.name; }

class SystemInfoReady : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(SystemInfoReady, ReadyOrTheReasonItIsNot) {
    const ReadyCase& c = GetParam();
    SimLinkOptions options;
    // Has to be set before the link is built, because SimLink connects while it is constructed.
    options.firmware = c.firmware;
    SimLink link(options);
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({c.reply});
    // Starts as the opposite of the expected value. The failing cases expect false, so the call
    // must write this output even when it returns an error.
    bool ready = !c.ready;
    uint8_t detail = 0xEE;
    EXPECT_EQ(tavix_is_system_ready(link.handle, &ready, &detail), c.status);
    EXPECT_EQ(ready, c.ready);
    // In the failing cases `detail` must keep its 0xEE, unlike `ready`.
    EXPECT_EQ(detail, c.detail < 0 ? 0xEE : c.detail);
}

// Not ready has an identifier of its own, 0xEC instead of 0xED. The 4 in byte 2 and the 9 in byte
// 5 differ, so the detail shows which byte was used.
const Packet NOT_READY = packet({0xA5, 0xEC, 0x04, 0x00, 0x00, 0x09});

// A ready answer gives byte 2 as the detail, whatever the firmware. A status packet is not an
// accepted answer here: status 2 ends as TAVIX_ERR_BAD_RESPONSE, where the serial calls report
// TAVIX_ERR_INVALID_PARAMETER.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemInfoReady,
    ::testing::Values(ReadyCase{"ready", "0.1.4", packet({0xA5, 0xED, 0x07}), TAVIX_OK, true, 7},
                      ReadyCase{"ready_on_old_firmware", "0.0.7", packet({0xA5, 0xED, 0x00}), TAVIX_OK, true, 0},
                      ReadyCase{"not_ready", "0.1.4", NOT_READY, TAVIX_OK, false, 0},
                      ReadyCase{"not_ready_firmware_unknown", "0.0.0", NOT_READY, TAVIX_OK, false, 0},
                      ReadyCase{"not_ready_old_firmware_gives_byte5", "0.0.7", NOT_READY, TAVIX_OK, false, 9},
                      ReadyCase{"other_status", "0.1.4", statusPacket(2), TAVIX_ERR_BAD_RESPONSE, false, -1},
                      ReadyCase{"other_answer", "0.1.4", packet({0xA5, 0xE1, 0x04}), TAVIX_ERR_BAD_RESPONSE, false, -1},
                      ReadyCase{"bad_sync", "0.1.4", packet({0x5A, 0xED, 0x07}), TAVIX_ERR_BAD_SYNC, false, -1}),
    [](const ::testing::TestParamInfo<ReadyCase>& info) { return std::string(info.param.name); });

// ---- Plug-in serials -----------------------------------------------------------

// A serials packet: `last` marks the end of the list; the payload is bytes
// 3 to 63, here a pattern offset by `seed` so packets differ.
Packet serialsPacket(bool last, uint8_t seed) {
    Packet p = packet({0xA5, 0xE6, static_cast<uint8_t>(last ? 1 : 0)});
    // Byte i holds `seed` + i, so the payload of a packet with seed 1 begins with 4.
    for (size_t i = 3; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seed + i);
    return p;
}

// The text the library should assemble: the 61 payload bytes of each packet joined without
// separators. They are appended by length, so a zero byte would not cut them short.
std::string payloadOf(const std::vector<Packet>& packets) {
    std::string s;
    for (const Packet& p : packets) s.append(reinterpret_cast<const char*>(p.data()) + 3, 61);
    return s;
}

// One request brings the whole list; later packets follow without being asked for.
const Packet SERIALS_REQUEST = request({0xA5, 0xE6});

TEST(SystemInfoPluginSerials, TwoPacketsIntoALength100Buffer) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    std::vector<Packet> packets = {serialsPacket(false, 0x10), serialsPacket(true, 0x40)};
    link.scriptAnswer(packets);
    char text[128];
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(tavix_get_plugin_serials(link.handle, text, 100), TAVIX_OK);
    // Two packets carry 122 bytes, of which 99 fit before the terminator: all 61 of the first and
    // 38 of the second. The last 28 bytes of the buffer lie beyond the given length and must stay
    // 'x'.
    std::string expected = payloadOf(packets).substr(0, 99) + std::string(1, '\0') + std::string(28, 'x');
    EXPECT_EQ(std::string(text, sizeof text), expected);
    expectWrites(link, {SERIALS_REQUEST});
}

TEST(SystemInfoPluginSerials, SkipsForeignPacketsAndAcknowledgements) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    Packet first = serialsPacket(false, 1), last = serialsPacket(true, 2);
    // Of these six packets two belong to the list. The foreign identifier and the wrong sync byte
    // are passed over even though byte 2 is 1 in both, which would otherwise end the list early.
    // Statuses 0 and 1 are acknowledgements and do not end it either.
    link.scriptAnswer({packet({0xA5, 0x77, 0x01}), withByte(serialsPacket(true, 9), 0, 0x5A), statusPacket(1), first,
                       statusPacket(0), last});
    char text[200];
    ASSERT_EQ(tavix_get_plugin_serials(link.handle, text, sizeof text), TAVIX_OK);
    // 123 is twice 61 bytes plus the terminator.
    EXPECT_EQ(std::string(text, 123), payloadOf({first, last}) + std::string(1, '\0'));
}

TEST(SystemInfoPluginSerials, ARefusalEndsItWithWhatCameBefore) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    Packet first = serialsPacket(false, 1);
    // An error status, unlike an acknowledgement, ends the list at once. The packet behind it must
    // not be added, so the terminator is expected right after the first 61 bytes.
    link.scriptAnswer({first, statusPacket(0xFF, "no plug-ins"), serialsPacket(true, 2)});
    char text[200];
    EXPECT_EQ(tavix_get_plugin_serials(link.handle, text, sizeof text), TAVIX_ERR_DEVICE_MESSAGE);
    EXPECT_EQ(std::string(text, 62), payloadOf({first}) + std::string(1, '\0'));
    EXPECT_EQ(lastErrorText(link.handle), "no plug-ins");
}

// A full buffer ends the copying but not the reading. If the call returned early, the packets
// still on their way could be taken for the answer to the next command.
TEST(SystemInfoPluginSerials, KeepsConsumingUpToTheLastPacket) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    std::vector<Packet> packets = {serialsPacket(false, 1), serialsPacket(false, 2), serialsPacket(true, 3)};
    char text[8];
    std::memset(text, 'x', sizeof text);
    // Room for nothing, for the terminator alone, and for four bytes plus the terminator. The same
    // answer is scripted anew for each pass.
    for (int length : {0, 1, 5}) {
        SCOPED_TRACE(length);
        link.scriptAnswer(packets);
        ASSERT_EQ(tavix_get_plugin_serials(link.handle, text, length), TAVIX_OK);
        if (length > 0) {
            EXPECT_EQ(std::string(text, static_cast<size_t>(length)),
                      payloadOf(packets).substr(0, static_cast<size_t>(length - 1)) + std::string(1, '\0'));
        }
        // Index 5 lies outside even the longest of the three lengths, so it must keep its 'x'.
        EXPECT_EQ(text[5], 'x');
    }
    EXPECT_EQ(text[0], 0x04); // the first payload byte of the first packet
    link.scriptAnswer(packets);
    // A null buffer must not shorten the reading either.
    ASSERT_EQ(tavix_get_plugin_serials(link.handle, nullptr, 100), TAVIX_OK);
    // Every packet of each list was taken: the next command gets its own answer.
    link.scriptAnswer({statusPacket(0)});
    EXPECT_EQ(tavix_reset_preamp(link.handle), TAVIX_OK);
}

TEST(SystemInfoPluginSerials, AListThatNeverEndsIsCutOff) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    // None of the 70 packets is marked as the last, and there are more of them than the call is
    // willing to take. It therefore gives up with TAVIX_ERR_BAD_RESPONSE, not with a time-out.
    std::vector<Packet> endless(70, serialsPacket(false, 1));
    link.scriptAnswer(endless);
    char text[32];
    EXPECT_EQ(tavix_get_plugin_serials(link.handle, text, sizeof text), TAVIX_ERR_BAD_RESPONSE);
    // The 31 bytes that fit all come from the first packet, and they stay in the buffer although
    // the call fails.
    EXPECT_EQ(std::string(text, 32), payloadOf({endless[0]}).substr(0, 31) + std::string(1, '\0'));
    // Once the rest has arrived, the next command clears it away and works.
    ASSERT_TRUE(waitFor([&] { return link.instrument.log(TAVIXSIM_LOG_READ, 0x81).size() == 70u; }));
    link.scriptAnswer({statusPacket(0)});
    // Succeeds only if the packets left over from the list are not mistaken for this command's
    // answer.
    EXPECT_EQ(tavix_reset_preamp(link.handle), TAVIX_OK);
}

TEST(SystemInfoPluginSerials, HoldsTheLinkUntilTheLastPacket) {
    SimLinkOptions options;
    options.readTimeoutMs = 300;
    SimLink link(options);
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    Packet first = serialsPacket(false, 1), last = serialsPacket(true, 2);
    // Just the first packet is scripted, so the call is in the middle of its list when the other
    // command is tried. The last packet follows through runWhileWaiting.
    link.scriptAnswer({first});
    char text[200];
    int32_t status = runWhileWaiting(
        link, [&] { return tavix_get_plugin_serials(link.handle, text, sizeof text); },
        [&] { EXPECT_EQ(tavix_get_settings(link.handle, nullptr), TAVIX_ERR_BUSY); }, {last});
    EXPECT_EQ(status, TAVIX_OK);
    EXPECT_EQ(std::string(text, 123), payloadOf({first, last}) + std::string(1, '\0'));
    // The refused tavix_get_settings wrote nothing, so the serials request stands alone.
    expectWrites(link, {SERIALS_REQUEST});
}

TEST(SystemInfoPluginSerials, NoFurtherPacketEndsWithTheWaitsFailure) {
    SimLinkOptions options;
    // The missing second packet makes the call wait this long, so a short limit keeps the test
    // quick.
    options.readTimeoutMs = 150;
    SimLink link(options);
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    Packet first = serialsPacket(false, 1);
    link.scriptAnswer({first});
    char text[200];
    EXPECT_EQ(tavix_get_plugin_serials(link.handle, text, sizeof text), TAVIX_ERR_READ_TIMEOUT);
    // What arrived before the time-out is kept and terminated: 61 bytes and the zero byte.
    EXPECT_EQ(std::string(text, 62), payloadOf({first}) + std::string(1, '\0'));
}

} // namespace
} // namespace tavixtest
