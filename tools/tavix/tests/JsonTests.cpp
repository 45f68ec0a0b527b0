// The dashboard's JSON: what a page may send is parsed strictly and within
// bounds; what the server writes is always valid JSON.
#include "Json.h"

#include <gtest/gtest.h>

#include <string>

using tavix::dashboard::JsonError;
using tavix::dashboard::JsonOut;
using tavix::dashboard::JsonValue;
using tavix::dashboard::jsonNumber;
using tavix::dashboard::jsonQuote;
using tavix::dashboard::parseJson;

TEST(DashboardJson, ParsesDocumentsWithEveryKindOfValue) {
    JsonValue v = parseJson(R"( {"command":"move","length":-12.5e1,"ok":true,"none":null,"list":[1,[2],{}],
                                "text":"a\"b\\c\u00e9\ud83d\ude00"} )");
    ASSERT_TRUE(v.isObject());
    EXPECT_EQ(v.find("command")->asString(), "move");
    EXPECT_DOUBLE_EQ(v.find("length")->asNumber(), -125.0);
    EXPECT_TRUE(v.find("ok")->asBool());
    EXPECT_TRUE(v.find("none")->isNull());
    EXPECT_EQ(v.find("list")->items().size(), 3u);
    EXPECT_EQ(v.find("text")->asString(), "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(v.find("missing"), nullptr);
}

TEST(DashboardJson, RefusesMalformedTextWithItsPlace) {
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
        try {
            parseJson(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const JsonError& e) {
            EXPECT_EQ(e.offset, c.offset) << c.text << ": " << e.text();
        }
    }
}

TEST(DashboardJson, BoundsDepthAndValueCount) {
    std::string deep(40, '[');
    deep += std::string(40, ']');
    EXPECT_THROW(parseJson(deep, 32), JsonError);
    EXPECT_NO_THROW(parseJson(deep, 40));
    std::string many = "[";
    for (int i = 0; i < 200; ++i) many += (i ? ",0" : "0");
    many += "]";
    EXPECT_THROW(parseJson(many, 32, 100), JsonError);
    EXPECT_NO_THROW(parseJson(many, 32, 201));
}

TEST(DashboardJson, WritesValidJsonFromAnyText) {
    // Control characters escaped, '<' too (the text may end up in a page),
    // invalid UTF-8 replaced; what is written parses back.
    const std::string nasty = std::string("a\x01\"</script>\xFF\xC3\xA9", 15);
    std::string quoted = jsonQuote(nasty);
    EXPECT_EQ(quoted.find("</"), std::string::npos);
    EXPECT_EQ(parseJson(quoted).asString(), std::string("a\x01\"</script>\xEF\xBF\xBD\xC3\xA9"));

    JsonOut out;
    out.beginObject().key("a").value(1).key("b").beginArray().value(true).null().value(0.1).endArray();
    out.key("c").raw("{\"d\":[]}").key("e").value(static_cast<uint64_t>(18446744073709551615ull)).endObject();
    EXPECT_EQ(out.str(), R"({"a":1,"b":[true,null,0.1],"c":{"d":[]},"e":18446744073709551615})");
    EXPECT_NO_THROW(parseJson(out.str()));
}

TEST(DashboardJson, NumbersReadBackExactly) {
    for (double v : {0.0, -0.0, 0.1, 1.0 / 3.0, 2.5, 1e-300, 1.7976931348623157e308, -123456789.125}) {
        EXPECT_EQ(parseJson(jsonNumber(v)).asNumber(), v) << jsonNumber(v);
    }
    EXPECT_EQ(jsonNumber(0.0 / 0.0), "null");
}
