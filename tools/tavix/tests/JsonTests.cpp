// The one JSON of the tool and the dashboard (nlohmann-json underneath): what
// a page or a profile holds is parsed strictly and within bounds; what is
// written is valid JSON, in the tool's indented style or the dashboard's
// compact, page-safe one.
#include "JsonValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using tavix::JsonError;
using tavix::JsonStyle;
using tavix::JsonValue;
using tavix::JsonWriter;
using tavix::jsonNumber;
using tavix::jsonQuote;
using tavix::pageRequestLimits;
using tavix::parseJson;
using tavix::toolStyle;

TEST(Json, ParsesDocumentsWithEveryKindOfValue) {
    JsonValue v = parseJson(R"( {"command":"move","length":-12.5e1,"ok":true,"none":null,"list":[1,[2],{}],
                                "text":"a\"b\\c\u00e9\ud83d\ude00","big":18446744073709551615,"low":-9223372036854775808} )");
    ASSERT_TRUE(v.isObject());
    EXPECT_EQ(v.find("command")->asString(), "move");
    EXPECT_DOUBLE_EQ(v.find("length")->asDouble(), -125.0);
    EXPECT_TRUE(v.find("ok")->asBool());
    EXPECT_TRUE(v.find("none")->isNull());
    EXPECT_EQ(v.find("list")->items().size(), 3u);
    EXPECT_EQ(v.find("text")->asString(), "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(v.find("missing"), nullptr);
    // Integers keep all their 64 bits; members keep their order.
    EXPECT_EQ(v.find("big")->kind(), JsonValue::uintValue);
    EXPECT_EQ(v.find("big")->asUint(), 18446744073709551615ull);
    EXPECT_EQ(v.find("low")->asInt(), -9223372036854775807ll - 1);
    EXPECT_EQ(v.find("length")->kind(), JsonValue::doubleValue);
    EXPECT_EQ(v.members().front().first, "command");
    EXPECT_EQ(v.members().back().first, "low");
}

namespace {

// How a text reads with these limits: "= " and the value as the dashboard
// writes it (a file's in the tool's style, on one line), or the byte offset
// and message of the fault.
std::string reading(const std::string& text, const tavix::JsonLimits& limits = tavix::JsonLimits()) {
    try {
        const JsonValue v = parseJson(text, limits);
        return "= " + (limits.dialect == tavix::JsonDialect::strict ? JsonWriter().value(v).str() : v.dump(0));
    } catch (const JsonError& e) {
        return std::to_string(e.offset) + ": " + e.message;
    }
}

// An expectation: "= " and the value exactly, or "N: " and a part of the
// message of a fault at byte N.
void expectReading(const std::string& text, const tavix::JsonLimits& limits, const std::string& expected) {
    const std::string got = reading(text, limits);
    if (expected.compare(0, 2, "= ") == 0) {
        EXPECT_EQ(got, expected) << text;
        return;
    }
    const size_t colon = expected.find(": ");
    EXPECT_EQ(got.substr(0, colon + 2), expected.substr(0, colon + 2)) << text << "\n" << got;
    EXPECT_NE(got.find(expected.substr(colon + 2), colon), std::string::npos) << text << "\n" << got;
}

} // namespace

