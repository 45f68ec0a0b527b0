#include "JsonValue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// ---- Text ----------------------------------------------------------------------

void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t utf8Length(const std::string& text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t need;
    uint32_t code;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (i + need >= text.size()) return 0;
    for (size_t k = 1; k <= need; ++k) {
        unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        code = (code << 6) | (d & 0x3F);
    }
    if ((need == 2 && code < 0x800) || (need == 3 && (code < 0x10000 || code > 0x10FFFF))) return 0;
    if (code >= 0xD800 && code <= 0xDFFF) return 0;
    return need + 1;
}

void appendEscaped(std::string& out, unsigned char c) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
    out += buffer;
}

// ---- Parser --------------------------------------------------------------------

// What the parser can find wrong; each dialect words it its own way, and the
// tool's files keep the wording their messages always had. A '%' stands for
// the detail (a character, a key, a number's text).
enum Fault {
    trailingText,
    textEnds,
    unexpectedCharacter,
    nameExpected,
    colonExpected,
    objectEndExpected,
    arrayEndExpected,
    nestedTooDeeply,
    tooManyValues,
    keyTwice,
    stringUnterminated,
    controlCharacter,
    unknownEscape,
    hexDigitsExpected,
    loneSurrogate,
    invalidUtf8,
    notANumber,
    digitsExpected,
    fractionDigitsExpected,
    exponentDigitsExpected,
    numberOutOfRange,
    faultCount
};

struct DialectRules {
    // RFC 8259 numbers, read as doubles; else the longest run of number
    // characters as the C library reads it (leading zeros, "1.", integers
    // kept in 64 bits and clamped beyond them, infinity from a huge exponent).
    bool strictNumbers;
    // Strings must be valid UTF-8 with paired surrogate escapes; else their
    // bytes are taken as they are, and a high surrogate escape takes the
    // escape after it as its low half.
    bool checkedText;
    // The depth limit refuses every value nested deeper than it, where the
    // value starts; else a container nested deeper, at its bracket.
    bool depthCountsValues;
    // A control character or an unknown escape is placed after itself.
    bool faultAfterCharacter;
    const char* wording[faultCount];
};

