/*
 * Carries one instrument's data to an MQTT broker and commands back. State parts are kept as their
 * newest copy with a flag that they are due, while measurements, events and replies wait in a
 * bounded queue; one thread publishes both, and libmosquitto's thread reports connections,
 * acknowledgements and messages. A command passes its checks, goes to the runner, and its outcome
 * returns through the same queue. One mutex guards the flags, the queue and the counters, and it
 * is released before publishing or logging. stop() has an effect only after a start() that got as
 * far as connecting.
 */
#include "MqttChannel.h"

#include "ServiceLog.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace tavix {
namespace serve {

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock time, used only inside payloads. Deadlines use the steady Clock, which does not jump
// when the system's time is set.
double hostMs() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The part of a status report that counts as a change: everything but the
// instrument's clock and the host time, which change on every read.
std::string statusChangeKey(const std::string& json) {
    try {
        JsonValue status = parseJson(json);
        // For a status with "clock", "hostTime" and "state", the key holds only "state", so two
        // reads that differ in time alone give equal keys.
        JsonValue key = JsonValue::object();
        for (const auto& member : status.members()) {
            if (member.first != "clock" && member.first != "hostTime") key.set(member.first, member.second);
        }
        return key.dump(0);
    } catch (const JsonError&) {
        // Text that cannot be parsed is its own key, so any difference in it counts as a change.
        return json;
    }
}

// A missing flag, one that is not a boolean and unreadable text all count as not connected.
bool connectedIn(const std::string& connectionJson) {
    try {
        JsonValue connection = parseJson(connectionJson);
        const JsonValue* flag = connection.find("connected");
        return flag != nullptr && flag->isBool() && flag->asBool();
    } catch (const JsonError&) {
        return false;
    }
}

// A request the service refuses itself, named as the tool names its own
// failures: a request it cannot read or run as given is a usage error.
std::string refusal(const std::string& message, const char* name = "TAVIX_TOOL_USAGE") {
    // Has the same outer form as the outcome of a command, an object with "error", so reply() can
    // copy it into the answer without a special case. The status is 0 because no library call was
    // made.
    JsonWriter json;
    json.beginObject().key("error").beginObject();
    json.key("status").value(0).key("name").value(name).key("message").value(message);
    json.endObject().endObject();
    return json.str();
}

const int stopWaitMs = 2000; // for the broker to take the last "online false"
const int measurementGapMs = 50;      // measurement batches go out at most this often
const size_t maxMergedBatches = 400;  // merged into one at most (20 s of the link's batches)

} // namespace

// Batches of the link's feed as one: the arrays (one entry per measurement)
// joined in order, the host time the newest batch's, every other member the
// first batch's (where the batch starts).
std::string mergedBatches(const std::vector<std::string>& batches) {
    // The list must not be empty, since front() needs an element; run() calls this only after it
    // has taken at least one batch. A single batch goes through as it is, without a parse.
    if (batches.size() == 1) return batches.front();
    try {
        JsonValue merged = parseJson(batches.front());
        for (size_t i = 1; i < batches.size(); ++i) {
            JsonValue next = parseJson(batches[i]);
            for (const auto& member : next.members()) {
                // The first batch decides which members the result has; one that appears only in a
                // later batch is left out. For example {"a":[1,2],"hostTime":10} and
                // {"a":[3],"hostTime":60} become {"a":[1,2,3],"hostTime":60}.
                JsonValue* into = merged.find(member.first);
                if (into == nullptr) continue;
                if (into->isArray() && member.second.isArray()) {
                    for (const JsonValue& item : member.second.items()) into->push(item);
                } else if (member.first == "hostTime") {
                    *into = member.second;
                }
            }
        }
        JsonWriter out;
        out.value(merged);
        return out.str();
    } catch (const JsonError&) {
        // If one batch cannot be read, the newest goes out alone and unmerged.
        return batches.back();
    }
}

namespace {

} // namespace

