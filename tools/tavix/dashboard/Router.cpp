/*
 * Turns an HTTP request for the dashboard into a response, or tells the caller to open the event
 * stream. A request passes the checks in a fixed order: host, token, method, then for a POST the
 * origin and the body size; only after that does its path choose a handler. Reads are answered at
 * once from the built-in assets, the hub's latest messages, the configuration or the finished
 * recording. Commands and firmware images are checked here and queued on the link worker, whose
 * callback delivers the answer later from the link thread, so callbacks hold copies and no
 * reference to the request.
 */
#include "Router.h"

#include "Assets.h"
#include "Hub.h"
#include "JsonValue.h"
#include "CommandCore.h"
#include "LinkWorker.h"
#include "Recorder.h"
#include "SimControl.h"

#include "HexFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <fstream>
#endif

namespace tavix {
namespace dashboard {

namespace {

// Leaves contentType at the default of HttpResponse; page() and recording() set their own.
HttpResponse jsonResponse(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

HttpResponse errorResponse(int status, const std::string& message) {
    return jsonResponse(status, requestErrorJson(message));
}

// Compares without stopping at the first difference, so the time taken
// tells nothing about the token.
bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Collects every differing bit, so a single unequal byte leaves diff nonzero whatever follows
    // it.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Gives -1 for anything that is not a hex digit; percentDecode relies on that to recognise a
// malformed escape.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one query or path part. "%41" becomes 4 * 16 + 1 = 65, the letter A, and '+' becomes a
// space. An incomplete or malformed escape such as "%4" or "%zz" is kept as it stands, so decoding
// never fails.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
                   hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 0x7F can have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The media type of a Content-Type value, without parameters.
std::string mediaType(const std::string& contentType) {
    // Without a ';' find gives npos and the whole value is taken. "Application/JSON;
    // charset=utf-8" becomes "application/json".
    std::string type = lower(contentType.substr(0, contentType.find(';')));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    while (!type.empty() && type.front() == ' ') type.erase(type.begin());
    return type;
}

// A file name for messages: printable and short.
std::string displayName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (out.size() >= 80) break;
        // Works on bytes, so a two-byte UTF-8 letter becomes two underscores. Quotes and
        // backslashes are replaced as well.
        out += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
    }
    return out.empty() ? std::string("the image") : out;
}

} // namespace

// Returns two lowercase hex digits per random byte, so 16 bytes give 32 characters. Throws when
// the system delivers no randomness rather than returning a predictable token.
std::string randomToken(size_t bytes) {
    std::string raw(bytes, '\0');
#if defined(_WIN32)
    // The null algorithm handle is valid only together with the system-preferred flag; 0 is the
    // success status.
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&raw[0]), static_cast<ULONG>(bytes),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        throw std::runtime_error("the system's random source failed");
    }
#else
    std::ifstream source("/dev/urandom", std::ios::binary);
    // A short read also sets the stream's fail state, so a partly filled buffer never becomes a
    // token.
    if (!source.read(&raw[0], static_cast<std::streamsize>(bytes))) {
        throw std::runtime_error("cannot read /dev/urandom");
    }
#endif
    static const char digits[] = "0123456789abcdef";
    std::string token;
    // The bytes must be unsigned here: a negative char shifted right would index before the
    // digits.
    for (unsigned char c : raw) {
        token += digits[c >> 4];
        token += digits[c & 0x0F];
    }
    return token;
}

// Returns the decoded value of the first parameter with this name. A missing parameter, "name" and
// "name=" all give an empty string, so callers cannot tell them apart.
std::string queryParameter(const std::string& query, const std::string& name) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        std::string pair = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t eq = pair.find('=');
        // Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of a name or
        // value instead of acting as a separator.
        if (percentDecode(pair.substr(0, eq)) == name) {
            return eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1));
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::string();
}

// `worker` and `sim` may be null; the handlers that need them test for it and answer with an
// error.
Router::Router(Config config, Hub& hub, LinkWorker* worker, SimControl* sim)
    : config(std::move(config)), hub(hub), worker(worker), sim(sim) {}

