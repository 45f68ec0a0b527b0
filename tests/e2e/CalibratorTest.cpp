// Calibrator motion and positions against the simulated instrument: the
// exact requests, the decoding of bounds and position sets, the argument
// checks and the position settings record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "e2e/CommandTable.h"

namespace tavixtest {
namespace {

const TAVIXCalibratorUnit UNIT_3 = static_cast<TAVIXCalibratorUnit>(3);
const TAVIXCalibratorUnit UNIT_5 = static_cast<TAVIXCalibratorUnit>(5);

std::vector<CommandCase> calibratorCommands() {
    const Packet ack = statusPacket(0);
    return {
        {"abort_move", [](TAVIXLink* h) { return tavix_abort_move(h); }, request({0xA5, 0x03, 0x00, 0x00}),
         ReplyKind::Ack, ack, false},
        {"tune_calibrator", [](TAVIXLink* h) { return tavix_tune_calibrator(h); }, request({0xA5, 0x04, 0x00, 0x00}),
         ReplyKind::Ack, ack, false},
        {"move_to_length_unit0", [](TAVIXLink* h) { return tavix_move_to_length(h, 7.5, TAVIX_UNIT_MILLIMETRE); },
         request({0xA5, 0x05, 0x00, 0x00, 0x00, 0x02, 0xEE}), ReplyKind::Ack, ack, false},
        {"move_to_length_unit1", [](TAVIXLink* h) { return tavix_move_to_length(h, 25.4, TAVIX_UNIT_INCH); },
         request({0xA5, 0x05, 0x01, 0x00, 0x00, 0x63, 0x38}), ReplyKind::Ack, ack, false},
        {"move_to_length_unit2", [](TAVIXLink* h) { return tavix_move_to_length(h, 0.125, TAVIX_UNIT_CENTIMETRE); },
         request({0xA5, 0x05, 0x02, 0x00, 0x00, 0x00, 0x7D}), ReplyKind::Ack, ack, false},
        // An unknown unit goes out as given, scaled like unit 0.
        {"move_to_length_unit3", [](TAVIXLink* h) { return tavix_move_to_length(h, 7.5, UNIT_3); },
         request({0xA5, 0x05, 0x03, 0x00, 0x00, 0x02, 0xEE}), ReplyKind::Ack, ack, false},
        {"move_to_step", [](TAVIXLink* h) { return tavix_move_to_step(h, 1000); },
         request({0xA5, 0x05, 0x03, 0x03, 0xE8}), ReplyKind::Ack, ack, false},
        {"move_to_step_low_16_bits", [](TAVIXLink* h) { return tavix_move_to_step(h, 0x12345); },
         request({0xA5, 0x05, 0x03, 0x23, 0x45}), ReplyKind::Ack, ack, false},
        {"move_to_position", [](TAVIXLink* h) { return tavix_move_to_position(h, 0x102); },
         request({0xA5, 0x13, 0x00, 0x02}), ReplyKind::Ack, ack, false},
        {"move_to_position_in_set", [](TAVIXLink* h) { return tavix_move_to_position_in_set(h, 3, 5); },
         request({0xA5, 0x13, 0x01, 0x03, 0x05}), ReplyKind::Ack, ack, false},
        // The selected set goes out unchecked: the instrument judges it.
        {"set_position_set", [](TAVIXLink* h) { return tavix_set_position_set(h, 9); },
         request({0xA5, 0x11, 0xFF, 0x09}), ReplyKind::Ack, ack, true},
        {"set_calibrator_position",
         [](TAVIXLink* h) { return tavix_set_calibrator_position(h, 5, 2, 12.345, TAVIX_UNIT_CENTIMETRE); },
         request({0xA5, 0x11, 0x52, 0x02, 0x00, 0x00, 0x30, 0x39}), ReplyKind::Ack, ack, true},
        {"set_calibrator_position_unit0",
         [](TAVIXLink* h) { return tavix_set_calibrator_position(h, 4, 0, 7.5, TAVIX_UNIT_MILLIMETRE); },
         request({0xA5, 0x11, 0x40, 0x00, 0x00, 0x00, 0x02, 0xEE}), ReplyKind::Ack, ack, true},
        {"set_calibrator_position_steps",
         [](TAVIXLink* h) { return tavix_set_calibrator_position_steps(h, 6, 1, 1000); },
         request({0xA5, 0x11, 0x63, 0x01, 0x03, 0xE8}), ReplyKind::Ack, ack, true},
        {"get_calibrator_bounds",
         [](TAVIXLink* h) {
             double b[6];
             uint16_t steps;
             return tavix_get_calibrator_bounds(h, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &steps);
         },
         request({0xA5, 0x06, 0x00, 0x00}), ReplyKind::Data, packet({0xA5, 0x06, 0x00, 0x00, 0x00, 0x00, 0x64}), false},
        {"get_position_set",
         [](TAVIXLink* h) {
             uint8_t set;
             return tavix_get_position_set(h, &set);
         },
         request({0xA5, 0x12, 0xFF, 0x00}), ReplyKind::Data, packet({0xA5, 0x12, 0xFF, 0x05}), false},
        {"get_calibrator_positions",
         [](TAVIXLink* h) {
             double out[4];
             return tavix_get_calibrator_positions(h, TAVIX_UNIT_INCH, 4, out);
         },
         request({0xA5, 0x12, 0x41, 0x00}), ReplyKind::Data, packet({0xA5, 0x12, 0x41, 0x00, 0x00, 0x30, 0x39}),
         true},
        {"get_calibrator_positions_steps",
         [](TAVIXLink* h) {
             uint16_t out[5];
             return tavix_get_calibrator_positions_steps(h, 5, out);
         },
         request({0xA5, 0x12, 0x53, 0x00}), ReplyKind::Data, packet({0xA5, 0x12, 0x53, 0x00, 0x01}), true},
    };
}

INSTANTIATE_TEST_SUITE_P(Calibrator, CommandTable, ::testing::ValuesIn(calibratorCommands()), commandCaseName);

TEST(CalibratorBusy, EveryCommandIsRefusedWhileOneWaits) { expectAllBusyWhileOneWaits(calibratorCommands()); }

// ---- Argument checks ---------------------------------------------------------

struct RefusedCase {
    const char* name;
    std::function<int32_t(TAVIXLink*)> call;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.name; }

class CalibratorArguments : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CalibratorArguments, RefusedBeforeAnythingIsSentButAfterTheGate) {
    {
        SimLink link;
        ASSERT_EQ(link.connectStatus, TAVIX_OK);
        EXPECT_EQ(GetParam().call(link.handle), TAVIX_ERR_INVALID_PARAMETER);
        EXPECT_TRUE(link.writes().empty());
    }
    SimLinkOptions old;
    old.firmware = "0.0.7";
    SimLink link(old);
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    EXPECT_EQ(GetParam().call(link.handle), TAVIX_ERR_FIRMWARE_TOO_OLD);
    EXPECT_TRUE(link.writes().empty());
}

// The arrays are as large as the largest set and sentinel-filled: a refused
// call must not touch them.
int32_t positionsInto(TAVIXLink* h, TAVIXCalibratorUnit unit, int set) {
    double out[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int32_t status = tavix_get_calibrator_positions(h, unit, set, out);
    for (double v : out) EXPECT_EQ(v, -1);
    return status;
}

int32_t stepsInto(TAVIXLink* h, int set) {
    uint16_t out[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    int32_t status = tavix_get_calibrator_positions_steps(h, set, out);
    for (uint16_t v : out) EXPECT_EQ(v, 7);
    return status;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibratorArguments,
    ::testing::Values(
        RefusedCase{"positions_set3", [](TAVIXLink* h) { return positionsInto(h, TAVIX_UNIT_MILLIMETRE, 3); }},
        RefusedCase{"positions_set7", [](TAVIXLink* h) { return positionsInto(h, TAVIX_UNIT_INCH, 7); }},
        RefusedCase{"positions_set_low_byte_7", [](TAVIXLink* h) { return positionsInto(h, TAVIX_UNIT_INCH, 0x407); }},
        RefusedCase{"positions_unit3", [](TAVIXLink* h) { return positionsInto(h, UNIT_3, 4); }},
        RefusedCase{"steps_set3", [](TAVIXLink* h) { return stepsInto(h, 3); }},
        RefusedCase{"steps_set7", [](TAVIXLink* h) { return stepsInto(h, 7); }},
        RefusedCase{"store_unit5", [](TAVIXLink* h) { return tavix_set_calibrator_position(h, 4, 0, 1.0, UNIT_5); }},
        RefusedCase{"store_set7",
                    [](TAVIXLink* h) { return tavix_set_calibrator_position(h, 7, 0, 1.0, TAVIX_UNIT_INCH); }},
        RefusedCase{"store_steps_set3", [](TAVIXLink* h) { return tavix_set_calibrator_position_steps(h, 3, 0, 1); }}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// ---- Position sets -----------------------------------------------------------

struct PositionsCase {
    const char* name;
    TAVIXCalibratorUnit unit;
    int set;
    std::vector<uint32_t> wire;   // the set's values as sent
    std::vector<double> expected; // as the host receives them
};

std::ostream& operator<<(std::ostream& os, const PositionsCase& c) { return os << c.name; }

class CalibratorPositions : public ::testing::TestWithParam<PositionsCase> {};

TEST_P(CalibratorPositions, FillsExactlyTheSetsPositions) {
    const PositionsCase& c = GetParam();
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    uint8_t setAndUnit = static_cast<uint8_t>(c.set * 16 + c.unit);
    Packet reply = packet({0xA5, 0x12, setAndUnit});
    for (size_t i = 0; i < c.wire.size(); ++i) {
        for (int b = 0; b < 4; ++b) reply[3 + 4 * i + b] = static_cast<uint8_t>(c.wire[i] >> (24 - 8 * b));
    }
    link.scriptAnswer({reply});

    double out[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    ASSERT_EQ(tavix_get_calibrator_positions(link.handle, c.unit, c.set, out), TAVIX_OK);

    for (int i = 0; i < 8; ++i) {
        if (i < c.set) {
            EXPECT_DOUBLE_EQ(out[i], c.expected[static_cast<size_t>(i)]) << "position " << i;
        } else {
            EXPECT_EQ(out[i], -1) << "beyond the set, position " << i;
        }
    }
    expectWrites(link, {request({0xA5, 0x12, setAndUnit, 0x00})});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibratorPositions,
    ::testing::Values(
        PositionsCase{"unit1_set4", TAVIX_UNIT_INCH, 4, {12345, 20000, 100000, 0}, {12.345, 20.0, 100.0, 0.0}},
        PositionsCase{"unit0_set6",
                      TAVIX_UNIT_MILLIMETRE,
                      6,
                      {1, 750, 0xFFFFFFFFu, 2, 3, 4},
                      {0.01, 7.5, 42949672.95, 0.02, 0.03, 0.04}},
        PositionsCase{"unit2_set5", TAVIX_UNIT_CENTIMETRE, 5, {1, 2, 3, 4, 125}, {0.001, 0.002, 0.003, 0.004, 0.125}}),
    [](const ::testing::TestParamInfo<PositionsCase>& info) { return std::string(info.param.name); });

TEST(CalibratorPositionSteps, FillsExactlyTheSetsSteps) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    for (int set : {4, 5, 6}) {
        SCOPED_TRACE(set);
        Packet reply = packet({0xA5, 0x12, static_cast<uint8_t>(set * 16 + 3)});
        for (int i = 0; i < set; ++i) {
            reply[3 + 2 * i] = static_cast<uint8_t>(i + 1);
            reply[4 + 2 * i] = 0xF0;
        }
        link.scriptAnswer({reply});
        uint16_t out[8] = {7, 7, 7, 7, 7, 7, 7, 7};
        ASSERT_EQ(tavix_get_calibrator_positions_steps(link.handle, set, out), TAVIX_OK);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], i < set ? ((i + 1) << 8) + 0xF0 : 7) << "index " << i;
    }
}

TEST(CalibratorPositionSets, UntouchedOnAWrongEchoOrABareAcknowledgement) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    double lengths[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    uint16_t steps[8] = {7, 7, 7, 7, 7, 7, 7, 7};

    // Set 5 in unit 0 answered for set 4.
    link.scriptAnswer({packet({0xA5, 0x12, 0x40, 0x00, 0x00, 0x00, 0x01})});
    EXPECT_EQ(tavix_get_calibrator_positions(link.handle, TAVIX_UNIT_MILLIMETRE, 5, lengths), TAVIX_ERR_BAD_RESPONSE);
    link.scriptAnswer({packet({0xA5, 0x12, 0x43, 0x00, 0x01})});
    EXPECT_EQ(tavix_get_calibrator_positions_steps(link.handle, 5, steps), TAVIX_ERR_BAD_RESPONSE);
    // A bare acknowledgement carries no positions: no answer to the query,
    // and nothing is stored.
    link.scriptAnswer({statusPacket(0)});
    EXPECT_EQ(tavix_get_calibrator_positions_steps(link.handle, 6, steps), TAVIX_ERR_BAD_RESPONSE);
    link.scriptAnswer({statusPacket(1)});
    EXPECT_EQ(tavix_get_calibrator_positions(link.handle, TAVIX_UNIT_INCH, 6, lengths), TAVIX_ERR_BAD_RESPONSE);
    // Null arrays: the query still runs and reports its status.
    link.scriptAnswer({packet({0xA5, 0x12, 0x63})});
    EXPECT_EQ(tavix_get_calibrator_positions_steps(link.handle, 6, nullptr), TAVIX_OK);

    for (double v : lengths) EXPECT_EQ(v, -1);
    for (uint16_t v : steps) EXPECT_EQ(v, 7);
    EXPECT_EQ(link.writes().size(), 5u);
}

// ---- Bounds and the selected set ---------------------------------------------

Packet boundsReply() {
    return packet({0xA5, 0x06, 0x99,       // byte 2 is not examined
                   0x00, 0x00, 0x00, 0x64, // unit 0, second: 1.00
                   0x00, 0x00, 0x03, 0xE8, // unit 0, first: 10.00
                   0x00, 0x00, 0x30, 0x39, // unit 1, second: 12.345
                   0x00, 0x00, 0x4E, 0x20, // unit 1, first: 20.000
                   0x00, 0x00, 0x00, 0x01, // unit 2, second: 0.001
                   0xFF, 0xFF, 0xFF, 0xFF, // unit 2, first: 4294967.295
                   0xFF, 0xFE});           // steps: 65534
}

TEST(CalibratorBounds, EachPairArrivesSecondBoundFirst) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({boundsReply()});
    double b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    uint16_t steps = 0;
    ASSERT_EQ(tavix_get_calibrator_bounds(link.handle, &b1, &b2, &b3, &b4, &b5, &b6, &steps), TAVIX_OK);
    EXPECT_DOUBLE_EQ(b1, 10.0);
    EXPECT_DOUBLE_EQ(b2, 1.0);
    EXPECT_DOUBLE_EQ(b3, 20.0);
    EXPECT_DOUBLE_EQ(b4, 12.345);
    EXPECT_DOUBLE_EQ(b5, 4294967.295);
    EXPECT_DOUBLE_EQ(b6, 0.001);
    EXPECT_EQ(steps, 65534);
}

TEST(CalibratorBounds, NullOutputsSkipOnlyTheirValue) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({boundsReply()});
    double b2 = 0, b3 = 0, b5 = 0, b6 = 0;
    ASSERT_EQ(tavix_get_calibrator_bounds(link.handle, nullptr, &b2, &b3, nullptr, &b5, &b6, nullptr), TAVIX_OK);
    EXPECT_DOUBLE_EQ(b2, 1.0);
    EXPECT_DOUBLE_EQ(b3, 20.0);
    EXPECT_DOUBLE_EQ(b5, 4294967.295);
    EXPECT_DOUBLE_EQ(b6, 0.001);

    // A failed query leaves every output as it was.
    link.scriptAnswer({statusPacket(0)});
    EXPECT_EQ(tavix_get_calibrator_bounds(link.handle, nullptr, &b2, &b3, nullptr, &b5, &b6, nullptr),
              TAVIX_ERR_BAD_RESPONSE);
    EXPECT_DOUBLE_EQ(b2, 1.0);
}

TEST(CalibratorSelectedSet, ReadAndEchoChecked) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    uint8_t set = 0;
    link.scriptAnswer({packet({0xA5, 0x12, 0xFF, 0x06})});
    ASSERT_EQ(tavix_get_position_set(link.handle, &set), TAVIX_OK);
    EXPECT_EQ(set, 6);
    link.scriptAnswer({packet({0xA5, 0x12, 0x41, 0x04})});
    EXPECT_EQ(tavix_get_position_set(link.handle, &set), TAVIX_ERR_BAD_RESPONSE);
    EXPECT_EQ(set, 6);
    link.scriptAnswer({packet({0xA5, 0x12, 0xFF, 0x04})});
    EXPECT_EQ(tavix_get_position_set(link.handle, nullptr), TAVIX_OK);
}