// Returns false with the reason in why. The options may be partly written by then, tls for
// instance, so a caller must not use them after a failure.
bool parseBrokerUrl(const std::string& url, BrokerOptions& options, std::string& why) {
    std::string rest;
    if (url.compare(0, 7, "mqtt://") == 0) {
        options.tls = false;
        rest = url.substr(7);
    } else if (url.compare(0, 8, "mqtts://") == 0) {
        options.tls = true;
        rest = url.substr(8);
    } else {
        why = "the broker's address is mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
        return false;
    }
    // One '/' at the end is accepted. A second one stays in the host and is refused by the check
    // further down.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('@') != std::string::npos) {
        why = "no user name or password in the broker's address: give them in a file (--mqtt-auth FILE) or in "
              "TAVIX_MQTT_USERNAME and TAVIX_MQTT_PASSWORD";
        return false;
    }
    std::string host = rest, port;
    // An IPv6 address needs its brackets because it contains colons itself: the split at the last
    // colon would cut "::1" into the host ":" and the port "1".
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            why = "an IPv6 address in the broker's address needs its closing ']'";
            return false;
        }
        // For "[::1]:1884" the closing bracket is at 4, so the host is the three characters "::1",
        // the colon at 5 is checked, and the port starts at 6.
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                why = "after the broker's IPv6 address comes ':PORT' or nothing";
                return false;
            }
            port = rest.substr(close + 2);
        }
    } else {
        size_t colon = rest.rfind(':');
        if (colon != std::string::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
    }
    // A path after the host ends up here too, since its '/' is still part of the host text.
    if (host.empty() || host.find('/') != std::string::npos) {
        why = "the broker's address names no host: mqtt://HOST[:PORT]";
        return false;
    }
    options.host = host;
    // The default for the scheme stays when no port is given, and also when nothing follows the
    // colon.
    options.port = options.tls ? 8883 : 1883;
    if (!port.empty()) {
        long value = 0;
        for (char c : port) {
            // The size is tested before the next digit is added, so value grows to 655359 at most
            // and a long row of digits cannot overflow. A number that passes the limit with its
            // last digit, such as 99999, is caught by the range check after the loop.
            if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) {
                value = -1;
                break;
            }
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) {
            why = "the broker's port '" + port + "' is not a port (1 to 65535)";
            return false;
        }
        options.port = static_cast<int>(value);
    }
    return true;
}

// The topic base is built from the member this->serial, because the parameter of the same name has
// already been moved from. This needs serial to be declared before base in the class.
MqttChannel::MqttChannel(const BrokerOptions& options, std::string serial, ServiceLog& log, CommandRunner runner)
    : options(options), serial(std::move(serial)), base(options.prefix + "/" + this->serial), log(log),
      runner(std::move(runner)) {}

// stop() ends both threads before the client is destroyed, so no callback can reach a destroyed
// object. The client is tested separately: it is null if start() was not called or could not make
// one.
MqttChannel::~MqttChannel() {
    stop();
    if (client != nullptr) mosquitto_destroy(client);
}

