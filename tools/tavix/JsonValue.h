// JSON for the tool and its dashboard: one value type, read and written
// with nlohmann-json (Debian's nlohmann-json3-dev, header-only).
//
// The value keeps object members in the order they were set in, and numbers
// keep whether they were integers, so 64-bit counts and time stamps are
// written exactly. Both dialects read RFC 8259 (nlohmann's reader, through
// its SAX interface, so that no document object is built beside the value):
// the tool's files (profiles and the like) keep integers as integers and
// refuse a key given twice; a page's request to the dashboard is read within
// bounds (size, depth, values), so that no request can exhaust memory, with
// every number a double. The writer builds a document in order and places
// the commas; its style says how: the tool's reports indented for people,
// what the dashboard sends compact and safe to place in a page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavix {

class JsonValue {
public:
    enum Kind { nullValue, boolValue, intValue, uintValue, doubleValue, stringValue, arrayValue, objectValue };

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool flag) : kind_(boolValue), bool_(flag) {}
    JsonValue(int number) : kind_(intValue), int_(number) {}
    JsonValue(long number) : kind_(intValue), int_(number) {}
    JsonValue(long long number) : kind_(intValue), int_(number) {}
    JsonValue(unsigned number) : kind_(uintValue), uint_(number) {}
    JsonValue(unsigned long number) : kind_(uintValue), uint_(number) {}
    JsonValue(unsigned long long number) : kind_(uintValue), uint_(number) {}
    JsonValue(double number) : kind_(doubleValue), double_(number) {}
    JsonValue(const char* text) : kind_(stringValue), string_(text ? text : "") {}
    JsonValue(std::string text) : kind_(stringValue), string_(std::move(text)) {}

    static JsonValue array() {
        JsonValue v;
        v.kind_ = arrayValue;
        return v;
    }
    static JsonValue object() {
        JsonValue v;
        v.kind_ = objectValue;
        return v;
    }
    // An object of these members, in this order; their keys are distinct
    // (the caller's promise: the parser, which has checked them already).
    static JsonValue object(std::vector<std::pair<std::string, JsonValue>> members) {
        JsonValue v = object();
        v.members_ = std::move(members);
        return v;
    }

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == nullValue; }
    bool isNumber() const { return kind_ == intValue || kind_ == uintValue || kind_ == doubleValue; }
    bool isString() const { return kind_ == stringValue; }
    bool isObject() const { return kind_ == objectValue; }
    bool isArray() const { return kind_ == arrayValue; }
    bool isBool() const { return kind_ == boolValue; }

    bool asBool() const { return bool_; }
    double asDouble() const;
    long long asInt() const;
    unsigned long long asUint() const { return uint_; }
    const std::string& asString() const { return string_; }

    // Arrays
    JsonValue& push(JsonValue item);
    size_t size() const { return kind_ == objectValue ? members_.size() : items_.size(); }
    const JsonValue& at(size_t i) const { return items_.at(i); }
    const std::vector<JsonValue>& items() const { return items_; }

    // Objects: members keep the order they were set in; setting a key again
    // replaces its value in place. find gives null where the key is absent
    // or this is no object.
    JsonValue& set(const std::string& key, JsonValue value);
    const JsonValue* find(const std::string& key) const;
    JsonValue* find(const std::string& key);
    const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }

    // Text in the tool's style: indented by `indent` spaces per level, or on
    // one line with 0.
    std::string dump(int indent = 2) const;

private:
    Kind kind_ = nullValue;
    bool bool_ = false;
    long long int_ = 0;
    unsigned long long uint_ = 0;
    double double_ = 0.0;
    std::string string_;
    std::vector<JsonValue> items_;
    std::vector<std::pair<std::string, JsonValue>> members_;
};

// ---- Reading -------------------------------------------------------------------

struct JsonError {
    size_t offset = 0; // byte offset of the fault in the text
    int line = 1;      // the same place as line and column, both from 1
    int column = 1;
    std::string message;
    std::string text() const; // "at byte 12: syntax error while parsing object - ..."
};

