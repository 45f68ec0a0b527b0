// The one JSON of the tool and the dashboard: what a page or a profile holds
// is parsed strictly and within bounds; what is written is valid JSON, in the
// tool's indented style or the dashboard's compact, page-safe one.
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

// How a text reads as one of the tool's files: "= " and the value on one
// line, or the line, column and message of the fault.
std::string fileReading(const std::string& text) {
    try {
        return "= " + parseJson(text).dump(0);
    } catch (const JsonError& e) {
        return std::to_string(e.line) + ":" + std::to_string(e.column) + " " + e.message;
    }
}

// How it reads as a page's request: "= " and the value as the dashboard
// writes it, or the fault as the dashboard reports it.
std::string pageReading(const std::string& text) {
    try {
        return "= " + JsonWriter().value(parseJson(text, pageRequestLimits())).str();
    } catch (const JsonError& e) {
        return e.text();
    }
}

} // namespace

// The tool reads its files (instrument profiles) as it always has, so that
// a file that loaded once still loads, with the same values and the same
// words for a fault; a page's request is read strictly.
TEST(Json, ReadsFilesTolerantlyAndRequestsStrictly) {
    struct Case {
        std::string text;
        const char* file;
        const char* page;
    };
    const Case cases[] = {
        {"", "1:1 a value expected, the text ends",
         "at byte 0: a value was expected"}, // nothing
        {"{\"a\":1", "1:7 '}' expected",
         "at byte 6: ',' or '}' was expected"}, // unterminated object
        {"{\"a\" 1}", "1:6 ':' expected",
         "at byte 5: ':' was expected"}, // no colon
        {"{a:1}", "1:2 a key in quotes expected",
         "at byte 1: a member name was expected"}, // unquoted name
        {"{\"a\":1,}", "1:8 a key in quotes expected",
         "at byte 7: a member name was expected"}, // trailing comma in an object
        {"[1,]", "1:4 unexpected ']'",
         "at byte 3: a value was expected"}, // trailing comma
        {"[1 2]", "1:4 ']' expected",
         "at byte 3: ',' or ']' was expected"}, // no comma
        {"{} {}", "1:4 unexpected text after the document",
         "at byte 3: unexpected text after the value"}, // two documents
        {"truth", "1:1 unexpected 't'",
         "at byte 0: a value was expected"}, // a misspelt literal
        {"01", "= 1",
         "at byte 1: unexpected text after the value"}, // leading zero
        {"-01", "= -1",
         "at byte 2: unexpected text after the value"}, // leading zero, negative
        {"1.", "= 1",
         "at byte 2: digits were expected after '.'"}, // no digits after the point
        {"-.5", "= -0.5",
         "at byte 1: digits were expected"}, // no digits before the point
        {"1e+", "1:4 '1e+' is not a number",
         "at byte 3: digits were expected in the exponent"}, // no exponent digits
        {"1.5.3", "1:6 '1.5.3' is not a number",
         "at byte 3: unexpected text after the value"}, // two points
        {"-", "1:2 '-' is not a number",
         "at byte 1: digits were expected"}, // a sign alone
        {"-0", "= 0",
         "= -0"}, // negative zero
        {"1e999", "= null",
         "at byte 0: number out of range"}, // beyond a double
        {"18446744073709551615", "= 18446744073709551615",
         "= 1.8446744073709552e+19"}, // the largest 64-bit integer
        {"18446744073709551616", "= 18446744073709551615",
         "= 1.8446744073709552e+19"}, // beyond 64 bits
        {"-9223372036854775809", "= -9223372036854775808",
         "= -9.223372036854776e+18"}, // below 64 bits
        {"\"a\nb\"", "2:1 a control character inside a string",
         "at byte 2: control character in a string"}, // raw control character
        {"\"\\x\"", "1:4 unknown escape \\x",
         "at byte 2: unknown escape"}, // unknown escape
        {"\"\\u12G4\"", "1:7 four hexadecimal digits expected after \\u",
         "at byte 6: four hexadecimal digits were expected"}, // a bad hexadecimal digit
        {"\"\\ud800\"", "= \"\xED\xA0\x80\"",
         "at byte 7: lone surrogate"}, // lone high surrogate
        {"\"\\udc00\"", "= \"\xED\xB0\x80\"",
         "at byte 7: lone surrogate"}, // lone low surrogate
        {"\"\\ud800\\u0041\"", "= \"\xE2\x91\x81\"",
         "at byte 13: lone surrogate"}, // high surrogate before a letter
        {"\"\\ud83d\\ude00\"", "= \"\xF0\x9F\x98\x80\"",
         "= \"\xF0\x9F\x98\x80\""}, // a surrogate pair
        {"\"\xC3\"", "= \"\xC3\"",
         "at byte 1: invalid UTF-8"}, // cut UTF-8 sequence
        {"\"\xC0\xAF\"", "= \"\xC0\xAF\"",
         "at byte 1: invalid UTF-8"}, // overlong UTF-8
        {"\"\xED\xA0\x80\"", "= \"\xED\xA0\x80\"",
         "at byte 1: invalid UTF-8"}, // an encoded surrogate
        {"\"\xFF<\x7F\"", "= \"\xFF<\x7F\"",
         "at byte 1: invalid UTF-8"}, // a byte that is no UTF-8, '<', DEL
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"", "= \"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\xC3\xA9\"",
         "= \"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\xC3\xA9\""}, // every escape
        {"{\"gain\":1,\"rate\":2,\"gain\":3}", "1:26 key \"gain\" given twice",
         "= {\"gain\":3,\"rate\":2}"}, // a key twice
        {"{\"name\": \"x\",\n \"fields\": [}", "2:13 unexpected '}'",
         "at byte 26: a value was expected"}, // a fault on the second line
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fileReading(c.text), c.file) << c.text;
        EXPECT_EQ(pageReading(c.text), c.page) << c.text;
    }
    // A NUL is a character like any other.
    EXPECT_EQ(fileReading(std::string("[\0]", 3)), std::string("1:2 unexpected '\0'", 18));
    EXPECT_EQ(pageReading(std::string("[\0]", 3)), "at byte 1: a value was expected");
    // Integers keep their kind in a file; in a request every number is a double.
    EXPECT_EQ(parseJson("-0").kind(), JsonValue::intValue);
    EXPECT_EQ(parseJson("7", pageRequestLimits()).kind(), JsonValue::doubleValue);
    // A request's fault has its line and column too.
    try {
        parseJson("{\"name\": \"x\",\n \"fields\": [}", pageRequestLimits());
        ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
        EXPECT_EQ(e.line, 2);
        EXPECT_EQ(e.column, 13);
    }
}

