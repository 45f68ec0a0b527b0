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
#include "Derived.h"

#include "Calibrator.h"

#include <string>

namespace tavixsim {
namespace fw {

namespace {

enum FieldKind { u8, u16, u32, u64, decimal, text };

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

template <size_t N> constexpr Layout layout(uint8_t command, uint8_t sub, bool echoesByte3, const Field (&fields)[N]) {
    return Layout{command, sub, echoesByte3, fields, N};
}

const Field gainFields[] = {{4, u8, 0}};
const Field boundsFields[] = {{3, u32, 0},  {7, u32, 0},  {11, u32, 0}, {15, u32, 0},
                              {19, u32, 0}, {23, u32, 0}, {27, u16, 0}};
const Field settingsFields[] = {{3, u32, 0},  {7, u8, 0},   {8, u8, 0},  {9, u8, 0},  {10, u8, 0}, {11, u8, 0},
                                {12, u16, 0}, {14, u16, 0}, {16, u8, 0}, {17, u8, 0}, {18, u8, 0}, {19, u8, 0}};
const Field heaterFields[] = {{4, u16, 0}, {6, u16, 0}};
const Field inUseFields[] = {{3, u32, 0}, {7, decimal, 0}, {23, u8, 0}, {24, u16, 0}, {26, decimal, 0}};
const Field positionFields[] = {{3, u8, 0}, {4, u32, 0}, {8, u8, 0}, {9, u16, 0}, {11, decimal, 0}};
const Field pastPositionFields[] = {{4, u8, 0}, {5, u32, 0}, {9, u8, 0}, {10, u16, 0}, {12, decimal, 0}};
const Field boreFields[] = {{3, u8, 0}, {4, u8, 0}, {5, decimal, 0}};
const Field pastBoreFields[] = {{4, u8, 0}, {5, u8, 0}, {6, decimal, 0}};
const Field countFields[] = {{3, u8, 0}};
const Field timeStampFields[] = {{3, u64, 0}};
const Field statusFields[] = {{3, u8, 0},  {4, u32, 0}, {8, u32, 0}, {12, u32, 0}, {16, u32, 0},
                              {20, u8, 0}, {21, u8, 0}, {22, u8, 0}, {23, u8, 0}};
const Field probesFields[] = {{3, u8, 0}, {4, u8, 0}, {5, u8, 0}};
const Field probeSerialFields[] = {{4, text, 60}};
const Field serviceDateFields[] = {{4, u32, 0}, {8, u32, 0}, {12, u32, 0}};
const Field controllerSerialFields[] = {{3, text, 61}};
const Field readyFields[] = {{2, u8, 0}};

const Layout layouts[] = {
    layout(0x02, 0x00, true, gainFields),        layout(0x06, 0x00, false, boundsFields),
    layout(0x0B, 0x00, false, settingsFields),   layout(0x0E, 0x00, true, heaterFields),
    layout(0x0F, 0x00, false, inUseFields),      layout(0x0F, 0xC1, false, positionFields),
    layout(0x0F, 0xF1, false, positionFields),   layout(0x0F, 0xE1, true, pastPositionFields),
    layout(0x0F, 0xC2, false, boreFields),       layout(0x0F, 0xF2, false, boreFields),
    layout(0x0F, 0xE2, true, pastBoreFields),    layout(0x0F, 0xD1, false, countFields),
    layout(0x0F, 0xD2, false, countFields),      layout(0x12, 0xFF, false, countFields),
    layout(0xE0, 0x00, false, timeStampFields),  layout(0xE1, 0x00, false, statusFields),
    layout(0xE2, 0x00, false, probesFields),     layout(0xE3, 0x00, true, probeSerialFields),
    layout(0xE3, 0x01, true, serviceDateFields), layout(0xE5, 0x00, false, controllerSerialFields),
    layout(0xED, 0x00, false, readyFields),
};

void putField(Packet& p, const Field& f, uint64_t value) {
    switch (f.kind) {
    case u8:
        putU8(p, f.offset, static_cast<uint8_t>(value));
        break;
    case u16:
        putU16(p, f.offset, static_cast<uint16_t>(value));
        break;
    case u32:
        putU32(p, f.offset, static_cast<uint32_t>(value));
        break;
    case u64:
        putU64(p, f.offset, value);
        break;
    case decimal:
        putDecimal(p, f.offset, static_cast<double>(value));
        break;
    case text:
        putText(p, f.offset, f.size, "D" + std::to_string(value));
        break;
    }
}

} // namespace

bool answerDerived(Exchange& x) {
    uint8_t command = x.byte(1), sub = x.byte(2);
    uint64_t seed = static_cast<uint64_t>(sub) << 8 | x.byte(3);
    Packet p = makePacket(command, sub);
    // The stored positions: as many fields as the set has positions.
    if (command == 0x12 && sub != 0xFF) {
        uint8_t set = sub >> 4, unit = sub & 0x0F;
        if (!CalibratorState::positionSetValid(set) || unit > 3) return false;
        Field f{0, unit == 3 ? u16 : u32, 0};
        for (uint8_t i = 0; i < set; ++i) {
            f.offset = static_cast<uint8_t>(3 + (unit == 3 ? 2 : 4) * i);
            putField(p, f, seed * 100 + i + 1);
        }
        x.answer(p);
        return true;
    }
    for (const Layout& l : layouts) {
        if (l.command != command || l.sub != sub) continue;
        if (l.echoesByte3) p[3] = x.byte(3);
        for (size_t k = 0; k < l.count; ++k) putField(p, l.fields[k], seed * 100 + k + 1);
        x.answer(p);
        return true;
    }
    return false;
}

} // namespace fw
} // namespace tavixsim