enum class JsonDialect {
    // The tool's files: integers stay integers of 64 bits (one beyond them
    // is read as a double).
    tolerant,
    // A page's request: every number a double.
    strict,
};

struct JsonLimits {
    // Arrays and objects inside each other: one nested deeper is refused at
    // its bracket.
    int maxDepth = 64;
    size_t maxBytes = SIZE_MAX;      // the text's length, checked before reading
    size_t maxValues = SIZE_MAX;     // values in all
    bool repeatedKeysRefused = true; // else the last value of a key counts
    JsonDialect dialect = JsonDialect::tolerant;
};

// What a page may send the dashboard (or a client 'tavix serve'): bounded in
// size (the HTTP server bounds a command's body tighter still), shallow, a
// bounded number of values; a key given twice takes its last value, as
// browsers read such text.
inline JsonLimits pageRequestLimits() {
    JsonLimits limits;
    limits.maxBytes = 1024 * 1024;
    limits.maxDepth = 32;
    limits.maxValues = 100000;
    limits.repeatedKeysRefused = false;
    limits.dialect = JsonDialect::strict;
    return limits;
}

// Parses one JSON document (white space around it allowed); the default
// limits are the tool's files'. Throws JsonError on malformed text or where
// it exceeds the limits.
JsonValue parseJson(const std::string& text, const JsonLimits& limits = JsonLimits());

// ---- Writing -------------------------------------------------------------------

struct JsonStyle {
    enum Strings {
        plain,    // quotes, backslashes and control characters escaped, invalid UTF-8 replaced by U+FFFD
        pageSafe, // also '<' and DEL
        ascii,    // every byte outside printable ASCII as \u00XX (a byte, not a character)
    };
    int indent = 0;            // spaces per level; 0 writes one line
    int doubleDigits = 0;      // significant digits of a double; 0: the fewest that read back the same
    Strings strings = pageSafe;
};

// The tool's reports: doubles to ten digits, strings as they are (valid UTF-8).
inline JsonStyle toolStyle(int indent) {
    JsonStyle style;
    style.indent = indent;
    style.doubleDigits = 10;
    style.strings = JsonStyle::plain;
    return style;
}

// A string literal, and a double (null for NaN and infinities, which JSON
// cannot hold), in the given style.
std::string jsonQuote(const std::string& text, JsonStyle::Strings strings = JsonStyle::pageSafe);
std::string jsonNumber(double value, int digits = 0);

// Builds a document in order; commas, and in the indented style line breaks,
// are placed by the writer.
class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style = JsonStyle()) : style_(style) {}

    JsonWriter& beginObject();
    JsonWriter& endObject();
    // An array whose items stay on one line in the indented style.
    JsonWriter& beginArray(bool oneLine = false);
    JsonWriter& endArray();
    JsonWriter& key(const std::string& name);
    JsonWriter& value(const std::string& text);
    JsonWriter& value(const char* text) { return value(std::string(text)); }
    JsonWriter& value(double number);
    JsonWriter& value(long long number);
    JsonWriter& value(unsigned long long number);
    JsonWriter& value(long number) { return value(static_cast<long long>(number)); }
    JsonWriter& value(unsigned long number) { return value(static_cast<unsigned long long>(number)); }
    JsonWriter& value(int number) { return value(static_cast<long long>(number)); }
    JsonWriter& value(unsigned number) { return value(static_cast<unsigned long long>(number)); }
    JsonWriter& value(bool flag);
    JsonWriter& value(const JsonValue& v);
    JsonWriter& null();
    // A value that is already JSON text.
    JsonWriter& raw(const std::string& json);
    // The next element, or the closing bracket, starts a new line (also in
    // the one-line style: a long list read line by line).
    JsonWriter& lineBreak();

    const std::string& str() const { return out_; }

private:
    struct Level {
        bool empty = true;
        bool oneLine = false;
    };
    void separate();
    void newline(size_t depth);
    void close(char bracket);

    JsonStyle style_;
    std::string out_;
    std::vector<Level> levels_;
    bool afterKey_ = false;
    bool breakPending_ = false;
};

} // namespace tavix