TEST(Json, BoundsDepthValueCountAndRepeatedKeys) {
    std::string deep(40, '[');
    deep += std::string(40, ']');
    tavix::JsonLimits limits = pageRequestLimits();
    EXPECT_THROW(parseJson(deep, limits), JsonError);
    limits.maxDepth = 40;
    EXPECT_NO_THROW(parseJson(deep, limits));
    EXPECT_NO_THROW(parseJson(deep)); // a file may nest deeper than a request
    // A request counts arrays and objects; a file counts every value, so
    // an empty array may sit one level below the deepest value.
    struct Depth {
        int brackets;
        const char* inside;
        const char* file;
        const char* page;
    };
    const Depth depths[] = {
        {32, "1", nullptr, nullptr},
        {33, "", nullptr, "at byte 32: nested too deeply"},
        {64, "1", nullptr, "at byte 32: nested too deeply"},
        {65, "", nullptr, "at byte 32: nested too deeply"},
        {65, " 1", "1:67 nested too deeply", "at byte 32: nested too deeply"},
    };
    for (const Depth& d : depths) {
        const std::string text = std::string(d.brackets, '[') + d.inside + std::string(d.brackets, ']');
        const std::string accepted = "= " + text.substr(0, d.brackets) + (d.inside[0] ? "1" : "") + text.substr(text.size() - d.brackets);
        EXPECT_EQ(fileReading(text), d.file ? d.file : accepted) << text;
        EXPECT_EQ(pageReading(text), d.page ? d.page : accepted) << text;
    }
    std::string many = "[";
    for (int i = 0; i < 200; ++i) many += (i ? ",0" : "0");
    many += "]";
    limits.maxValues = 100;
    EXPECT_THROW(parseJson(many, limits), JsonError);
    limits.maxValues = 201;
    EXPECT_NO_THROW(parseJson(many, limits));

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
}

TEST(Json, WritesValidJsonFromAnyText) {
    // Control characters escaped, '<' too (the text may end up in a page),
    // invalid UTF-8 replaced; what is written parses back.
    const std::string nasty = std::string("a\x01\"</script>\xFF\xC3\xA9\x7F");
    std::string quoted = jsonQuote(nasty);
    EXPECT_EQ(quoted.find("</"), std::string::npos);
    EXPECT_EQ(parseJson(quoted).asString(), std::string("a\x01\"</script>\xEF\xBF\xBD\xC3\xA9\x7F"));
    // The tool's reports keep text as it is; a decoding shows every byte
    // beyond printable ASCII by its number.
    EXPECT_EQ(jsonQuote(nasty, JsonStyle::plain), std::string("\"a\\u0001\\\"</script>\xFF\xC3\xA9\x7F\""));
    EXPECT_EQ(jsonQuote("a\n\xC3\xA9\x7F", JsonStyle::ascii), "\"a\\u000a\\u00c3\\u00a9\\u007f\"");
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
    // has always read it as the integer 0 (see the table above).
    EXPECT_TRUE(std::signbit(parseJson("-0", pageRequestLimits()).asDouble()));
    EXPECT_EQ(parseJson("-0", pageRequestLimits()).dump(), "-0");
    EXPECT_EQ(jsonNumber(1.0 / 0.0, 10), "null");
    EXPECT_EQ(jsonNumber(1.0 / 3.0, 10), "0.3333333333");
}