const DialectRules dialectRules[] = {
    // JsonDialect::tolerant
    {false, false, true, true,
     {"unexpected text after the document", "a value expected, the text ends", "unexpected '%'",
      "a key in quotes expected", "':' expected", "'}' expected", "']' expected", "nested too deeply",
      "too many values", "key \"%\" given twice", "the text ends inside a string",
      "a control character inside a string", "unknown escape \\%", "four hexadecimal digits expected after \\u",
      "lone surrogate", "invalid UTF-8", "'%' is not a number", "digits were expected",
      "digits were expected after '.'", "digits were expected in the exponent", "number out of range"}},
    // JsonDialect::strict
    {true, true, false, false,
     {"unexpected text after the value", "a value was expected", "a value was expected",
      "a member name was expected", "':' was expected", "',' or '}' was expected", "',' or ']' was expected",
      "nested too deeply", "too many values", "key \"%\" given twice", "unterminated string",
      "control character in a string", "unknown escape", "four hexadecimal digits were expected",
      "lone surrogate", "invalid UTF-8", "'%' is not a number", "digits were expected",
      "digits were expected after '.'", "digits were expected in the exponent", "number out of range"}},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Parser {
public:
    Parser(const std::string& text, const JsonLimits& limits)
        : s(text), limits(limits), rules(dialectRules[static_cast<int>(limits.dialect)]) {}

    JsonValue document() {
        JsonValue v = parseValue(0);
        skipSpace();
        if (at < s.size()) fail(trailingText);
        return v;
    }

private:
    [[noreturn]] void fail(Fault fault, const std::string& detail = std::string()) const {
        JsonError error;
        error.offset = at;
        for (size_t i = 0; i < at && i < s.size(); ++i) {
            if (s[i] == '\n') {
                ++error.line;
                error.column = 1;
            } else {
                ++error.column;
            }
        }
        error.message = rules.wording[fault];
        size_t mark = error.message.find('%');
        if (mark != std::string::npos) error.message.replace(mark, 1, detail);
        throw error;
    }

    void skipSpace() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
    }

    bool literal(const char* word) {
        size_t n = std::strlen(word);
        if (s.compare(at, n, word) != 0) return false;
        at += n;
        return true;
    }

    // After an element: true for ',' (another follows), false for the
    // closing bracket.
    bool another(char closing) {
        skipSpace();
        if (at < s.size() && s[at] == ',') {
            ++at;
            return true;
        }
        if (at < s.size() && s[at] == closing) {
            ++at;
            return false;
        }
        fail(closing == '}' ? objectEndExpected : arrayEndExpected);
    }

    // Past an opening bracket: true when the container is empty.
    bool open(char closing) {
        ++at;
        skipSpace();
        if (at < s.size() && s[at] == closing) {
            ++at;
            return true;
        }
        return false;
    }

    // A value inside `depth` arrays and objects, from where the element
    // before it ended (white space is skipped here).
    JsonValue parseValue(int depth) {
        if (rules.depthCountsValues && depth > limits.maxDepth) fail(nestedTooDeeply);
        skipSpace();
        if (++count > limits.maxValues) fail(tooManyValues);
        if (at >= s.size()) fail(textEnds);
        char c = s[at];
        switch (c) {
        case '{':
        case '[':
            if (!rules.depthCountsValues && depth + 1 > limits.maxDepth) fail(nestedTooDeeply);
            return c == '{' ? parseObject(depth + 1) : parseArray(depth + 1);
        case '"': return JsonValue(parseString());
        case 't':
            if (literal("true")) return JsonValue(true);
            break;
        case 'f':
            if (literal("false")) return JsonValue(false);
            break;
        case 'n':
            if (literal("null")) return JsonValue();
            break;
        default:
            if (c == '-' || isDigit(c)) return parseNumber();
        }
        fail(unexpectedCharacter, std::string(1, c));
    }

    // The members are gathered with an index of their keys, so that an
    // object of many members is read in linear time; a repeated key is
    // refused or, where repeats are allowed, its last value kept in the
    // place of its first.
    JsonValue parseObject(int depth) {
        if (open('}')) return JsonValue::object();
        std::vector<std::pair<std::string, JsonValue>> members;
        std::unordered_map<std::string, size_t> index;
        do {
            skipSpace();
            if (at >= s.size() || s[at] != '"') fail(nameExpected);
            std::string key = parseString();
            auto known = index.find(key);
            if (limits.repeatedKeysRefused && known != index.end()) fail(keyTwice, key);
            skipSpace();
            if (at >= s.size() || s[at] != ':') fail(colonExpected);
            ++at;
            JsonValue value = parseValue(depth);
            if (known != index.end()) {
                members[known->second].second = std::move(value);
            } else {
                index.emplace(key, members.size());
                members.emplace_back(std::move(key), std::move(value));
            }
        } while (another('}'));
        return JsonValue::object(std::move(members));
    }

    JsonValue parseArray(int depth) {
        JsonValue v = JsonValue::array();
        if (open(']')) return v;
        do {
            v.push(parseValue(depth));
        } while (another(']'));
        return v;
    }

    uint32_t hex4() {
        if (at + 4 > s.size()) fail(hexDigitsExpected);
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s[at++];
            v <<= 4;
            if (isDigit(c)) v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else fail(hexDigitsExpected);
        }
        return v;
    }

    // The code point of a \u escape (past its "\u"), with the low half of a
    // surrogate pair.
    uint32_t escapedCode() {
        uint32_t code = hex4();
        bool high = code >= 0xD800 && code <= 0xDBFF;
        if (!rules.checkedText) {
            if (high && s.compare(at, 2, "\\u") == 0) {
                at += 2;
                code = 0x10000 + ((code - 0xD800) << 10) + (hex4() - 0xDC00);
            }
            return code;
        }
        if (code >= 0xDC00 && code <= 0xDFFF) fail(loneSurrogate);
        if (!high) return code;
        if (at + 2 > s.size() || s[at] != '\\' || s[at + 1] != 'u') fail(loneSurrogate);
        at += 2;
        uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail(loneSurrogate);
        return 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }

    std::string parseString() {
        ++at; // "
        std::string out;
        while (true) {
            if (at >= s.size()) fail(stringUnterminated);
            unsigned char c = static_cast<unsigned char>(s[at]);
            if (c == '"') {
                ++at;
                return out;
            }
            if (c < 0x20) {
                at += rules.faultAfterCharacter ? 1 : 0;
                fail(controlCharacter);
            }
            if (c == '\\') {
                ++at;
                if (at >= s.size()) fail(stringUnterminated);
                char e = s[at];
                switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                    ++at;
                    appendUtf8(out, escapedCode());
                    continue;
                default:
                    at += rules.faultAfterCharacter ? 1 : 0;
                    fail(unknownEscape, std::string(1, e));
                }
                ++at;
                continue;
            }
            size_t n = rules.checkedText ? utf8Length(s, at) : 1;
            if (n == 0) fail(invalidUtf8);
            out.append(s, at, n);
            at += n;
        }
    }

    void digits(Fault fault) {
        if (at >= s.size() || !isDigit(s[at])) fail(fault);
        while (at < s.size() && isDigit(s[at])) ++at;
    }

    JsonValue parseNumber() {
        size_t start = at;
        if (s[at] == '-') ++at;
        if (!rules.strictNumbers) return tolerantNumber(start);
        if (at < s.size() && s[at] == '0') ++at;
        else digits(digitsExpected);
        if (at < s.size() && s[at] == '.') {
            ++at;
            digits(fractionDigitsExpected);
        }
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            ++at;
            if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
            digits(exponentDigitsExpected);
        }
        double v = std::strtod(s.substr(start, at - start).c_str(), nullptr);
        if (!std::isfinite(v)) {
            at = start;
            fail(numberOutOfRange);
        }
        return JsonValue(v);
    }

    // The tool's files: the longest run of digits, signs, points and
    // exponent marks, which the C library must read whole. Integers stay
    // integers (counts and time stamps of 64 bits); one beyond 64 bits is
    // clamped to the nearest that fits, and -0 is the integer 0.
    JsonValue tolerantNumber(size_t start) {
        bool integer = true;
        while (at < s.size()) {
            char c = s[at];
            if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') integer = false;
            else if (!isDigit(c)) break;
            ++at;
        }
        const std::string word = s.substr(start, at - start);
        char* end = nullptr;
        if (integer && word[0] == '-') {
            long long v = std::strtoll(word.c_str(), &end, 10);
            if (*end == '\0') return JsonValue(v);
        } else if (integer) {
            unsigned long long v = std::strtoull(word.c_str(), &end, 10);
            if (*end == '\0') return JsonValue(v);
        }
        double v = std::strtod(word.c_str(), &end);
        if (*end != '\0') fail(notANumber, word);
        return JsonValue(v);
    }

    const std::string& s;
    const JsonLimits& limits;
    const DialectRules& rules;
    size_t at = 0;
    size_t count = 0;
};

} // namespace

std::string JsonError::text() const { return "at byte " + std::to_string(offset) + ": " + message; }

JsonValue parseJson(const std::string& text, const JsonLimits& limits) { return Parser(text, limits).document(); }

// ---- Writer --------------------------------------------------------------------

std::string jsonQuote(const std::string& text, JsonStyle::Strings strings) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = 1;
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (strings == JsonStyle::ascii) {
            if (c < 0x20 || c >= 0x7F) appendEscaped(out, c);
            else out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            appendEscaped(out, c);
        } else if (strings == JsonStyle::plain || c < 0x7F) {
            // '<' escaped in a page, so that JSON placed in it can never
            // close a script element.
            if (c == '<' && strings == JsonStyle::pageSafe) out += "\\u003c";
            else out += static_cast<char>(c);
        } else if (c == 0x7F) {
            appendEscaped(out, c);
        } else {
            n = utf8Length(text, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                n = 1;
            } else {
                out.append(text, i, n);
            }
        }
        i += n;
    }
    out += '"';
    return out;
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