// Everything that belongs to the connection request (protocol version, will, user name, TLS) must
// be set before the connect call. If the client or TLS cannot be set up, start() returns with
// started still false, so no connection is tried and a later stop() does nothing.
void MqttChannel::start() {
    std::string id = options.clientId + "-" + serial;
    // The true asks for a clean session, and this is the pointer each callback gets back as self.
    client = mosquitto_new(id.c_str(), true, this);
    if (client == nullptr) {
        log.note(serial, "broker", "failed", "no MQTT client could be made");
        return;
    }
    // Version 5 is needed for the response topic and the correlation data that a command may
    // carry.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Small messages go out at once rather than waiting for the broker's
    // acknowledgement of the last (Nagle's algorithm adds tens of ms).
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(client, &MqttChannel::onConnect);
    mosquitto_disconnect_v5_callback_set(client, &MqttChannel::onDisconnect);
    mosquitto_publish_v5_callback_set(client, &MqttChannel::onPublish);
    mosquitto_message_v5_callback_set(client, &MqttChannel::onMessage);
    std::string onlineTopic = base + "/online";
    // The will: if the connection breaks without a proper disconnect, the broker itself publishes
    // the retained "false", so readers do not go on seeing an instrument as online. The 5 is the
    // length of that text.
    mosquitto_will_set(client, onlineTopic.c_str(), 5, "false", 1, true);
    if (options.username) {
        mosquitto_username_pw_set(client, options.username->c_str(),
                                  options.password ? options.password->c_str() : nullptr);
    }
    if (options.tls) {
        // The certificate folder is given only when there is no CA file. Empty certificate and key
        // paths become null, which means no client certificate.
        int rc = mosquitto_tls_set(client, options.caFile.empty() ? nullptr : options.caFile.c_str(),
                                   options.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                                   options.certFile.empty() ? nullptr : options.certFile.c_str(),
                                   options.keyFile.empty() ? nullptr : options.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            log.note(serial, "broker", "failed", std::string("TLS: ") + mosquitto_strerror(rc));
            return;
        }
    }
    // The wait between attempts grows from the minimum to the maximum; the last argument makes it
    // grow exponentially.
    mosquitto_reconnect_delay_set(client, static_cast<unsigned>(options.reconnectMinSeconds),
                                  static_cast<unsigned>(options.reconnectMaxSeconds), true);
    {
        // Set before either thread starts, so both the callbacks and run() find the channel in its
        // started state.
        std::lock_guard<std::mutex> guard(lock);
        started = true;
        nextState = Clock::now();
    }
    // A broker that is not there yet is tried again by the library's loop.
    int rc = mosquitto_connect_async(client, options.host.c_str(), options.port, options.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        log.note(serial, "broker", "waiting",
                 options.host + ":" + std::to_string(options.port) + ": " +
                     (rc == MOSQ_ERR_ERRNO ? std::string("the connection failed") : mosquitto_strerror(rc)));
    }
    // From here on the callbacks come on the library's thread, while run() publishes on the
    // channel's own.
    mosquitto_loop_start(client);
    thread = std::thread([this] { run(); });
}

// Clearing started under the lock makes a second call return at once, which the destructor relies
// on after an explicit stop.
void MqttChannel::stop() {
    bool wasConnected = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!started) return;
        started = false;
        stopping = true;
        wasConnected = connected;
    }
    wake.notify_all();
    // The thread is joined before the last messages go out, so run() cannot publish anything after
    // the final "false". What still waits in the queue is not sent; the final state gives its
    // number as "buffered".
    if (thread.joinable()) thread.join();
    if (wasConnected) {
        Outgoing state;
        {
            std::lock_guard<std::mutex> guard(lock);
            // stateJson() needs the lock and send() must be called without it, so the message is
            // built first and sent after the block.
            state = Outgoing{base + "/state", stateJson(), 1, true, std::string(), false};
        }
        send(state, nullptr);
        Outgoing last{base + "/online", "false", 1, true, std::string(), false};
        int mid = 0;
        // onPublish() records acknowledged ids once stopping is set. If the acknowledgement
        // arrives before the wait begins, the id is already in the set and the wait ends at once;
        // it also ends when the connection is lost.
        if (send(last, &mid)) {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait_for(guard, std::chrono::milliseconds(stopWaitMs),
                          [&] { return ackedAtStop.count(mid) != 0 || !connected; });
        }
    }
    // Also ends the library's reconnect attempts while the broker is away.
    mosquitto_disconnect_v5(client, 0, nullptr);
    // With false this waits for the library's thread to finish by itself, which it does only
    // because of the disconnect just before.
    mosquitto_loop_stop(client, false);
    log.note(serial, "broker", "closed", "");
}

uint64_t MqttChannel::dropped() const {
    std::lock_guard<std::mutex> guard(lock);
    return droppedCount;
}

// Sorts what the instrument's link delivers into two kinds. Measurements and events each count and
// are queued; the other kinds only replace the previous copy and mark a topic as due. Both work
// while the broker is away.
void MqttChannel::offer(const std::string& kind, const std::string& json) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (kind == "measurements") {
            Outgoing batch{base + "/measurements", json, options.measurementQos, false, std::string(), false};
            // The mark lets run() space these messages out and merge neighbours.
            batch.measurements = true;
            enqueue(std::move(batch));
        } else if (kind == "event") {
            enqueue(Outgoing{base + "/events", json, 1, false, std::string(), false});
        } else if (kind == "connection") {
            connectionPart = json;
            bool now = connectedIn(json);
            // Published when the value changes, and also as long as the broker has not been
            // reached once.
            if (now != online || !everConnected) onlineDue = true;
            online = now;
            stateDue = true;
        } else if (kind == "info") {
            info = json;
            infoDue = true;
        } else if (kind == "status") {
            // The newest text is stored even if only the clocks differ, so the next regular state
            // carries it; stateDue is set only by a real change.
            statusPart = json;
            std::string key = statusChangeKey(json);
            if (key != statusKey) stateDue = true;
            statusKey = key;
        } else if (kind == "settings" || kind == "positions" || kind == "firmware") {
            std::string& part = kind == "settings" ? settingsPart : kind == "positions" ? positionsPart : firmwarePart;
            if (part != json) stateDue = true;
            part = json;
        } else {
            // An unknown kind is ignored without waking the thread.
            return;
        }
    }
    wake.notify_all();
}

