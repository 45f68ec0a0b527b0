#include "Json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavix {
namespace dashboard {

JsonValue JsonValue::boolean(bool b) {
    JsonValue v;
    v.type = Bool;
    v.flag = b;
    return v;
}

JsonValue JsonValue::number(double n) {
    JsonValue v;
    v.type = Number;
    v.num = n;
    return v;
}

JsonValue JsonValue::string(std::string s) {
    JsonValue v;
    v.type = String;
    v.text = std::move(s);
    return v;
}

JsonValue JsonValue::array() {
    JsonValue v;
    v.type = Array;
    return v;
}

JsonValue JsonValue::object() {
    JsonValue v;
    v.type = Object;
    return v;
}

const JsonValue* JsonValue::find(const std::string& key) const {
    if (type != Object) return nullptr;
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
}

std::string JsonError::text() const { return "at byte " + std::to_string(offset) + ": " + message; }

namespace {

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t utf8Length(const std::string& text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t need;
    uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + need >= text.size()) return 0;
    for (size_t k = 1; k <= need; ++k) {
        unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    if ((need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return need + 1;
}

class Parser {
public:
    Parser(const std::string& text, int maxDepth, size_t maxValues)
        : s(text), maxDepth(maxDepth), maxValues(maxValues) {}

    JsonValue document() {
        skipSpace();
        JsonValue v = parseValue(0);
        skipSpace();
        if (at < s.size()) fail("unexpected text after the value");
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& message) { throw JsonError{at, message}; }

    void skipSpace() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
    }

    bool literal(const char* word) {
        size_t n = std::strlen(word);
        if (s.compare(at, n, word) != 0) return false;
        at += n;
        return true;
    }

    JsonValue parseValue(int depth) {
        if (++count > maxValues) fail("too many values");
        if (at >= s.size()) fail("a value was expected");
        char c = s[at];
        switch (c) {
        case '{': return parseObject(depth + 1);
        case '[': return parseArray(depth + 1);
        case '"': return JsonValue::string(parseString());
        case 't':
            if (literal("true")) return JsonValue::boolean(true);
            break;
        case 'f':
            if (literal("false")) return JsonValue::boolean(false);
            break;
        case 'n':
            if (literal("null")) return JsonValue();
            break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return parseNumber();
        }
        fail("a value was expected");
    }

    JsonValue parseObject(int depth) {
        if (depth > maxDepth) fail("nested too deeply");
        ++at; // {
        JsonValue v = JsonValue::object();
        skipSpace();
        if (at < s.size() && s[at] == '}') {
            ++at;
            return v;
        }
        while (true) {
            skipSpace();
            if (at >= s.size() || s[at] != '"') fail("a member name was expected");
            std::string key = parseString();
            skipSpace();
            if (at >= s.size() || s[at] != ':') fail("':' was expected");
            ++at;
            skipSpace();
            v.set(key, parseValue(depth));
            skipSpace();
            if (at < s.size() && s[at] == ',') {
                ++at;
                continue;
            }
            if (at < s.size() && s[at] == '}') {
                ++at;
                return v;
            }
            fail("',' or '}' was expected");
        }
    }

    JsonValue parseArray(int depth) {
        if (depth > maxDepth) fail("nested too deeply");
        ++at; // [
        JsonValue v = JsonValue::array();
        skipSpace();
        if (at < s.size() && s[at] == ']') {
            ++at;
            return v;
        }
        while (true) {
            skipSpace();
            v.push(parseValue(depth));
            skipSpace();
            if (at < s.size() && s[at] == ',') {
                ++at;
                continue;
            }
            if (at < s.size() && s[at] == ']') {
                ++at;
                return v;
            }
            fail("',' or ']' was expected");
        }
    }

    uint32_t hex4() {
        if (at + 4 > s.size()) fail("four hexadecimal digits were expected");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s[at++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else fail("four hexadecimal digits were expected");
        }
        return v;
    }

    std::string parseString() {
        ++at; // "
        std::string out;
        while (true) {
            if (at >= s.size()) fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s[at]);
            if (c == '"') {
                ++at;
                return out;
            }
            if (c < 0x20) fail("control character in a string");
            if (c == '\\') {
                ++at;
                if (at >= s.size()) fail("unterminated string");
                char e = s[at++];
                switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (at + 2 > s.size() || s[at] != '\\' || s[at + 1] != 'u') fail("lone surrogate");
                        at += 2;
                        uint32_t low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        fail("lone surrogate");
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default: --at; fail("unknown escape");
                }
                continue;
            }
            size_t n = utf8Length(s, at);
            if (n == 0) fail("invalid UTF-8");
            out.append(s, at, n);
            at += n;
        }
    }

