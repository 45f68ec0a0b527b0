// JSON for the dashboard: a small value type, a parser for what browsers
// send (bounded in size and depth, so that no request can exhaust the stack
// or memory) and a writer for what the server sends back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavix {
namespace dashboard {

class JsonValue {
public:
    enum Kind { Null, Bool, Number, String, Array, Object };

    JsonValue() = default;
    static JsonValue boolean(bool b);
    static JsonValue number(double n);
    static JsonValue string(std::string s);
    static JsonValue array();
    static JsonValue object();

    Kind kind() const { return type; }
    bool isNull() const { return type == Null; }
    bool isBool() const { return type == Bool; }
    bool isNumber() const { return type == Number; }
    bool isString() const { return type == String; }
    bool isArray() const { return type == Array; }
    bool isObject() const { return type == Object; }

    bool asBool() const { return flag; }
    double asNumber() const { return num; }
    const std::string& asString() const { return text; }
    const std::vector<JsonValue>& items() const { return list; }
    const std::map<std::string, JsonValue>& members() const { return fields; }

    // Member of an object, or null when absent (or this is no object).
    const JsonValue* find(const std::string& key) const;

    void push(JsonValue v) { list.push_back(std::move(v)); }
    void set(const std::string& key, JsonValue v) { fields[key] = std::move(v); }

private:
    Kind type = Null;
    bool flag = false;
    double num = 0.0;
    std::string text;
    std::vector<JsonValue> list;
    std::map<std::string, JsonValue> fields;
};

struct JsonError {
    size_t offset = 0; // byte offset of the fault in the text
    std::string message;
    std::string text() const; // "at byte 12: expected ':'"
};

// Parses one JSON document (RFC 8259; surrounding white space allowed).
// Throws JsonError on malformed text, on nesting deeper than `maxDepth`, or
// on more than `maxValues` values in all.
JsonValue parseJson(const std::string& text, int maxDepth = 32, size_t maxValues = 100000);

// Quotes and escapes a string as a JSON string literal (invalid UTF-8 bytes
// become U+FFFD, so the output is always valid JSON).
std::string jsonQuote(const std::string& text);
// Shortest text that reads back as the same double; null for NaN and
// infinities, which JSON cannot hold.
std::string jsonNumber(double value);

// Builds a JSON document in order; commas are placed by the writer.
class JsonOut {
public:
    JsonOut& beginObject();
    JsonOut& endObject();
    JsonOut& beginArray();
    JsonOut& endArray();
    JsonOut& key(const std::string& name);
    JsonOut& value(const std::string& text);
    JsonOut& value(const char* text) { return value(std::string(text)); }
    JsonOut& value(double number);
    JsonOut& value(int64_t number);
    JsonOut& value(uint64_t number);
    JsonOut& value(int number) { return value(static_cast<int64_t>(number)); }
    JsonOut& value(unsigned number) { return value(static_cast<uint64_t>(number)); }
    JsonOut& value(bool flag);
    JsonOut& null();
    // A value that is already JSON text.
    JsonOut& raw(const std::string& json);

    const std::string& str() const { return out; }

private:
    void separate();
    std::string out;
    std::vector<bool> first; // per open container: no element written yet
    bool afterKey = false;
};

} // namespace dashboard
} // namespace tavix
