// The live feed of the dashboard: the link thread publishes messages, every
// open event stream of a page receives them. A message is one Server-Sent
// Event ("event: NAME", "data: JSON"). Messages of a sticky kind (the
// connection, the instrument's info, the settings, the status, the firmware
// update) are kept, the newest of each kind, and replayed to a page that
// subscribes later, so a new tab or a page that reconnects shows the whole
// state at once. Measurements and events are not kept: they are news.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavix {
namespace dashboard {

struct HubMessage {
    std::string name;
    std::string frame;   // the whole event as sent on the stream
    bool droppable;      // a slow page may miss it (measurement batches)
};

class Hub {
public:
    using Sink = std::function<void(const std::shared_ptr<const HubMessage>&)>;

    // The sink is called for every message from now on, on the publishing
    // thread, after the sticky messages kept so far; it must not block.
    int subscribe(Sink sink);
    void unsubscribe(int id);
    size_t subscribers() const;

    void publish(const std::string& name, const std::string& json, bool sticky, bool droppable = false);

    // The kept message of a kind ("" when none), for tests and snapshots.
    std::string latest(const std::string& name) const;

    static std::string frame(const std::string& name, const std::string& json);

private:
    mutable std::mutex lock;
    int nextId = 1;
    std::map<int, Sink> sinks;
    std::vector<std::shared_ptr<const HubMessage>> sticky; // in order of first publication
    std::map<std::string, std::string> latestJson;
};

} // namespace dashboard
} // namespace tavix
