// The instrument's identity and its reports on itself: version texts,
// serials, the clock, the system status and readiness (System.cpp).
#pragma once

#include "Exchange.h"

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace tavixsim {
namespace fw {

class ProbesState;

class SystemInfo {
public:
    explicit SystemInfo(const std::string& controllerSerial);

    void setVersionText(int index, const std::string& text);
    void setControllerSerial(const std::string& serial) { controllerSerial_ = serial; }
    void setPluginSerials(const std::string& serials);
    void setUpdatedFirmwareText(const std::string& text) { updatedFirmwareText_ = text; }

    // The firmware's own version text decides the layouts that changed with 0.1.
    bool firmwareBefore01() const;
    // The application as the bootloader names it: its name and the version
    // it will report.
    const std::string& applicationName() const { return versionText_[0]; }
    const std::string& applicationVersion() const;
    // The bootloader started the application: a version set through the
    // control API wins; otherwise the version the image carries, if any.
    void startedApplication(const std::string& versionInImage);

    // Requests.
    void answerVersion(Exchange& x) const;
    void answerControllerSerial(Exchange& x) const;
    void answerPluginSerials(Exchange& x, const ProbesState& probes) const;
    static void answerTimeStamp(Exchange& x);
    static void answerStatus(Exchange& x, const Condition& condition);
    static void answerReady(Exchange& x, const Condition& condition);

    // State.cpp
    void save(std::ostream& out) const;
    bool load(const std::string& key, std::istream& in);

private:
    std::string controllerSerial_;
    std::array<std::string, 4> versionText_;
    std::string updatedFirmwareText_;
    std::string pluginSerials_;
    bool pluginSerialsSet_ = false;
};

} // namespace fw
} // namespace tavixsim
