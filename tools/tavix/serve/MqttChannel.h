// One instrument's connection to the MQTT broker (libmosquitto, MQTT 5).
//
// Each instrument of the service has a connection of its own, so that the
// broker's last will, which covers one topic per connection, can say
// PREFIX/<serial>/online = false for every instrument when the service dies
// or loses the network; a clean stop publishes the same before it
// disconnects. The client id is the service's id and the serial.
//
// What the link thread reports (the dashboard's feed: connection, info,
// settings, positions, status, firmware, measurements, event) arrives in
// offer(), which never blocks: the retained topics (online, info, state)
// keep only their newest value and are published again after every
// reconnect; news (measurements, events, replies) wait in a bounded buffer
// while the broker is away or the socket is behind, the oldest dropped and
// counted. The count goes out in the state. A thread of the channel hands
// messages to the client library, at most `window` not yet written at a
// time, so the library's own queue stays bounded too.
#pragma once

#include "JsonValue.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace tavix {
namespace serve {

class ServiceLog;

struct BrokerOptions {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string caFile;   // mqtts: the CA certificates (else the system's)
    std::string certFile; // mqtts: the client's certificate and key
    std::string keyFile;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string clientId;        // the service's; each connection adds "-<serial>"
    std::string prefix = "tavix";
    int measurementQos = 0;
    size_t bufferBound = 10000;  // news held while the broker is away
    size_t window = 1000;        // handed to the library and not yet written
    int stateIntervalMs = 5000;  // the state goes out at least this often
    int keepAliveSeconds = 30;
    int reconnectMinSeconds = 1; // reconnect delays, doubling up to the maximum
    int reconnectMaxSeconds = 30;
    bool allowCommands = false;
};

// Runs a command (the dashboard's request form: "command" and its
// arguments); `answer` gets the JSON outcome, once, on any thread.
using CommandRunner = std::function<void(JsonValue request, std::function<void(const std::string&)> answer)>;

class MqttChannel {
public:
    MqttChannel(const BrokerOptions& options, std::string serial, ServiceLog& log, CommandRunner runner);
    ~MqttChannel();
    MqttChannel(const MqttChannel&) = delete;
    MqttChannel& operator=(const MqttChannel&) = delete;

    // Connects in the background (and again whenever the broker goes away).
    void start();
    // Publishes online = false (waiting a bounded time for the broker to
    // take it), disconnects and ends the channel's threads.
    void stop();

    // A message of the link's feed: `kind` is its name, `json` its payload.
    void offer(const std::string& kind, const std::string& json);

    uint64_t dropped() const;

private:
    struct Outgoing {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retain = false;
        std::string correlation; // MQTT 5 correlation data of a reply
        bool hasCorrelation = false;
        bool measurements = false; // a batch of the feed: merged with those behind it
    };

    static void onConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property* props);
    static void onDisconnect(mosquitto*, void* self, int rc, const mqtt5__property* props);
    static void onPublish(mosquitto*, void* self, int mid, int reasonCode, const mqtt5__property* props);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message, const mqtt5__property* props);

    void run();
    bool newsReady(std::chrono::steady_clock::time_point now) const; // under `lock`
    void enqueue(Outgoing message);                    // under `lock`
    std::string stateJson() const;                     // under `lock`
    bool send(const Outgoing& message, int* mid);      // not under `lock`
    void handleCommand(const std::string& payload, const std::string& responseTopic, const std::string* correlation);
    void reply(const JsonValue& id, const std::string& outcomeJson, const std::string& topic,
               const std::string* correlation);

    const BrokerOptions options;
    const std::string serial;
    const std::string base; // PREFIX/<serial>
    ServiceLog& log;
    CommandRunner runner;
    mosquitto* client = nullptr;

    mutable std::mutex lock;
    std::condition_variable wake;
    std::thread thread;
    bool started = false;
    bool stopping = false;
    bool connected = false;
    bool everConnected = false;
    std::string lastBrokerState;

    // The retained topics' newest values and whether they still have to go out.
    bool online = false;
    bool onlineDue = false;
    std::string info;
    bool infoDue = false;
    std::string connectionPart, statusPart, settingsPart, positionsPart, firmwarePart;
    std::string statusKey; // what of the status counts as a change (not its clock)
    bool stateDue = false;
    std::chrono::steady_clock::time_point nextState;
    std::chrono::steady_clock::time_point nextMeasurements; // the earliest a batch may go out

    std::deque<Outgoing> news;
    size_t inFlight = 0;
    uint64_t droppedCount = 0;
    uint64_t droppedLogged = 0;
    bool dropping = false;   // since the buffer last overflowed
    bool dropNotice = false; // the log has not said so yet
    std::set<int> ackedAtStop; // acknowledged mids while stopping
};

// "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]" (an IPv6 address in
// brackets) into the options; false with `why` for anything else, including
// a user name or password in the address.
// Measurement batches of the link's feed, in order, as one batch.
std::string mergedBatches(const std::vector<std::string>& batches);

bool parseBrokerUrl(const std::string& url, BrokerOptions& options, std::string& why);

} // namespace serve
} // namespace tavix
