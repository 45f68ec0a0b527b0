// Calibration records against the simulated instrument: the calibration
// controls with their decimal texts, the record queries and their decoding,
// and the earlier reply form of the calibration in use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/CommandTable.h"

namespace tavixtest {
namespace {

// A packet with a decimal text written from byte `at` (at most 16 bytes).
Packet withText(Packet p, int at, const std::string& text) {
    for (size_t i = 0; i < text.size() && i < 16; ++i) p[static_cast<size_t>(at) + i] = static_cast<uint8_t>(text[i]);
    return p;
}

Packet textRequest(uint8_t control, const std::string& text) {
    return withText(request({0xA5, 0xEE, control}), 3, text);
}

std::vector<CommandCase> calibrationCommands() {
    const Packet ack = statusPacket(0);
    return {
        {"abort_calibration", [](TAVIXLink* h) { return tavix_abort_calibration(h); },
         request({0xA5, 0x03, 0x01, 0x00}), ReplyKind::Ack, ack, false},
        {"calibration_enable", [](TAVIXLink* h) { return tavix_calibration_enable(h); },
         request({0xA5, 0xEE, 0x00, 0x7A, 0x3C, 0x51, 0xE9}), ReplyKind::Ack, ack, true},
        {"start_auto_calibration", [](TAVIXLink* h) { return tavix_calibration_start_auto_calibration(h, 2.5); },
         textRequest(0x02, "2.500000"), ReplyKind::Ack, ack, true},
        {"set_bore_diameter", [](TAVIXLink* h) { return tavix_calibration_set_bore_diameter(h, 7.5); },
         textRequest(0x03, "7.500000"), ReplyKind::Ack, ack, true},
        {"set_bore_diameter_negative", [](TAVIXLink* h) { return tavix_calibration_set_bore_diameter(h, -0.25); },
         textRequest(0x03, "-0.250000"), ReplyKind::Ack, ack, true},
        // "%f" gives 16 characters here; the field keeps 15 and its zero.
        {"set_bore_diameter_cut_to_15",
         [](TAVIXLink* h) { return tavix_calibration_set_bore_diameter(h, 123456789.125); },
         textRequest(0x03, "123456789.12500"), ReplyKind::Ack, ack, true},
        {"set_to_factory_position_calibration",
         [](TAVIXLink* h) { return tavix_calibration_set_to_factory_position_calibration(h); },
         request({0xA5, 0xEE, 0xF1, 0x00}), ReplyKind::Ack, ack, false},
        {"set_to_factory_bore_diameter", [](TAVIXLink* h) { return tavix_calibration_set_to_factory_bore_diameter(h); },
         request({0xA5, 0xEE, 0xF2, 0x00}), ReplyKind::Ack, ack, false},
        {"set_to_past_position_calibration",
         [](TAVIXLink* h) { return tavix_calibration_set_to_past_position_calibration(h, 0x103); },
         request({0xA5, 0xEE, 0xE1, 0x03}), ReplyKind::Ack, ack, false},
        {"set_to_past_bore_diameter", [](TAVIXLink* h) { return tavix_calibration_set_to_past_bore_diameter(h, 4); },
         request({0xA5, 0xEE, 0xE2, 0x04}), ReplyKind::Ack, ack, false},
        {"get_calibrator_calibration",
         [](TAVIXLink* h) {
             int32_t v1;
             double v2, v5;
             bool flag;
             int16_t v4;
             return tavix_get_calibrator_calibration(h, &v1, &v2, &flag, &v4, &v5);
         },
         request({0xA5, 0x0F, 0x00, 0x00}), ReplyKind::Data, packet({0xA5, 0x0F, 0x00}), false},
        {"get_user_position_calibration",
         [](TAVIXLink* h) {
             return tavix_get_user_position_calibration(h, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         request({0xA5, 0x0F, 0xC1, 0x00}), ReplyKind::Data, packet({0xA5, 0x0F, 0xC1}), true},
        {"get_factory_position_calibration",
         [](TAVIXLink* h) {
             return tavix_get_factory_position_calibration(h, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         request({0xA5, 0x0F, 0xF1, 0x00}), ReplyKind::Data, packet({0xA5, 0x0F, 0xF1}), true},
        {"get_past_position_calibration",
         [](TAVIXLink* h) {
             return tavix_get_past_position_calibration(h, 2, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         request({0xA5, 0x0F, 0xE1, 0x02}), ReplyKind::Data, packet({0xA5, 0x0F, 0xE1, 0x02}), true},
        {"get_past_position_calibration_count",
         [](TAVIXLink* h) { return tavix_get_past_position_calibration_count(h, nullptr); },
         request({0xA5, 0x0F, 0xD1, 0x00}), ReplyKind::Data, packet({0xA5, 0x0F, 0xD1, 0x03}), true},
        {"get_user_bore_diameter",
         [](TAVIXLink* h) { return tavix_get_user_bore_diameter(h, nullptr, nullptr, nullptr); },
         request({0xA5, 0x0F, 0xC2, 0x00}), ReplyKind::Data, packet({0xA5, 0x0F, 0xC2}), true},
        {"get_factory_bore_diameter",
         [](TAVIXLink* h) { return tavix_get_factory_bore_diameter(h, nullptr, nullptr, nullptr); },
         request({0xA5, 0x0F, 0xF2, 0x00}), ReplyKind::Data, packet({0xA5, 0x0F, 0xF2}), true},
        {"get_past_bore_diameter",
         [](TAVIXLink* h) { return tavix_get_past_bore_diameter(h, 0x101, nullptr, nullptr, nullptr); },
         request({0xA5, 0x0F, 0xE2, 0x01}), ReplyKind::Data, packet({0xA5, 0x0F, 0xE2, 0x01}), true},
        {"get_past_bore_diameter_count", [](TAVIXLink* h) { return tavix_get_past_bore_diameter_count(h, nullptr); },
         request({0xA5, 0x0F, 0xD2, 0x00}), ReplyKind::Data, packet({0xA5, 0x0F, 0xD2, 0x02}), true},
    };
}

INSTANTIATE_TEST_SUITE_P(Calibration, CommandTable, ::testing::ValuesIn(calibrationCommands()), commandCaseName);

TEST(CalibrationBusy, EveryCommandIsRefusedWhileOneWaits) { expectAllBusyWhileOneWaits(calibrationCommands()); }

// ---- Position calibration records --------------------------------------------

struct PositionRecord {
    bool flag1;
    int32_t value2;
    bool flag3;
    int16_t value4;
    double value5;
};

typedef std::function<int32_t(TAVIXLink*, PositionRecord&)> PositionQuery;

struct PositionRecordCase {
    const char* name;
    PositionQuery query;
    Packet reply;
    PositionRecord expected;
};

std::ostream& operator<<(std::ostream& os, const PositionRecordCase& c) { return os << c.name; }

class CalibrationPositionRecord : public ::testing::TestWithParam<PositionRecordCase> {};

TEST_P(CalibrationPositionRecord, DecodesTheFiveFields) {
    const PositionRecordCase& c = GetParam();
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({c.reply});
    PositionRecord r{false, 0, true, 0, 0.0};
    ASSERT_EQ(c.query(link.handle, r), TAVIX_OK);
    EXPECT_EQ(r.flag1, c.expected.flag1);
    EXPECT_EQ(r.value2, c.expected.value2);
    EXPECT_EQ(r.flag3, c.expected.flag3);
    EXPECT_EQ(r.value4, c.expected.value4);
    EXPECT_DOUBLE_EQ(r.value5, c.expected.value5);
}

const PositionQuery USER_POSITION = [](TAVIXLink* h, PositionRecord& r) {
    return tavix_get_user_position_calibration(h, &r.flag1, &r.value2, &r.flag3, &r.value4, &r.value5);
};
const PositionQuery FACTORY_POSITION = [](TAVIXLink* h, PositionRecord& r) {
    return tavix_get_factory_position_calibration(h, &r.flag1, &r.value2, &r.flag3, &r.value4, &r.value5);
};
const PositionQuery PAST_POSITION_2 = [](TAVIXLink* h, PositionRecord& r) {
    return tavix_get_past_position_calibration(h, 2, &r.flag1, &r.value2, &r.flag3, &r.value4, &r.value5);
};

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationPositionRecord,
    ::testing::Values(
        PositionRecordCase{
            "past_index_2",
            PAST_POSITION_2,
            withText(packet({0xA5, 0x0F, 0xE1, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFE}), 12, "12.5"),
            {true, 256, false, -2, 12.5}},
        PositionRecordCase{
            "user",
            USER_POSITION,
            withText(packet({0xA5, 0x0F, 0xC1, 0x00, 0xFF, 0xFF, 0xFF, 0xFE, 0x07, 0x7F, 0xFF}), 11, " -3.125"),
            {false, -2, true, 32767, -3.125}},
        // A field of 16 characters has no zero byte; the byte after it is
        // not part of it.
        PositionRecordCase{"factory_full_text_field",
                           FACTORY_POSITION,
                           withByte(withText(packet({0xA5, 0x0F, 0xF1, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00}),
                                             11, "1234567890.12345"),
                                    27, '9'),
                           {true, 0, true, -32768, 1234567890.12345}},
        PositionRecordCase{"text_without_a_number",
                           USER_POSITION,
                           withText(packet({0xA5, 0x0F, 0xC1, 0x00}), 11, "n/a"),
                           {false, 0, false, 0, 0.0}}),
    [](const ::testing::TestParamInfo<PositionRecordCase>& info) { return std::string(info.param.name); });

// ---- Bore diameter records ---------------------------------------------------

struct BoreRecord {
    bool flag1;
    bool flag2;
    double diameter;
};

typedef std::function<int32_t(TAVIXLink*, BoreRecord&)> BoreQuery;

struct BoreRecordCase {
    const char* name;
    BoreQuery query;
    Packet reply;
    BoreRecord expected;
};

std::ostream& operator<<(std::ostream& os, const BoreRecordCase& c) { return os << c.name; }

class CalibrationBoreRecord : public ::testing::TestWithParam<BoreRecordCase> {};

TEST_P(CalibrationBoreRecord, DecodesTheThreeFields) {
    const BoreRecordCase& c = GetParam();
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({c.reply});
    BoreRecord r{false, true, -1.0};
    ASSERT_EQ(c.query(link.handle, r), TAVIX_OK);
    EXPECT_EQ(r.flag1, c.expected.flag1);
    EXPECT_EQ(r.flag2, c.expected.flag2);
    EXPECT_DOUBLE_EQ(r.diameter, c.expected.diameter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationBoreRecord,
    ::testing::Values(BoreRecordCase{"user",
                                     [](TAVIXLink* h, BoreRecord& r) {
                                         return tavix_get_user_bore_diameter(h, &r.flag1, &r.flag2, &r.diameter);
                                     },
                                     withText(packet({0xA5, 0x0F, 0xC2, 0x01, 0x00}), 5, "7.500000"),
                                     {true, false, 7.5}},
                      BoreRecordCase{"factory",
                                     [](TAVIXLink* h, BoreRecord& r) {
                                         return tavix_get_factory_bore_diameter(h, &r.flag1, &r.flag2, &r.diameter);
                                     },
                                     withText(packet({0xA5, 0x0F, 0xF2, 0x00, 0x02}), 5, "25.4"),
                                     {false, true, 25.4}},
                      BoreRecordCase{"past_index_7",
                                     [](TAVIXLink* h, BoreRecord& r) {
                                         return tavix_get_past_bore_diameter(h, 7, &r.flag1, &r.flag2, &r.diameter);
                                     },
                                     withText(packet({0xA5, 0x0F, 0xE2, 0x07, 0x01, 0x01}), 6, "3.25"),
                                     {true, true, 3.25}}),
    [](const ::testing::TestParamInfo<BoreRecordCase>& info) { return std::string(info.param.name); });

TEST(CalibrationCounts, ReadFromByte3) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    uint8_t positions = 0, bores = 0;
    link.scriptAnswer({packet({0xA5, 0x0F, 0xD1, 0x05})});
    ASSERT_EQ(tavix_get_past_position_calibration_count(link.handle, &positions), TAVIX_OK);
    link.scriptAnswer({packet({0xA5, 0x0F, 0xD2, 0xFF})});
    ASSERT_EQ(tavix_get_past_bore_diameter_count(link.handle, &bores), TAVIX_OK);
    EXPECT_EQ(positions, 5);
    EXPECT_EQ(bores, 255);
}

TEST(CalibrationEcho, AnotherRecordOrIndexStoresNothing) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    PositionRecord r{false, 42, false, 42, 42.0};
    BoreRecord b{false, false, 42.0};
    uint8_t count = 42;

    // Past record 3 in reply to a request for record 2.
    link.scriptAnswer({withText(packet({0xA5, 0x0F, 0xE1, 0x03, 0x01, 0x00, 0x00, 0x01}), 12, "1.5")});
    EXPECT_EQ(PAST_POSITION_2(link.handle, r), TAVIX_ERR_BAD_RESPONSE);
    link.scriptAnswer({withText(packet({0xA5, 0x0F, 0xE2, 0x00, 0x01}), 6, "1.5")});
    EXPECT_EQ(tavix_get_past_bore_diameter(link.handle, 1, &b.flag1, &b.flag2, &b.diameter), TAVIX_ERR_BAD_RESPONSE);
    // The factory record in reply to a request for the user record.
    link.scriptAnswer({packet({0xA5, 0x0F, 0xF1, 0x00, 0x01})});
    EXPECT_EQ(USER_POSITION(link.handle, r), TAVIX_ERR_BAD_RESPONSE);
    link.scriptAnswer({packet({0xA5, 0x0F, 0xD2, 0x04})});
    EXPECT_EQ(tavix_get_past_position_calibration_count(link.handle, &count), TAVIX_ERR_BAD_RESPONSE);

    EXPECT_EQ(r.value2, 42);
    EXPECT_FALSE(r.flag1);
    EXPECT_DOUBLE_EQ(b.diameter, 42.0);
    EXPECT_EQ(count, 42);
}

// ---- The calibration in use ------------------------------------------------

struct InUse {
    int32_t value1 = 0;
    double value2 = 0;
    bool flag = false;
    int16_t value4 = 0;
    double value5 = 0;
};

int32_t readInUse(TAVIXLink* h, InUse& r) {
    return tavix_get_calibrator_calibration(h, &r.value1, &r.value2, &r.flag, &r.value4, &r.value5);
}

// value1 = -100000, value2 = 16 characters without a zero byte, flag set,
// value4 = 300, value5 = 0.5.
Packet inUseReply() {
    Packet p = packet({0xA5, 0x0F, 0x00, 0xFF, 0xFE, 0x79, 0x60});
    p = withText(p, 7, "1234567890.12345");
    p[23] = 0x01;
    p[24] = 0x01;
    p[25] = 0x2C;
    return withText(p, 26, "0.500000");
}

struct InUseCase {
    const char* firmware;
    bool fullForm;
};

std::ostream& operator<<(std::ostream& os, const InUseCase& c) { return os << c.firmware; }

class CalibrationInUse : public ::testing::TestWithParam<InUseCase> {};

TEST_P(CalibrationInUse, FirmwareSelectsTheReplyForm) {
    SimLinkOptions options;
    options.firmware = GetParam().firmware;
    SimLink link(options);
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({inUseReply()});
    InUse r;
    ASSERT_EQ(readInUse(link.handle, r), TAVIX_OK);
    EXPECT_EQ(r.value1, -100000);
    EXPECT_DOUBLE_EQ(r.value2, 1234567890.12345);
    if (GetParam().fullForm) {
        EXPECT_TRUE(r.flag);
        EXPECT_EQ(r.value4, 300);
        EXPECT_DOUBLE_EQ(r.value5, 0.5);
    } else {
        EXPECT_TRUE(r.flag);
        EXPECT_EQ(r.value4, -1);
        EXPECT_DOUBLE_EQ(r.value5, -1.0);
    }
    expectWrites(link, {request({0xA5, 0x0F, 0x00, 0x00})});
}

INSTANTIATE_TEST_SUITE_P(Firmware, CalibrationInUse,
                         ::testing::Values(InUseCase{"0.1.4", true}, InUseCase{"0.0.0", true}, InUseCase{"1.0.0", true},
                                           InUseCase{"0.0.3", false}));

TEST(CalibrationInUseEarlierForm, IgnoresTheLaterBytes) {
    SimLinkOptions options;
    options.firmware = "0.0.3";
    SimLink link(options);
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    // The earlier form ends after byte 22; whatever follows is not read.
    Packet reply = withText(packet({0xA5, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x07}), 7, "2.5");
    reply[23] = 0x00;
    reply[24] = 0x12;
    link.scriptAnswer({reply});
    InUse r;
    r.flag = false;
    ASSERT_EQ(readInUse(link.handle, r), TAVIX_OK);
    EXPECT_EQ(r.value1, 7);
    EXPECT_DOUBLE_EQ(r.value2, 2.5);
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.value4, -1);
}

TEST(CalibrationInUseNullOutputs, TheExchangeStillRuns) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({inUseReply()});
    EXPECT_EQ(tavix_get_calibrator_calibration(link.handle, nullptr, nullptr, nullptr, nullptr, nullptr), TAVIX_OK);
    link.scriptAnswer({statusPacket(6)});
    EXPECT_EQ(tavix_get_calibrator_calibration(link.handle, nullptr, nullptr, nullptr, nullptr, nullptr),
              TAVIX_ERR_DEVICE_CODE_6);
    EXPECT_EQ(link.writes().size(), 2u);
}

} // namespace
} // namespace tavixtest
