#include "HttpServer.h"

#include "Hub.h"
#include "Router.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace tavix {
namespace dashboard {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {
struct Session;
}

// Everything but the feed ids is the network thread's alone (or, once that
// thread has ended, the destructor's).
struct HttpServer::Impl {
    Router& router;
    Hub& hub;
    const Limits limits;
    // Before the io_context: sessions that its handlers still hold count
    // themselves out when it destroys them.
    int admitted = 0;
    std::list<Session*> pending; // oldest first
    std::mutex idsLock;
    std::set<int> hubIds; // feeds open now, closed at stop
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;

    Impl(Router& router, Hub& hub, Limits limits) : router(router), hub(hub), limits(sane(limits)) {}
    void accept();

    static Limits sane(Limits l) {
        l.admitted = std::max(l.admitted, 1);
        l.pending = std::max(l.pending, 1);
        return l;
    }
};

namespace {

constexpr auto requestTimeLimit = std::chrono::seconds(30);
constexpr auto heartbeatInterval = std::chrono::seconds(15);
constexpr unsigned headerLimit = 8 * 1024;
// The body read of a request refused whatever it holds (no token): enough
// to answer a small request as a client expects, after the whole of it.
constexpr size_t refusedBodyLimit = 8 * 1024;

// Which of the server's slots a connection takes.
enum class Standing { pending, admitted, gone };

struct Session {
    HttpServer::Impl& server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    HttpRequest request; // what the header said, once it is read
    bool keepAlive = false;
    bool head = false;
    bool closed = false;
    Standing standing = Standing::pending;
    std::list<Session*>::iterator place; // in server.pending while pending

    // The live feed, once the request asked for it.
    bool feeding = false;
    int hubId = 0;
    std::deque<std::shared_ptr<const HubMessage>> queue;
    size_t queuedBytes = 0;
    bool writing = false;
    std::string pending; // the frame being written
    net::steady_timer heartbeat;
    char sink[256];

    Session(HttpServer::Impl& server, tcp::socket socket)
        : server(server), stream(std::move(socket)), heartbeat(stream.get_executor()) {
        place = server.pending.insert(server.pending.end(), this);
        // Once, for the whole first request header however it trickles in.
        stream.expires_after(server.limits.pendingTime);
    }
    ~Session() { leave(); }

    void leave() {
        if (standing == Standing::pending) server.pending.erase(place);
        if (standing == Standing::admitted) --server.admitted;
        standing = Standing::gone;
    }

