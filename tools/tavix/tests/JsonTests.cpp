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

TEST(Json, RefusesMalformedTextWithItsPlace) {
    struct Case {
        const char* text;
        size_t offset;
    };
    const Case cases[] = {
        {"", 0},                       // nothing
        {"{\"a\":1", 6},               // unterminated object
        {"{\"a\" 1}", 5},              // no colon
        {"{a:1}", 1},                  // unquoted name
        {"[1,]", 3},                   // trailing comma
        {"[1 2]", 3},                  // no comma
        {"01", 1},                     // leading zero, then text after the value
        {"1.", 2},                     // no digits after the point
        {"-", 1},                      // a sign alone
        {"1e999", 0},                  // beyond a double
        {"\"a\nb\"", 2},               // raw control character
        {"\"\\x\"", 2},                // unknown escape
        {"\"\\ud800\"", 7},            // lone high surrogate
        {"\"\\udc00\"", 7},            // lone low surrogate
        {"\"\xC3\"", 1},               // cut UTF-8 sequence
        {"\"\xC0\xAF\"", 1},           // overlong UTF-8
        {"\"\xED\xA0\x80\"", 1},       // an encoded surrogate
        {"truth", 0},                  // a misspelt literal
        {"{} {}", 3},                  // two documents
    };
    for (const Case& c : cases) {
        for (const tavix::JsonLimits& limits : {tavix::JsonLimits(), pageRequestLimits()}) {
            try {
                parseJson(c.text, limits);
                ADD_FAILURE() << "accepted: " << c.text;
            } catch (const JsonError& e) {
                EXPECT_EQ(e.offset, c.offset) << c.text << ": " << e.text();
            }
        }
    }
}

TEST(Json, NamesTheLineAndColumnOfAFault) {
    try {
        parseJson("{\"name\": \"x\",\n \"fields\": [}");
        ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
        EXPECT_EQ(e.line, 2);
        EXPECT_EQ(e.column, 13);
        EXPECT_EQ(e.message, "a value was expected");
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
    EXPECT_TRUE(std::signbit(parseJson("-0").asDouble()));
    EXPECT_EQ(parseJson("-0").dump(), "-0");
    EXPECT_EQ(jsonNumber(1.0 / 0.0, 10), "null");
    EXPECT_EQ(jsonNumber(1.0 / 3.0, 10), "0.3333333333");
}
