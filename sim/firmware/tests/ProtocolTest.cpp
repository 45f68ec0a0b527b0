// The firmware model against the protocol's description: every command the
// description holds is answered in its mode with the kind of answer the
// description gives it, and every request the model answers is one the
// description holds. A command added to one and not the other fails here.
#include "FirmwareTestSupport.h"

#include "TAVIXProtocolTable.h"

#include <string>

namespace tavixsim {
namespace test {
namespace {

namespace protocol = tavixprotocol;

constexpr uint8_t unknownCommand = 0x08;   // the status of a request the firmware does not know
constexpr uint8_t invalidParameter = 0x02; // ... of one whose values it does not accept

// A request for the entry: byte 2 that selects it (set 4 with a length unit
// or with steps where byte 2 is set and unit), acceptable arguments (probe 1,
// set 4, everything else 0).
Packet requestFor(const protocol::Command& c) {
    Packet p{};
    p[0] = protocol::syncByte;
    p[1] = c.id;
    switch (c.match) {
    case protocol::SubMatch::exact: p[2] = c.sub; break;
    case protocol::SubMatch::any: p[2] = 0x00; break;
    case protocol::SubMatch::steps: p[2] = 0x40 | protocol::sub::unitSteps; break;
    case protocol::SubMatch::length: p[2] = 0x40; break;
    }
    for (int i = 0; i < c.requestCount; ++i) {
        const protocol::Field& f = c.request[i];
        std::string name = f.name;
        if (name == "probe") p[static_cast<size_t>(f.offset)] = 1;
        if (name == "set") p[static_cast<size_t>(f.offset)] = 4;
    }
    return p;
}

bool isStatus(const Packet& a, uint8_t code) { return a[1] == protocol::statusPacketId && a[2] == code; }

// The entry that holds exactly this request in this mode: its sub-command,
// or byte 2 as an argument or a set and unit. (The decoders' catch-alls,
// which name other sub-commands too, are no such entry.)
const protocol::Command* describedExactly(uint8_t id, uint8_t sub, protocol::Mode mode) {
    for (const protocol::Command& c : protocol::commands) {
        if (c.id != id || (c.mode != mode && c.mode != protocol::Mode::both)) continue;
        if (c.match == protocol::SubMatch::any || (c.match == protocol::SubMatch::exact && c.sub == sub)) return &c;
        if (c.match != protocol::SubMatch::exact && c.match != protocol::SubMatch::any && sub != 0xFF) return &c;
    }
    return nullptr;
}

// The model in the entry's mode, past its warm-up.
struct Instrument {
    ModelHarness h;
    explicit Instrument(protocol::Mode mode) {
        if (mode == protocol::Mode::bootloader) h.fw.setMode(1);
        h.advance(2000000);
    }
};

TEST(FirmwareProtocolDescription, EveryCommandIsAnsweredWithItsKindOfAnswer) {
    for (const protocol::Command& c : protocol::commands) {
        SCOPED_TRACE(c.name);
        Instrument instrument(c.mode);
        Packet request = requestFor(c);
        std::vector<Packet> answers = instrument.h.send(request);
        ASSERT_FALSE(answers.empty());
        const Packet& a = answers[0];
        EXPECT_EQ(a[0], protocol::syncByte);
        EXPECT_FALSE(isStatus(a, unknownCommand)) << "the firmware does not know the command";
        if (c.reply == protocol::ReplyKind::status) {
            EXPECT_EQ(answers.size(), 1u);
            EXPECT_EQ(a[1], c.anyId ? c.id : protocol::statusPacketId);
            continue;
        }
        // A data reply echoes the identifier (and byte 2 or 3 where the
        // description says so); a run of packets all of them.
        if (!c.severalPackets) {
            EXPECT_EQ(answers.size(), 1u);
        }
        for (const Packet& packet : answers) EXPECT_EQ(packet[1], c.id);
        if (c.echoesSub) {
            EXPECT_EQ(a[2], request[2]);
        }
        for (int i = 0; i < c.replyCount; ++i) {
            const protocol::Field& f = c.replyFields[i];
            if (f.echo) {
                EXPECT_EQ(a[static_cast<size_t>(f.offset)], request[static_cast<size_t>(f.offset)]) << f.name;
            }
        }
    }
}

TEST(FirmwareProtocolDescription, EveryRequestTheFirmwareKnowsIsDescribed) {
    for (protocol::Mode mode : {protocol::Mode::application, protocol::Mode::bootloader}) {
        for (int id = 0; id < 256; ++id) {
            for (int sub : {0x00, 0x01, 0x03, 0xFF}) {
                // Byte 2 of the tunnel's packets is frame data, not a sub-command.
                if (id == protocol::tunnelChannel && sub == protocol::tunnelFrameData) continue;
                Instrument instrument(mode);
                Packet request{};
                request[0] = protocol::syncByte;
                request[1] = static_cast<uint8_t>(id);
                request[2] = static_cast<uint8_t>(sub);
                request[3] = 1;
                request[4] = 4;
                std::vector<Packet> answers = instrument.h.send(request);
                bool known = !answers.empty() && !isStatus(answers[0], unknownCommand);
                const protocol::Command* entry = describedExactly(request[1], request[2], mode);
                // A command the firmware keys by identifier alone may refuse
                // a byte 2 the description does not hold as a bad value.
                if (entry == nullptr && known && isStatus(answers[0], invalidParameter)) {
                    for (int other : {0x00, 0xFF})
                        if (entry == nullptr) entry = describedExactly(request[1], static_cast<uint8_t>(other), mode);
                }
                EXPECT_EQ(known, entry != nullptr) << "mode " << static_cast<int>(mode) << " request " << std::hex << id
                                            << " " << sub << (entry ? std::string(" (") + entry->name + ")" : "");
            }
        }
    }
}

} // namespace
} // namespace test
} // namespace tavixsim
