// The application firmware through Firmware's own interface, on a simulated
// clock: answer bytes per command family, motion in time, settings events,
// multi-packet answers, probe events, measurements and derived answers.
#include "FirmwareTestSupport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavixsim {
namespace test {
namespace {

// Request bytes 2.. as a list (byte 0 is always the sync byte).
std::vector<Packet> sendBytes(ModelHarness& in, const std::vector<int>& bytes) {
    // Takes the request from byte 1 on, at most 63 values; bytes the caller leaves out stay 0,
    // which is what short requests rely on.
    Packet p{};
    p[0] = 0xA5;
    for (size_t i = 0; i < bytes.size(); ++i)
        p[i + 1] = static_cast<uint8_t>(bytes[i]);
    return in.send(p);
}

void expectPrefix(const Packet& p, const std::vector<int>& expected, const std::string& name) {
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(p[i], expected[i]) << name << ": byte " << i;
}

TEST(FirmwareVersion, FourTextsInIndexOrderAndConfigurable) {
    ModelHarness in;
    in.fw.setVersionText(3, "build 7");
    std::vector<Packet> a = in.send(packet({0xA5, 0x00}));
    ASSERT_EQ(a.size(), 4u);
    const char* expected[] = {"TAVIX Controller", nullptr, "0.1.4", "build 7"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a[i][0], 0xA5);
        EXPECT_EQ(a[i][1], 0x00);
        EXPECT_EQ(a[i][2], i);
        if (expected[i]) {
            EXPECT_EQ(text(a[i], 3, 61), expected[i]);
        }
    }
    EXPECT_FALSE(text(a[1], 3, 61).empty());
    EXPECT_TRUE(in.events.empty());
}

TEST(FirmwareProtocol, UnknownIdentifiersAndNoise) {
    struct Case {
        const char* name;
        std::vector<int> request; // bytes 1..
    } cases[] = {
        {"unknown identifier", {0x07, 0x00}},
        {"unknown calibration record", {0x0F, 0x99}},
        {"unknown sub-code", {0x0A, 0x02}},
        {"bootloader frame in the application", {0xFE, 0xFE, 0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}},
        {"application check in the application", {0xFE, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        ModelHarness in;
        std::vector<Packet> a = sendBytes(in, c.request);
        ASSERT_EQ(a.size(), 1u) << c.name;
        expectPrefix(a[0], {0xA5, 0xEC, 0x08}, c.name);
    }
    // Unlike an unknown identifier, which gets status 8, a packet with a wrong first byte gets no
    // answer at all.
    ModelHarness in;
    EXPECT_TRUE(in.send(packet({0x5A, 0x00})).empty()) << "a packet without sync byte is dropped";
}

TEST(FirmwareAcknowledgements, StatusByRequest) {
    // Several rows sit on either side of a limit. Heater targets count hundredths: 0x0E74 = 3700
    // is 37.00, and 0x1771 = 6001 is just too high. Steps end at 0x4E20 = 20000; lengths count
    // hundredths in mm (0xFA = 2.50 mm) and thousandths in inches (0x0FC3 = 4.035 in).
    struct Case {
        const char* name;
        // In the 0x11 requests that store a position, the byte after the identifier packs the set
        // in the high four bits and the unit in the low four: 0x43 is set 4 in steps (unit 3),
        // 0x62 is set 6 in unit 2. Position indexes start at 0, so set 4 ends at 3 and set 6 at 5,
        // while probes count from 1.
        std::vector<int> request; // bytes 1..
        int status;
    } cases[] = {
        {"gain", {0x01, 0x00, 0x01, 0x03}, 0},
        {"gain of an absent probe", {0x01, 0x00, 0x03, 0x03}, 2},
        {"gain out of range", {0x01, 0x00, 0x01, 0x08}, 2},
        {"mic response", {0x08, 0x02, 0x01}, 0},
        {"mic response out of range", {0x08, 0x04, 0x01}, 2},
        {"mic response of probe 0", {0x08, 0x01, 0x00}, 2},
        {"heater 37.00", {0x0D, 0x00, 0x02, 0x0E, 0x74}, 0},
        {"heater 60.01", {0x0D, 0x00, 0x02, 0x17, 0x71}, 2},
        {"rate 1000", {0x10, 0x00, 0x00, 0x00, 0x03, 0xE8}, 0},
        {"rate 10001", {0x10, 0x00, 0x00, 0x00, 0x27, 0x11}, 2},
        {"probe 1 present", {0xE2, 0x01, 0x01}, 0},
        {"probe 3 absent", {0xE2, 0x01, 0x03}, 2},
        {"select set 5", {0x11, 0xFF, 0x05}, 0},
        {"select set 7", {0x11, 0xFF, 0x07}, 2},
        {"store set 4 index 3 steps", {0x11, 0x43, 0x03, 0x13, 0x88}, 0},
        {"store set 4 index 4", {0x11, 0x43, 0x04, 0x13, 0x88}, 2},
        {"store set 3", {0x11, 0x33, 0x00, 0x13, 0x88}, 2},
        {"store unit 4", {0x11, 0x44, 0x00, 0x00, 0x00, 0x13, 0x88}, 2},
        {"store beyond the travel", {0x11, 0x63, 0x00, 0x4E, 0x21}, 2},
        {"store set 6 unit 2 length", {0x11, 0x62, 0x05, 0x00, 0x00, 0x03, 0xE8}, 0},
        {"move to step 20000", {0x05, 0x03, 0x4E, 0x20}, 0},
        {"move to step 20001", {0x05, 0x03, 0x4E, 0x21}, 2},
        {"move in unit 4", {0x05, 0x04, 0x00, 0x00, 0x03, 0xE8}, 2},
        {"move to 2.50 mm", {0x05, 0x00, 0x00, 0x00, 0x00, 0xFA}, 0},
        {"move to 2.49 mm", {0x05, 0x00, 0x00, 0x00, 0x00, 0xF9}, 2},
        {"move to 4.035 in", {0x05, 0x01, 0x00, 0x00, 0x0F, 0xC3}, 0},
        {"move to 4.036 in", {0x05, 0x01, 0x00, 0x00, 0x0F, 0xC4}, 2},
        {"move to position 3 of set 4", {0x13, 0x00, 0x03}, 0},
        {"move to position 4 of set 4", {0x13, 0x00, 0x04}, 2},
        {"move to position 5 of set 6", {0x13, 0x01, 0x05, 0x06}, 0},
        {"move to position 6 of set 6", {0x13, 0x01, 0x06, 0x06}, 2},
        {"move to a position of set 2", {0x13, 0x01, 0x00, 0x02}, 2},
        {"abort while idle", {0x03, 0x00}, 0},
        {"abort calibration while none runs", {0x03, 0x01}, 0},
        {"tune", {0x04, 0x00}, 0},
        {"enable with the code", {0xEE, 0x00, 0x7A, 0x3C, 0x51, 0xE9}, 0},
        {"enable with another code", {0xEE, 0x00, 0x7A, 0x3C, 0x51, 0xE8}, 2},
        {"bore diameter before enabling", {0xEE, 0x03, '7', '.', '5'}, 0xFF},
        {"auto calibration before enabling", {0xEE, 0x02, '5', '0'}, 0xFF},
        {"past position calibration 1", {0xEE, 0xE1, 0x01}, 0},
        {"past position calibration 2", {0xEE, 0xE1, 0x02}, 2},
        {"past bore diameter 5", {0xEE, 0xE2, 0x05}, 2},
        {"factory position calibration", {0xEE, 0xF1, 0x00}, 0},
        {"factory bore diameter", {0xEE, 0xF2, 0x00}, 0},
        {"reset preamp", {0x09, 0x00}, 0},
        {"reset defaults", {0x0A, 0x00}, 0},
        {"reset setting 4", {0x0A, 0x01, 0x04, 0x00, 0xFF}, 0},
        {"reset setting 8", {0x0A, 0x01, 0x08, 0x00, 0xFF}, 2},
        {"reset setting 2 from element 2", {0x0A, 0x01, 0x02, 0x02, 0xFF}, 2},
        {"reboot to an unknown target", {0xFF, 0x01}, 2},
    };
    for (const Case& c : cases) {
        // A new model per row, because several requests leave state behind, such as the selected
        // set, a running move or the calibration enable, that would change the answer to a later
        // row.
        ModelHarness in;
        std::vector<Packet> a = sendBytes(in, c.request);
        ASSERT_EQ(a.size(), 1u) << c.name;
        EXPECT_EQ(a[0][0], 0xA5) << c.name;
        EXPECT_EQ(a[0][1], 0xEC) << c.name;
        EXPECT_EQ(a[0][2], c.status) << c.name;
        if (c.status == 0xFF) {
            EXPECT_EQ(text(a[0], 6, 58), "Calibration not enabled") << c.name;
        }
    }
}

TEST(FirmwareDataQueries, AnswerBytesOfAFreshInstrument) {
    // Rows are written against the model's starting data: two probes, set 4 selected, step 0.
    // Lengths follow mm = 2.50 + steps / 200, so step 2000 of set 4 is 12.50 mm or 0.492 in
    // (0x01EC), and step 6000 is 32.50 mm, 1.2795 in, rounded to 1.280 (0x0500).
    struct Case {
        const char* name;
        std::vector<int> request; // bytes 1..
        // The inch value of the lower travel end differs between two rows: 2.50 mm is 0.0984 in,
        // which the status reports as 98 (0x62), while the bounds answer gives 99 (0x63), the
        // first thousandth inside the travel.
        std::vector<int> answer;  // bytes 0..
        // A row can check one text. The calibration-in-use answer holds two, so it has two rows,
        // one for the text at 7 and one for the text at 26.
        size_t textAt;
        const char* text;
    } cases[] = {
        {"gain", {0x02, 0x00, 0x01}, {0xA5, 0x02, 0x00, 0x01, 0x02}, 0, nullptr},
        {"bounds, upper bound of each pair first",
         {0x06, 0x00},
         {0xA5, 0x06, 0x00, 0, 0, 0x28, 0x0A, 0, 0, 0, 0xFA, 0, 0, 0x0F, 0xC3, 0, 0, 0, 0x63,
          0, 0, 0x28, 0x0A, 0, 0, 0, 0xFA, 0x4E, 0x20},
         0, nullptr},
        {"settings",
         {0x0B, 0x00},
         {0xA5, 0x0B, 0x00, 0, 0, 0, 0, 0x01, 0x02, 0x02, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x00, 0x05, 0x00},
         0, nullptr},
        {"heater of probe 1: off, ambient", {0x0E, 0x00, 0x01}, {0xA5, 0x0E, 0x00, 0x01, 0, 0, 0x08, 0xFC}, 0, nullptr},
        {"selected set", {0x12, 0xFF}, {0xA5, 0x12, 0xFF, 0x04}, 0, nullptr},
        {"set 4 in steps",
         {0x12, 0x43},
         {0xA5, 0x12, 0x43, 0x07, 0xD0, 0x17, 0x70, 0x27, 0x10, 0x36, 0xB0, 0, 0},
         0, nullptr},
        {"set 5 in mm x100",
         {0x12, 0x50},
         {0xA5, 0x12, 0x50, 0, 0, 0, 0xFA, 0, 0, 0x0A, 0xBE, 0, 0, 0x14, 0x82, 0, 0, 0x1E, 0x46, 0, 0, 0x28, 0x0A, 0},
         0, nullptr},
        {"set 4 in inch x1000",
         {0x12, 0x41},
         {0xA5, 0x12, 0x41, 0, 0, 0x01, 0xEC, 0, 0, 0x05, 0x00, 0, 0, 0x08, 0x13, 0, 0, 0x0B, 0x26},
         0, nullptr},
        {"past position calibrations", {0x0F, 0xD1}, {0xA5, 0x0F, 0xD1, 0x02}, 0, nullptr},
        {"past bore diameters", {0x0F, 0xD2}, {0xA5, 0x0F, 0xD2, 0x02}, 0, nullptr},
        {"user position calibration",
         {0x0F, 0xC1},
         {0xA5, 0x0F, 0xC1, 0x01, 0x01, 0x34, 0xD6, 0xF3, 0x01, 0xFF, 0xFD},
         11, "50.012000"},
        {"factory position calibration",
         {0x0F, 0xF1},
         {0xA5, 0x0F, 0xF1, 0x01, 0x01, 0x34, 0x62, 0x7D, 0x00, 0x00, 0x0C},
         11, "50.000000"},
        {"past position calibration 1",
         {0x0F, 0xE1, 0x01},
         {0xA5, 0x0F, 0xE1, 0x01, 0x01, 0x01, 0x34, 0x8A, 0x5E, 0x00, 0x00, 0x01},
         12, "49.996000"},
        {"user bore diameter", {0x0F, 0xC2}, {0xA5, 0x0F, 0xC2, 0x01, 0x01}, 5, "12.705000"},
        {"past bore diameter 1", {0x0F, 0xE2, 0x01}, {0xA5, 0x0F, 0xE2, 0x01, 0x01, 0x00}, 6, "12.698000"},
        {"calibration in use", {0x0F, 0x00}, {0xA5, 0x0F, 0x00, 0x01, 0x34, 0xD6, 0xF3}, 7, "12.705000"},
        {"calibration in use, full form", {0x0F, 0x00}, {0xA5, 0x0F, 0x00}, 26, "50.012000"},
        {"probe count", {0xE2, 0x00}, {0xA5, 0xE2, 0x00, 0x02, 0x00, 0x00}, 0, nullptr},
        {"probe serial", {0xE3, 0x00, 0x02}, {0xA5, 0xE3, 0x00, 0x02}, 4, "TP2400012"},
        {"service date",
         {0xE3, 0x01, 0x01},
         {0xA5, 0xE3, 0x01, 0x01, 0, 0, 0x07, 0xE8, 0, 0, 0, 0x03, 0, 0, 0, 0x0B},
         0, nullptr},
        {"controller serial", {0xE5, 0x00}, {0xA5, 0xE5, 0x00}, 3, "TVX00001"},
        {"ready", {0xED, 0x00}, {0xA5, 0xED, 0x00}, 0, nullptr},
        {"system status at step 0",
         {0xE1, 0x00},
         {0xA5, 0xE1, 0x00, 0x00, 0, 0, 0, 0xFA, 0, 0, 0, 0x62, 0, 0, 0, 0xFA, 0, 0, 0, 0, 0x04, 0x00, 0x02, 0x00},
         0, nullptr},
        {"gain of an absent probe", {0x02, 0x00, 0x03}, {0xA5, 0xEC, 0x02}, 0, nullptr},
        {"past position calibration 2", {0x0F, 0xE1, 0x02}, {0xA5, 0xEC, 0x02}, 0, nullptr},
        {"positions of set 7", {0x12, 0x73}, {0xA5, 0xEC, 0x02}, 0, nullptr},
        {"positions in unit 4", {0x12, 0x44}, {0xA5, 0xEC, 0x02}, 0, nullptr},
        {"serial of an absent probe", {0xE3, 0x00, 0x03}, {0xA5, 0xEC, 0x02}, 0, nullptr},
        {"heater of probe 0", {0x0E, 0x00, 0x00}, {0xA5, 0xEC, 0x02}, 0, nullptr},
    };
    for (const Case& c : cases) {
        ModelHarness in;
        std::vector<Packet> a = sendBytes(in, c.request);
        ASSERT_EQ(a.size(), 1u) << c.name;
        expectPrefix(a[0], c.answer, c.name);
        if (c.text) {
            EXPECT_EQ(text(a[0], c.textAt, 16), c.text) << c.name;
        }
    }
}

TEST(FirmwareDataQueries, TimeStampIsTheInstrumentClock) {
    ModelHarness in;
    // Compares two readings instead of a fixed value, so the test does not depend on where the
    // clock starts; a difference of 2500 shows that the stamp counts the same microseconds as the
    // harness.
    uint64_t first = be64(in.ask({0xA5, 0xE0, 0x00}), 3);
    in.advance(2500);
    EXPECT_EQ(be64(in.ask({0xA5, 0xE0, 0x00}), 3), first + 2500);
}

TEST(FirmwareCalibrator, MoveTakesTimeAndEndsWithAnEvent) {
    ModelHarness in;
    uint64_t start = in.now;
    EXPECT_EQ(in.status({0xA5, 0x05, 0x03, 0x0F, 0xA0}), 0); // step 4000: 1 s at 4000 steps/s
    // poll does the work that is due and returns the time of the next; with nothing scheduled it
    // returns UINT64_MAX.
    EXPECT_EQ(in.poll(), start + 1000000);
    in.advance(500000);
    Packet status = in.ask({0xA5, 0xE1, 0x00});
    EXPECT_EQ(status[3], 1) << "moving";
    // 0.5 s at 4000 steps/s. The position is worked out from the time of the request, so it moves
    // on without a poll in between.
    EXPECT_EQ(be32(status, 16), 2000u) << "half way";
    EXPECT_EQ(status[23], 1);
    in.poll();
    EXPECT_TRUE(in.takeEvents().empty());

    in.advance(500000);
    in.poll();
    std::vector<Packet> e = in.takeEvents();
    ASSERT_EQ(e.size(), 1u);
    expectPrefix(e[0], {0xA5, 0x02, 0x00}, "motion event");
    EXPECT_EQ(be64(e[0], 3), be64(in.ask({0xA5, 0xE0, 0x00}), 3));
    EXPECT_EQ(e[0][11], 0) << "target reached";
    EXPECT_EQ(be16(e[0], 12), 4000);
    // 2.50 mm at step 0 plus 4000 / 200 = 20 mm of travel, in hundredths.
    EXPECT_EQ(be32(e[0], 14), 2250u) << "22.50 mm";
    EXPECT_EQ(in.poll(), UINT64_MAX);
    EXPECT_EQ(in.ask({0xA5, 0xE1, 0x00})[3], 0);
}

TEST(FirmwareCalibrator, AbortStopsWhereItIs) {
    ModelHarness in;
    EXPECT_EQ(in.status({0xA5, 0x05, 0x03, 0x4E, 0x20}), 0);
    // The whole travel takes 20000 / 4000 = 5 s, so after 1.25 s the calibrator stands at 1.25 x
    // 4000 = step 5000.
    in.advance(1250000);
    EXPECT_EQ(in.status({0xA5, 0x03, 0x00}), 0);
    // The abort queues its event while it is handled; no poll is needed, unlike for a move that
    // runs to its end.
    std::vector<Packet> e = in.takeEvents();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0][11], 1) << "aborted";
    EXPECT_EQ(be16(e[0], 12), 5000);
    // Long past the time the move would have ended: its scheduled end must be gone, or a second
    // event would appear and the position would go on.
    in.advance(10000000);
    EXPECT_EQ(in.poll(), UINT64_MAX);
    EXPECT_TRUE(in.takeEvents().empty());
    EXPECT_EQ(be32(in.ask({0xA5, 0xE1, 0x00}), 16), 5000u);
}

TEST(FirmwareCalibrator, MovesReachTheirTargets) {
    // Lengths turn into steps as (mm - 2.50) x 200: 7.50 mm gives 1000, 1.000 in = 25.40 mm gives
    // 4580, and 10.000 cm gives 19500.
    struct Case {
        const char* name;
        std::vector<int> request;
        uint16_t steps;
    } cases[] = {
        {"7.50 mm", {0x05, 0x00, 0x00, 0x00, 0x02, 0xEE}, 1000},
        {"1.000 in", {0x05, 0x01, 0x00, 0x00, 0x03, 0xE8}, 4580},
        {"10.000 cm", {0x05, 0x02, 0x00, 0x00, 0x27, 0x10}, 19500},
        {"position 2 of the selected set", {0x13, 0x00, 0x02}, 10000},
        {"position 5 of set 6", {0x13, 0x01, 0x05, 0x06}, 19000},
    };
    for (const Case& c : cases) {
        ModelHarness in;
        std::vector<Packet> a = sendBytes(in, c.request);
        ASSERT_EQ(a.size(), 1u) << c.name;
        EXPECT_EQ(a[0][2], 0) << c.name;
        // Twice the 5 s of the full travel, so each target is reached.
        in.advance(10000000);
        in.poll();
        std::vector<Packet> e = in.takeEvents();
        ASSERT_EQ(e.size(), 1u) << c.name;
        EXPECT_EQ(be16(e[0], 12), c.steps) << c.name;
    }
}

TEST(FirmwareCalibrator, TuningKeepsTheCalibratorBusy) {
    ModelHarness in;
    EXPECT_EQ(in.status({0xA5, 0x04, 0x00}), 0);
    Packet refused = in.ask({0xA5, 0x05, 0x03, 0x00, 0x10});
    EXPECT_EQ(refused[2], 0xFF);
    EXPECT_EQ(text(refused, 6, 58), "Calibrator tuning");
    in.advance(400000);
    in.poll();
    std::vector<Packet> e = in.takeEvents();
    ASSERT_EQ(e.size(), 1u);
    // Byte 11 takes a third value here, after 0 for a target reached and 1 for an abort in the
    // move tests.
    EXPECT_EQ(e[0][11], 2) << "tuning done";
    EXPECT_EQ(in.status({0xA5, 0x05, 0x03, 0x00, 0x10}), 0);
}

TEST(FirmwareCalibration, AutomaticCalibrationRunsRefusesMovesAndRecords) {
    ModelHarness in;
    EXPECT_EQ(in.status({0xA5, 0xEE, 0x00, 0x7A, 0x3C, 0x51, 0xE9}), 0);
    EXPECT_EQ(in.status({0xA5, 0xEE, 0x02, '5', '0', '.', '2', '5', '0', '0', '0', '0'}), 0);

    Packet refused = in.ask({0xA5, 0x05, 0x03, 0x00, 0x10});
    EXPECT_EQ(refused[2], 0xFF);
    EXPECT_EQ(text(refused, 6, 58), "Calibrator busy");
    Packet notReady = in.ask({0xA5, 0xED, 0x00});
    expectPrefix(notReady, {0xA5, 0xEC, 0x04}, "not ready");
    EXPECT_EQ(notReady[5], 2) << "calibration running";
    EXPECT_EQ(in.ask({0xA5, 0xE1, 0x00})[21], 1);

    in.advance(3000000);
    in.poll();
    std::vector<Packet> e = in.takeEvents();
    ASSERT_EQ(e.size(), 1u);
    expectPrefix(e[0], {0xA5, 0x02, 0x01}, "calibration event");
    EXPECT_EQ(e[0][11], 1) << "completed";
    EXPECT_EQ(be32(e[0], 13), 20240116u);

    // A completed run moves the previous user record to the past, so the count goes from 2 to 3
    // and the new record takes the user slot.
    EXPECT_EQ(in.ask({0xA5, 0x0F, 0xD1})[3], 3) << "the old user record went to the past";
    Packet user = in.ask({0xA5, 0x0F, 0xC1});
    EXPECT_EQ(be32(user, 4), 20240116u);
    EXPECT_EQ(user[8], 1) << "automatic";
    EXPECT_EQ(text(user, 11, 16), "50.250000");
    // Past record 0 is the one displaced last. Its answer repeats the index in byte 3, so the
    // fields sit one byte later than in the user record: 5 here, 4 above.
    EXPECT_EQ(be32(in.ask({0xA5, 0x0F, 0xE1, 0x00}), 5), 20240115u);
    EXPECT_EQ(in.ask({0xA5, 0xED, 0x00})[1], 0xED);
}

TEST(FirmwareCalibration, AbortedCalibrationLeavesTheRecords) {
    ModelHarness in;
    in.status({0xA5, 0xEE, 0x00, 0x7A, 0x3C, 0x51, 0xE9});
    in.status({0xA5, 0xEE, 0x02, '4', '0'});
    in.advance(1000000);
    EXPECT_EQ(in.status({0xA5, 0x03, 0x01}), 0);
    std::vector<Packet> e = in.takeEvents();
    ASSERT_EQ(e.size(), 1u);
    // Calibration events count the other way round from motion events: here 0 is aborted and 1
    // completed, there 0 is a target reached and 1 an abort.
    EXPECT_EQ(e[0][11], 0) << "aborted";
    EXPECT_EQ(in.ask({0xA5, 0x0F, 0xD1})[3], 2);
    EXPECT_EQ(in.status({0xA5, 0x05, 0x03, 0x00, 0x10}), 0);
}

TEST(FirmwareCalibration, BoreDiameterFactoryAndPastRecords) {
    ModelHarness in;
    in.status({0xA5, 0xEE, 0x00, 0x7A, 0x3C, 0x51, 0xE9});
    EXPECT_EQ(in.status({0xA5, 0xEE, 0x03, '7', '.', '5', '0', '0', '0', '0', '0'}), 0);
    // The refused value must leave no trace: the in-use query below still gives 7.5, and past
    // record 0 is the diameter from before it.
    EXPECT_EQ(in.status({0xA5, 0xEE, 0x03, '-', '1'}), 2);
    EXPECT_EQ(text(in.ask({0xA5, 0x0F, 0x00}), 7, 16), "7.500000");
    EXPECT_EQ(text(in.ask({0xA5, 0x0F, 0xE2, 0x00}), 6, 16), "12.705000");

    // Going to the factory value adds nothing to the past: record 0 is still 12.705 when the next
    // step brings it back.
    EXPECT_EQ(in.status({0xA5, 0xEE, 0xF2}), 0);
    EXPECT_EQ(text(in.ask({0xA5, 0x0F, 0x00}), 7, 16), "12.700000") << "factory in use";

    // Restoring a past record swaps: 12.705 becomes the user record and the 7.5 it displaces takes
    // its place at index 0.
    EXPECT_EQ(in.status({0xA5, 0xEE, 0xE2, 0x00}), 0);
    EXPECT_EQ(text(in.ask({0xA5, 0x0F, 0xC2}), 5, 16), "12.705000");
    EXPECT_EQ(text(in.ask({0xA5, 0x0F, 0xE2, 0x00}), 6, 16), "7.500000");
    EXPECT_EQ(text(in.ask({0xA5, 0x0F, 0x00}), 7, 16), "12.705000");
}

TEST(FirmwareCalibration, EarlierFirmwareSendsTheShortInUseLayout) {
    ModelHarness in;
    // Minor version 0 under major 0 counts as before 0.1. The layout is chosen when the query is
    // answered, so changing the text switches it without a reboot.
    in.fw.setVersionText(2, "0.0.7");
    Packet a = in.ask({0xA5, 0x0F, 0x00});
    EXPECT_EQ(be32(a, 3), 20240115u);
    EXPECT_EQ(text(a, 7, 16), "12.705000");
    // The short layout ends with the text in bytes 7 to 22; the fields from byte 23 on belong to
    // the full form.
    for (size_t i = 23; i < 64; ++i)
        EXPECT_EQ(a[i], 0) << "byte " << i;
    in.fw.setVersionText(2, "0.1.0");
    a = in.ask({0xA5, 0x0F, 0x00});
    EXPECT_EQ(a[23], 1);
    EXPECT_EQ(be16(a, 24), 0xFFFD) << "offset -3";
}

TEST(FirmwareSettingsEvents, EveryChangeIsAnnounced) {
    struct Case {
        const char* name;
        std::vector<int> request;
        // The bytes are the setting, the first and last element counted from 0, the size of one
        // value and the value itself: probe 2 is element 1. Settings F4 and F5 are sets 4 and 5,
        // reported in steps even when a length was stored, so 0x0ABE = 27.50 mm comes back as
        // 0x1388 = 5000.
        std::vector<int> event; // bytes 11.. of the settings event; empty: none
    } cases[] = {
        {"gain of probe 2", {0x01, 0x00, 0x02, 0x05}, {0x02, 0x01, 0x01, 0x01, 0x05}},
        {"same gain again", {0x01, 0x00, 0x01, 0x02}, {}},
        {"mic response of probe 1", {0x08, 0x03, 0x01}, {0x03, 0x00, 0x00, 0x01, 0x03}},
        {"heater of probe 1", {0x0D, 0x00, 0x01, 0x0E, 0x74}, {0x04, 0x00, 0x00, 0x02, 0x0E, 0x74}},
        {"measurement rate", {0x10, 0x00, 0x00, 0x00, 0x03, 0xE8}, {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x03, 0xE8}},
        {"selected set", {0x11, 0xFF, 0x06}, {0xF0, 0x00, 0x00, 0x01, 0x06}},
        {"position in steps", {0x11, 0x53, 0x02, 0x13, 0x88}, {0xF5, 0x02, 0x02, 0x02, 0x13, 0x88}},
        {"position as a length", {0x11, 0x40, 0x01, 0x00, 0x00, 0x0A, 0xBE}, {0xF4, 0x01, 0x01, 0x02, 0x13, 0x88}},
        {"refused change", {0x01, 0x00, 0x01, 0x09}, {}},
    };
    for (const Case& c : cases) {
        ModelHarness in;
        sendBytes(in, c.request);
        std::vector<Packet> e = in.takeEvents();
        if (c.event.empty()) {
            EXPECT_TRUE(e.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(e.size(), 1u) << c.name;
        expectPrefix(e[0], {0xA5, 0x01, 0x00}, c.name);
        EXPECT_EQ(be64(e[0], 3), be64(in.ask({0xA5, 0xE0, 0x00}), 3)) << c.name;
        for (size_t i = 0; i < c.event.size(); ++i)
            EXPECT_EQ(e[0][11 + i], c.event[i]) << c.name << ": byte " << 11 + i;
        EXPECT_EQ(e[0][11 + c.event.size()], 0) << c.name;
    }
}

TEST(FirmwareSettingsEvents, ResetsAnnounceWhatTheyChanged) {
    ModelHarness in;
    in.status({0xA5, 0x01, 0x00, 0x01, 0x06});
    in.status({0xA5, 0x01, 0x00, 0x02, 0x07});
    in.status({0xA5, 0x0D, 0x00, 0x02, 0x0E, 0x74});
    in.takeEvents();

    EXPECT_EQ(in.status({0xA5, 0x09, 0x00}), 0);
    std::vector<Packet> e = in.takeEvents();
    ASSERT_EQ(e.size(), 1u) << "mic responses were unchanged";
    expectPrefix(e[0], {0xA5, 0x01, 0x00}, "preamp reset");
    // Both gains changed, so one event covers elements 0 to 1 with one byte each, both back to 2.
    EXPECT_EQ(std::vector<int>(e[0].begin() + 11, e[0].begin() + 17), (std::vector<int>{2, 0, 1, 1, 2, 2}));

    // The range 00 to FF asks for all elements of setting 4, but the event names element 1 alone,
    // since the heater target of probe 1 was at its default.
    EXPECT_EQ(in.status({0xA5, 0x0A, 0x01, 0x04, 0x00, 0xFF}), 0);
    e = in.takeEvents();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(std::vector<int>(e[0].begin() + 11, e[0].begin() + 17), (std::vector<int>{4, 1, 1, 2, 0, 0}));

    // The two resets before this one already restored the defaults, so a full reset succeeds
    // without announcing anything.
    EXPECT_EQ(in.status({0xA5, 0x0A, 0x00}), 0);
    EXPECT_TRUE(in.takeEvents().empty()) << "everything was at its default";
    Packet s = in.ask({0xA5, 0x0B, 0x00});
    EXPECT_EQ(s[8], 2);
    EXPECT_EQ(be16(s, 14), 0);
}

TEST(FirmwarePluginSerials, SpreadOverAsManyPacketsAsNeeded) {
    // A packet holds 61 bytes and the terminating zero counts: 60 + 1 just fits, 61 + 1 = 62 needs
    // a second packet, and 150 + 1 = 151 splits into 61, 61 and 29. An empty text still sends its
    // zero.
    struct Case {
        size_t length;
        size_t packets;
    } cases[] = {{0, 1}, {60, 1}, {61, 2}, {150, 3}};
    for (const Case& c : cases) {
        ModelHarness in;
        std::string serials;
        // The alphabet repeats after 26 characters, which does not divide 61, so pieces that are
        // swapped or sent twice would not match.
        for (size_t i = 0; i < c.length; ++i)
            serials.push_back(static_cast<char>('A' + i % 26));
        in.fw.setPluginSerials(serials);
        std::vector<Packet> a = in.send(packet({0xA5, 0xE6}));
        ASSERT_EQ(a.size(), c.packets) << c.length;
        std::string joined;
        for (size_t k = 0; k < a.size(); ++k) {
            EXPECT_EQ(a[k][1], 0xE6);
            EXPECT_EQ(a[k][2], k + 1 == a.size() ? 1 : 0) << "more-follows flag";
            joined.append(a[k].begin() + 3, a[k].end());
        }
        EXPECT_EQ(joined.substr(0, c.length + 1), serials + std::string(1, '\0')) << c.length;
    }
    ModelHarness in;
    std::vector<Packet> a = in.send(packet({0xA5, 0xE6}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(text(a[0], 3, 61), "TP2400011,TP2400012") << "the probes by default";
}

TEST(FirmwareProbes, ProbesThatComeAndGoAreAnnounced) {
    ModelHarness in;
    in.fw.setProbeCount(4);
    in.poll();
    std::vector<Packet> e = in.takeEvents();
    ASSERT_EQ(e.size(), 4u);
    // Probes 3 and 4 arrive; the pair of events for one probe comes before the next probe's, the
    // plain event first.
    for (int k = 0; k < 2; ++k) {
        const Packet& probe = e[2 * k];
        const Packet& details = e[2 * k + 1];
        expectPrefix(probe, {0xA5, 0x04, 0x01}, "probe event");
        EXPECT_EQ(probe[11], 3 + k);
        expectPrefix(details, {0xA5, 0x04, 0x00}, "probe details event");
        EXPECT_EQ(details[11], 3 + k);
        EXPECT_EQ(text(details, 12, 9), "TP240001" + std::to_string(3 + k));
        EXPECT_EQ(be32(details, 21), 2024u);
        EXPECT_EQ(be32(details, 25), 5u + k);
        EXPECT_EQ(be32(details, 29), 13u + k);
    }
    // Asking clears the change flag in byte 4, so the same query a moment later gives 0 there
    // while the count and byte 5 stay.
    expectPrefix(in.ask({0xA5, 0xE2, 0x00}), {0xA5, 0xE2, 0x00, 4, 1, 1}, "changed, all inputs in use");
    expectPrefix(in.ask({0xA5, 0xE2, 0x00}), {0xA5, 0xE2, 0x00, 4, 0, 1}, "change reported once");

    in.fw.setProbeCount(1);
    in.poll();
    e = in.takeEvents();
    ASSERT_EQ(e.size(), 3u) << "no details for probes that went";
    // Probes leave from the highest number down: 4, 3, 2.
    for (int k = 0; k < 3; ++k) {
        expectPrefix(e[k], {0xA5, 0x04, 0x01}, "probe event");
        EXPECT_EQ(e[k][11], 4 - k);
    }
    EXPECT_EQ(in.status({0xA5, 0xE2, 0x01, 0x02}), 2);
}

TEST(FirmwareMeasurements, StreamAtTheCommandedRate) {
    ModelHarness in;
    uint64_t start = in.now;
    EXPECT_EQ(in.status({0xA5, 0x10, 0x00, 0x00, 0x00, 0x03, 0xE8}), 0);
    in.takeEvents();
    // 1000 measurements per second are 1000 us apart, and the first is due one interval after the
    // request, not at once.
    EXPECT_EQ(in.poll(), start + 1000);
    in.advance(10000);
    // One poll catches up on the whole 10 ms: measurements at 1000, 2000 and so on to 10000 us
    // after the start, ten in all, with the eleventh still ahead.
    EXPECT_EQ(in.poll(), start + 11000);
    std::vector<Packet> m = in.takeEvents();
    ASSERT_EQ(m.size(), 10u);
    for (size_t i = 0; i < m.size(); ++i) {
        expectPrefix(m[i], {0xA5, 0x00, 0x00}, "measurement");
        EXPECT_EQ(be32(m[i], 25), i) << "running number";
        if (i > 0) {
            EXPECT_EQ(be64(m[i], 3) - be64(m[i - 1], 3), 1000u);
        }
        // Readings are signed and travel as 32-bit two's complement; the cast restores the sign
        // before the size is checked.
        int32_t probe1 = static_cast<int32_t>(be32(m[i], 13));
        EXPECT_LE(probe1 < 0 ? -probe1 : probe1, 4000);
        EXPECT_EQ(be32(m[i], 21), 0u) << "probe 3 is absent";
    }
    EXPECT_NE(be32(m[5], 13), be32(m[9], 13)) << "the reading varies";

    // Rate 0 ends the stream. The poll above had already sent all that was due, so the second that
    // passes adds nothing.
    EXPECT_EQ(in.status({0xA5, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}), 0);
    in.advance(1000000);
    EXPECT_EQ(in.poll(), UINT64_MAX);
    EXPECT_EQ(in.takeEvents().size(), 1u) << "only the settings event of the rate";
}

TEST(FirmwareMeasurements, FloodsAreNumberedAndStrictlyOrdered) {
    ModelHarness in;
    std::vector<Packet> m;
    // Both calls get the same time, so the numbers have to run on from 299 to 300 and the stamps
    // have to grow although the clock stands still.
    in.fw.makeMeasurements(300, in.now, m);
    in.fw.makeMeasurements(200, in.now, m);
    ASSERT_EQ(m.size(), 500u);
    for (size_t i = 0; i < m.size(); ++i) {
        EXPECT_EQ(be32(m[i], 25), i);
        if (i > 0) {
            EXPECT_GT(be64(m[i], 3), be64(m[i - 1], 3));
        }
    }
}

TEST(FirmwareDerivedAnswers, AnswersCarryTheirRequest) {
    // In this mode values are made from the request: sub-code and index as one 16-bit number,
    // times 100, plus a running count from 1. Heater of probe 2 gives 201 and 202; gain of probe 9
    // gives 901, cut to its low byte; set query 0x63 gives 0x6300 x 100 + 1, whose low 16 bits are
    // 0xAC01.
    struct Case {
        const char* name;
        std::vector<int> request;
        std::vector<int> answer;
        size_t textAt;
        const char* text;
    } cases[] = {
        {"heater of probe 2: 2.01 and 2.02", {0x0E, 0x00, 0x02}, {0xA5, 0x0E, 0x00, 0x02, 0, 201, 0, 202}, 0, nullptr},
        {"gain of probe 9", {0x02, 0x00, 0x09}, {0xA5, 0x02, 0x00, 0x09, 901 & 0xFF}, 0, nullptr},
        {"past position calibration 7", {0x0F, 0xE1, 0x07}, {0xA5, 0x0F, 0xE1, 0x07, (0xE107 * 100 + 1) & 0xFF}, 0, nullptr},
        {"positions of set 6",
         {0x12, 0x63},
         {0xA5, 0x12, 0x63, 0xAC, 0x01, 0xAC, 0x02, 0xAC, 0x03, 0xAC, 0x04, 0xAC, 0x05, 0xAC, 0x06, 0},
         0, nullptr},
        {"serial of probe 9", {0xE3, 0x00, 0x09}, {0xA5, 0xE3, 0x00, 0x09}, 4, "D901"},
        {"bore diameter", {0x0F, 0xC2}, {0xA5, 0x0F, 0xC2, 0x01, 0x02}, 5, "4966403.000000"},
    };
    for (const Case& c : cases) {
        ModelHarness in;
        // The model has no probe 9 and no past record 7, yet these queries get data: their range
        // checks do not apply in this mode.
        in.fw.setDerivedAnswers(true);
        std::vector<Packet> a = sendBytes(in, c.request);
        ASSERT_EQ(a.size(), 1u) << c.name;
        expectPrefix(a[0], c.answer, c.name);
        if (c.text) {
            EXPECT_EQ(text(a[0], c.textAt, 16), c.text) << c.name;
        }
    }
    ModelHarness in;
    in.fw.setDerivedAnswers(true);
    EXPECT_EQ(in.status({0xA5, 0x01, 0x00, 0x09, 0x01}), 2) << "acknowledged commands are unchanged";
}

// The host's reboot request: A5 FF <00: bootloader, FF: application>, then 0xFF.
Packet reboot(uint8_t target) {
    Packet p;
    // The fill also supplies the identifier in byte 1, which is FF too; after it, just the sync
    // byte and the target need setting.
    p.fill(0xFF);
    p[0] = 0xA5;
    p[2] = target;
    return p;
}

TEST(FirmwareReboot, BootloaderAndBackWithWarmUp) {
    ModelHarness in;
    // Lets the clock run first, so that the 0 read after the restart below means something.
    in.advance(5000000);
    in.status({0xA5, 0x10, 0x00, 0x00, 0x00, 0x03, 0xE8});
    std::vector<Packet> a = in.send(reboot(0x00));
    ASSERT_EQ(a.size(), 1u);
    expectPrefix(a[0], {0xA5, 0xFF, 0x00}, "reboot answer");
    EXPECT_EQ(in.fw.mode(), 1);
    expectPrefix(in.ask({0xA5, 0x00}), {0xA5, 0xEC, 0x08}, "version in the bootloader");
    expectPrefix(in.ask({0xA5, 0xED, 0x00}), {0xA5, 0xEC, 0x08}, "ready in the bootloader");
    in.takeEvents();
    in.advance(100000);
    EXPECT_EQ(in.poll(), UINT64_MAX) << "no stream in the bootloader";
    EXPECT_TRUE(in.takeEvents().empty());
    ASSERT_EQ(in.send(reboot(0x00)).size(), 1u);
    EXPECT_EQ(in.fw.mode(), 1) << "FF 00 again restarts the bootloader";

    a = in.send(reboot(0xFF));
    ASSERT_EQ(a.size(), 1u);
    expectPrefix(a[0], {0xA5, 0xFF, 0x00}, "reboot answer");
    EXPECT_EQ(in.fw.mode(), 0);
    Packet notReady = in.ask({0xA5, 0xED, 0x00});
    expectPrefix(notReady, {0xA5, 0xEC, 0x04}, "warming up");
    EXPECT_EQ(notReady[5], 1);
    EXPECT_EQ(be64(in.ask({0xA5, 0xE0, 0x00}), 3), 0u) << "the clock restarted";
    in.advance(1000000);
    EXPECT_EQ(in.ask({0xA5, 0xED, 0x00})[1], 0xED);
    // The rate set before the reboots survived them; at 1000 per second the next measurement is
    // 1000 us ahead.
    EXPECT_EQ(in.poll(), in.now + 1000) << "the stream goes on at its rate";
}

} // namespace
} // namespace test
} // namespace tavixsim