// The query is cut off first, so "/api/firmware?name=x" still gets the larger firmware limit.
// Methods other than POST are allowed no body.
size_t Router::bodyLimit(const std::string& method, const std::string& target) const {
    if (method != "POST") return 0;
    std::string path = target.substr(0, target.find('?'));
    return path == "/api/firmware" ? config.maxFirmwareBytes : config.maxCommandBytes;
}

// Appends without looking for existing entries, so it must run once per response; the `send`
// wrapper in handle() does that. It is called from a lambda that captures no Router, so it must
// stay static.
void Router::addSecurityHeaders(HttpResponse& r) {
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // The token may stand in the address, and a Referer header would carry it along to other
    // places.
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    // Nothing but this server: no other origin, no inline script, no frames.
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                           "img-src 'self' data: blob:; connect-src 'self'; frame-ancestors 'none'; "
                           "base-uri 'none'; form-action 'none'");
}

bool Router::tokenMatches(const HttpRequest& request, const std::string& query) const {
    // A token in the request's own field decides alone: if it is wrong, the one in the query is
    // not tried.
    if (!request.token.empty()) return sameSecret(request.token, config.token);
    return sameSecret(queryParameter(query, "token"), config.token);
}

// Compares the whole text without regard to case, including a port if there is one, so the
// configured entries must be written the way clients send the host. An entry "*" admits every
// name.
bool Router::hostAllowed(const std::string& host) const {
    std::string h = lower(host);
    for (const std::string& allowed : config.hosts) {
        if (allowed == "*" || h == lower(allowed)) return true;
    }
    return false;
}

bool Router::originAllowed(const HttpRequest& request) const {
    // Programs other than browsers send no Origin; the token is their proof.
    // A browser sends it with every request that changes something, and it
    // must be this page's own.
    if (request.origin.empty()) return true;
    std::string origin = lower(request.origin);
    // Also refuses "null", which browsers send for an opaque origin, and any https origin.
    if (origin.compare(0, 7, "http://") != 0) return false;
    // Being an allowed host is not enough: with "*" configured every host passes, and only the
    // comparison with the request's own Host still ties the origin to this page.
    return hostAllowed(origin.substr(7)) && lower(origin.substr(7)) == lower(request.host);
}

// The host and token checks of handle() as a plain yes or no, without sending a reply. The origin
// is not looked at.
bool Router::admits(const HttpRequest& request) const {
    size_t question = request.target.find('?');
    std::string query = question == std::string::npos ? std::string() : request.target.substr(question + 1);
    return hostAllowed(request.host) && tokenMatches(request, query);
}

