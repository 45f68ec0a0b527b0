// Decimal text fields of the calibration commands: "%f" text cut to 15
// characters plus a zero byte, read back the way atof reads it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "link/TAVIXLink.h"

typedef TAVIXSystem::TAVIXLink Link;

namespace {

struct FormatCase {
    double value;
    const char* text; // at most 15 characters
};

std::ostream& operator<<(std::ostream& os, const FormatCase& c) { return os << c.text; }

class DoubleToText16 : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DoubleToText16, WritesPercentFTextIntoTheField) {
    const FormatCase& c = GetParam();
    unsigned char buf[24];
    std::memset(buf, 0x55, sizeof buf);

    Link::doubleToText16(c.value, buf, 4);

    std::string expected(c.text);
    expected.resize(16, '\0'); // the text, its zero byte, zeros to the end of the field
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 4, 16), expected);
    // Nothing outside the field is touched.
    for (int i : {0, 1, 2, 3, 20, 21, 22, 23}) EXPECT_EQ(buf[i], 0x55) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, DoubleToText16,
                         ::testing::Values(FormatCase{7.5, "7.500000"}, FormatCase{-0.25, "-0.250000"},
                                           FormatCase{0.0, "0.000000"}, FormatCase{1.23456789, "1.234568"},
                                           FormatCase{12345678.5, "12345678.500000"},   // exactly 15
                                           FormatCase{123456789.25, "123456789.25000"}, // 16, cut
                                           FormatCase{1e20, "100000000000000"}));       // 28, cut

struct ParseCase {
    const char* name;
    const char* field; // up to 16 bytes; shorter ones are zero-padded
    double value;
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }

class Text16ToDouble : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Text16ToDouble, ReadsLikeAtof) {
    const ParseCase& c = GetParam();
    unsigned char buf[24];
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf + 2, c.field, std::strlen(c.field) < 16 ? std::strlen(c.field) : 16);
    // A digit right after the field must not be read as part of it.
    buf[18] = '9';

    double value = Link::text16ToDouble(buf, 2);

    if (std::isinf(c.value)) {
        EXPECT_EQ(value, c.value);
    } else {
        EXPECT_DOUBLE_EQ(value, c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Text16ToDouble,
    ::testing::Values(ParseCase{"plain", "12.5", 12.5}, ParseCase{"negative", "-0.250000", -0.25},
                      ParseCase{"leading_spaces", " \t 7.25", 7.25}, ParseCase{"plus_sign", "+4.5", 4.5},
                      ParseCase{"two_signs", "+-4.5", 0.0}, ParseCase{"trailing_text", "3.75mm", 3.75},
                      ParseCase{"exponent", "1.5e3", 1500.0}, ParseCase{"incomplete_exponent", "5e", 5.0},
                      ParseCase{"leading_point", ".5", 0.5}, ParseCase{"no_number", "abc", 0.0},
                      ParseCase{"empty", "", 0.0},
                      ParseCase{"sixteen_characters_without_zero", "1234567890.12345", 1234567890.12345},
                      ParseCase{"too_large", "1e400", HUGE_VAL}, ParseCase{"too_large_negative", "-1e400", -HUGE_VAL},
                      ParseCase{"too_small", "1e-400", 0.0}),
    [](const ::testing::TestParamInfo<Text16ToDouble::ParamType>& info) { return std::string(info.param.name); });

TEST(DecimalText, RoundTripsThroughTheField) {
    unsigned char buf[16];
    for (double v : {0.125, -3.5, 1234.000001, 99999999.25}) {
        Link::doubleToText16(v, buf, 0);
        EXPECT_DOUBLE_EQ(Link::text16ToDouble(buf, 0), v);
    }
}

} // namespace