// Both a profile and a page's request are read as RFC 8259 by nlohmann's
// reader; a file keeps its integers, a request reads every number as a
// double; a file refuses a key given twice, a request takes its last value.
// A fault is placed at its byte (a token that may not stand where it does:
// its first character; a fault inside a token: the character that is wrong).
TEST(Json, ReadsFilesAndRequestsStrictly) {
    struct Case {
        std::string text;
        const char* file;
        const char* page; // nullptr: as the file
    };
    const Case cases[] = {
        {"", "0: unexpected end of input", nullptr},                       // nothing
        {"{\"a\":1", "6: unexpected end of input; expected '}'", nullptr},    // unterminated object
        {"{\"a\" 1}", "5: unexpected number literal; expected ':'", nullptr}, // no colon
        {"{a:1}", "1: expected string literal", nullptr},                    // unquoted name
        {"{\"a\":1,}", "7: unexpected '}'; expected string literal", nullptr}, // trailing comma in an object
        {"[1,]", "3: unexpected ']'", nullptr},                              // trailing comma
        {"[1 2]", "3: unexpected number literal; expected ']'", nullptr},    // no comma
        {"[1 true]", "3: unexpected true literal; expected ']'", nullptr},  // no comma before a literal
        {"{} {}", "3: unexpected '{'; expected end of input", nullptr},      // two documents
        {"truth", "3: invalid literal", nullptr},                            // a misspelt literal
        {"01", "1: expected end of input", nullptr},                         // leading zero
        {"-01", "2: expected end of input", nullptr},                        // leading zero, negative
        {"1.", "2: expected digit after '.'", nullptr},                      // no digits after the point
        {"-.5", "1: expected digit after '-'", nullptr},                     // no digits before the point
        {"1e+", "3: expected digit after exponent sign", nullptr},           // no exponent digits
        {"1.5.3", "3: last read: '1.5.'", nullptr},                          // two points
        {"-", "1: expected digit after '-'", nullptr},                       // a sign alone
        {"-0", "= 0", "= -0"},                                               // negative zero
        {"1e999", "0: number overflow parsing '1e999'", nullptr},            // beyond a double
        {"18446744073709551615", "= 18446744073709551615", "= 1.8446744073709552e+19"}, // the largest 64-bit integer
        {"18446744073709551616", "= 1.844674407e+19", "= 1.8446744073709552e+19"},     // beyond 64 bits
        {"-9223372036854775809", "= -9.223372037e+18", "= -9.223372036854776e+18"},   // below 64 bits
        {"\"a\nb\"", "2: control character U+000A (LF) must be escaped", nullptr}, // raw control character
        {"\"\\x\"", "2: forbidden character after backslash", nullptr},            // unknown escape
        {"\"\\u12G4\"", "5: '\\u' must be followed by 4 hex digits", nullptr},     // a bad hexadecimal digit
        {"\"\\ud800\"", "7: must be followed by U+DC00..U+DFFF", nullptr},         // lone high surrogate
        {"\"\\udc00\"", "6: must follow U+D800..U+DBFF", nullptr},                 // lone low surrogate
        {"\"\\ud800\\u0041\"", "12: must be followed by U+DC00..U+DFFF", nullptr}, // high surrogate before a letter
        {"\"\\ud83d\\ude00\"", "= \"\xF0\x9F\x98\x80\"", nullptr},                 // a surrogate pair
        {"\"\xC3\"", "2: ill-formed UTF-8 byte", nullptr},                        // cut UTF-8 sequence
        {"\"\xC0\xAF\"", "1: ill-formed UTF-8 byte", nullptr},                    // overlong UTF-8
        {"\"\xED\xA0\x80\"", "2: ill-formed UTF-8 byte", nullptr},                // an encoded surrogate
        {"\"\xFF<\x7F\"", "1: ill-formed UTF-8 byte", nullptr},                   // a byte that is no UTF-8
        {"\"<\x7F\"", "= \"<\x7F\"", "= \"\\u003c\\u007f\""},                     // '<' and DEL: page-safe in a page
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"", "= \"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\"", nullptr}, // every escape
        {"{\"gain\":1,\"rate\":2,\"gain\":3}", "25: key \"gain\" given twice", "= {\"gain\":3,\"rate\":2}"}, // a key twice
        {"{\"name\": \"x\",\n \"fields\": [}", "26: unexpected '}'", nullptr}, // a fault on the second line
        // nlohmann's reader would end the text at a NUL; JSON holds none.
        {std::string("[\0]", 3), "1: a NUL character", nullptr},
        {std::string("{}\0x", 4), "2: a NUL character", nullptr},
        {std::string("\"a\0b\"", 5), "2: a NUL character", nullptr},
        {std::string("[1 2\0]", 6), "3: unexpected number literal", nullptr}, // a fault before it is the first
    };
    for (const Case& c : cases) {
        expectReading(c.text, tavix::JsonLimits(), c.file);
        expectReading(c.text, pageRequestLimits(), c.page ? c.page : c.file);
    }
    // Integers keep their kind in a file; in a request every number is a double.
    EXPECT_EQ(parseJson("-0").kind(), JsonValue::intValue);
    EXPECT_EQ(parseJson("7", pageRequestLimits()).kind(), JsonValue::doubleValue);
    // A fault has its line and column too, in either dialect.
    for (const tavix::JsonLimits& limits : {tavix::JsonLimits(), pageRequestLimits()}) {
        try {
            parseJson("{\"name\": \"x\",\n \"fields\": [}", limits);
            ADD_FAILURE() << "accepted";
        } catch (const JsonError& e) {
            EXPECT_EQ(e.line, 2);
            EXPECT_EQ(e.column, 13);
            EXPECT_EQ(e.text().rfind("at byte 26: syntax error while parsing value - unexpected '}'", 0), 0u) << e.text();
        }
    }
}

