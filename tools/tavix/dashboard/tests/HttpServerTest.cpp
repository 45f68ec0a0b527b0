// The dashboard's server on a loopback socket, with clients that behave as
// a page and as someone without the token would: connections that never
// finish their request hold no slot the page needs, and are closed after
// their time; the fields the checks rest on may be named only once, and a
// request without the token costs no wait for its body.
#include "HttpServer.h"
#include "Hub.h"
#include "Router.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using namespace tavix::dashboard;

namespace {

const std::string testToken = "0123456789abcdef0123456789abcdef";

// Bounds every wait of a client: a server that never answers fails the
// test instead of hanging it.
constexpr int giveUpSeconds = 20;

struct Answer {
    int status = 0;
    std::string head; // status line and header fields
    std::string body;
};

class Client {
public:
    explicit Client(unsigned short port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) throw std::runtime_error("socket");
        timeval bound{giveUpSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            throw std::runtime_error("connect");
        }
    }
    ~Client() { ::close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // False once the server has closed the connection.
    bool send(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until `mark` has arrived; false when the connection ends first.
    bool readUntil(const std::string& mark) {
        while (received.find(mark) == std::string::npos) {
            if (!readSome()) return false;
        }
        return true;
    }

    // One response, its body by its Content-Length.
    Answer answer() {
        Answer a;
        if (!readUntil("\r\n\r\n")) return a;
        size_t end = received.find("\r\n\r\n") + 4;
        a.head = received.substr(0, end);
        received.erase(0, end);
        a.status = std::stoi(a.head.substr(a.head.find(' ') + 1, 3));
        size_t length = 0;
        size_t at = a.head.find("Content-Length: ");
        if (at != std::string::npos) length = std::stoul(a.head.substr(at + 16));
        while (received.size() < length && readSome()) {
        }
        a.body = received.substr(0, length);
        received.erase(0, a.body.size());
        return a;
    }

    // Waits for the server to end the connection; true when it did (an
    // orderly close or a reset), false when it sent something instead or
    // kept it open past the bound.
    bool endedWithoutAnswer() {
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // Whether the server has ended the connection, waiting at most `ms`.
    bool endedWithin(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        return endedWithoutAnswer();
    }

private:
    bool readSome() {
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        received.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd = -1;
    std::string received;
};

struct Dashboard {
    Hub hub;
    Router router;
    HttpServer server;

    explicit Dashboard(HttpServer::Limits limits = HttpServer::Limits())
        : router(config(), hub, nullptr, nullptr), server(router, hub, limits) {
        server.listen("127.0.0.1", 0);
        router.allowHosts({host()});
        server.start();
    }

    static Router::Config config() {
        Router::Config c;
        c.token = testToken;
        return c;
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

    std::unique_ptr<Client> connect() { return std::unique_ptr<Client>(new Client(server.port())); }

    // A request as the page sends it, with the token in the header.
    std::string request(const std::string& target) const {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nX-Tavix-Token: " + testToken + "\r\n\r\n";
    }

    // The page's feed, open and past its first frames.
    std::unique_ptr<Client> openFeed() {
        auto feed = connect();
        EXPECT_TRUE(feed->send("GET /api/events?token=" + testToken + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
        EXPECT_TRUE(feed->readUntil("text/event-stream"));
        EXPECT_TRUE(feed->readUntil("retry: 1000\n\n"));
        return feed;
    }

    // A connection that starts a request and never finishes it.
    std::unique_ptr<Client> halfSent() {
        auto c = connect();
        EXPECT_TRUE(c->send("GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\nX-Waiting: "));
        return c;
    }
};

} // namespace

TEST(DashboardServer, ServesThePageWhileConnectionsWithoutTheTokenFillTheirSlots) {
    HttpServer::Limits limits;
    limits.admitted = 8;
    limits.pending = 4;
    limits.pendingTime = std::chrono::seconds(60); // the attacker's time does not run out here
    Dashboard d(limits);
    auto feed = d.openFeed();

    // Before each of the page's connections, the pending slots are full of
    // half-sent requests (connections are taken in the order they came).
    std::vector<std::unique_ptr<Client>> attacker;
    auto fillPendingSlots = [&] {
        for (int i = 0; i < limits.pending; ++i) attacker.push_back(d.halfSent());
    };
    struct Case {
        const char* what;
        std::string target;
        const char* expect;
    };
    const Case cases[] = {
        {"the page", "/?token=" + testToken, "<html"},
        {"its script", "/app.js?token=" + testToken, "EventSource"},
        {"the state", "/api/state", "\"simulator\":false"},
    };
    for (const Case& c : cases) {
        fillPendingSlots();
        auto page = d.connect();
        ASSERT_TRUE(page->send(d.request(c.target))) << c.what;
        Answer a = page->answer();
        EXPECT_EQ(a.status, 200) << c.what;
        EXPECT_NE(a.body.find(c.expect), std::string::npos) << c.what;
        // The connection stays the page's for its next request.
        ASSERT_TRUE(page->send(d.request("/api/profile"))) << c.what;
        EXPECT_EQ(page->answer().status, 200) << c.what;
    }
    fillPendingSlots();
    auto secondFeed = d.openFeed();

    // Both feeds, the one from before and the one opened among the
    // attacker's connections, get what is published.
    d.hub.publish("status", "{\"n\":1}", false);
    EXPECT_TRUE(feed->readUntil(Hub::frame("status", "{\"n\":1}")));
    EXPECT_TRUE(secondFeed->readUntil(Hub::frame("status", "{\"n\":1}")));

    // The attacker's oldest connections made way for newer ones; the last
    // ones still wait, unanswered.
    EXPECT_TRUE(attacker.front()->endedWithoutAnswer());
    EXPECT_FALSE(attacker.back()->endedWithin(0));
}

TEST(DashboardServer, ClosesConnectionsThatDoNotShowTheTokenInTime) {
    HttpServer::Limits limits;
    limits.pendingTime = std::chrono::milliseconds(1000);
    Dashboard d(limits);
    auto page = d.connect();
    ASSERT_TRUE(page->send(d.request("/api/state")));
    ASSERT_EQ(page->answer().status, 200);
    auto feed = d.openFeed();

    auto silent = d.connect();
    auto halfSent = d.halfSent();
    // Sends its header a byte at a time, so that its connection is never
    // idle: the time is for the whole header.
    auto trickling = d.connect();
    const std::string header = "GET /api/state HTTP/1.1\r\nHost: " + d.host() + "\r\nX-Waiting: ";
    bool trickleEnded = false;
    for (int i = 0; i < 200 && !trickleEnded; ++i) {
        trickling->send(std::string(1, i < static_cast<int>(header.size()) ? header[i] : 'x'));
        trickleEnded = trickling->endedWithin(50);
    }
    EXPECT_TRUE(trickleEnded);
    EXPECT_TRUE(silent->endedWithoutAnswer());
    EXPECT_TRUE(halfSent->endedWithoutAnswer());

    // The page's connections, older than that time, are still its own.
    ASSERT_TRUE(page->send(d.request("/api/state")));
    EXPECT_EQ(page->answer().status, 200);
    d.hub.publish("status", "{\"n\":2}", false);
    EXPECT_TRUE(feed->readUntil(Hub::frame("status", "{\"n\":2}")));
}

TEST(DashboardServer, RefusesAmbiguousMalformedAndTokenlessRequests) {
    Dashboard d;
    const std::string host = "Host: " + d.host() + "\r\n";
    const std::string token = "X-Tavix-Token: " + testToken + "\r\n";
    const std::string origin = "Origin: http://" + d.host() + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"one Host", "GET /api/state HTTP/1.1\r\n" + host + token + "\r\n", 200},
        {"two Hosts, ours first", "GET /api/state HTTP/1.1\r\n" + host + "Host: attacker.example\r\n" + token + "\r\n",
         400},
        {"two Hosts, ours last", "GET /api/state HTTP/1.1\r\nHost: attacker.example\r\n" + host + token + "\r\n", 400},
        {"the same Host twice", "GET /api/state HTTP/1.1\r\n" + host + host + token + "\r\n", 400},
        {"no Host", "GET /api/state HTTP/1.1\r\n" + token + "\r\n", 400},
        {"two Origins",
         "POST /api/command HTTP/1.1\r\n" + host + token + origin + "Origin: http://attacker.example\r\n" +
             "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
         400},
        {"the token twice", "GET /api/state HTTP/1.1\r\n" + host + token + token + "\r\n", 400},
        {"another Host", "GET /api/state HTTP/1.1\r\nHost: attacker.example\r\n" + token + "\r\n", 421},
        // Answered at once: the announced body, larger than one refused
        // anyway is read with, is never sent.
        {"a large body announced without the token",
         "POST /api/command HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 20000\r\n\r\n",
         403},
        {"a large chunk announced without the token",
         "POST /api/command HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n4000\r\n", 403},
        {"a bad chunk without the token",
         "POST /api/command HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"a body above the limit without the token",
         "POST /api/command HTTP/1.1\r\n" + host + "Content-Length: 99999\r\n\r\n", 413},
    };
    for (const Case& c : cases) {
        auto client = d.connect();
        ASSERT_TRUE(client->send(c.request)) << c.what;
        Answer a = client->answer();
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        EXPECT_NE(a.head.find("Content-Security-Policy"), std::string::npos) << c.what;
        if (c.status >= 400) {
            EXPECT_TRUE(client->endedWithoutAnswer()) << c.what;
        }
    }
}

TEST(DashboardServer, TellsAPageThatAllSlotsOfTheAdmittedAreTaken) {
    HttpServer::Limits limits;
    limits.admitted = 2;
    Dashboard d(limits);
    auto first = d.openFeed();
    auto second = d.openFeed();
    auto third = d.connect();
    ASSERT_TRUE(third->send(d.request("/api/state")));
    EXPECT_EQ(third->answer().status, 503);
    EXPECT_TRUE(third->endedWithoutAnswer());
}
