// Decimal text fields of the calibration commands: a value travels as the
// text "%f" gives for it (sign, digits, a point, six decimals) in a 16-byte
// field that always ends with a zero byte, and comes back as text read the
// way atof reads it.
//
// Both directions are formatted and parsed independently of the host
// application's locale: the instrument always writes and expects a point as
// the decimal separator, whatever the C locale of the process says.
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "link/TAVIXLink.h"

namespace TAVIXSystem {

namespace {

const int textFieldSize = 16;
// Room for the longest "%f" text of a double (a 309-digit integer part, the
// sign, the point and six decimals).
const int formatBufferSize = 400;

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

void TAVIXLink::doubleToText16(double value, unsigned char* buf, int pos) {
    char text[formatBufferSize];
    std::to_chars_result result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    size_t length = result.ec == std::errc() ? static_cast<size_t>(result.ptr - text) : 0;
    // Longer texts are cut so that the field keeps its terminating zero byte.
    if (length > textFieldSize - 1) length = textFieldSize - 1;
    std::memset(buf + pos, 0, textFieldSize);
    std::memcpy(buf + pos, text, length);
}

double TAVIXLink::text16ToDouble(const unsigned char* buf, int pos) {
    // The text ends at its first zero byte or with the field: a field of 16
    // characters without a terminator is read in full.
    const char* begin = reinterpret_cast<const char*>(buf + pos);
    const char* end = begin;
    while (end < begin + textFieldSize && *end != '\0') ++end;

    const char* p = begin;
    while (p < end && isCSpace(*p)) ++p;
    // from_chars takes a minus sign but not a plus sign; atof takes either,
    // but not both.
    if (p < end && *p == '+') {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) return 0.0;
    }
    double value = 0.0;
    std::from_chars_result result = std::from_chars(p, end, value, std::chars_format::general);
    if (result.ec == std::errc()) return value;
    if (result.ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: atof gives an infinity for a value
        // too large and zero for one too small. Only a negative exponent can
        // make a number of at most 16 characters too small.
        bool negative = p < end && *p == '-';
        bool tooSmall = false;
        for (const char* q = p; q + 1 < end; ++q) {
            if ((q[0] == 'e' || q[0] == 'E') && q[1] == '-') tooSmall = true;
        }
        double magnitude = tooSmall ? 0.0 : HUGE_VAL;
        return negative ? -magnitude : magnitude;
    }
    // No number at the start of the text.
    return 0.0;
}

} // namespace TAVIXSystem
