// A JSON value with ordered object members: what the tool's reports are
// built of, what it writes with --json, and what it reads instrument
// profiles into. Numbers keep whether they were integers, so 64-bit counts
// and time stamps are written exactly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavix {

class JsonValue {
public:
    enum Kind { Null, Bool, Int, Uint, Double, String, Array, Object };

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool flag) : kind_(Bool), bool_(flag) {}
    JsonValue(int number) : kind_(Int), int_(number) {}
    JsonValue(long number) : kind_(Int), int_(number) {}
    JsonValue(long long number) : kind_(Int), int_(number) {}
    JsonValue(unsigned number) : kind_(Uint), uint_(number) {}
    JsonValue(unsigned long number) : kind_(Uint), uint_(number) {}
    JsonValue(unsigned long long number) : kind_(Uint), uint_(number) {}
    JsonValue(double number) : kind_(Double), double_(number) {}
    JsonValue(const char* text) : kind_(String), string_(text ? text : "") {}
    JsonValue(std::string text) : kind_(String), string_(std::move(text)) {}

    static JsonValue array() {
        JsonValue v;
        v.kind_ = Array;
        return v;
    }
    static JsonValue object() {
        JsonValue v;
        v.kind_ = Object;
        return v;
    }

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Null; }
    bool isNumber() const { return kind_ == Int || kind_ == Uint || kind_ == Double; }
    bool isString() const { return kind_ == String; }
    bool isObject() const { return kind_ == Object; }
    bool isArray() const { return kind_ == Array; }
    bool isBool() const { return kind_ == Bool; }

    bool asBool() const { return bool_; }
    double asDouble() const;
    long long asInt() const;
    const std::string& asString() const { return string_; }

    // Arrays
    JsonValue& push(JsonValue item);
    size_t size() const { return kind_ == Object ? members_.size() : items_.size(); }
    const JsonValue& at(size_t i) const { return items_.at(i); }
    const std::vector<JsonValue>& items() const { return items_; }

    // Objects: members keep the order they were set in; setting a key again
    // replaces its value in place.
    JsonValue& set(const std::string& key, JsonValue value);
    const JsonValue* find(const std::string& key) const;
    JsonValue* find(const std::string& key);
    const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }

    // Text: indented by `indent` spaces per level, or on one line with 0.
    std::string dump(int indent = 2) const;

private:
    void write(std::string& out, int indent, int depth) const;

    Kind kind_ = Null;
    bool bool_ = false;
    long long int_ = 0;
    unsigned long long uint_ = 0;
    double double_ = 0.0;
    std::string string_;
    std::vector<JsonValue> items_;
    std::vector<std::pair<std::string, JsonValue>> members_;
};

std::string jsonQuote(const std::string& text);

struct JsonParseError {
    int line = 0;
    int column = 0;
    std::string message;
};

// Parses one JSON document; throws JsonParseError.
JsonValue parseJson(const std::string& text);

} // namespace tavix
