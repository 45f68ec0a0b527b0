// The dashboard's HTTP server: one network thread, HTTP/1.1 with keep-alive,
// requests bounded in header and body size and in time, a bounded number of
// connections, and Server-Sent Event streams of the live feed whose queues
// drop measurement batches for a page that cannot keep up rather than grow.
// What to answer is the Router's.
#pragma once

#include <memory>
#include <string>

namespace tavix {
namespace dashboard {

class Hub;
class Router;

class HttpServer {
public:
    HttpServer(Router& router, Hub& hub);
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
    static constexpr int maxConnections = 64;

    struct Impl; // the network side, in HttpServer.cpp

private:
    std::unique_ptr<Impl> impl;
};

} // namespace dashboard
} // namespace tavix