    void admit() {
        leave();
        standing = Standing::admitted;
        ++server.admitted;
    }
};

using SessionPtr = std::shared_ptr<Session>;

// The request itself was malformed (as opposed to the connection failing).
bool isParseError(const beast::error_code& ec) {
    return ec && ec.category() == http::make_error_code(http::error::bad_target).category();
}

void readRequest(const SessionPtr& s);

// The slot is free at once; the session ends when its handlers have run.
void close(Session& s) {
    if (s.closed) return;
    s.closed = true;
    s.leave();
    if (s.feeding) {
        s.server.hub.unsubscribe(s.hubId);
        std::lock_guard<std::mutex> guard(s.server.idsLock);
        s.server.hubIds.erase(s.hubId);
    }
    beast::error_code ignored;
    s.heartbeat.cancel();
    s.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    s.stream.close();
}

void close(const SessionPtr& s) { close(*s); }

void writeResponse(const SessionPtr& s, HttpResponse r);

// A file's body, one piece at a time: each piece gets the request's time,
// so a large file over a slow network is not cut off, and a stalled reader is.
void writeFilePieces(const SessionPtr& s, const std::shared_ptr<http::response<http::file_body>>& res,
                     const std::shared_ptr<http::response_serializer<http::file_body>>& writer, bool keep) {
    s->stream.expires_after(requestTimeLimit);
    http::async_write_some(s->stream, *writer, [s, res, writer, keep](beast::error_code ec, size_t) {
        if (ec || s->closed) {
            close(s);
            return;
        }
        if (!writer->is_done()) return writeFilePieces(s, res, writer, keep);
        if (!keep) {
            close(s);
            return;
        }
        readRequest(s);
    });
}

void writeFile(const SessionPtr& s, HttpResponse r) {
    auto res = std::make_shared<http::response<http::file_body>>();
    beast::error_code ec;
    res->body().open(r.file.c_str(), beast::file_mode::scan, ec);
    if (ec) {
        // Removed since the Router found it (a new recording started).
        HttpResponse gone;
        gone.status = 410;
        gone.body = "{\"error\":{\"message\":\"the file is no longer kept\"}}";
        Router::addSecurityHeaders(gone);
        return writeResponse(s, std::move(gone));
    }
    res->version(11);
    res->result(static_cast<http::status>(r.status));
    res->set(http::field::server, "tavix-dashboard");
    res->set(http::field::content_type, r.contentType);
    for (const auto& header : r.headers) res->set(header.first, header.second);
    bool keep = s->keepAlive;
    res->keep_alive(keep);
    res->prepare_payload();
    auto writer = std::make_shared<http::response_serializer<http::file_body>>(*res);
    if (s->head) writer->split(true);
    if (!s->head) return writeFilePieces(s, res, writer, keep);
    s->stream.expires_after(requestTimeLimit);
    http::async_write_header(s->stream, *writer, [s, res, writer, keep](beast::error_code ec, size_t) {
        if (ec || !keep) {
            close(s);
            return;
        }
        readRequest(s);
    });
}

void writeResponse(const SessionPtr& s, HttpResponse r) {
    if (s->closed) return;
    if (!r.file.empty() && r.status < 400 && s->standing == Standing::admitted) return writeFile(s, std::move(r));
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<http::status>(r.status));
    res->set(http::field::server, "tavix-dashboard");
    res->set(http::field::content_type, r.contentType);
    for (const auto& header : r.headers) res->set(header.first, header.second);
    // A refused request ends its connection: what follows it is not read.
    bool keep = s->keepAlive && r.status < 400;
    res->keep_alive(keep);
    res->body() = std::move(r.body);
    res->prepare_payload();
    if (s->head) res->body().clear();
    // A pending connection's refusal is written within its first time.
    if (s->standing == Standing::admitted) s->stream.expires_after(requestTimeLimit);
    http::async_write(s->stream, *res, [s, res, keep](beast::error_code ec, size_t) {
        if (ec || !keep) {
            close(s);
            return;
        }
        readRequest(s);
    });
}

void writeNextFrame(const SessionPtr& s) {
    if (s->closed || s->writing || s->queue.empty()) return;
    s->writing = true;
    std::shared_ptr<const HubMessage> message = s->queue.front();
    s->queue.pop_front();
    s->queuedBytes -= message->frame.size();
    net::async_write(s->stream.socket(), net::buffer(message->frame), [s, message](beast::error_code ec, size_t) {
        s->writing = false;
        if (ec) {
            close(s);
            return;
        }
        writeNextFrame(s);
    });
}

void enqueue(const SessionPtr& s, const std::shared_ptr<const HubMessage>& message) {
    if (s->closed) return;
    if (message->droppable && s->queuedBytes > HttpServer::dropAbove) return;
    if (s->queuedBytes > HttpServer::closeAbove) {
        close(s);
        return;
    }
    s->queue.push_back(message);
    s->queuedBytes += message->frame.size();
    writeNextFrame(s);
}

void beat(const SessionPtr& s) {
    s->heartbeat.expires_after(heartbeatInterval);
    s->heartbeat.async_wait([s](beast::error_code ec) {
        if (ec || s->closed) return;
        // A comment line: keeps the stream open through idle times and
        // finds a page that has gone away.
        static const auto ping = std::make_shared<const HubMessage>(HubMessage{"", ": ping\n\n", true});
        enqueue(s, ping);
        beat(s);
    });
}

// The page closes its feed by closing the connection; anything it sends on
// it is ignored.
void watchForClose(const SessionPtr& s) {
    s->stream.socket().async_read_some(net::buffer(s->sink), [s](beast::error_code ec, size_t) {
        if (ec) {
            close(s);
            return;
        }
        watchForClose(s);
    });
}

void openFeed(const SessionPtr& s) {
    s->feeding = true;
    s->stream.expires_never();
    HttpResponse head;
    Router::addSecurityHeaders(head);
    std::string text = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n";
    for (const auto& h : head.headers) text += h.first + ": " + h.second + "\r\n";
    text += "\r\n";
    auto header = std::make_shared<const HubMessage>(HubMessage{"", text, false});
    s->queue.push_back(header);
    s->queuedBytes += text.size();
    // Advise the browser's own reconnection delay.
    auto retry = std::make_shared<const HubMessage>(HubMessage{"", "retry: 1000\n\n", false});
    s->queue.push_back(retry);
    s->queuedBytes += retry->frame.size();
    std::weak_ptr<Session> weak = s;
    auto executor = s->stream.get_executor();
    s->hubId = s->server.hub.subscribe([weak, executor](const std::shared_ptr<const HubMessage>& message) {
        net::post(executor, [weak, message] {
            if (auto self = weak.lock()) enqueue(self, message);
        });
    });
    {
        std::lock_guard<std::mutex> guard(s->server.idsLock);
        s->server.hubIds.insert(s->hubId);
    }
    writeNextFrame(s);
    beat(s);
    watchForClose(s);
}

void refuse(const SessionPtr& s, int status, const std::string& message) {
    HttpResponse r;
    r.status = status;
    r.body = "{\"error\":{\"message\":\"" + message + "\"}}";
    Router::addSecurityHeaders(r);
    s->keepAlive = false;
    writeResponse(s, std::move(r));
}

const char* const tokenField = "X-Tavix-Token";

HttpRequest headerOf(const http::request<http::string_body>& req) {
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.host = std::string(req[http::field::host]);
    request.origin = std::string(req[http::field::origin]);
    request.contentType = std::string(req[http::field::content_type]);
    request.token = std::string(req[tokenField]);
    return request;
}

// The fields the checks rest on, if named twice, would leave it to chance
// which one they see.
const char* ambiguity(const http::request<http::string_body>& req) {
    if (req.count(http::field::host) != 1) return "a request names its Host exactly once";
    if (req.count(http::field::origin) > 1) return "a request names its Origin at most once";
    if (req.count(tokenField) > 1) return "a request carries the token at most once";
    return nullptr;
}

// The body is the parser's, complete unless the request is one the Router
// refuses by its header.
void handleRequest(const SessionPtr& s) {
    auto& req = s->parser->get();
    HttpRequest request = std::move(s->request);
    request.body = std::move(req.body());
    s->keepAlive = req.keep_alive() && s->standing == Standing::admitted;
    s->head = req.method() == http::verb::head;
    auto executor = s->stream.get_executor();
    Router::Route route = s->server.router.handle(request, [s, executor](HttpResponse r) {
        net::post(executor, [s, r = std::move(r)]() mutable { writeResponse(s, std::move(r)); });
    });
    if (route == Router::Route::eventStream && s->standing == Standing::admitted) openFeed(s);
}

void readBody(const SessionPtr& s) {
    http::async_read(s->stream, s->buffer, *s->parser, [s](beast::error_code ec, size_t) {
        if (ec == http::error::body_limit && !s->server.router.admits(s->request)) return handleRequest(s);
        if (ec == http::error::body_limit) return refuse(s, 413, "the request is too large");
        if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout) return close(s);
        if (isParseError(ec)) {
            return refuse(s, 400, "malformed request");
        }
        if (ec) return close(s);
        handleRequest(s);
    });
}

