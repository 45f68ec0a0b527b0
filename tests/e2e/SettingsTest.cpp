// Preamp and settings against the simulated instrument: the exact requests,
// the gain query's echo and the decoding of the settings table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "e2e/CommandTable.h"

namespace tavixtest {
namespace {

std::vector<CommandCase> settingsCommands() {
    const Packet ack = statusPacket(0);
    return {
        {"set_gain", [](TAVIXLink* h) { return tavix_set_gain(h, 1, 3); }, request({0xA5, 0x01, 0x00, 0x01, 0x03}),
         ReplyKind::Ack, ack, false},
        {"set_gain_low_bytes", [](TAVIXLink* h) { return tavix_set_gain(h, 0x102, 0x304); },
         request({0xA5, 0x01, 0x00, 0x02, 0x04}), ReplyKind::Ack, ack, false},
        {"set_mic_response", [](TAVIXLink* h) { return tavix_set_mic_response(h, 1, 2); },
         request({0xA5, 0x08, 0x02, 0x01}), ReplyKind::Ack, ack, false},
        {"reset_preamp", [](TAVIXLink* h) { return tavix_reset_preamp(h); }, request({0xA5, 0x09, 0x00, 0x00}),
         ReplyKind::Ack, ack, false},
        {"reset_defaults", [](TAVIXLink* h) { return tavix_reset_defaults(h); }, request({0xA5, 0x0A, 0x00, 0x00}),
         ReplyKind::Ack, ack, false},
        {"reset_setting", [](TAVIXLink* h) { return tavix_reset_setting(h, TAVIX_SETTING_4); },
         request({0xA5, 0x0A, 0x01, 0x04, 0x00, 0xFF}), ReplyKind::Ack, ack, true},
        {"get_gain",
         [](TAVIXLink* h) {
             uint8_t gain;
             return tavix_get_gain(h, 1, &gain);
         },
         request({0xA5, 0x02, 0x00, 0x01}), ReplyKind::Data, packet({0xA5, 0x02, 0x00, 0x01, 0x05}), false},
        {"get_settings",
         [](TAVIXLink* h) {
             TAVIXSettings s;
             return tavix_get_settings(h, &s);
         },
         request({0xA5, 0x0B, 0x00, 0x00}), ReplyKind::Data, packet({0xA5, 0x0B}), false},
    };
}

INSTANTIATE_TEST_SUITE_P(Settings, CommandTable, ::testing::ValuesIn(settingsCommands()), commandCaseName);

TEST(SettingsBusy, EveryCommandIsRefusedWhileOneWaits) { expectAllBusyWhileOneWaits(settingsCommands()); }

TEST(SettingsGain, StoredOnlyWhenTheProbeIsEchoed) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    uint8_t gain = 0;
    link.scriptAnswer({packet({0xA5, 0x02, 0x77, 0x01, 0x05})}); // byte 2 is not read
    ASSERT_EQ(tavix_get_gain(link.handle, 1, &gain), TAVIX_OK);
    EXPECT_EQ(gain, 5);
    link.scriptAnswer({packet({0xA5, 0x02, 0x00, 0x00, 0x09})});
    EXPECT_EQ(tavix_get_gain(link.handle, 1, &gain), TAVIX_ERR_BAD_RESPONSE);
    link.scriptAnswer({statusPacket(1)});
    EXPECT_EQ(tavix_get_gain(link.handle, 1, &gain), TAVIX_ERR_BAD_RESPONSE);
    EXPECT_EQ(gain, 5);
    link.scriptAnswer({packet({0xA5, 0x02, 0x00, 0x03, 0x09})});
    EXPECT_EQ(tavix_get_gain(link.handle, 0x203, nullptr), TAVIX_OK);
    EXPECT_EQ(link.writes().back(), request({0xA5, 0x02, 0x00, 0x03}));
}

// The settings table of the instrument's example answer: 1000, 1, {2, 3},
// {4, 5}, {3000, 3100}, {6, 7}, 8, 9; bytes 20 on are not part of it.
Packet settingsReply() {
    Packet p = packet({0xA5, 0x0B, 0x55, 0x00, 0x00, 0x03, 0xE8, 0x01, 0x02, 0x03,
                       0x04, 0x05, 0x0B, 0xB8, 0x0C, 0x1C, 0x06, 0x07, 0x08, 0x09});
    for (size_t i = 20; i < p.size(); ++i) p[i] = 0xAA;
    return p;
}

TEST(SettingsTable, DecodedFieldByField) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({settingsReply()});
    TAVIXSettings s;
    std::memset(&s, 0xEE, sizeof s);
    ASSERT_EQ(tavix_get_settings(link.handle, &s), TAVIX_OK);
    EXPECT_EQ(s.setting0, 1000u);
    EXPECT_EQ(s.setting1, 1);
    EXPECT_EQ(s.setting2[0], 2);
    EXPECT_EQ(s.setting2[1], 3);
    EXPECT_EQ(s.setting3[0], 4);
    EXPECT_EQ(s.setting3[1], 5);
    EXPECT_EQ(s.setting4[0], 3000);
    EXPECT_EQ(s.setting4[1], 3100);
    EXPECT_EQ(s.setting5[0], 6);
    EXPECT_EQ(s.setting5[1], 7);
    EXPECT_EQ(s.setting6, 8);
    EXPECT_EQ(s.setting7, 9);
}