// The caller must hold the lock. With a bound of 3, adding d to a, b, c leaves b, c, d and raises
// the count by one.
void MqttChannel::enqueue(Outgoing message) {
    if (news.size() >= options.bufferBound) {
        // Needs a bound of at least 1: with 0 this would take from an empty queue.
        news.pop_front();
        ++droppedCount;
        stateDue = true;
        // A full queue drops something with each new message, but dropNotice is raised only for
        // the first. onConnect() clears dropping, so each later spell gets its own log line.
        if (!dropping) {
            dropping = true;
            dropNotice = true;
        }
    }
    news.push_back(std::move(message));
}

// The caller must hold the lock, since the parts and the queue are read here.
std::string MqttChannel::stateJson() const {
    JsonWriter json;
    json.beginObject();
    json.key("serial").value(serial);
    auto part = [&json](const char* name, const std::string& text) {
        // The text goes in as it stands, so each part must already be valid JSON. A part that has
        // not arrived yet is left out.
        if (!text.empty()) json.key(name).raw(text);
    };
    part("connection", connectionPart);
    part("status", statusPart);
    part("settings", settingsPart);
    part("positions", positionsPart);
    part("firmware", firmwarePart);
    json.key("broker").beginObject();
    json.key("clientId").value(options.clientId + "-" + serial);
    json.key("dropped").value(static_cast<unsigned long long>(droppedCount));
    json.key("buffered").value(static_cast<unsigned long long>(news.size()));
    json.key("bufferBound").value(static_cast<unsigned long long>(options.bufferBound));
    json.endObject();
    json.key("hostTime").value(hostMs());
    json.endObject();
    return json.str();
}

// Called without the lock. True means that the library took the message, not that the broker has
// it; that is learned later through onPublish().
bool MqttChannel::send(const Outgoing& message, int* mid) {
    mosquitto_property* properties = nullptr;
    if (message.hasCorrelation) {
        // The cast loses nothing for data from onMessage(), where the length is 16 bits to begin
        // with.
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, message.correlation.data(),
                                      static_cast<uint16_t>(message.correlation.size()));
    }
    int rc = mosquitto_publish_v5(client, mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                  message.payload.data(), message.qos, message.retain, properties);
    mosquitto_property_free_all(&properties);
    return rc == MOSQ_ERR_SUCCESS;
}

// The caller must hold the lock. Only the front of the queue is looked at, so an event behind a
// measurement batch waits with it and the order is kept.
bool MqttChannel::newsReady(Clock::time_point now) const {
    if (news.empty() || inFlight >= options.window) return false;
    return !news.front().measurements || now >= nextMeasurements;
}

