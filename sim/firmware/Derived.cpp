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
// their normal answers. The answers' layouts are the protocol description's
// (TAVIXProtocolTable.h).
#include "Derived.h"

#include "Calibrator.h"
#include "TAVIXProtocolTable.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tavixsim {
namespace fw {

namespace {

enum FieldKind { u8, u16, u32, u64, decimal, text };

struct Field {
    uint8_t offset;
    FieldKind kind;
    uint8_t size; // text fields
};

namespace protocol = tavixprotocol;

// The answer's fields in the protocol description's layout, in the order of
// their places: the field a value goes to, by its width and form. Fields
// that echo the request are no data.
std::vector<Field> fieldsOf(const protocol::Command& c) {
    std::vector<Field> fields;
    for (int i = 0; i < c.replyCount; ++i) {
        const protocol::Field& f = c.replyFields[i];
        if (f.echo) continue;
        FieldKind kind = f.type == protocol::FieldType::decimal ? decimal
                         : f.type == protocol::FieldType::text  ? text
                         : f.width == 8                         ? u64
                         : f.width == 4                         ? u32
                         : f.width == 2                         ? u16
                                                                : u8;
        fields.push_back(Field{static_cast<uint8_t>(f.offset), kind, static_cast<uint8_t>(f.width)});
    }
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.offset < b.offset; });
    return fields;
}

// The single-packet data queries of the application, by identifier and
// sub-command as sent.
const protocol::Command* derivedQuery(uint8_t command, uint8_t sub) {
    for (const protocol::Command& c : protocol::commands) {
        if (c.id != command || c.match != protocol::SubMatch::exact || c.sub != sub) continue;
        if (c.reply != protocol::ReplyKind::data || c.severalPackets || c.mode != protocol::Mode::application) continue;
        return &c;
    }
    return nullptr;
}

bool echoesByte3(const protocol::Command& c) {
    for (int i = 0; i < c.replyCount; ++i) {
        if (c.replyFields[i].echo && c.replyFields[i].offset == 3) return true;
    }
    return false;
}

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
    if (command == protocol::command::getCalibratorPositions && sub != protocol::sub::getSelectedPositionSet) {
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
    const protocol::Command* query = derivedQuery(command, sub);
    if (query == nullptr) return false;
    if (echoesByte3(*query)) p[3] = x.byte(3);
    std::vector<Field> fields = fieldsOf(*query);
    for (size_t k = 0; k < fields.size(); ++k) putField(p, fields[k], seed * 100 + k + 1);
    x.answer(p);
    return true;
}

} // namespace fw
} // namespace tavixsim