TEST(SettingsTable, UnchangedOnFailureAndNullRecordStillAsks) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    TAVIXSettings s;
    std::memset(&s, 0xEE, sizeof s);
    TAVIXSettings before = s;
    link.scriptAnswer({withByte(settingsReply(), 1, 0x0C)});
    EXPECT_EQ(tavix_get_settings(link.handle, &s), TAVIX_ERR_BAD_RESPONSE);
    // That answer named another command: the query's own may still come, so
    // the next command gets the link in step first (a mark, then itself).
    EXPECT_EQ(tavix_abort_move(link.handle), TAVIX_OK);
    link.scriptAnswer({statusPacket(0)});
    EXPECT_EQ(tavix_get_settings(link.handle, &s), TAVIX_ERR_BAD_RESPONSE);
    EXPECT_EQ(0, std::memcmp(&s, &before, sizeof s));

    link.scriptAnswer({settingsReply()});
    EXPECT_EQ(tavix_get_settings(link.handle, nullptr), TAVIX_OK);
    link.scriptAnswer({statusPacket(4)});
    EXPECT_EQ(tavix_get_settings(link.handle, nullptr), TAVIX_ERR_DEVICE_CODE_4);
    EXPECT_EQ(link.writes().size(), 6u);
}

TEST(SettingsReset, OneSettingGatedByFirmware) {
    struct Case {
        const char* firmware;
        bool runs;
    };
    for (const Case& c : {Case{"0.0.5", false}, Case{"0.0.0", true}, Case{"0.1.0", true}, Case{"2.0.7", true}}) {
        SCOPED_TRACE(c.firmware);
        SimLinkOptions options;
        options.firmware = c.firmware;
        SimLink link(options);
        ASSERT_EQ(link.connectStatus, TAVIX_OK);
        if (c.runs) {
            link.scriptAnswer({statusPacket(0)});
            EXPECT_EQ(tavix_reset_setting(link.handle, TAVIX_SETTING_4), TAVIX_OK);
            expectWrites(link, {request({0xA5, 0x0A, 0x01, 0x04, 0x00, 0xFF})});
        } else {
            EXPECT_EQ(tavix_reset_setting(link.handle, TAVIX_SETTING_4), TAVIX_ERR_FIRMWARE_TOO_OLD);
            EXPECT_TRUE(link.writes().empty());
        }
        // Resetting every setting is not gated.
        link.clearLog();
        link.scriptAnswer({statusPacket(0)});
        EXPECT_EQ(tavix_reset_defaults(link.handle), TAVIX_OK);
        expectWrites(link, {request({0xA5, 0x0A, 0x00, 0x00})});
    }
}

} // namespace
} // namespace tavixtest