// ---- Position settings record ------------------------------------------------

Packet stepsReply(int set, uint16_t base) {
    Packet p = packet({0xA5, 0x12, static_cast<uint8_t>(set * 16 + 3)});
    for (int i = 0; i < set; ++i) {
        uint16_t v = static_cast<uint16_t>(base + i);
        p[3 + 2 * i] = static_cast<uint8_t>(v >> 8);
        p[4 + 2 * i] = static_cast<uint8_t>(v);
    }
    return p;
}

const Packet SELECTED_SET_QUERY = request({0xA5, 0x12, 0xFF, 0x00});
const Packet SET4_QUERY = request({0xA5, 0x12, 0x43, 0x00});
const Packet SET5_QUERY = request({0xA5, 0x12, 0x53, 0x00});
const Packet SET6_QUERY = request({0xA5, 0x12, 0x63, 0x00});

TAVIXPositionSettings sentinelRecord() {
    TAVIXPositionSettings r;
    std::memset(&r, 0xEE, sizeof r);
    return r;
}

TEST(CalibratorPositionSettings, FillsTheWholeRecordInFourQueries) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({packet({0xA5, 0x12, 0xFF, 0x05})});
    link.scriptAnswer({stepsReply(4, 0x0100)});
    link.scriptAnswer({stepsReply(5, 0x0200)});
    link.scriptAnswer({stepsReply(6, 0x0300)});
    TAVIXPositionSettings r = sentinelRecord();
    ASSERT_EQ(tavix_get_calibrator_position_settings(link.handle, &r), TAVIX_OK);
    EXPECT_EQ(r.selectedPositionSet, 5);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.positionSet4Steps[i], 0x0100 + i);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.positionSet5Steps[i], 0x0200 + i);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.positionSet6Steps[i], 0x0300 + i);
    expectWrites(link, {SELECTED_SET_QUERY, SET4_QUERY, SET5_QUERY, SET6_QUERY});
}

