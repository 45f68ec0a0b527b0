#include "Hub.h"

namespace tavix {
namespace dashboard {

std::string Hub::frame(const std::string& name, const std::string& json) {
    // JSON from our writer holds no line breaks, so one data line carries it.
    return "event: " + name + "\ndata: " + json + "\n\n";
}

int Hub::subscribe(Sink sink) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& message : sticky) sink(message);
    int id = nextId++;
    sinks.emplace(id, std::move(sink));
    return id;
}

void Hub::unsubscribe(int id) {
    std::lock_guard<std::mutex> guard(lock);
    sinks.erase(id);
}

size_t Hub::subscribers() const {
    std::lock_guard<std::mutex> guard(lock);
    return sinks.size();
}

void Hub::publish(const std::string& name, const std::string& json, bool keep, bool droppable) {
    auto message = std::make_shared<const HubMessage>(HubMessage{name, frame(name, json), droppable});
    std::lock_guard<std::mutex> guard(lock);
    if (keep) {
        latestJson[name] = json;
        bool replaced = false;
        for (auto& kept : sticky) {
            if (kept->name == name) {
                kept = message;
                replaced = true;
            }
        }
        if (!replaced) sticky.push_back(message);
    }
    for (auto& entry : sinks) entry.second(message);
}

std::string Hub::latest(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock);
    auto it = latestJson.find(name);
    return it == latestJson.end() ? std::string() : it->second;
}

} // namespace dashboard
} // namespace tavix
