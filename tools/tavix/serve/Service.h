// tavix serve: every instrument of the station on a link thread of its own.
//
// Each instrument is a station: the dashboard's link worker (the one core
// of the front ends: its commands, range checks, reports and reconnects by
// serial), the feed it publishes to (a Hub), and, with a broker, the
// instrument's MQTT channel that the feed goes to, and with --record its
// recording. The service looks for
// newly attached instruments every poll (or holds the serials it was given
// from the start, each waiting for its instrument), logs every change of a
// link's state, and stops every station: links disconnected, the broker told.
#pragma once

#include "MqttChannel.h"
#include "Recording.h"

#include "Hub.h"
#include "LinkWorker.h"
#include "Profile.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavix {
namespace serve {

class ServiceLog;

struct ServiceOptions {
    std::vector<std::string> serials; // empty: every attached instrument
    std::optional<int> timeoutMs;
    std::optional<uint32_t> rate;     // set on each instrument's first connection
    std::optional<BrokerOptions> broker;
    std::optional<RecordOptions> record; // --record DIR: each instrument's files
    // The ranges a command's values are checked against before they are
    // sent, as the command line checks them: the profile the tool chose.
    Profile profile;
};

class Service {
public:
    Service(ServiceOptions options, ServiceLog& log);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Adds the instruments attached since the last call (the first call,
    // with serials given, adds those).
    void poll();
    // Stops every station; the service holds none afterwards.
    void stop();

    std::vector<std::string> serials() const;

private:
    struct Station;
    void add(const std::string& serial);

    const ServiceOptions options;
    ServiceLog& log;
    std::vector<std::unique_ptr<Station>> stations;
    bool listed = false;
    std::string lastDiscoveryFailure;
};

} // namespace serve
} // namespace tavix