// With Route::reply the answer has been sent through `reply` or will be, possibly after the return
// and on the link thread. With Route::eventStream `reply` is never called, and the caller has to
// serve the stream itself.
Router::Route Router::handle(const HttpRequest& request, const std::function<void(HttpResponse)>& reply) {
    // A copy of `reply`: commands answer after this returns.
    auto send = [reply](HttpResponse r) {
        addSecurityHeaders(r);
        reply(std::move(r));
    };
    // A name other than ours is another site's page reaching us through a
    // name that resolves here: refused before anything else.
    if (!hostAllowed(request.host)) {
        send(errorResponse(421, "this server answers only to its own address"));
        return Route::reply;
    }
    size_t question = request.target.find('?');
    std::string path = request.target.substr(0, question);
    std::string query = question == std::string::npos ? std::string() : request.target.substr(question + 1);
    if (!tokenMatches(request, query)) {
        send(errorResponse(403, "this address needs the token that 'tavix dashboard' printed"));
        return Route::reply;
    }
    if (request.method == "GET" || request.method == "HEAD") {
        if (path == "/api/events") return Route::eventStream;
        if (path == "/api/state") {
            send(state());
            return Route::reply;
        }
        static const std::string recordingPrefix = "/api/recording/";
        if (path.compare(0, recordingPrefix.size(), recordingPrefix) == 0) {
            send(recording(path.substr(recordingPrefix.size())));
            return Route::reply;
        }
        if (path == "/api/profile") {
            HttpResponse r = jsonResponse(200, config.profileJson.empty() ? "null" : config.profileJson);
            send(r);
            return Route::reply;
        }
        // Any other GET path is taken as an asset name, so an unknown address under /api/ ends as
        // page()'s 404.
        send(page(path));
        return Route::reply;
    }
    if (request.method != "POST") {
        HttpResponse r = errorResponse(405, "method not allowed");
        r.headers.emplace_back("Allow", "GET, POST");
        send(r);
        return Route::reply;
    }
    // Checked for POST only; the reads above need just the host and the token.
    if (!originAllowed(request)) {
        send(errorResponse(403, "requests from another site's page are refused"));
        return Route::reply;
    }
    // A body of exactly the limit is accepted.
    if (request.body.size() > bodyLimit(request.method, request.target)) {
        send(errorResponse(413, "the request is too large"));
        return Route::reply;
    }
    if (path == "/api/command") {
        // The callback owns a copy of `send`, which in turn owns a copy of `reply`, so it remains
        // usable once handle() has returned.
        command(request, [send](HttpResponse r) { send(std::move(r)); });
        return Route::reply;
    }
    if (path == "/api/firmware") {
        firmware(request, query, [send](HttpResponse r) { send(std::move(r)); });
        return Route::reply;
    }
    if (path == "/api/sim") {
        send(simulator(request));
        return Route::reply;
    }
    send(errorResponse(404, "no such address"));
    return Route::reply;
}

HttpResponse Router::page(const std::string& path) const {
    std::string name = path == "/" ? std::string("/index.html") : path;
    const Asset* asset = findAsset(name);
    if (asset == nullptr) return errorResponse(404, "no such page");
    HttpResponse r;
    r.contentType = asset->contentType;
    // The explicit size keeps zero bytes, which binary assets may contain. It is also a copy, so
    // the token replacement below leaves the built-in asset unchanged.
    r.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
    if (name == "/index.html") {
        // The page names its own files with the token (it is only ever
        // served to a request that carried it).
        const std::string mark = "__TAVIX_TOKEN__";
        for (size_t at = r.body.find(mark); at != std::string::npos; at = r.body.find(mark, at)) {
            r.body.replace(at, mark.size(), config.token);
            // Continues behind the inserted token, so inserted text is not searched again.
            at += config.token.size();
        }
    }
    return r;
}

// Gives a page its starting picture in one object. Each kind is fetched by its own call, so two of
// them can stem from slightly different moments.
HttpResponse Router::state() const {
    JsonWriter json;
    json.beginObject();
    for (const char* kind : {"connection", "info", "settings", "positions", "status", "firmware"}) {
        std::string kept = hub.latest(kind);
        json.key(kind);
        if (kept.empty()) json.null();
        else json.raw(kept);
    }
    // The same three conditions that simulator() requires, so a page is told of the controls
    // exactly when requests for them are accepted. Keep the two in step.
    json.key("simulator").value(config.simulator && sim != nullptr && sim->available());
    json.key(fieldName("dashboard.hdf5")).value(haveHdf5());
    json.key("profileSource").value(config.profileSource);
    json.endObject();
    return jsonResponse(200, json.str());
}

HttpResponse Router::recording(const std::string& id) const {
    if (worker == nullptr) return errorResponse(503, "no instrument link");
    std::optional<RecordingFile> file = worker->finishedRecording(percentDecode(id));
    if (!file) {
        return errorResponse(404, "no such recording: the id is the one recordStop gave, and only the last recording is kept");
    }
    HttpResponse r;
    r.contentType = file->contentType;
    // Only the path is handed over; the body stays empty and the content is not loaded here.
    r.file = file->path;
    // The name holds letters, digits, '-', '_' and '.' only (LinkWorker.cpp).
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + file->fileName + "\"");
    return r;
}

