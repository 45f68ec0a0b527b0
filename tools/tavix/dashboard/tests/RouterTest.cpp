// The checks every request passes before the dashboard does anything: the
// Host it was sent to, the token, the Origin of a request that changes
// something, the method, the body's type and size.
#include "Hub.h"
#include "JsonValue.h"
#include "Router.h"

#include <gtest/gtest.h>

#include <string>

using namespace tavix::dashboard;
using tavix::JsonValue;
using tavix::parseJson;

namespace {

const std::string testToken = "0123456789abcdef0123456789abcdef";
const std::string testHost = "127.0.0.1:8123";

struct RouterFixture : ::testing::Test {
    Hub hub;
    Router router{config(), hub, nullptr, nullptr};

    static Router::Config config() {
        Router::Config c;
        c.token = testToken;
        c.hosts = {testHost, "localhost:8123"};
        c.maxCommandBytes = 1024;
        return c;
    }

    HttpRequest get(const std::string& target) {
        HttpRequest r;
        r.method = "GET";
        r.target = target;
        r.host = testHost;
        return r;
    }

    HttpRequest post(const std::string& target, const std::string& body) {
        HttpRequest r = get(target);
        r.method = "POST";
        r.token = testToken;
        r.origin = "http://" + testHost;
        r.contentType = "application/json";
        r.body = body;
        return r;
    }

    // The answer, which must come at once (nothing here reaches a link).
    HttpResponse answer(const HttpRequest& request) {
        HttpResponse got;
        bool called = false;
        Router::Route route = router.handle(request, [&](HttpResponse r) {
            got = std::move(r);
            called = true;
        });
        EXPECT_EQ(route, Router::Route::reply);
        EXPECT_TRUE(called);
        return got;
    }
};

} // namespace

TEST_F(RouterFixture, RefusesWhatDoesNotComeFromThisRunsPage) {
    struct Case {
        const char* what;
        HttpRequest request;
        int status;
    };
    HttpRequest otherHost = get("/?token=" + testToken);
    otherHost.host = "attacker.example:8123";
    HttpRequest otherOrigin = post("/api/command", "{\"command\":\"tune\"}");
    otherOrigin.origin = "http://attacker.example";
    HttpRequest originOtherPort = post("/api/command", "{\"command\":\"tune\"}");
    originOtherPort.origin = "http://127.0.0.1:9999";
    HttpRequest nullOrigin = post("/api/command", "{\"command\":\"tune\"}");
    nullOrigin.origin = "null";
    HttpRequest noToken = post("/api/command", "{\"command\":\"tune\"}");
    noToken.token.clear();
    HttpRequest wrongHeaderToken = post("/api/command", "{}");
    wrongHeaderToken.token = testToken.substr(1) + "0";
    HttpRequest form = post("/api/command", "command=tune");
    form.contentType = "application/x-www-form-urlencoded";
    HttpRequest put = post("/api/command", "{}");
    put.method = "PUT";
    const Case cases[] = {
        {"a host name that is not ours (rebinding)", otherHost, 421},
        {"no token", get("/"), 403},
        {"a shorter token", get("/?token=" + testToken.substr(2)), 403},
        {"a token differing in the last digit", get("/?token=" + testToken.substr(0, 31) + "0"), 403},
        {"the token under another name", get("/?tok=" + testToken), 403},
        {"an asset without token", get("/app.js"), 403},
        {"the feed without token", get("/api/events"), 403},
        {"an unknown path without token (nothing revealed)", get("/nothing"), 403},
        {"a wrong token in the header", wrongHeaderToken, 403},
        {"a command without token", noToken, 403},
        {"a command from another site's page", otherOrigin, 403},
        {"a command from another port's page", originOtherPort, 403},
        {"a command from an opaque origin", nullOrigin, 403},
        {"a form post", form, 415},
        {"another method", put, 405},
        {"a body above the limit", post("/api/command", std::string(2000, ' ')), 413},
        {"an unknown path", get("/nothing?token=" + testToken), 404},
        {"an unknown API", post("/api/reboot", "{}"), 404},
        {"the simulator without --sim", post("/api/sim", "{\"action\":\"unplug\"}"), 404},
        {"malformed JSON", post("/api/command", "{\"command\""), 400},
        {"a JSON array", post("/api/command", "[]"), 400},
        {"a firmware file that is no HEX", post("/api/firmware?name=a.bin", "\x7f" "ELF"), 400},
        {"an empty firmware file", post("/api/firmware", ""), 400},
        {"a HEX file without data", post("/api/firmware", ":00000001FF\n"), 400},
    };
    for (const Case& c : cases) {
        HttpResponse r = answer(c.request);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // Every answer is JSON with its message, and carries the same headers.
        EXPECT_NO_THROW(parseJson(r.body)) << c.what;
        bool csp = false;
        for (const auto& h : r.headers) csp = csp || h.first == "Content-Security-Policy";
        EXPECT_TRUE(csp) << c.what;
    }
}

TEST_F(RouterFixture, NamesTheBadLineOfAFirmwareFile) {
    HttpResponse r = answer(post("/api/firmware?name=fw%20v2.hex", ":0400000001020304F2\n:04000400zz020304F2\n"));
    ASSERT_EQ(r.status, 400);
    JsonValue body = parseJson(r.body);
    EXPECT_EQ(body.find("error")->find("line")->asDouble(), 2);
    EXPECT_NE(body.find("error")->find("message")->asString().find("fw v2.hex: line 2"), std::string::npos);
}

TEST_F(RouterFixture, ServesThePageWithItsTokenAndTheFeedOnlyWithIt) {
    HttpRequest page = get("/?token=" + testToken);
    page.host = "localhost:8123"; // the other name of the loopback address
    HttpResponse r = answer(page);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType.rfind("text/html", 0), 0u);
    EXPECT_NE(r.body.find("app.js?token=" + testToken), std::string::npos);
    EXPECT_EQ(r.body.find("__TAVIX_TOKEN__"), std::string::npos);

    HttpRequest headerToken = get("/api/events");
    headerToken.token = testToken;
    EXPECT_EQ(router.handle(headerToken, [](HttpResponse) { ADD_FAILURE() << "the feed is no reply"; }),
              Router::Route::eventStream);
    EXPECT_EQ(router.handle(get("/api/events?x=1&token=" + testToken), [](HttpResponse) {}), Router::Route::eventStream);
}

TEST(DashboardQuery, DecodesParameters) {
    EXPECT_EQ(queryParameter("a=1&token=ab%41+c&b", "token"), "abA c");
    EXPECT_EQ(queryParameter("token", "token"), "");
    EXPECT_EQ(queryParameter("x=%4", "x"), "%4");
    EXPECT_EQ(queryParameter("x=%zz", "x"), "%zz");
    EXPECT_EQ(queryParameter("", "x"), "");
}

TEST(DashboardToken, IsRandomHex) {
    std::string a = randomToken(), b = randomToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}
