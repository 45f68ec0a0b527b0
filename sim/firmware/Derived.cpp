// Derived answers, for stress tests: with them on, every single-packet data
// query is answered with data computed from its request alone, so that a
// test can tell from an answer which request it belongs to.
//
// The rule: seed = request byte 2 x 256 + request byte 3. The k-th field of
// the answer (k = 1, 2, ... in the order of the answer's layout) carries
// seed x 100 + k, cut to the field's width; a decimal-text field carries that
// number as "%f" text, a serial text "D" followed by the number in decimal.
// Byte 2 of the request is echoed, and byte 3 where the answer echoes a
// probe number or past index. Refusals (absent probe, past index) do not
// happen; 12 with a bad set or unit is refused as usual. Examples: 0E 00 02
// (heater of probe 2) gives 201 and 202, i.e. 2.01 and 2.02 degrees; 02 00 01
// (gain of probe 1) gives gain 101.
//
// The version texts, the plug-in serials and the acknowledged commands keep
// their normal answers.
#include "Model.h"

#include <string>

namespace tavixsim {
namespace fw {

namespace {

enum FieldKind { kU8, kU16, kU32, kU64, kDecimal, kText };

struct Field {
    uint8_t offset;
    FieldKind kind;
    uint8_t size; // text fields
};

struct Layout {
    uint8_t command;
    uint8_t sub;
    bool echoesByte3;
    const Field* fields;
    size_t count;
};

template <size_t N>
constexpr Layout layout(uint8_t command, uint8_t sub, bool echoesByte3, const Field (&fields)[N]) {
    return Layout{command, sub, echoesByte3, fields, N};
}

const Field kGain[] = {{4, kU8, 0}};
const Field kBounds[] = {{3, kU32, 0},  {7, kU32, 0},  {11, kU32, 0}, {15, kU32, 0},
                         {19, kU32, 0}, {23, kU32, 0}, {27, kU16, 0}};
const Field kSettingsFields[] = {{3, kU32, 0},  {7, kU8, 0},   {8, kU8, 0},   {9, kU8, 0},
                           {10, kU8, 0},  {11, kU8, 0},  {12, kU16, 0}, {14, kU16, 0},
                           {16, kU8, 0},  {17, kU8, 0},  {18, kU8, 0},  {19, kU8, 0}};
const Field kHeater[] = {{4, kU16, 0}, {6, kU16, 0}};
const Field kInUse[] = {{3, kU32, 0}, {7, kDecimal, 0}, {23, kU8, 0}, {24, kU16, 0}, {26, kDecimal, 0}};
const Field kPosition[] = {{3, kU8, 0}, {4, kU32, 0}, {8, kU8, 0}, {9, kU16, 0}, {11, kDecimal, 0}};
const Field kPastPosition[] = {{4, kU8, 0}, {5, kU32, 0}, {9, kU8, 0}, {10, kU16, 0}, {12, kDecimal, 0}};
const Field kBore[] = {{3, kU8, 0}, {4, kU8, 0}, {5, kDecimal, 0}};
const Field kPastBore[] = {{4, kU8, 0}, {5, kU8, 0}, {6, kDecimal, 0}};
const Field kCount[] = {{3, kU8, 0}};
const Field kTimeStamp[] = {{3, kU64, 0}};
const Field kStatus[] = {{3, kU8, 0},   {4, kU32, 0},  {8, kU32, 0},  {12, kU32, 0}, {16, kU32, 0},
                         {20, kU8, 0},  {21, kU8, 0},  {22, kU8, 0},  {23, kU8, 0}};
const Field kProbes[] = {{3, kU8, 0}, {4, kU8, 0}, {5, kU8, 0}};
const Field kProbeSerial[] = {{4, kText, 60}};
const Field kServiceDate[] = {{4, kU32, 0}, {8, kU32, 0}, {12, kU32, 0}};
const Field kControllerSerial[] = {{3, kText, 61}};
const Field kReady[] = {{2, kU8, 0}};

const Layout kLayouts[] = {
    layout(0x02, 0x00, true, kGain),          layout(0x06, 0x00, false, kBounds),
    layout(0x0B, 0x00, false, kSettingsFields),     layout(0x0E, 0x00, true, kHeater),
    layout(0x0F, 0x00, false, kInUse),        layout(0x0F, 0xC1, false, kPosition),
    layout(0x0F, 0xF1, false, kPosition),     layout(0x0F, 0xE1, true, kPastPosition),
    layout(0x0F, 0xC2, false, kBore),         layout(0x0F, 0xF2, false, kBore),
    layout(0x0F, 0xE2, true, kPastBore),      layout(0x0F, 0xD1, false, kCount),
    layout(0x0F, 0xD2, false, kCount),        layout(0x12, 0xFF, false, kCount),
    layout(0xE0, 0x00, false, kTimeStamp),    layout(0xE1, 0x00, false, kStatus),
    layout(0xE2, 0x00, false, kProbes),       layout(0xE3, 0x00, true, kProbeSerial),
    layout(0xE3, 0x01, true, kServiceDate),   layout(0xE5, 0x00, false, kControllerSerial),
    layout(0xED, 0x00, false, kReady),
};

void putField(Packet& p, const Field& f, uint64_t value) {
    switch (f.kind) {
    case kU8: putU8(p, f.offset, static_cast<uint8_t>(value)); break;
    case kU16: putU16(p, f.offset, static_cast<uint16_t>(value)); break;
    case kU32: putU32(p, f.offset, static_cast<uint32_t>(value)); break;
    case kU64: putU64(p, f.offset, value); break;
    case kDecimal: putDecimal(p, f.offset, static_cast<double>(value)); break;
    case kText: putText(p, f.offset, f.size, "D" + std::to_string(value)); break;
    }
}

} // namespace

bool Model::answerDerived(Exchange& x) const {
    uint8_t command = x.byte(1), sub = x.byte(2);
    uint64_t seed = static_cast<uint64_t>(sub) << 8 | x.byte(3);
    Packet p = makePacket(command, sub);
    // The stored positions: as many fields as the set has positions.
    if (command == 0x12 && sub != 0xFF) {
        uint8_t set = sub >> 4, unit = sub & 0x0F;
        if (!positionSetValid(set) || unit > 3)
            return false;
        Field f{0, unit == 3 ? kU16 : kU32, 0};
        for (uint8_t i = 0; i < set; ++i) {
            f.offset = static_cast<uint8_t>(3 + (unit == 3 ? 2 : 4) * i);
            putField(p, f, seed * 100 + i + 1);
        }
        x.answer(p);
        return true;
    }
    for (const Layout& l : kLayouts) {
        if (l.command != command || l.sub != sub)
            continue;
        if (l.echoesByte3)
            p[3] = x.byte(3);
        for (size_t k = 0; k < l.count; ++k)
            putField(p, l.fields[k], seed * 100 + k + 1);
        x.answer(p);
        return true;
    }
    return false;
}

} // namespace fw
} // namespace tavixsim