// Holds the lock except while it logs, merges and sends. After each such gap the loop starts over
// and tests all conditions again, because a callback may have changed them.
void MqttChannel::run() {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        auto deadline = connected ? nextState : Clock::now() + std::chrono::seconds(1);
        // Without this, a batch that arrives within the gap after the last one would sleep until
        // the next state is due or something else wakes the thread.
        if (connected && !news.empty() && news.front().measurements && nextMeasurements < deadline)
            deadline = nextMeasurements;
        wake.wait_until(guard, deadline, [&] {
            return stopping || dropNotice ||
                   (connected && (onlineDue || infoDue || stateDue || newsReady(Clock::now())));
        });
        if (stopping) break;
        // Logged here and not in enqueue(), which runs under the lock.
        if (dropNotice) {
            dropNotice = false;
            guard.unlock();
            log.note(serial, "broker", "dropping",
                     "the buffer of " + std::to_string(options.bufferBound) +
                         " messages is full: the oldest are dropped (and counted) until the broker takes them");
            guard.lock();
            continue;
        }
        if (!connected) continue;
        auto now = Clock::now();
        // The regular state, sent even when nothing has changed. Each state sent moves this
        // deadline, so the interval counts from the last one.
        if (now >= nextState) stateDue = true;
        std::vector<Outgoing> batch;
        if (onlineDue) batch.push_back(Outgoing{base + "/online", online ? "true" : "false", 1, true, {}, false});
        // If no info has arrived yet, the flag is still cleared below; offer() sets it again when
        // it comes.
        if (infoDue && !info.empty()) batch.push_back(Outgoing{base + "/info", info, 1, true, {}, false});
        if (stateDue) {
            batch.push_back(Outgoing{base + "/state", stateJson(), 1, true, {}, false});
            nextState = now + std::chrono::milliseconds(options.stateIntervalMs);
        }
        onlineDue = infoDue = stateDue = false;
        // Measurement batches go out at most every measurementGapMs: those
        // waiting at the front (after a command, or a backlog after the broker
        // was away) become one batch.
        std::vector<std::string> merging;
        // The retained messages above are not held back by the window, but they do use it up: with
        // a window of 10, 8 in flight and 2 already in the batch, nothing is taken from the queue
        // this round.
        while (newsReady(now) && inFlight + batch.size() < options.window && batch.size() < 256) {
            if (news.front().measurements) {
                if (!merging.empty()) break;
                batch.push_back(std::move(news.front()));
                news.pop_front();
                merging.push_back(std::move(batch.back().payload));
                // Only direct neighbours are merged, so events keep their place. A queue of M1,
                // M2, E, M3 gives M1 and M2 as one message, then E; M3 waits for a later round.
                while (!news.empty() && news.front().measurements && merging.size() < maxMergedBatches) {
                    merging.push_back(std::move(news.front().payload));
                    news.pop_front();
                }
                nextMeasurements = now + std::chrono::milliseconds(measurementGapMs);
                continue;
            }
            batch.push_back(std::move(news.front()));
            news.pop_front();
        }
        // Counted before the lock is released, because acknowledgements for these messages may
        // arrive while the rest are still being sent.
        inFlight += batch.size();
        guard.unlock();
        // The parsing and joining is done without the lock, so offer() is not held up by a long
        // backlog.
        if (!merging.empty()) {
            for (Outgoing& message : batch) {
                if (message.measurements) message.payload = mergedBatches(merging);
            }
        }
        size_t failed = 0;
        for (const Outgoing& message : batch) {
            if (!send(message, nullptr)) ++failed;
        }
        guard.lock();
        // What the library refused (the connection went in between) is lost;
        // the retained topics go out again after the reconnect anyway.
        if (failed > 0) {
            // The count may have been reset to 0 by a disconnect in the meantime. It is unsigned,
            // so subtracting more than is left would wrap to a huge number and block the window.
            inFlight -= std::min(inFlight, failed);
            droppedCount += failed;
        }
    }
}