void readRequest(const SessionPtr& s) {
    s->parser.emplace();
    s->parser->header_limit(headerLimit);
    // The largest body of any request; the request's own limit is set once
    // its header tells what it is.
    s->parser->body_limit(s->server.router.bodyLimit("POST", "/api/firmware"));
    // A pending connection keeps the time it was given when it came.
    if (s->standing == Standing::admitted) s->stream.expires_after(requestTimeLimit);
    http::async_read_header(s->stream, s->buffer, *s->parser, [s](beast::error_code ec, size_t) {
        if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout) return close(s);
        if (ec == http::error::header_limit) return refuse(s, 431, "the request header is too large");
        if (ec == http::error::body_limit) return refuse(s, 413, "the request is too large");
        if (isParseError(ec)) {
            return refuse(s, 400, "malformed request");
        }
        if (ec) return close(s);
        auto& req = s->parser->get();
        if (const char* why = ambiguity(req)) return refuse(s, 400, why);
        s->request = headerOf(req);
        size_t limit = s->server.router.bodyLimit(s->request.method, s->request.target);
        auto length = s->parser->content_length();
        if (length && *length > limit) return refuse(s, 413, "the request is too large");
        if (!s->server.router.admits(s->request)) {
            // Refused whatever its body holds: a larger body is not waited
            // for, and no body costs more than a header.
            if (length && *length > refusedBodyLimit) return handleRequest(s);
            limit = std::min(limit, refusedBodyLimit);
        } else if (s->standing == Standing::pending) {
            if (s->server.admitted >= s->server.limits.admitted) return refuse(s, 503, "too many connections");
            s->admit();
            s->stream.expires_after(requestTimeLimit);
        }
        s->parser->body_limit(limit);
        if (s->parser->is_done()) return handleRequest(s);
        readBody(s);
    });
}

} // namespace

void HttpServer::Impl::accept() {
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (!ec) {
            // The oldest pending connection makes way: one that has not
            // shown the token in all this time is the likeliest to be idle.
            if (static_cast<int>(pending.size()) >= limits.pending) close(*pending.front());
            auto session = std::make_shared<Session>(*this, std::move(socket));
            readRequest(session);
        }
        if (acceptor.is_open()) accept();
    });
}

HttpServer::HttpServer(Router& router, Hub& hub) : HttpServer(router, hub, Limits()) {}

HttpServer::HttpServer(Router& router, Hub& hub, Limits limits) : impl(new Impl(router, hub, limits)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::listen(const std::string& address, unsigned short port) {
    beast::error_code ec;
    auto ip = net::ip::make_address(address, ec);
    if (ec) throw std::runtime_error("'" + address + "' is not an IP address");
    tcp::endpoint endpoint(ip, port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("cannot listen on " + address + " port " + std::to_string(port) + ": " + ec.message());
    }
}

unsigned short HttpServer::port() const {
    beast::error_code ec;
    auto endpoint = impl->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void HttpServer::start() {
    impl->accept();
    impl->thread = std::thread([this] { impl->io.run(); });
}

void HttpServer::stop() {
    if (!impl) return;
    {
        std::lock_guard<std::mutex> guard(impl->idsLock);
        for (int id : impl->hubIds) impl->hub.unsubscribe(id);
        impl->hubIds.clear();
    }
    net::post(impl->io, [this] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
    });
    impl->io.stop();
    if (impl->thread.joinable()) impl->thread.join();
}

} // namespace dashboard
} // namespace tavix
