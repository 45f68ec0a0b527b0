// What the instrument keeps while switched off, through Firmware's
// saveState and loadState: an instrument restored from the text of another
// answers as that one did, a text that does not parse is refused, and past
// records in a text replace the instrument's own.
#include "FirmwareTestSupport.h"

#include "tavixsim.h"

#include <string>
#include <vector>

namespace tavixsim {
namespace test {
namespace {

// Queries whose answers hold what the state keeps.
const std::vector<std::vector<int>> keptAnswers = {
    {0xA5, 0x00},
    {0xA5, 0x0B, 0x00},
    {0xA5, 0x0E, 0x00, 0x03},
    {0xA5, 0x02, 0x00, 0x03},
    {0xA5, 0x12, 0xFF},
    {0xA5, 0x12, 0x43},
    {0xA5, 0x12, 0x63},
    {0xA5, 0xE2, 0x01, 0x03},
    {0xA5, 0x0F, 0x00},
    {0xA5, 0x0F, 0xC1},
    {0xA5, 0x0F, 0xF1},
    {0xA5, 0x0F, 0xD1},
    {0xA5, 0x0F, 0xC2},
    {0xA5, 0x0F, 0xF2},
    {0xA5, 0x0F, 0xD2},
    {0xA5, 0x0F, 0xE1, 0x00},
    {0xA5, 0x0F, 0xE1, 0x02},
    {0xA5, 0x0F, 0xE2, 0x00},
    {0xA5, 0xE3, 0x00, 0x03},
    {0xA5, 0xE6},
};

std::vector<Packet> answers(ModelHarness& in) {
    std::vector<Packet> all;
    for (const std::vector<int>& q : keptAnswers) {
        Packet p{};
        for (size_t i = 0; i < q.size(); ++i) p[i] = static_cast<uint8_t>(q[i]);
        std::vector<Packet> a = in.send(p);
        all.insert(all.end(), a.begin(), a.end());
    }
    return all;
}

TEST(FirmwareState, ARestoredInstrumentAnswersAsTheSavedOne) {
    ModelHarness in;
    in.fw.setProbeCount(3);
    in.fw.setVersionText(3, "build with spaces");
    in.status({0xA5, 0x01, 0x00, 0x03, 0x06});                   // gain of probe 3
    in.status({0xA5, 0x0D, 0x00, 0x03, 0x0E, 0x74});             // heater of probe 3
    in.status({0xA5, 0x11, 0xFF, 0x06});                         // selected set
    in.status({0xA5, 0x11, 0x63, 0x05, 0x13, 0x88});             // a stored position
    in.status({0xA5, 0xEE, 0x00, 0x7A, 0x3C, 0x51, 0xE9});       // calibration enabled
    in.status({0xA5, 0xEE, 0x02, '5', '0', '.', '0', '0', '3'}); // automatic calibration
    in.advance(3000000);
    in.poll();
    in.status({0xA5, 0xEE, 0x03, '9', '.', '5'}); // entered bore diameter
    in.status({0xA5, 0xEE, 0xF2});                // factory bore diameter in use
    ASSERT_EQ(in.ask({0xA5, 0x0F, 0xD1})[3], 3);
    ASSERT_EQ(in.ask({0xA5, 0x0F, 0xE1, 0x00})[2], 0xE1);

    in.advance(600000000); // the heater settles, as it does while the instrument is off

    std::string text = in.fw.saveState();
    // Records as lines of their fields in wire order, as earlier simulators wrote them.
    EXPECT_NE(text.find("\npositionFactory 1 20210301 0 12 50\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nboreUser 1 1 9.5\nborePast 1 1 12.705\n"), std::string::npos) << text;
    ModelHarness restored;
    ASSERT_TRUE(restored.fw.loadState(text));
    EXPECT_EQ(restored.fw.saveState(), text);
    std::vector<Packet> expected = answers(in), actual = answers(restored);
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << "answer " << i;
}

TEST(FirmwareState, TextsThatDoNotParseAreRefused) {
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    } cases[] = {
        {"keys of other versions are passed over", "somethingNew 1 2 3\nbrightness 7\n", true},
        {"a record cut short", "positionUser 1 20240101 1\n", false},
        {"a record with a word for a number", "boreFactory 1 x 12.5\n", false},
        {"a probe beyond the inputs", "probe 4 2 0 0 2024 1 1 TP1\n", false},
        {"a position set that does not exist", "positions 3 0 0 0 0 0 0\n", false},
        {"flash with an odd number of digits", "flash 0 ABC\n", false},
        {"flash beyond its end", "flash " + std::to_string(TAVIXSIM_FLASH_SIZE - 1) + " ABCD\n", false},
        {"flash up to its end", "flash " + std::to_string(TAVIXSIM_FLASH_SIZE - 2) + " ABCD\n", true},
        {"flash at its end, empty", "flash " + std::to_string(TAVIXSIM_FLASH_SIZE) + " \n", false},
        {"flash at an offset that wraps round", "flash 18446744073709551615 AA\n", false},
        {"flash at an offset beyond 64 bits", "flash 18446744073709551617 AA\n", false},
        {"flash at a negative offset", "flash -1 AA\n", false},
        {"a probe index that wraps round", "probe 4294967296 2 0 0 2024 1 1 TP1\n", false},
        {"a probe index with a sign", "probe -0 2 0 0 2024 1 1 TP1\n", false},
        {"a gain beyond a byte", "probe 0 256 0 0 2024 1 1 TP1\n", false},
        {"a position set that wraps round", "positions 18446744073709551616 0 0 0 0 0 0\n", false},
        {"a stored position beyond the calibrator's travel", "positions 0 0 0 0 0 0 65535\n", false},
    };
    for (const Case& c : cases) {
        ModelHarness in;
        EXPECT_EQ(in.fw.loadState(c.text), c.loads) << c.name;
    }
}

TEST(FirmwareState, PastRecordsInATextReplaceTheInstrumentsOwn) {
    ModelHarness in;
    ASSERT_TRUE(in.fw.loadState("positionPast 1 20200101 0 -7 50.5\npositionPast 0 20190101 1 2 49.5\n"));
    EXPECT_EQ(in.ask({0xA5, 0x0F, 0xD1})[3], 2);
    Packet first = in.ask({0xA5, 0x0F, 0xE1, 0x00});
    EXPECT_EQ(be32(first, 5), 20200101u);
    EXPECT_EQ(be16(first, 10), 0xFFF9) << "offset -7";
    EXPECT_EQ(text(first, 12, 16), "50.500000");
    EXPECT_EQ(in.ask({0xA5, 0x0F, 0xE1, 0x01})[4], 0) << "the second is not valid";
    EXPECT_EQ(in.ask({0xA5, 0x0F, 0xD2})[3], 2) << "the bore diameters keep theirs";
}

} // namespace
} // namespace test
} // namespace tavixsim
