// The dashboard's JSON parser (tools/tavix/dashboard/Json.cpp), which reads
// what any page sends: it never crashes, stays within its bounds, and what
// it accepts, written out again, reads back as the same value.
#include "FuzzSupport.h"
#include "Json.h"

#include <string>

using tavix::dashboard::JsonError;
using tavix::dashboard::JsonOut;
using tavix::dashboard::JsonValue;
using tavix::dashboard::parseJson;

namespace {

void write(JsonOut& out, const JsonValue& v) {
    switch (v.kind()) {
    case JsonValue::Null: out.null(); break;
    case JsonValue::Bool: out.value(v.asBool()); break;
    case JsonValue::Number: out.value(v.asNumber()); break;
    case JsonValue::String: out.value(v.asString()); break;
    case JsonValue::Array:
        out.beginArray();
        for (const JsonValue& item : v.items()) write(out, item);
        out.endArray();
        break;
    case JsonValue::Object:
        out.beginObject();
        for (const auto& member : v.members()) {
            out.key(member.first);
            write(out, member.second);
        }
        out.endObject();
        break;
    }
}

bool same(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case JsonValue::Null: return true;
    case JsonValue::Bool: return a.asBool() == b.asBool();
    case JsonValue::Number: return a.asNumber() == b.asNumber();
    case JsonValue::String: return a.asString() == b.asString();
    case JsonValue::Array:
        if (a.items().size() != b.items().size()) return false;
        for (size_t i = 0; i < a.items().size(); ++i) {
            if (!same(a.items()[i], b.items()[i])) return false;
        }
        return true;
    case JsonValue::Object:
        if (a.members().size() != b.members().size()) return false;
        for (const auto& member : a.members()) {
            const JsonValue* other = b.find(member.first);
            if (other == nullptr || !same(member.second, *other)) return false;
        }
        return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    JsonValue parsed;
    try {
        parsed = parseJson(text, 32, 10000);
    } catch (const JsonError& e) {
        FUZZ_REQUIRE(e.offset <= size);
        return 0;
    }
    JsonOut out;
    write(out, parsed);
    bool readsBack = false;
    try {
        readsBack = same(parsed, parseJson(out.str(), 32, 10000));
    } catch (const JsonError&) {
    }
    FUZZ_REQUIRE(readsBack);
    return 0;
}