void Router::command(const HttpRequest& request, const std::function<void(HttpResponse)>& reply) {
    // An HTML form cannot send this media type, so a command has to come from a script or a
    // program.
    if (mediaType(request.contentType) != "application/json") {
        reply(errorResponse(415, "commands are sent as application/json"));
        return;
    }
    JsonValue parsed;
    try {
        parsed = parseJson(request.body, pageRequestLimits());
    } catch (const JsonError& bad) {
        reply(errorResponse(400, "the command is not valid JSON (" + bad.text() + ")"));
        return;
    }
    if (!parsed.isObject()) {
        reply(errorResponse(400, "a command is a JSON object such as {\"command\":\"tune\"}"));
        return;
    }
    if (worker == nullptr) {
        reply(errorResponse(503, "no instrument link"));
        return;
    }
    // Only the JSON form has been checked so far; the command name and its arguments are left to
    // the worker. `reply` is captured by value because the answer comes after this method's
    // reference has ended.
    worker->submit(std::move(parsed), [reply](const Outcome& outcome) { reply(jsonResponse(outcome.httpStatus, outcome.json)); });
}

// The whole image is parsed before anything is queued, so a damaged file is refused without
// touching the instrument. A successful reply means that the update was accepted, not that it is
// finished.
void Router::firmware(const HttpRequest& request, const std::string& query,
                      const std::function<void(HttpResponse)>& reply) {
    std::string name = displayName(queryParameter(query, "name"));
    if (request.body.empty()) {
        reply(errorResponse(400, name + ": the file is empty"));
        return;
    }
    HexImage image;
    try {
        image = parseHex(request.body);
    } catch (const HexError& bad) {
        JsonWriter json;
        json.beginObject().key("error").beginObject();
        json.key("message").value(name + ": " + bad.text() + "; nothing was changed");
        // The line number gets its own field beside the message, so a page can use it without
        // parsing the text.
        json.key("line").value(bad.line);
        json.endObject().endObject();
        reply(jsonResponse(400, json.str()));
        return;
    }
    // A file can parse without error and still contain no data.
    if (image.empty()) {
        reply(errorResponse(400, name + ": the image holds no data; nothing was changed"));
        return;
    }
    if (worker == nullptr) {
        reply(errorResponse(503, "no instrument link"));
        return;
    }
    worker->submitFirmware(std::move(image), name,
                           [reply](const Outcome& outcome) { reply(jsonResponse(outcome.httpStatus, outcome.json)); });
}

HttpResponse Router::simulator(const HttpRequest& request) {
    if (!config.simulator || sim == nullptr || !sim->available()) {
        return errorResponse(404, "the simulator controls are offered only with --sim");
    }
    JsonValue parsed;
    try {
        parsed = parseJson(request.body, pageRequestLimits());
    } catch (const JsonError& bad) {
        return errorResponse(400, "not valid JSON (" + bad.text() + ")");
    }
    const JsonValue* action = parsed.find("action");
    if (action == nullptr || !action->isString()) return errorResponse(400, "'action' must be \"unplug\" or \"replug\"");
    // A serial fixed in the configuration wins; otherwise the instrument the worker is using is
    // meant. The serial can still be empty if none has been chosen yet.
    std::string serial = config.selectedSerial;
    if (serial.empty() && worker != nullptr) serial = worker->currentSerial();
    int result;
    if (action->asString() == "unplug") result = sim->unplug(serial);
    else if (action->asString() == "replug") result = sim->replug(serial);
    else return errorResponse(400, "'action' must be \"unplug\" or \"replug\"");
    // A negative result is the simulator's refusal, reported as a conflict with its present state;
    // zero and above count as success.
    if (result < 0) return errorResponse(409, "the simulator refused to " + action->asString() + " '" + serial + "'");
    return jsonResponse(200, "{\"ok\":true,\"action\":" + jsonQuote(action->asString()) + "}");
}

} // namespace dashboard
} // namespace tavix