// Runs on the library's thread after each attempt the broker answers, so also after every
// reconnect.
void MqttChannel::onConnect(mosquitto* client, void* self, int rc, int, const mqtt5__property*) {
    auto* channel = static_cast<MqttChannel*>(self);
    std::string where = channel->options.host + ":" + std::to_string(channel->options.port);
    if (rc != 0) {
        std::string why = mosquitto_reason_string(rc);
        bool repeat = false;
        {
            std::lock_guard<std::mutex> guard(channel->lock);
            // The library tries again and again, and the same refusal would fill the log. It is
            // written once, and again only if the reason or the state has changed in between.
            repeat = channel->lastBrokerState == "refused " + why;
            channel->lastBrokerState = "refused " + why;
        }
        if (!repeat) channel->log.note(channel->serial, "broker", "refused", where + ": " + why);
        return;
    }
    std::string commandTopic = channel->base + "/command";
    // Needed on each connection, since a clean session starts without subscriptions. It is done
    // even when commands are off, so that a sender gets a refusal and not silence.
    mosquitto_subscribe_v5(client, nullptr, commandTopic.c_str(), 1, 0, nullptr);
    uint64_t droppedNow = 0, droppedBefore = 0;
    {
        std::lock_guard<std::mutex> guard(channel->lock);
        channel->connected = true;
        channel->everConnected = true;
        channel->dropping = false;
        channel->lastBrokerState = "connected";
        channel->inFlight = 0;
        // A broker that restarted may have lost every retained message.
        channel->onlineDue = channel->infoDue = channel->stateDue = true;
        // With 120 dropped in total and 100 already logged, the line below reports 20 and 120 in
        // all.
        droppedNow = channel->droppedCount;
        droppedBefore = channel->droppedLogged;
        channel->droppedLogged = droppedNow;
    }
    channel->wake.notify_all();
    std::string message = where;
    if (droppedNow > droppedBefore) {
        message += " (" + std::to_string(droppedNow - droppedBefore) + " messages dropped while it was away, " +
                   std::to_string(droppedNow) + " in all)";
    }
    channel->log.note(channel->serial, "broker", "connected", message);
}

void MqttChannel::onDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*) {
    auto* channel = static_cast<MqttChannel*>(self);
    bool wasConnected = false, stopping = false;
    {
        std::lock_guard<std::mutex> guard(channel->lock);
        wasConnected = channel->connected;
        stopping = channel->stopping;
        channel->connected = false;
        // Acknowledgements for the lost connection may not come, and a window left full would keep
        // run() from sending anything.
        channel->inFlight = 0;
        if (wasConnected) channel->lastBrokerState = "disconnected";
    }
    // Also ends the wait in stop() when the broker goes away before it has confirmed the last
    // message.
    channel->wake.notify_all();
    // Silent for a failed attempt while already disconnected, and for the disconnect that stop()
    // asks for.
    if (wasConnected && !stopping) {
        channel->log.note(channel->serial, "broker", "disconnected",
                          std::string("the connection to the broker was lost (") + mosquitto_strerror(rc) +
                              "); connecting again");
    }
}

void MqttChannel::onPublish(mosquitto*, void* self, int mid, int, const mqtt5__property*) {
    auto* channel = static_cast<MqttChannel*>(self);
    {
        std::lock_guard<std::mutex> guard(channel->lock);
        // The count may have been reset since the message was sent, so it is tested before it goes
        // down.
        if (channel->inFlight > 0) --channel->inFlight;
        // Ids are collected only during the stop, the one time someone waits for a particular
        // message; otherwise the set would grow with every publish.
        if (channel->stopping) channel->ackedAtStop.insert(mid);
    }
    channel->wake.notify_all();
}

void MqttChannel::onMessage(mosquitto*, void* self, const mosquitto_message* message, const mqtt5__property* props) {
    auto* channel = static_cast<MqttChannel*>(self);
    if (message == nullptr || message->topic == nullptr || channel->base + "/command" != message->topic) return;
    // The payload has no terminator, so its length is passed along.
    std::string payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    std::string responseTopic;
    char* text = nullptr;
    // The library hands out a copy of the property, which has to be freed here; free() accepts
    // null when there was none.
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &text, false) != nullptr && text != nullptr) {
        responseTopic = text;
    }
    std::free(text);
    void* data = nullptr;
    uint16_t length = 0;
    std::string correlation;
    bool hasCorrelation =
        mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) != nullptr;
    if (hasCorrelation && data != nullptr) correlation.assign(static_cast<const char*>(data), length);
    std::free(data);
    // A null pointer means that the command had no correlation data. Empty data is a different
    // case and is sent back as empty.
    channel->handleCommand(payload, responseTopic, hasCorrelation ? &correlation : nullptr);
}