    JsonValue parseNumber() {
        size_t start = at;
        if (s[at] == '-') ++at;
        if (at >= s.size()) fail("digits were expected");
        if (s[at] == '0') {
            ++at;
        } else if (s[at] >= '1' && s[at] <= '9') {
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        } else {
            fail("digits were expected");
        }
        if (at < s.size() && s[at] == '.') {
            ++at;
            if (at >= s.size() || s[at] < '0' || s[at] > '9') fail("digits were expected after '.'");
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        }
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            ++at;
            if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
            if (at >= s.size() || s[at] < '0' || s[at] > '9') fail("digits were expected in the exponent");
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        }
        std::string digits = s.substr(start, at - start);
        double v = std::strtod(digits.c_str(), nullptr);
        if (!std::isfinite(v)) {
            at = start;
            fail("number out of range");
        }
        return JsonValue::number(v);
    }

    const std::string& s;
    int maxDepth;
    size_t maxValues;
    size_t at = 0;
    size_t count = 0;
};

} // namespace

JsonValue parseJson(const std::string& text, int maxDepth, size_t maxValues) {
    return Parser(text, maxDepth, maxValues).document();
}

std::string jsonQuote(const std::string& text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c < 0x80) {
            // '<' escaped too, so that JSON placed in a page can never close a script element.
            if (c == '<') out += "\\u003c";
            else out += static_cast<char>(c);
        } else {
            size_t n = utf8Length(text, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
                continue;
            }
            out.append(text, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string jsonNumber(double value) {
    if (!std::isfinite(value)) return "null";
    char buf[32];
    for (int precision = 6; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    return buf;
}

void JsonOut::separate() {
    if (afterKey) {
        afterKey = false;
        return;
    }
    if (!first.empty()) {
        if (!first.back()) out += ',';
        first.back() = false;
    }
}

JsonOut& JsonOut::beginObject() {
    separate();
    out += '{';
    first.push_back(true);
    return *this;
}

JsonOut& JsonOut::endObject() {
    out += '}';
    first.pop_back();
    return *this;
}

JsonOut& JsonOut::beginArray() {
    separate();
    out += '[';
    first.push_back(true);
    return *this;
}

JsonOut& JsonOut::endArray() {
    out += ']';
    first.pop_back();
    return *this;
}

JsonOut& JsonOut::key(const std::string& name) {
    separate();
    out += jsonQuote(name);
    out += ':';
    afterKey = true;
    return *this;
}

JsonOut& JsonOut::value(const std::string& text) {
    separate();
    out += jsonQuote(text);
    return *this;
}

JsonOut& JsonOut::value(double number) {
    separate();
    out += jsonNumber(number);
    return *this;
}

JsonOut& JsonOut::value(int64_t number) {
    separate();
    out += std::to_string(number);
    return *this;
}

JsonOut& JsonOut::value(uint64_t number) {
    separate();
    out += std::to_string(number);
    return *this;
}

JsonOut& JsonOut::value(bool flag) {
    separate();
    out += flag ? "true" : "false";
    return *this;
}

JsonOut& JsonOut::null() {
    separate();
    out += "null";
    return *this;
}

JsonOut& JsonOut::raw(const std::string& json) {
    separate();
    out += json;
    return *this;
}

} // namespace dashboard
} // namespace tavix
