// The JSON reader of the tool and its dashboard (tools/tavix/JsonValue.h,
// nlohmann-json underneath, with the dashboard's bounds around it), which
// reads what any page sends: it never crashes, stays within its
// bounds, and what it accepts, written out again, reads back as the same
// value (in the dashboard's style) or as the same text (in the tool's). The
// same text read as one of the tool's files neither crashes, and what it
// accepts, written in the tool's style, reads back as a file again.
#include "FuzzSupport.h"
#include "JsonValue.h"

#include <string>

using tavix::JsonError;
using tavix::JsonLimits;
using tavix::JsonValue;
using tavix::JsonWriter;
using tavix::parseJson;

namespace {

// Numbers compare by value (a file's integers and a request's doubles).
bool same(const JsonValue& a, const JsonValue& b) {
    if (a.isNumber() && b.isNumber()) return a.asDouble() == b.asDouble();
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case JsonValue::nullValue: return true;
    case JsonValue::boolValue: return a.asBool() == b.asBool();
    case JsonValue::stringValue: return a.asString() == b.asString();
    case JsonValue::arrayValue:
        if (a.items().size() != b.items().size()) return false;
        for (size_t i = 0; i < a.items().size(); ++i) {
            if (!same(a.items()[i], b.items()[i])) return false;
        }
        return true;
    case JsonValue::objectValue:
        if (a.members().size() != b.members().size()) return false;
        for (const auto& member : a.members()) {
            const JsonValue* other = b.find(member.first);
            if (other == nullptr || !same(member.second, *other)) return false;
        }
        return true;
    default: return false;
    }
}

bool readsBack(const JsonValue& parsed, const std::string& text, const JsonLimits& limits) {
    try {
        return same(parsed, parseJson(text, limits));
    } catch (const JsonError&) {
        return false;
    }
}

// The tool's files: no crash, a fault within the text, and what is accepted
// written in the tool's style is a file the tool reads.
void readAsFile(const std::string& text) {
    JsonValue parsed;
    try {
        parsed = parseJson(text);
    } catch (const JsonError& e) {
        FUZZ_REQUIRE(e.offset <= text.size());
        FUZZ_REQUIRE(e.line >= 1 && e.column >= 1);
        return;
    }
    try {
        parseJson(parsed.dump(2));
    } catch (const JsonError&) {
        FUZZ_REQUIRE(false);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    readAsFile(text);
    JsonLimits limits = tavix::pageRequestLimits();
    limits.maxValues = 10000;
    JsonValue parsed;
    try {
        parsed = parseJson(text, limits);
    } catch (const JsonError& e) {
        FUZZ_REQUIRE(e.offset <= size);
        FUZZ_REQUIRE(e.line >= 1 && e.column >= 1);
        return 0;
    }
    FUZZ_REQUIRE(readsBack(parsed, JsonWriter().value(parsed).str(), limits));
    // The tool's indented style is valid JSON too, and stable: its doubles
    // have ten digits, which read back to the same ten (a double within ten
    // digits of the largest may round beyond it).
    const std::string indented = parsed.dump(2);
    try {
        FUZZ_REQUIRE(parseJson(indented, limits).dump(2) == indented);
    } catch (const JsonError& e) {
        FUZZ_REQUIRE(e.message.rfind("number overflow", 0) == 0);
    }
    return 0;
}
