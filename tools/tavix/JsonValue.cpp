#include "JsonValue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavix {

// ---- Values ------------------------------------------------------------------

double JsonValue::asDouble() const {
    switch (kind_) {
    case Int: return static_cast<double>(int_);
    case Uint: return static_cast<double>(uint_);
    case Double: return double_;
    case Bool: return bool_ ? 1.0 : 0.0;
    default: return 0.0;
    }
}

long long JsonValue::asInt() const {
    switch (kind_) {
    case Int: return int_;
    case Uint: return static_cast<long long>(uint_);
    case Double: return static_cast<long long>(double_);
    case Bool: return bool_ ? 1 : 0;
    default: return 0;
    }
}

JsonValue& JsonValue::push(JsonValue item) {
    kind_ = Array;
    items_.push_back(std::move(item));
    return items_.back();
}

JsonValue& JsonValue::set(const std::string& key, JsonValue value) {
    kind_ = Object;
    for (auto& member : members_) {
        if (member.first == key) {
            member.second = std::move(value);
            return member.second;
        }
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
    for (auto& member : members_) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

std::string jsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

namespace {

// An array of plain values goes on one line even in the indented form.
bool plainArray(const std::vector<JsonValue>& items) {
    for (const JsonValue& item : items) {
        if (item.isArray() || item.isObject()) return false;
    }
    return true;
}

std::string number(double value) {
    if (!std::isfinite(value)) return "null";
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.10g", value);
    return buffer;
}

} // namespace

void JsonValue::write(std::string& out, int indent, int depth) const {
    auto newline = [&](int level) {
        if (indent > 0) out += "\n" + std::string(static_cast<size_t>(level * indent), ' ');
    };
    switch (kind_) {
    case Null: out += "null"; break;
    case Bool: out += bool_ ? "true" : "false"; break;
    case Int: out += std::to_string(int_); break;
    case Uint: out += std::to_string(uint_); break;
    case Double: out += number(double_); break;
    case String: out += jsonQuote(string_); break;
    case Array: {
        out += "[";
        bool inline_ = indent == 0 || plainArray(items_);
        for (size_t i = 0; i < items_.size(); ++i) {
            if (i > 0) out += inline_ && indent > 0 ? ", " : ",";
            if (!inline_) newline(depth + 1);
            items_[i].write(out, indent, depth + 1);
        }
        if (!inline_ && !items_.empty()) newline(depth);
        out += "]";
        break;
    }
    case Object: {
        out += "{";
        for (size_t i = 0; i < members_.size(); ++i) {
            if (i > 0) out += ",";
            newline(depth + 1);
            out += jsonQuote(members_[i].first) + (indent > 0 ? ": " : ":");
            members_[i].second.write(out, indent, depth + 1);
        }
        if (!members_.empty()) newline(depth);
        out += "}";
        break;
    }
    }
}

std::string JsonValue::dump(int indent) const {
    std::string out;
    write(out, indent, 0);
    return out;
}

// ---- Parser ------------------------------------------------------------------

namespace {

class Parser {
public:
    explicit Parser(const std::string& text) : text(text) {}

    JsonValue document() {
        JsonValue value = parseValue(0);
        skipSpace();
        if (at < text.size()) fail("unexpected text after the document");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& message) const {
        JsonParseError error;
        error.line = 1;
        error.column = 1;
        for (size_t i = 0; i < at && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++error.line;
                error.column = 1;
            } else {
                ++error.column;
            }
        }
        error.message = message;
        throw error;
    }

    void skipSpace() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }

    bool take(char c) {
        skipSpace();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!take(c)) fail(std::string("'") + c + "' expected");
    }

    JsonValue parseValue(int depth) {
        if (depth > 64) fail("nested too deeply");
        skipSpace();
        if (at >= text.size()) fail("a value expected, the text ends");
        char c = text[at];
        if (c == '{') return parseObject(depth);
        if (c == '[') return parseArray(depth);
        if (c == '"') return JsonValue(parseString());
        if (c == '-' || (c >= '0' && c <= '9')) return parseNumber();
        if (text.compare(at, 4, "true") == 0) {
            at += 4;
            return JsonValue(true);
        }
        if (text.compare(at, 5, "false") == 0) {
            at += 5;
            return JsonValue(false);
        }
        if (text.compare(at, 4, "null") == 0) {
            at += 4;
            return JsonValue();
        }
        fail(std::string("unexpected '") + c + "'");
    }

    JsonValue parseObject(int depth) {
        expect('{');
        JsonValue object = JsonValue::object();
        if (take('}')) return object;
        do {
            skipSpace();
            if (at >= text.size() || text[at] != '"') fail("a key in quotes expected");
            std::string key = parseString();
            if (object.find(key)) fail("key \"" + key + "\" given twice");
            expect(':');
            object.set(key, parseValue(depth + 1));
        } while (take(','));
        expect('}');
        return object;
    }

    JsonValue parseArray(int depth) {
        expect('[');
        JsonValue array = JsonValue::array();
        if (take(']')) return array;
        do {
            array.push(parseValue(depth + 1));
        } while (take(','));
        expect(']');
        return array;
    }

    static void appendUtf8(std::string& out, unsigned code) {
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

    unsigned hex4() {
        if (at + 4 > text.size()) fail("four hexadecimal digits expected after \\u");
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text[at++];
            code <<= 4;
            if (c >= '0' && c <= '9') code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') code |= static_cast<unsigned>(c - 'A' + 10);
            else fail("four hexadecimal digits expected after \\u");
        }
        return code;
    }

    std::string parseString() {
        ++at; // the opening quote
        std::string out;
        while (true) {
            if (at >= text.size()) fail("the text ends inside a string");
            unsigned char c = static_cast<unsigned char>(text[at++]);
            if (c == '"') return out;
            if (c < 0x20) fail("a control character inside a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at >= text.size()) fail("the text ends inside a string");
            char e = text[at++];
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
                unsigned code = hex4();
                if (code >= 0xD800 && code < 0xDC00 && text.compare(at, 2, "\\u") == 0) {
                    at += 2;
                    unsigned low = hex4();
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, code);
                break;
            }
            default: fail(std::string("unknown escape \\") + e);
            }
        }
    }

    JsonValue parseNumber() {
        size_t start = at;
        if (text[at] == '-') ++at;
        bool integer = true;
        while (at < text.size()) {
            char c = text[at];
            if (c >= '0' && c <= '9') {
                ++at;
            } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
                integer = false;
                ++at;
            } else {
                break;
            }
        }
        std::string word = text.substr(start, at - start);
        char* end = nullptr;
        if (integer) {
            if (word[0] == '-') {
                long long value = std::strtoll(word.c_str(), &end, 10);
                if (end && *end == '\0') return JsonValue(value);
            } else {
                unsigned long long value = std::strtoull(word.c_str(), &end, 10);
                if (end && *end == '\0') return JsonValue(value);
            }
        }
        double value = std::strtod(word.c_str(), &end);
        if (word == "-" || end == nullptr || *end != '\0') fail("'" + word + "' is not a number");
        return JsonValue(value);
    }

    const std::string& text;
    size_t at = 0;
};

} // namespace

JsonValue parseJson(const std::string& text) { return Parser(text).document(); }

} // namespace tavix