TEST(CalibratorPositionSettings, NullRecordSendsNothing) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    EXPECT_EQ(tavix_get_calibrator_position_settings(link.handle, nullptr), TAVIX_OK);
    EXPECT_TRUE(link.writes().empty());
}

TEST(CalibratorPositionSettings, OldFirmwareStillReportsTheSelectedSet) {
    SimLinkOptions old;
    old.firmware = "0.0.7";
    SimLink link(old);
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({packet({0xA5, 0x12, 0xFF, 0x04})});
    TAVIXPositionSettings r = sentinelRecord();
    EXPECT_EQ(tavix_get_calibrator_position_settings(link.handle, &r), TAVIX_ERR_FIRMWARE_TOO_OLD);
    EXPECT_EQ(r.selectedPositionSet, 4);
    EXPECT_EQ(r.positionSet4Steps[0], 0xEEEE);
    expectWrites(link, {SELECTED_SET_QUERY});
}

TEST(CalibratorPositionSettings, AFailedSelectedSetQueryDoesNotStopTheSets) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({statusPacket(3)});
    link.scriptAnswer({stepsReply(4, 1)});
    link.scriptAnswer({stepsReply(5, 2)});
    link.scriptAnswer({stepsReply(6, 3)});
    TAVIXPositionSettings r = sentinelRecord();
    EXPECT_EQ(tavix_get_calibrator_position_settings(link.handle, &r), TAVIX_OK);
    EXPECT_EQ(r.selectedPositionSet, 0xEE);
    EXPECT_EQ(r.positionSet6Steps[5], 8);
    EXPECT_EQ(link.writes().size(), 4u);
}

TEST(CalibratorPositionSettings, AFailedSetEndsItAndLaterSetsKeepTheirValues) {
    SimLink link;
    ASSERT_EQ(link.connectStatus, TAVIX_OK);
    link.scriptAnswer({packet({0xA5, 0x12, 0xFF, 0x06})});
    link.scriptAnswer({stepsReply(4, 1)});
    link.scriptAnswer({statusPacket(5)});
    TAVIXPositionSettings r = sentinelRecord();
    EXPECT_EQ(tavix_get_calibrator_position_settings(link.handle, &r), TAVIX_ERR_DEVICE_CODE_5);
    EXPECT_EQ(r.selectedPositionSet, 6);
    EXPECT_EQ(r.positionSet4Steps[3], 4);
    EXPECT_EQ(r.positionSet5Steps[0], 0xEEEE);
    EXPECT_EQ(r.positionSet6Steps[0], 0xEEEE);
    expectWrites(link, {SELECTED_SET_QUERY, SET4_QUERY, SET5_QUERY});
}

} // namespace
} // namespace tavixtest
