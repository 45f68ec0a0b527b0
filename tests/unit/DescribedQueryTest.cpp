// The data queries of the protocol's description against the simulated
// instrument, through a link object and the exports: the table the front ends call them through hands over what the
// exports write, and the link's described decoding (the body of the exports
// the description writes) reads every reply as the hand-written members do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TAVIXProtocolTable.h"
#include "TAVIXQueryTable.h"
#include "link/TAVIXLink.h"
#include "unit/ConnectedLink.h"

namespace tavixtest {
namespace {

using tavixqueries::Value;
using tavixqueries::ValueKind;

const tavixprotocol::Command* commandOf(const tavixqueries::Query& q) {
    for (const tavixprotocol::Command& c : tavixprotocol::commands)
        if (std::string(c.name) == q.name) return &c;
    return nullptr;
}

// A reply of the command with distinct bytes everywhere after byte 2, some
// with the top bit set (negative values, large unsigned ones).
Packet replyOf(const tavixprotocol::Command& c) {
    Packet p = packet({0xA5, c.id, c.sub});
    for (int i = 3; i < 64; ++i) p[i] = static_cast<uint8_t>(i * 37 + 11);
    return p;
}

bool sameValue(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case ValueKind::unsignedInteger: return a.unsignedInteger == b.unsignedInteger;
    case ValueKind::signedInteger: return a.signedInteger == b.signedInteger;
    case ValueKind::real: return a.real == b.real;
    case ValueKind::flag: return a.flag == b.flag;
    }
    return false;
}

// Whether the described decoding reads every output field of the reply (it
// does not decode decimal texts).
bool decodable(const tavixprotocol::Command& c) {
    for (int i = 0; i < c.replyCount; ++i) {
        const tavixprotocol::Field& f = c.replyFields[i];
        if (!f.echo && (f.type == tavixprotocol::FieldType::decimal || f.type == tavixprotocol::FieldType::text ||
                        f.type == tavixprotocol::FieldType::hex || f.type == tavixprotocol::FieldType::length))
            return false;
    }
    return true;
}

// The reply's fields as the described decoding reads them; false when the
// query fails.
bool describedValues(TAVIXSystem::TAVIXLink& link, const tavixprotocol::Command& c, std::vector<Value>& values) {
    using Out = TAVIXSystem::DescribedOutput;
    std::vector<Out> outputs;
    std::vector<unsigned long long> raw(c.replyCount, 0);
    std::vector<double> real(c.replyCount, 0.0);
    std::vector<bool> isReal;
    std::vector<Out::Type> types;
    for (int i = 0; i < c.replyCount; ++i) {
        const tavixprotocol::Field& f = c.replyFields[i];
        if (f.echo) continue;
        Out::Type type;
        switch (f.type) {
        case tavixprotocol::FieldType::u8: type = Out::u8; break;
        case tavixprotocol::FieldType::u16: type = Out::u16; break;
        case tavixprotocol::FieldType::u32: type = Out::u32; break;
        case tavixprotocol::FieldType::u64: type = Out::u64; break;
        case tavixprotocol::FieldType::i16: type = Out::i16; break;
        case tavixprotocol::FieldType::i32: type = Out::i32; break;
        case tavixprotocol::FieldType::boolean: type = Out::boolean; break;
        default: return false;
        }
        void* out = f.scale != 1 ? static_cast<void*>(&real[i]) : static_cast<void*>(&raw[i]);
        outputs.push_back({type, f.offset, f.scale, out});
        isReal.push_back(f.scale != 1);
        types.push_back(type);
    }
    if (link.describedQuery(c.id, c.sub, outputs.data(), static_cast<int>(outputs.size())) != TAVIX_OK) return false;
    for (size_t k = 0; k < outputs.size(); ++k) {
        if (isReal[k]) {
            values.push_back(tavixqueries::valueOf(*static_cast<double*>(outputs[k].out)));
            continue;
        }
        const void* at = outputs[k].out;
        switch (types[k]) {
        case Out::u8: values.push_back(tavixqueries::valueOf(static_cast<unsigned long long>(*static_cast<const uint8_t*>(at)))); break;
        case Out::u16: values.push_back(tavixqueries::valueOf(static_cast<unsigned long long>(*static_cast<const uint16_t*>(at)))); break;
        case Out::u32: values.push_back(tavixqueries::valueOf(static_cast<unsigned long long>(*static_cast<const uint32_t*>(at)))); break;
        case Out::u64: values.push_back(tavixqueries::valueOf(*static_cast<const unsigned long long*>(at))); break;
        case Out::i16: values.push_back(tavixqueries::valueOf(static_cast<long long>(*static_cast<const int16_t*>(at)))); break;
        case Out::i32: values.push_back(tavixqueries::valueOf(static_cast<long long>(*static_cast<const int32_t*>(at)))); break;
        case Out::boolean: values.push_back(tavixqueries::valueOf(*static_cast<const bool*>(at))); break;
        }
    }
    return true;
}

TEST(DescribedQueries, TheTableMatchesTheDescribedCommands) {
    for (const tavixqueries::Query& q : tavixqueries::queries) {
        const tavixprotocol::Command* c = commandOf(q);
        ASSERT_NE(c, nullptr) << q.name;
        std::vector<std::string> replyNames;
        for (int i = 0; i < c->replyCount; ++i)
            if (!c->replyFields[i].echo) replyNames.push_back(c->replyFields[i].name);
        ASSERT_EQ(static_cast<int>(replyNames.size()), q.fieldCount) << q.name;
        for (int k = 0; k < q.fieldCount; ++k) {
            EXPECT_EQ(replyNames[k], q.fields[k].name) << q.name;
            EXPECT_EQ(std::string(q.fields[k].id).rfind(std::string(q.group) + ".", 0), 0u) << q.fields[k].id;
        }
        EXPECT_EQ(tavixqueries::findQuery(q.group), &q);
    }
}

// Both readings of each query's reply: through the table (the export) and
// through the described decoding; then the same with null outputs, which
// are skipped.
TEST(DescribedQueries, TheExportAndTheDescribedDecodingReadTheSameReply) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    TAVIXLink* handle = reinterpret_cast<TAVIXLink*>(&t.link);
    int compared = 0;
    for (const tavixqueries::Query& q : tavixqueries::queries) {
        SCOPED_TRACE(q.name);
        const tavixprotocol::Command* c = commandOf(q);
        ASSERT_NE(c, nullptr);
        t.device.clearLog();
        t.device.scriptAnswer({replyOf(*c)});
        Value viaExport[tavixqueries::mostFields];
        ASSERT_EQ(q.call(handle, viaExport), TAVIX_OK);
        ASSERT_FALSE(t.device.writes().empty());
        EXPECT_EQ(t.device.writes().front()[1], c->id);
        EXPECT_EQ(t.device.writes().front()[2], c->sub);

        t.device.scriptAnswer({replyOf(*c)});
        EXPECT_EQ(q.callWithNullOutputs(handle), TAVIX_OK);

        if (!decodable(*c)) continue;
        t.device.scriptAnswer({replyOf(*c)});
        std::vector<Value> described;
        ASSERT_TRUE(describedValues(t.link, *c, described));
        ASSERT_EQ(static_cast<int>(described.size()), q.fieldCount);
        for (int k = 0; k < q.fieldCount; ++k) EXPECT_TRUE(sameValue(viaExport[k], described[k])) << q.fields[k].name;
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

// A reply that is no data reply of the query: the described decoding writes
// nothing and reports what the hand-written queries report.
TEST(DescribedQueries, ARefusalWritesNoOutput) {
    ConnectedLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    const tavixqueries::Query* q = tavixqueries::findQuery("numberOfProbes");
    ASSERT_NE(q, nullptr);
    const tavixprotocol::Command* c = commandOf(*q);
    ASSERT_NE(c, nullptr);
    const Packet refusal = packet({0xA5, 0xEC, 0x05});
    t.device.scriptAnswer({refusal});
    uint8_t count = 0x5A;
    bool flag = true;
    int32_t viaExport = tavix_get_number_of_probes(reinterpret_cast<TAVIXLink*>(&t.link), &count, &flag, nullptr);
    t.device.scriptAnswer({refusal});
    uint8_t describedCount = 0x5A;
    const TAVIXSystem::DescribedOutput outputs[] = {{TAVIXSystem::DescribedOutput::u8, 3, 1, &describedCount}};
    EXPECT_EQ(t.link.describedQuery(c->id, c->sub, outputs, 1), viaExport);
    EXPECT_NE(viaExport, TAVIX_OK);
    EXPECT_EQ(describedCount, 0x5A);
    EXPECT_EQ(count, 0x5A);
}

} // namespace
} // namespace tavixtest