// Each check that fails sends one refusal and returns; a command that passes all of them goes to
// the runner. {"id":7,"command":"move","args":{"position":3}} reaches it as
// {"command":"move","position":3}, and the 7 is kept for the answer.
void MqttChannel::handleCommand(const std::string& payload, const std::string& responseTopic,
                                const std::string* correlation) {
    std::string topic = responseTopic.empty() ? base + "/reply" : responseTopic;
    JsonValue request;
    try {
        request = parseJson(payload, pageRequestLimits());
    } catch (const JsonError& e) {
        reply(JsonValue(), refusal("a command is a JSON object: " + e.text()), topic, correlation);
        return;
    }
    if (!request.isObject()) {
        reply(JsonValue(), refusal("a command is a JSON object with \"id\", \"command\" and \"args\""), topic,
              correlation);
        return;
    }
    // The id may be any JSON value and goes back unchanged. It is read before the remaining checks
    // so that their refusals can carry it.
    const JsonValue* idValue = request.find("id");
    JsonValue id = idValue ? *idValue : JsonValue();
    if (!options.allowCommands) {
        reply(id, refusal("commands are off: this service was started without --allow-commands", "TAVIX_TOOL_FAILURE"), topic, correlation);
        return;
    }
    // A misspelled member such as "arg" is refused, since ignoring it would run the command
    // without its arguments.
    for (const auto& member : request.members()) {
        if (member.first != "id" && member.first != "command" && member.first != "args") {
            reply(id, refusal("unknown member '" + member.first + "' of a command (give \"id\", \"command\", \"args\")"),
                  topic, correlation);
            return;
        }
    }
    const JsonValue* name = request.find("command");
    if (name == nullptr || !name->isString()) {
        reply(id, refusal("'command' is missing (a text such as \"move\")"), topic, correlation);
        return;
    }
    if (name->asString() == "flash" || name->asString() == "firmware") {
        reply(id, refusal(name->asString() + ": a firmware update is not offered over the broker (use tavix flash)"),
              topic, correlation);
        return;
    }
    // The dashboard's recording is a download for its page; the broker has
    // no page to hand it to.
    if (name->asString() == "recordStart" || name->asString() == "recordStop") {
        reply(id, refusal(name->asString() + ": recording is not offered over the broker"), topic, correlation);
        return;
    }
    JsonValue dashboardRequest = JsonValue::object();
    dashboardRequest.set("command", *name);
    if (const JsonValue* args = request.find("args")) {
        if (!args->isObject()) {
            reply(id, refusal(name->asString() + ": 'args' must be an object"), topic, correlation);
            return;
        }
        for (const auto& member : args->members()) {
            // The arguments are placed beside "command" in one object, so a member of this name
            // would collide with the one that was checked above.
            if (member.first == "command") {
                reply(id, refusal(name->asString() + ": 'args' has no member 'command'"), topic, correlation);
                return;
            }
            dashboardRequest.set(member.first, member.second);
        }
    }
    // The pointer leads to a local variable of onMessage(), which may be gone when the outcome
    // arrives, so the data is copied into the callback. The callback also holds this, so the
    // channel must still exist when the runner calls it.
    std::string kept = correlation ? *correlation : std::string();
    bool hasCorrelation = correlation != nullptr;
    runner(std::move(dashboardRequest), [this, id, topic, kept, hasCorrelation](const std::string& outcome) {
        reply(id, outcome, topic, hasCorrelation ? &kept : nullptr);
    });
}

// Called on the library's thread for refusals and on whichever thread the runner reports from for
// outcomes. It only queues the answer, so a reply keeps its order with events and counts towards
// the same bound.
void MqttChannel::reply(const JsonValue& id, const std::string& outcomeJson, const std::string& topic,
                        const std::string* correlation) {
    JsonValue answer = JsonValue::object();
    answer.set("id", id);
    try {
        JsonValue outcome = parseJson(outcomeJson);
        for (const auto& member : outcome.members()) answer.set(member.first, member.second);
    } catch (const JsonError& e) {
        // An outcome that cannot be parsed still yields an answer with the id, so the sender is
        // not left waiting.
        answer.set("error", JsonValue::object({{"message", JsonValue("unreadable outcome: " + e.text())}}));
    }
    Outgoing message{topic, answer.dump(0), 1, false, correlation ? *correlation : std::string(),
                     correlation != nullptr};
    {
        std::lock_guard<std::mutex> guard(lock);
        // By now run() is ending or has ended, and a message queued here would not be sent.
        if (stopping) return;
        enqueue(std::move(message));
    }
    wake.notify_all();
}

} // namespace serve
} // namespace tavix
