// Value codecs of the application packet: every multi-byte integer on the
// wire is big-endian, whatever its width and signedness; calibrator lengths
// travel as unsigned 32-bit integers scaled by their unit.
#include <cstdint>

#include "link/TAVIXLink.h"

namespace TAVIXSystem {

namespace {

// The scale of a calibrator length on the wire: thousandths for units 1 and
// 2, hundredths for unit 0 and every value the library does not know.
double unitScale(TAVIXCalibratorUnit unit) {
    return (unit == TAVIX_UNIT_INCH || unit == TAVIX_UNIT_CENTIMETRE) ? 1000.0 : 100.0;
}

// x + 0.5 truncated toward zero to a signed 64-bit integer. A value outside
// that range (or not a number) has no such integer; it yields the one the
// processor's conversion gives for it (the most negative value), whose low
// bits are all zero.
int64_t truncateHalfUp64(double x) {
    double t = x + 0.5;
    if (!(t > -9223372036854775808.0 && t < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<int64_t>(t);
}

// The same for a signed 32-bit integer.
int32_t truncateHalfUp32(double x) {
    double t = x + 0.5;
    if (!(t > -2147483649.0 && t < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(t);
}

} // namespace

void TAVIXLink::UINT16ToBytes(uint16_t value, unsigned char* buf, int pos) {
    buf[pos] = static_cast<unsigned char>(value >> 8);
    buf[pos + 1] = static_cast<unsigned char>(value);
}

void TAVIXLink::UINT32ToBytes(uint32_t value, unsigned char* buf, int pos) {
    buf[pos] = static_cast<unsigned char>(value >> 24);
    buf[pos + 1] = static_cast<unsigned char>(value >> 16);
    buf[pos + 2] = static_cast<unsigned char>(value >> 8);
    buf[pos + 3] = static_cast<unsigned char>(value);
}

void TAVIXLink::INT32ToBytes(int32_t value, unsigned char* buf, int pos) {
    UINT32ToBytes(static_cast<uint32_t>(value), buf, pos);
}

// The mirror of bigToLittleEndian: a host-order (little-endian) value of
// srcSize bytes becomes a big-endian field of dstSize bytes. A narrower
// field keeps the least significant bytes; a wider one is zero-extended at
// its most significant end.
void TAVIXLink::littleToBigEndian(unsigned char* dst, int dstSize, const unsigned char* src, int srcSize) {
    if (dstSize <= 0) return;
    int n = srcSize < dstSize ? srcSize : dstSize;
    if (n < 0) n = 0;
    for (int i = 0; i < n; ++i) dst[dstSize - 1 - i] = src[i];
    for (int i = n; i < dstSize; ++i) dst[dstSize - 1 - i] = 0;
}

uint32_t TAVIXLink::roundToUINT32(double x) { return static_cast<uint32_t>(static_cast<uint64_t>(truncateHalfUp64(x))); }

uint16_t TAVIXLink::roundToUINT16(double x) { return static_cast<uint16_t>(static_cast<uint32_t>(truncateHalfUp32(x))); }

uint32_t TAVIXLink::doubleLenToUINT32Len(double length, TAVIXCalibratorUnit unit) {
    return roundToUINT32(length * unitScale(unit));
}

bool TAVIXLink::fitsUnsignedField(double value, double maximum) {
    // Rounding half up truncates value + 0.5; NaN fails both comparisons.
    double t = value + 0.5;
    return t > -1.0 && t < maximum + 1.0;
}

bool TAVIXLink::lengthFitsWire(double length, TAVIXCalibratorUnit unit) {
    return fitsUnsignedField(length * unitScale(unit), 4294967295.0);
}

double TAVIXLink::UINT32LenToDoubleLen(uint32_t value, TAVIXCalibratorUnit unit) {
    return static_cast<double>(value) / unitScale(unit);
}

uint64_t TAVIXLink::bytesToUINT64(const unsigned char* buf, int pos) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | buf[pos + i];
    return value;
}

uint16_t TAVIXLink::bytesToUINT16(const unsigned char* buf, int pos) {
    return static_cast<uint16_t>((static_cast<unsigned>(buf[pos]) << 8) | buf[pos + 1]);
}

uint32_t TAVIXLink::bytesToUINT32(const unsigned char* buf, int pos) {
    return (static_cast<uint32_t>(buf[pos]) << 24) | (static_cast<uint32_t>(buf[pos + 1]) << 16) |
           (static_cast<uint32_t>(buf[pos + 2]) << 8) | static_cast<uint32_t>(buf[pos + 3]);
}

int32_t TAVIXLink::bytesToINT32(const unsigned char* buf, int pos) {
    return static_cast<int32_t>(bytesToUINT32(buf, pos));
}

int16_t TAVIXLink::bytesToINT16(const unsigned char* buf, int pos) {
    return static_cast<int16_t>(bytesToUINT16(buf, pos));
}

int TAVIXLink::bigToLittleEndian(unsigned char* dst, int dstSize, const unsigned char* src, int srcSize) {
    if (dstSize <= 0) return 0;
    int n = srcSize < dstSize ? srcSize : dstSize;
    if (n < 0) n = 0;
    for (int i = 0; i < n; ++i) dst[i] = src[srcSize - 1 - i];
    for (int i = n; i < dstSize; ++i) dst[i] = 0;
    return n;
}

} // namespace TAVIXSystem
