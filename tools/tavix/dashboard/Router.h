// What the dashboard answers to each HTTP request, apart from the sockets:
// the checks every request passes (the Host it was sent to, the token of
// this run, the Origin of a request that changes something, the size and
// type of its body), the page and its assets, the live feed, the commands,
// the download of a finished recording and the firmware upload. Kept free of the network code so that tests and
// the fuzz target drive it with plain requests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tavix {
namespace dashboard {

class Hub;
class LinkWorker;
class SimControl;

struct HttpRequest {
    std::string method;
    std::string target; // path and query, as sent
    std::string host;   // the Host header
    std::string origin; // the Origin header, "" when absent
    std::string contentType;
    std::string token;  // the X-Tavix-Token header, "" when absent
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // A file sent instead of `body`, read and written a piece at a time (a
    // recording may be larger than memory); "" for none.
    std::string file;
};

// A random token of `bytes` bytes from the system's random source, in hex.
// Throws std::runtime_error when the source cannot be read.
std::string randomToken(size_t bytes = 16);

class Router {
public:
    struct Config {
        std::string token;
        // host:port forms a request may name in its Host header (the
        // addresses the server listens on, and localhost for loopback).
        std::vector<std::string> hosts;
        std::string profileJson;       // the instrument profile given, "" for none
        std::string profileSource;     // where it came from (shown on the page)
        bool simulator = false;        // the simulator controls are offered
        std::string selectedSerial;    // for the simulator controls: the dashboard's instrument
        size_t maxCommandBytes = 64 * 1024;
        size_t maxFirmwareBytes = 4 * 1024 * 1024;
    };

    enum class Route { reply, eventStream };

    Router(Config config, Hub& hub, LinkWorker* worker, SimControl* sim);

    // The largest body accepted for a request line, before its body is read.
    size_t bodyLimit(const std::string& method, const std::string& target) const;

    // Answers a request. For Route::reply, `reply` is called exactly once, maybe
    // later and on another thread. For Route::eventStream, the request passed every
    // check and the caller opens the feed (`reply` is not called).
    Route handle(const HttpRequest& request, const std::function<void(HttpResponse)>& reply);

    // Whether the request, by its header alone, passes the Host and token
    // checks. handle() answers every other request with an error before it
    // looks at the body, so the server need not wait for one.
    bool admits(const HttpRequest& request) const;

    // Headers every answer carries.
    static void addSecurityHeaders(HttpResponse& response);

    const Config& settings() const { return config; }
    // The Host values to answer ("*": any), once the port is known; before
    // the server starts.
    void allowHosts(std::vector<std::string> hosts) { config.hosts = std::move(hosts); }

private:
    bool tokenMatches(const HttpRequest& request, const std::string& query) const;
    bool hostAllowed(const std::string& host) const;
    bool originAllowed(const HttpRequest& request) const;
    HttpResponse page(const std::string& path) const;
    HttpResponse state() const;
    HttpResponse recording(const std::string& id) const;
    void command(const HttpRequest& request, const std::function<void(HttpResponse)>& reply);
    void firmware(const HttpRequest& request, const std::string& query, const std::function<void(HttpResponse)>& reply);
    HttpResponse simulator(const HttpRequest& request);

    Config config;
    Hub& hub;
    LinkWorker* worker;
    SimControl* sim;
};

// The value of a query parameter, percent-decoded ("" when absent).
std::string queryParameter(const std::string& query, const std::string& name);

} // namespace dashboard
} // namespace tavix
