#include "JsonValue.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <unordered_map>

namespace tavix {

// ---- Values ------------------------------------------------------------------

double JsonValue::asDouble() const {
    switch (kind_) {
    case intValue: return static_cast<double>(int_);
    case uintValue: return static_cast<double>(uint_);
    case doubleValue: return double_;
    case boolValue: return bool_ ? 1.0 : 0.0;
    default: return 0.0;
    }
}

long long JsonValue::asInt() const {
    switch (kind_) {
    case intValue: return int_;
    case uintValue: return static_cast<long long>(uint_);
    case doubleValue: return static_cast<long long>(double_);
    case boolValue: return bool_ ? 1 : 0;
    default: return 0;
    }
}

JsonValue& JsonValue::push(JsonValue item) {
    kind_ = arrayValue;
    items_.push_back(std::move(item));
    return items_.back();
}

JsonValue& JsonValue::set(const std::string& key, JsonValue value) {
    kind_ = objectValue;
    if (JsonValue* known = find(key)) {
        *known = std::move(value);
        return *known;
    }
    members_.emplace_back(key, std::move(value));
    return members_.back().second;
}

const JsonValue* JsonValue::find(const std::string& key) const {
    for (const auto& member : members_) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

JsonValue* JsonValue::find(const std::string& key) {
    return const_cast<JsonValue*>(static_cast<const JsonValue&>(*this).find(key));
}

std::string JsonValue::dump(int indent) const { return JsonWriter(toolStyle(indent)).value(*this).str(); }

namespace {

using nlohmann::json;

// ---- Reading -------------------------------------------------------------------

// Walks the text for nlohmann's reader and keeps how far it has read, so
// that a fault the handler finds (depth, count, a key twice) has its place
// too. The reader takes one character at a time and looks at most one
// ahead (past a number).
class TextCursor {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TextCursor(const char* at, const char** read) : at_(at), read_(read) {}
    reference operator*() const { return *at_; }
    TextCursor& operator++() {
        *read_ = ++at_;
        return *this;
    }
    bool operator==(const TextCursor& other) const { return at_ == other.at_; }
    bool operator!=(const TextCursor& other) const { return at_ != other.at_; }

private:
    const char* at_;
    const char** read_;
};

// The fault of nlohmann's message, without its code and place (the place is
// the JsonError's own): "syntax error while parsing object - unexpected end
// of input; expected '}'".
std::string faultOf(const json::exception& error) {
    std::string text = error.what();
    const size_t code = text.find("] ");
    if (code != std::string::npos) text.erase(0, code + 2);
    if (text.compare(0, 11, "parse error") == 0) {
        const size_t place = text.find(": ");
        if (place != std::string::npos) text.erase(0, place + 2);
    }
    return text;
}

// Builds the JsonValue from nlohmann's SAX events, one container open per
// level, and keeps the limits as it goes: a handler that answers false
// stops the reader where it stands.
class ValueBuilder {
public:
    ValueBuilder(const std::string& text, const JsonLimits& limits, const char** read)
        : text_(text), limits_(limits), read_(read) {}

    bool null() { return scalar(JsonValue()); }
    bool boolean(bool flag) { return scalar(JsonValue(flag)); }
    // In a request -0 is the double it reads as in a browser (nlohmann
    // gives the integer 0: the token is "-0" exactly, as no integer has a
    // leading zero).
    bool number_integer(json::number_integer_t number) {
        const size_t end = numberEnd();
        if (!strict()) return scalar(JsonValue(static_cast<long long>(number)), end);
        const bool negativeZero = number == 0 && end >= 2 && text_[end - 2] == '-';
        return scalar(JsonValue(negativeZero ? -0.0 : static_cast<double>(number)), end);
    }
    bool number_unsigned(json::number_unsigned_t number) {
        return scalar(strict() ? JsonValue(static_cast<double>(number))
                               : JsonValue(static_cast<unsigned long long>(number)),
                      numberEnd());
    }
    bool number_float(json::number_float_t number, const std::string&) { return scalar(JsonValue(number), numberEnd()); }
    bool string(std::string& text) { return scalar(JsonValue(std::move(text))); }
    bool binary(json::binary_t&) { return false; } // never in JSON text

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // A repeated key is refused, or its value replaces the first one's in
    // its place; an index of the keys keeps an object of many members
    // linear to read.
    bool key(std::string& name) {
        Level& level = levels_.back();
        auto known = level.index.find(name);
        if (known == level.index.end()) {
            level.slot = level.members.size();
            level.index.emplace(name, level.slot);
            level.members.emplace_back(std::move(name), JsonValue());
            return true;
        }
        if (limits_.repeatedKeysRefused) return refuse(readSoFar(), "key \"" + name + "\" given twice");
        level.slot = known->second;
        return true;
    }

    // The reader's own faults. `read` counts the characters it has taken,
    // the end of the text among them: a fault inside a token (a string, a
    // number, a literal) is placed at the character that is wrong, a token
    // that may not stand where it does (or a number beyond a double) at its
    // first character.
    bool parse_error(std::size_t read, const std::string& token, const json::exception& error) {
        std::string fault = faultOf(error);
        size_t at = read > 0 ? read - 1 : 0;
        if (fault.find("; last read: '") == std::string::npos) at = tokenStart(read, token);
        return refuse(at, std::move(fault));
    }

    JsonValue& result() { return result_; }
    bool failed() const { return failed_; }
    JsonError& error() { return error_; }

private:
    struct Level {
        bool object = false;
        JsonValue array;
        std::vector<std::pair<std::string, JsonValue>> members;
        std::unordered_map<std::string, size_t> index;
        size_t slot = 0; // the member the next value is for
    };

    bool strict() const { return limits_.dialect == JsonDialect::strict; }
    size_t readSoFar() const { return static_cast<size_t>(*read_ - text_.data()); }

    // The first character of the token that ends where the reader stands.
    // nlohmann keeps the text of a string or number token as written; a
    // literal (true, false, null) runs back over its letters; anything else
    // is one character (a bracket, a separator, a NUL).
    size_t tokenStart(size_t read, const std::string& token) const {
        if (read == 0 || read > text_.size()) return text_.size(); // the end of the text
        const unsigned char last = static_cast<unsigned char>(text_[read - 1]);
        if (last == '"' || std::isdigit(last)) return token.size() <= read ? read - token.size() : 0;
        if (!std::isalpha(last)) return read - 1;
        size_t start = read - 1;
        while (start > 0 && std::isalpha(static_cast<unsigned char>(text_[start - 1]))) --start;
        return start;
    }

    // Every value counts towards the limit; a fault is placed just after a
    // plain value, at a container's bracket.
    bool counted(size_t at) {
        if (++values_ > limits_.maxValues) return refuse(at, "too many values");
        return true;
    }

    // Where a number ends: it always ends in a digit, and the reader has
    // taken the character after it (unless the text ended there).
    size_t numberEnd() const {
        const size_t read = readSoFar();
        return read > 0 && !std::isdigit(static_cast<unsigned char>(text_[read - 1])) ? read - 1 : read;
    }

    bool scalar(JsonValue value) { return scalar(std::move(value), readSoFar()); }
    bool scalar(JsonValue value, size_t end) {
        if (!counted(end)) return false;
        place(std::move(value));
        return true;
    }

    bool open(bool object) {
        const size_t bracket = readSoFar() - 1;
        if (!counted(bracket)) return false;
        if (levels_.size() + 1 > static_cast<size_t>(limits_.maxDepth)) return refuse(bracket, "nested too deeply");
        levels_.emplace_back();
        levels_.back().object = object;
        if (!object) levels_.back().array = JsonValue::array();
        return true;
    }

    bool close() {
        Level level = std::move(levels_.back());
        levels_.pop_back();
        place(level.object ? JsonValue::object(std::move(level.members)) : std::move(level.array));
        return true;
    }

    void place(JsonValue value) {
        if (levels_.empty()) {
            result_ = std::move(value);
            return;
        }
        Level& level = levels_.back();
        if (level.object) level.members[level.slot].second = std::move(value);
        else level.array.push(std::move(value));
    }

    bool refuse(size_t at, std::string message) {
        failed_ = true;
        error_.offset = std::min(at, text_.size());
        error_.message = std::move(message);
        return false;
    }

    const std::string& text_;
    const JsonLimits& limits_;
    const char** read_;
    std::vector<Level> levels_;
    size_t values_ = 0;
    JsonValue result_;
    bool failed_ = false;
    JsonError error_;
};

// The line and column of a byte offset, both from 1.
void placeOf(const std::string& text, JsonError& error) {
    for (size_t i = 0; i < error.offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++error.line;
            error.column = 1;
        } else {
            ++error.column;
        }
    }
}

} // namespace

std::string JsonError::text() const { return "at byte " + std::to_string(offset) + ": " + message; }

JsonValue parseJson(const std::string& text, const JsonLimits& limits) {
    if (text.size() > limits.maxBytes) {
        JsonError error;
        error.offset = limits.maxBytes;
        error.message = "longer than " + std::to_string(limits.maxBytes) + " bytes";
        placeOf(text, error);
        throw error;
    }
    // nlohmann's reader takes a NUL for the end of the text; JSON holds none
    // (not even inside a string), so the text is read up to the first and
    // refused there, unless a fault comes before it.
    const size_t nul = std::min(text.find('\0'), text.size());
    const char* read = text.data();
    ValueBuilder builder(text, limits, &read);
    const bool done = json::sax_parse(TextCursor(text.data(), &read), TextCursor(text.data() + nul, &read), &builder,
                                      json::input_format_t::json, true);
    JsonError error = builder.error();
    if (done && !builder.failed() && nul == text.size()) return std::move(builder.result());
    if (!builder.failed()) error.message = "unreadable"; // a reader that stopped without saying why
    if (nul < text.size() && (!builder.failed() || error.offset >= nul)) {
        error.offset = nul;
        error.message = "a NUL character, which JSON text cannot hold";
    }
    placeOf(text, error);
    throw error;
}

// ---- Writer --------------------------------------------------------------------

std::string jsonQuote(const std::string& text, JsonStyle::Strings strings) {
    if (strings == JsonStyle::ascii) {
        // Each byte read as the code point of its value (Latin-1), which
        // nlohmann writes as \u00XX outside printable ASCII.
        std::string bytes;
        bytes.reserve(text.size() * 2);
        for (unsigned char c : text) {
            if (c < 0x80) {
                bytes += static_cast<char>(c);
            } else {
                bytes += static_cast<char>(0xC0 | (c >> 6));
                bytes += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return json(std::move(bytes)).dump(-1, ' ', true);
    }
    std::string out = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    if (strings == JsonStyle::plain) return out;
    // '<' escaped in a page, so that JSON placed in it can never close a
    // script element; DEL, which nlohmann leaves as it is, too. Neither byte
    // is part of an escape or of a longer UTF-8 sequence.
    std::string safe;
    safe.reserve(out.size() + 8);
    for (char c : out) {
        if (c == '<') safe += "\\u003c";
        else if (c == '\x7F') safe += "\\u007f";
        else safe += c;
    }
    return safe;
}

std::string jsonNumber(double value, int digits) {
    if (!std::isfinite(value)) return "null";
    char buffer[40];
    if (digits > 0) {
        std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
        return buffer;
    }
    for (int precision = 6; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    return buffer;
}

void JsonWriter::newline(size_t depth) {
    out_ += '\n';
    out_.append(depth * static_cast<size_t>(style_.indent), ' ');
}

void JsonWriter::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!levels_.empty()) {
        Level& level = levels_.back();
        if (!level.empty) out_ += level.oneLine && style_.indent > 0 ? ", " : ",";
        level.empty = false;
        if (breakPending_) {
            out_ += '\n';
            breakPending_ = false;
        } else if (style_.indent > 0 && !level.oneLine) {
            newline(levels_.size());
        }
    }
}

void JsonWriter::close(char bracket) {
    const Level level = levels_.back();
    levels_.pop_back();
    if (breakPending_) {
        out_ += '\n';
        breakPending_ = false;
    } else if (style_.indent > 0 && !level.oneLine && !level.empty) {
        newline(levels_.size());
    }
    out_ += bracket;
}

JsonWriter& JsonWriter::beginObject() {
    separate();
    out_ += '{';
    levels_.push_back(Level());
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    close('}');
    return *this;
}

JsonWriter& JsonWriter::beginArray(bool oneLine) {
    separate();
    out_ += '[';
    Level level;
    level.oneLine = oneLine;
    levels_.push_back(level);
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    close(']');
    return *this;
}

JsonWriter& JsonWriter::key(const std::string& name) {
    separate();
    out_ += jsonQuote(name, style_.strings);
    out_ += style_.indent > 0 ? ": " : ":";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(const std::string& text) {
    separate();
    out_ += jsonQuote(text, style_.strings);
    return *this;
}

JsonWriter& JsonWriter::value(double number) {
    separate();
    out_ += jsonNumber(number, style_.doubleDigits);
    return *this;
}

JsonWriter& JsonWriter::value(long long number) {
    separate();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::value(unsigned long long number) {
    separate();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::raw(const std::string& json) {
    separate();
    out_ += json;
    return *this;
}

JsonWriter& JsonWriter::lineBreak() {
    breakPending_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(const JsonValue& v) {
    switch (v.kind()) {
    case JsonValue::nullValue: return null();
    case JsonValue::boolValue: return value(v.asBool());
    case JsonValue::intValue: return value(v.asInt());
    case JsonValue::uintValue: return value(v.asUint());
    case JsonValue::doubleValue: return value(v.asDouble());
    case JsonValue::stringValue: return value(v.asString());
    case JsonValue::arrayValue: {
        // An array of plain values goes on one line even in the indented style.
        bool plain = true;
        for (const JsonValue& item : v.items()) plain = plain && !item.isArray() && !item.isObject();
        beginArray(plain);
        for (const JsonValue& item : v.items()) value(item);
        return endArray();
    }
    case JsonValue::objectValue:
        beginObject();
        for (const auto& member : v.members()) key(member.first).value(member.second);
        return endObject();
    }
    return *this;
}

} // namespace tavix