TEST(Json, BoundsSizeDepthValueCountAndRepeatedKeys) {
    std::string deep(40, '[');
    deep += std::string(40, ']');
    tavix::JsonLimits limits = pageRequestLimits();
    EXPECT_THROW(parseJson(deep, limits), JsonError);
    limits.maxDepth = 40;
    EXPECT_NO_THROW(parseJson(deep, limits));
    EXPECT_NO_THROW(parseJson(deep)); // a file may nest deeper than a request
    // Arrays and objects count, refused at the bracket that goes too deep.
    struct Depth {
        int brackets;
        const char* inside;
        const char* file;
        const char* page;
    };
    const Depth depths[] = {
        {32, "1", nullptr, nullptr},
        {33, "", nullptr, "32: nested too deeply"},
        {64, "1", nullptr, "32: nested too deeply"},
        {65, "", "64: nested too deeply", "32: nested too deeply"},
        {20, "{\"a\":{\"b\":[{}]}}", nullptr, nullptr},
        {30, "{\"a\":{\"b\":[{}]}}", nullptr, "40: nested too deeply"}, // at the 33rd bracket, '['

    };
    for (const Depth& d : depths) {
        const std::string text = std::string(d.brackets, '[') + d.inside + std::string(d.brackets, ']');
        const std::string accepted = "= " + text;
        expectReading(text, tavix::JsonLimits(), d.file ? d.file : accepted);
        expectReading(text, pageRequestLimits(), d.page ? d.page : accepted);
    }
    std::string many = "[";
    for (int i = 0; i < 200; ++i) many += (i ? ",0" : "0");
    many += "]";
    limits.maxValues = 100;
    expectReading(many, limits, "200: too many values"); // just after the hundred-first value, the 100th zero
    limits.maxValues = 201;
    EXPECT_NO_THROW(parseJson(many, limits));
    // The size is checked before reading: a request of a megabyte and one byte.
    const std::string large = "\"" + std::string(1024 * 1024 - 2, 'x') + "\"";
    EXPECT_NO_THROW(parseJson(large, pageRequestLimits()));
    expectReading(large + " ", pageRequestLimits(), "1048576: longer than 1048576 bytes");
    EXPECT_NO_THROW(parseJson(large + " ")); // a file is not bounded

    // A file that names a key twice is refused; a request takes the last value.
    const std::string twice = R"({"gain":1,"rate":2,"gain":3})";
    try {
        parseJson(twice);
        ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
        EXPECT_EQ(e.offset, 25u) << e.text(); // after the second name
        EXPECT_EQ(e.message, "key \"gain\" given twice");
    }
    JsonValue request = parseJson(twice, pageRequestLimits());
    EXPECT_EQ(request.find("gain")->asInt(), 3);
    EXPECT_EQ(request.members().size(), 2u);
    EXPECT_EQ(request.members().front().first, "gain"); // in the place of its first
}

