/*
 * Runs one station per instrument: its link worker publishes to the station's hub, and one sink on
 * that hub logs changes of link state, then hands the message to the recording and the MQTT
 * channel where those are configured. poll() adds stations and stop() removes them, so an
 * instrument that is unplugged keeps its station. The station list has no lock, so calls of
 * poll(), serials() and stop() must not overlap.
 */
#include "Service.h"

#include "ServiceLog.h"

#include "JsonValue.h"

#include <algorithm>
#include <cctype>

namespace tavix {
namespace serve {

namespace {

// The payload of a feed message: the Hub frames it as one Server-Sent Event,
// "event: NAME\ndata: JSON\n\n", and the JSON holds no line break.
std::string payloadOf(const std::string& frame) {
    // For "event: status\ndata: {}\n\n" the marker is found at 13, the payload starts at 20 and
    // the line break at 22 ends it, which leaves "{}". A frame without a data line gives an empty
    // string.
    size_t data = frame.find("\ndata: ");
    if (data == std::string::npos) return std::string();
    data += 7;
    size_t end = frame.find('\n', data);
    return frame.substr(data, end == std::string::npos ? std::string::npos : end - data);
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

} // namespace

// Members are destroyed from the last to the first: the channel, whose callback holds a bare
// pointer to the worker, goes before the worker, and the worker before the hub it was given. Keep
// that order when adding members.
struct Service::Station {
    std::string serial;
    dashboard::Hub hub;
    std::unique_ptr<dashboard::LinkWorker> worker;
    std::unique_ptr<MqttChannel> channel;
    std::unique_ptr<StationRecording> recording;
    int subscription = 0;
    // The link's last state as logged (the link thread's: the hub calls its
    // sinks one message at a time).
    std::string state, message;
};

Service::Service(ServiceOptions options, ServiceLog& log) : options(std::move(options)), log(log) {}

Service::~Service() { stop(); }

std::vector<std::string> Service::serials() const {
    std::vector<std::string> all;
    for (const auto& station : stations) all.push_back(station->serial);
    return all;
}

void Service::poll() {
    if (!options.serials.empty()) {
        if (!listed) {
            for (const std::string& serial : options.serials) add(upper(serial));
            listed = true;
        }
        return;
    }
    int32_t status = 0;
    std::vector<std::string> attached = dashboard::attachedInstruments(status);
    if (status < 0) {
        std::string failure = "listing instruments failed (status " + std::to_string(status) + ")";
        // A failure is logged when its text, which includes the status, differs from the last one,
        // so repeated polls stay quiet. A successful listing clears the memory, and the same
        // failure later is logged again.
        if (failure != lastDiscoveryFailure) log.note("", "service", "waiting", failure);
        lastDiscoveryFailure = failure;
        return;
    }
    lastDiscoveryFailure.clear();
    for (const std::string& serial : attached) {
        bool held = std::any_of(stations.begin(), stations.end(),
                                [&](const std::unique_ptr<Station>& s) { return s->serial == serial; });
        if (!held) add(serial);
    }
}

void Service::add(const std::string& serial) {
    auto station = std::make_unique<Station>();
    Station* s = station.get();
    s->serial = serial;
    dashboard::WorkerOptions worker;
    worker.serial = serial;
    worker.timeoutMs = options.timeoutMs;
    worker.initialRate = options.rate;
    worker.profile = options.profile;
    s->worker = std::make_unique<dashboard::LinkWorker>(worker, s->hub);
    if (options.broker) {
        dashboard::LinkWorker* link = s->worker.get();
        s->channel = std::make_unique<MqttChannel>(
            *options.broker, serial, log,
            [link](JsonValue request, std::function<void(const std::string&)> answer) {
                link->submit(std::move(request),
                             [answer](const dashboard::Outcome& outcome) { answer(outcome.json); });
            });
    }
    if (options.record) {
        s->recording = std::make_unique<StationRecording>(*options.record, serial, options.profile, log);
    }
    // The sink is attached before the worker starts, so the first connection message is not
    // missed. It keeps the bare pointer s, which stays valid because moving the unique_ptr into
    // the list leaves the Station where it is. JSON that does not parse skips the state log alone
    // and is still passed on.
    s->subscription = s->hub.subscribe([this, s](const std::shared_ptr<const dashboard::HubMessage>& message) {
        std::string json = payloadOf(message->frame);
        if (message->name == "connection") {
            try {
                JsonValue connection = parseJson(json);
                const JsonValue* state = connection.find("state");
                const JsonValue* text = connection.find("message");
                std::string now = state && state->isString() ? state->asString() : std::string("unknown");
                std::string why = text && text->isString() ? text->asString() : std::string();
                if (now != s->state || why != s->message) log.note(s->serial, "link", now, why);
                s->state = now;
                s->message = why;
            } catch (const JsonError&) {
            }
        }
        if (s->recording) s->recording->take(message->name, json);
        if (s->channel) s->channel->offer(message->name, json);
    });
    if (s->channel) s->channel->start();
    s->worker->start();
    stations.push_back(std::move(station));
}

void Service::stop() {
    // The links first, so that nothing new reaches the broker or a
    // recording; then each file is finished and each channel tells the
    // broker its instrument is offline.
    for (auto& station : stations) station->worker->stop();
    // Unsubscribing comes before close(), so the sink feeds no recording that is finished. The
    // offline message goes straight to the channel, since the sink is gone by then.
    for (auto& station : stations) {
        station->hub.unsubscribe(station->subscription);
        if (station->recording) station->recording->close();
        log.note(station->serial, "link", "closed", "");
        if (station->channel) {
            JsonWriter json;
            json.beginObject().key("state").value("stopped").key("connected").value(false);
            json.key("serial").value(station->serial).key("message").value("the service stopped");
            json.endObject();
            station->channel->offer("connection", json.str());
        }
    }
    for (auto& station : stations) {
        if (station->channel) station->channel->stop();
    }
    // With the list empty, the destructor's call after an explicit stop() finds nothing to do.
    stations.clear();
}

} // namespace serve
} // namespace tavix
