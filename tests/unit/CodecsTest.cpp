// Value codecs of the application packet: big-endian integers, rounding,
// calibrator lengths and the endianness conversion of event elements.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "link/TAVIXLink.h"

using Link = TAVIXSystem::TAVIXLink;

TEST(CodecsTest, IntegersAreWrittenBigEndianAtTheirPosition) {
    unsigned char buf[12] = {};
    Link::UINT16ToBytes(0x1234, buf, 5);
    EXPECT_EQ(buf[4], 0x00);
    EXPECT_EQ(buf[5], 0x12);
    EXPECT_EQ(buf[6], 0x34);
    EXPECT_EQ(buf[7], 0x00);

    Link::UINT32ToBytes(0xA1B2C3D4u, buf, 0);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{0xA1, 0xB2, 0xC3, 0xD4}));

    Link::INT32ToBytes(-2, buf, 8);
    EXPECT_EQ(std::vector<unsigned char>(buf + 8, buf + 12), (std::vector<unsigned char>{0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(CodecsTest, IntegersAreReadBigEndianWithTheirSignedness) {
    const unsigned char minus2[] = {0xFF, 0xFE};
    EXPECT_EQ(Link::bytesToINT16(minus2, 0), -2);
    EXPECT_EQ(Link::bytesToUINT16(minus2, 0), 65534);

    const unsigned char top[] = {0x00, 0x80, 0x00, 0x00, 0x00};
    EXPECT_EQ(Link::bytesToUINT32(top, 1), 2147483648u);
    EXPECT_EQ(Link::bytesToINT32(top, 1), INT32_MIN);

    const unsigned char wide[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(Link::bytesToUINT64(wide, 0), 4294967298ull);
    const unsigned char all[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Link::bytesToUINT64(all, 0), UINT64_MAX);
}

TEST(CodecsTest, WrittenValuesReadBackUnchanged) {
    for (uint32_t value : {0u, 1u, 0x7Fu, 0x80u, 0xFFFFu, 0x12345678u, 0x80000000u, 0xFFFFFFFFu}) {
        unsigned char buf[8] = {};
        Link::UINT32ToBytes(value, buf, 2);
        EXPECT_EQ(Link::bytesToUINT32(buf, 2), value);
        Link::INT32ToBytes(static_cast<int32_t>(value), buf, 2);
        EXPECT_EQ(Link::bytesToINT32(buf, 2), static_cast<int32_t>(value));
        Link::UINT16ToBytes(static_cast<uint16_t>(value), buf, 0);
        EXPECT_EQ(Link::bytesToUINT16(buf, 0), static_cast<uint16_t>(value));
    }
}

TEST(CodecsTest, RoundingAddsAHalfAndTruncatesTowardZero) {
    struct Case {
        double x;
        uint32_t to32;
        uint16_t to16;
    };
    const Case cases[] = {
        {0.0, 0, 0},
        {2.5, 3, 3},
        {2.4999, 2, 2},
        {-0.2, 0, 0},                   // -0.2 + 0.5 = 0.3, truncated 0
        {-1.7, 0xFFFFFFFFu, 0xFFFF},    // -1.2 truncates to -1: its low bits
        {65535.6, 65536, 0},            // the 16-bit form keeps the low bits
        {4294967296.4, 0, 0},           // 2^32 has no low 32 bits set
        {4294967295.0, 4294967295u, 0},        // beyond 32 bits signed: no 16-bit low bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Link::roundToUINT32(c.x), c.to32) << c.x;
        EXPECT_EQ(Link::roundToUINT16(c.x), c.to16) << c.x;
    }
}

TEST(CodecsTest, RoundingOutsideTheIntegerRangeIsDefined) {
    // Values that have no truncated integer of the conversion's width give
    // the most negative one, whose low bits are zero.
    for (double x : {1e300, -1e300, 9.3e18, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(Link::roundToUINT32(x), 0u) << x;
        EXPECT_EQ(Link::roundToUINT16(x), 0u) << x;
    }
    // Within 64 bits but beyond 32: the 32-bit form keeps the low bits,
    // the 16-bit form (which truncates to 32 bits first) cannot.
    EXPECT_EQ(Link::roundToUINT32(4294967296.0 + 7.0), 7u);
    EXPECT_EQ(Link::roundToUINT16(4294967296.0 + 7.0), 0u);
}

TEST(CodecsTest, LengthsAreScaledByTheirUnit) {
    struct Case {
        double length;
        int unit;
        uint32_t wire;
    };
    const Case cases[] = {
        {0.125, 1, 125},  {0.125, 0, 13},     // 12.5 + 0.5 truncated
        {12.345, 2, 12345}, {1.0, 7, 100},    // unknown units scale like unit 0
        {1.0, -1, 100},   {0.0, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Link::doubleLenToUINT32Len(c.length, static_cast<TAVIXCalibratorUnit>(c.unit)), c.wire)
            << c.length << " unit " << c.unit;
    }
    EXPECT_DOUBLE_EQ(Link::UINT32LenToDoubleLen(12345, TAVIX_UNIT_CENTIMETRE), 12.345);
    EXPECT_DOUBLE_EQ(Link::UINT32LenToDoubleLen(12345, TAVIX_UNIT_MILLIMETRE), 123.45);
    EXPECT_DOUBLE_EQ(Link::UINT32LenToDoubleLen(12345, TAVIX_UNIT_INCH), 12.345);
    // The wire value is unsigned: never read as negative.
    EXPECT_DOUBLE_EQ(Link::UINT32LenToDoubleLen(0xFFFFFFFFu, TAVIX_UNIT_MILLIMETRE), 42949672.95);
}

TEST(CodecsTest, BigToLittleEndianConvertsAndZeroExtends) {
    const unsigned char src[] = {0x01, 0x02};
    struct Case {
        int dstSize;
        int result;
        std::vector<unsigned char> expected; // the destination afterwards (8 bytes, 0xEE untouched)
    };
    const Case cases[] = {
        {8, 2, {0x02, 0x01, 0, 0, 0, 0, 0, 0}},
        {2, 2, {0x02, 0x01, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {1, 1, {0x02, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}}, // the least significant byte
        {0, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {-3, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> dst(8, 0xEE);
        EXPECT_EQ(Link::bigToLittleEndian(dst.data(), c.dstSize, src, sizeof src), c.result) << c.dstSize;
        EXPECT_EQ(dst, c.expected) << c.dstSize;
    }
    // A four-byte element becomes a host-order value.
    const unsigned char be[] = {0x12, 0x34, 0x56, 0x78};
    uint32_t value = 0;
    Link::bigToLittleEndian(reinterpret_cast<unsigned char*>(&value), sizeof value, be, sizeof be);
    EXPECT_EQ(value, 0x12345678u);
}

TEST(CodecsTest, LittleToBigEndianIsTheMirror) {
    const uint32_t value = 0x0A0B0C0Du;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(&value);
    struct Case {
        int dstSize;
        std::vector<unsigned char> expected;
    };
    const Case cases[] = {
        {4, {0x0A, 0x0B, 0x0C, 0x0D, 0xEE, 0xEE}},
        {6, {0x00, 0x00, 0x0A, 0x0B, 0x0C, 0x0D}}, // zero-extended at the most significant end
        {2, {0x0C, 0x0D, 0xEE, 0xEE, 0xEE, 0xEE}}, // the least significant bytes are kept
        {0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> dst(6, 0xEE);
        Link::littleToBigEndian(dst.data(), c.dstSize, src, sizeof value);
        EXPECT_EQ(dst, c.expected) << c.dstSize;
    }
}