TEST(Json, WritesValidJsonFromAnyText) {
    // Control characters escaped, '<' too (the text may end up in a page),
    // invalid UTF-8 replaced; what is written parses back.
    const std::string nasty = std::string("a\x01\"</script>\xFF\xC3\xA9\x7F");
    std::string quoted = jsonQuote(nasty);
    EXPECT_EQ(quoted.find("</"), std::string::npos);
    EXPECT_EQ(parseJson(quoted).asString(), std::string("a\x01\"</script>\xEF\xBF\xBD\xC3\xA9\x7F"));
    // A cut sequence is one U+FFFD, and the byte after it reads as itself.
    EXPECT_EQ(jsonQuote("\xE2\x80" "A"), "\"\xEF\xBF\xBD" "A\"");
    // The tool's reports keep text as it is, but valid UTF-8; a decoding
    // shows every byte beyond printable ASCII by its number.
    EXPECT_EQ(jsonQuote(nasty, JsonStyle::plain), std::string("\"a\\u0001\\\"</script>\xEF\xBF\xBD\xC3\xA9\x7F\""));
    EXPECT_EQ(jsonQuote("a\n\xC3\xA9\x7F\xFF", JsonStyle::ascii), "\"a\\n\\u00c3\\u00a9\\u007f\\u00ff\"");
    EXPECT_EQ(jsonQuote("tab\there\r\n", JsonStyle::plain), "\"tab\\there\\r\\n\"");

    JsonWriter out;
    out.beginObject().key("a").value(1).key("b").beginArray().value(true).null().value(0.1).endArray();
    out.key("c").raw("{\"d\":[]}").key("e").value(static_cast<uint64_t>(18446744073709551615ull)).endObject();
    EXPECT_EQ(out.str(), R"({"a":1,"b":[true,null,0.1],"c":{"d":[]},"e":18446744073709551615})");
    EXPECT_NO_THROW(parseJson(out.str()));
}

TEST(Json, WritesTheToolsIndentedLayout) {
    JsonValue v = JsonValue::object();
    v.set("name", "x");
    v.set("count", 3u);
    v.set("ratio", 1.0f / 3.0f);
    JsonValue plain = JsonValue::array();
    plain.push(1);
    plain.push("two");
    v.set("plain", plain);
    JsonValue nested = JsonValue::array();
    nested.push(JsonValue::object());
    nested.push(plain);
    v.set("nested", nested);
    v.set("empty", JsonValue::array());
    v.set("none", JsonValue::object());
    v.set("count", 4); // replaced in place
    EXPECT_EQ(v.dump(), "{\n"
                        "  \"name\": \"x\",\n"
                        "  \"count\": 4,\n"
                        "  \"ratio\": 0.3333333433,\n"
                        "  \"plain\": [1, \"two\"],\n"
                        "  \"nested\": [\n"
                        "    {},\n"
                        "    [1, \"two\"]\n"
                        "  ],\n"
                        "  \"empty\": [],\n"
                        "  \"none\": {}\n"
                        "}");
    EXPECT_EQ(v.dump(0), R"({"name":"x","count":4,"ratio":0.3333333433,"plain":[1,"two"],"nested":[{},[1,"two"]],)"
                         R"("empty":[],"none":{}})");
    // The same value through the writer in the tool's style.
    EXPECT_EQ(JsonWriter(toolStyle(2)).value(v).str(), v.dump());

    // A long list read line by line.
    JsonWriter lines;
    lines.beginObject().key("list").beginArray();
    for (int i = 0; i < 2; ++i) lines.lineBreak().beginObject().key("i").value(i).endObject();
    lines.lineBreak().endArray().key("notes").beginArray().endArray().endObject();
    EXPECT_EQ(lines.str(), "{\"list\":[\n{\"i\":0},\n{\"i\":1}\n],\"notes\":[]}");
}

TEST(Json, NumbersReadBackExactly) {
    for (double v : {0.0, -0.0, 0.1, 1.0 / 3.0, 2.5, 1e-300, 1.7976931348623157e308, -123456789.125}) {
        EXPECT_EQ(parseJson(jsonNumber(v)).asDouble(), v) << jsonNumber(v);
    }
    EXPECT_EQ(jsonNumber(0.0 / 0.0), "null");
    // -0 reads back as the double it is written from in a request; a file
    // reads it as the integer 0 (see the table above).
    for (const char* zero : {"-0", "-0.0", "-0e98"}) {
        EXPECT_TRUE(std::signbit(parseJson(zero, pageRequestLimits()).asDouble())) << zero;
        EXPECT_EQ(parseJson(zero, pageRequestLimits()).dump(), "-0") << zero;
    }
    EXPECT_FALSE(std::signbit(parseJson("[-1,0]", pageRequestLimits()).at(1).asDouble()));
    EXPECT_EQ(jsonNumber(1.0 / 0.0, 10), "null");
    EXPECT_EQ(jsonNumber(1.0 / 3.0, 10), "0.3333333333");
}
