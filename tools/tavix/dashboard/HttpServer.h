// The dashboard's HTTP server: one network thread, HTTP/1.1 with keep-alive,
// requests bounded in header and body size and in time, a bounded number of
// connections, and Server-Sent Event streams of the live feed whose queues
// drop measurement batches for a page that cannot keep up rather than grow.
// What to answer is the Router's.
//
// A connection is pending until its first request header has arrived and
// carries this run's token and one of our Host names; then it is admitted.
// Pending connections get a short time for that header and have slots of
// their own, so whoever holds connections open without the token takes no
// slot from the page: when the pending slots are full, a new connection
// takes the place of the oldest pending one, and the page's connections,
// which show the token at once, move on to the slots of the admitted. A
// request without the token is refused (403, 421) after at most a small
// body, without waiting for a larger one, and its connection closed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tavix {
namespace dashboard {

class Hub;
class Router;

class HttpServer {
public:
    struct Limits {
        // Connections that showed the token, the live feeds among them.
        int admitted = 64;
        // Connections whose first request header has not yet arrived:
        // many more than a page ever opens at once, so that whoever wants
        // to push its connections out must open that many while it sends
        // one header, and few enough for a process's descriptors.
        int pending = 128;
        // The time a new connection has to send a whole request header
        // with the token; a page sends it as soon as it is connected, a
        // distant or busy one well within this.
        std::chrono::milliseconds pendingTime{5000};
    };

    HttpServer(Router& router, Hub& hub);
    HttpServer(Router& router, Hub& hub, Limits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the address (an IPv4 or IPv6 literal); port 0 takes a free one.
    // Throws std::runtime_error with the system's reason.
    void listen(const std::string& address, unsigned short port);
    unsigned short port() const;

    void start();
    void stop();

    // Bytes of queued measurement batches a page may fall behind by before
    // batches are dropped, and of everything before its stream is closed.
    static constexpr size_t dropAbove = 2 * 1024 * 1024;
    static constexpr size_t closeAbove = 16 * 1024 * 1024;

    struct Impl; // the network side, in HttpServer.cpp

private:
    std::unique_ptr<Impl> impl;
};

} // namespace dashboard
} // namespace tavix
