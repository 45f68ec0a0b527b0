// What the instrument keeps while it is switched off: identity and version,
// the mode it starts in, probes, settings, the calibrator's place and stored
// positions, calibration records and the flash, as lines of text ("key
// values"). The bus writes them to a state file between processes.
//
// What runs does not survive: a motion under way is taken as finished at its
// target (the motor would have got there), a running calibration as
// abandoned, the clock and the calibration enable start afresh as after
// power-on.
#include "Model.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tavixsim {
namespace fw {

namespace {

std::string number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

void putPosition(std::ostringstream& out, const char* key, const PositionCalibration& r) {
    out << key << ' ' << r.valid << ' ' << r.dateCode << ' ' << r.automatic << ' ' << r.offsetSteps << ' '
        << number(r.referenceMm) << '\n';
}

void putBore(std::ostringstream& out, const char* key, const BoreDiameter& r) {
    out << key << ' ' << r.valid << ' ' << r.entered << ' ' << number(r.diameterMm) << '\n';
}

bool getPosition(std::istringstream& in, PositionCalibration& r) {
    int valid = 0, automatic = 0, offset = 0;
    in >> valid >> r.dateCode >> automatic >> offset >> r.referenceMm;
    r.valid = valid != 0;
    r.automatic = automatic != 0;
    r.offsetSteps = static_cast<int16_t>(offset);
    return !in.fail();
}

bool getBore(std::istringstream& in, BoreDiameter& r) {
    int valid = 0, entered = 0;
    in >> valid >> entered >> r.diameterMm;
    r.valid = valid != 0;
    r.entered = entered != 0;
    return !in.fail();
}

// The rest of a line after its key, for texts with spaces.
std::string rest(std::istringstream& in) {
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string Model::saveState() const {
    std::ostringstream out;
    for (int i = 0; i < 4; ++i) out << "versionText" << i << ' ' << versionText_[i] << '\n';
    out << "updatedFirmwareText " << updatedFirmwareText_ << '\n';
    out << "controllerSerial " << controllerSerial_ << '\n';
    out << "pluginSerialsSet " << pluginSerialsSet_ << '\n';
    out << "pluginSerials " << pluginSerials_ << '\n';
    out << "mode " << mode_ << '\n';
    out << "probeCount " << probeCount_ << '\n';
    for (int i = 0; i < kMaxProbes; ++i) {
        const Probe& p = probes_[i];
        out << "probe " << i << ' ' << unsigned(p.gain) << ' ' << unsigned(p.micResponse) << ' ' << p.heaterSetpoint
            << ' ' << p.serviceDate[0] << ' ' << p.serviceDate[1] << ' ' << p.serviceDate[2] << ' ' << p.serial << '\n';
    }
    out << "averaging " << unsigned(averaging_) << '\n';
    out << "channelEnabled " << unsigned(channelEnabled_[0]) << ' ' << unsigned(channelEnabled_[1]) << '\n';
    out << "displayUnit " << unsigned(displayUnit_) << '\n';
    out << "brightness " << unsigned(brightness_) << '\n';
    out << "streamRate " << streamRate_ << '\n';
    out << "restPosition " << (motion_ == kMoving ? moveTo_ : restPosition_) << '\n';
    out << "selectedSet " << unsigned(selectedSet_) << '\n';
    for (int set = 0; set < 3; ++set) {
        out << "positions " << set;
        for (uint16_t step : positions_[set]) out << ' ' << step;
        out << '\n';
    }
    putPosition(out, "positionFactory", positionCalibration_.factory);
    putPosition(out, "positionUser", positionCalibration_.user);
    for (const PositionCalibration& r : positionCalibration_.past) putPosition(out, "positionPast", r);
    out << "positionFactoryInUse " << positionCalibration_.factoryInUse << '\n';
    putBore(out, "boreFactory", boreDiameter_.factory);
    putBore(out, "boreUser", boreDiameter_.user);
    for (const BoreDiameter& r : boreDiameter_.past) putBore(out, "borePast", r);
    out << "boreFactoryInUse " << boreDiameter_.factoryInUse << '\n';
    out << "bootloaderVersion " << unsigned(bootMajor_) << ' ' << unsigned(bootMinor_) << '\n';
    out << "image " << imageComplete_ << ' ' << imageFaulty_ << '\n';
    // Flash in lines of 32 bytes, leaving out what is erased.
    static const char digits[] = "0123456789ABCDEF";
    const size_t line = 32;
    for (size_t at = 0; at < flash_.size(); at += line) {
        bool erased = true;
        for (size_t i = at; i < at + line && i < flash_.size(); ++i) erased = erased && flash_[i] == 0xFF;
        if (erased) continue;
        out << "flash " << at << ' ';
        for (size_t i = at; i < at + line && i < flash_.size(); ++i) {
            out << digits[flash_[i] >> 4] << digits[flash_[i] & 0x0F];
        }
        out << '\n';
    }
    return out.str();
}

bool Model::loadState(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    bool positionPastSeen = false, borePastSeen = false;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key.compare(0, 11, "versionText") == 0 && key.size() == 12 && key[11] >= '0' && key[11] <= '3') {
            versionText_[static_cast<size_t>(key[11] - '0')] = rest(in);
        } else if (key == "updatedFirmwareText") {
            updatedFirmwareText_ = rest(in);
        } else if (key == "controllerSerial") {
            controllerSerial_ = rest(in);
        } else if (key == "pluginSerialsSet") {
            in >> pluginSerialsSet_;
        } else if (key == "pluginSerials") {
            pluginSerials_ = rest(in);
        } else if (key == "mode") {
            int mode = 0;
            if (in >> mode) setMode(mode);
        } else if (key == "probeCount") {
            int count = 0;
            if (in >> count) probeCount_ = std::max(0, std::min(kMaxProbes, count));
        } else if (key == "probe") {
            int i = -1;
            unsigned gain = 0, mic = 0, heater = 0;
            int32_t date[3] = {0, 0, 0};
            in >> i >> gain >> mic >> heater >> date[0] >> date[1] >> date[2];
            if (in.fail() || i < 0 || i >= kMaxProbes) return false;
            Probe& p = probes_[static_cast<size_t>(i)];
            p.gain = static_cast<uint8_t>(gain);
            p.micResponse = static_cast<uint8_t>(mic);
            p.heaterSetpoint = static_cast<uint16_t>(heater);
            // The heater has had time to settle while the instrument was off.
            p.heaterFrom = heater ? static_cast<double>(heater) : 2300.0;
            for (int k = 0; k < 3; ++k) p.serviceDate[k] = date[k];
            p.serial = rest(in);
        } else if (key == "averaging") {
            unsigned v = 0;
            if (in >> v) averaging_ = static_cast<uint8_t>(v);
        } else if (key == "channelEnabled") {
            unsigned a = 0, b = 0;
            if (in >> a >> b) channelEnabled_ = {{static_cast<uint8_t>(a), static_cast<uint8_t>(b)}};
        } else if (key == "displayUnit") {
            unsigned v = 0;
            if (in >> v) displayUnit_ = static_cast<uint8_t>(v);
        } else if (key == "brightness") {
            unsigned v = 0;
            if (in >> v) brightness_ = static_cast<uint8_t>(v);
        } else if (key == "streamRate") {
            uint32_t rate = 0;
            if (in >> rate) setStreamRate(rate);
        } else if (key == "restPosition") {
            unsigned v = 0;
            if (in >> v && v <= kMaxSteps) restPosition_ = static_cast<uint16_t>(v);
        } else if (key == "selectedSet") {
            unsigned v = 0;
            if (in >> v && positionSetValid(static_cast<uint8_t>(v))) selectedSet_ = static_cast<uint8_t>(v);
        } else if (key == "positions") {
            int set = -1;
            in >> set;
            if (set < 0 || set > 2) return false;
            for (uint16_t& step : positions_[static_cast<size_t>(set)]) in >> step;
            if (in.fail()) return false;
        } else if (key == "positionFactory" || key == "positionUser" || key == "positionPast") {
            PositionCalibration r{};
            if (!getPosition(in, r)) return false;
            if (key == "positionFactory") positionCalibration_.factory = r;
            else if (key == "positionUser") positionCalibration_.user = r;
            else {
                if (!positionPastSeen) positionCalibration_.past.clear();
                positionPastSeen = true;
                positionCalibration_.past.push_back(r);
            }
        } else if (key == "positionFactoryInUse") {
            in >> positionCalibration_.factoryInUse;
        } else if (key == "boreFactory" || key == "boreUser" || key == "borePast") {
            BoreDiameter r{};
            if (!getBore(in, r)) return false;
            if (key == "boreFactory") boreDiameter_.factory = r;
            else if (key == "boreUser") boreDiameter_.user = r;
            else {
                if (!borePastSeen) boreDiameter_.past.clear();
                borePastSeen = true;
                boreDiameter_.past.push_back(r);
            }
        } else if (key == "boreFactoryInUse") {
            in >> boreDiameter_.factoryInUse;
        } else if (key == "bootloaderVersion") {
            unsigned major = 0, minor = 0;
            if (in >> major >> minor) setBootloaderVersion(static_cast<int>(major), static_cast<int>(minor));
        } else if (key == "image") {
            in >> imageComplete_ >> imageFaulty_;
        } else if (key == "flash") {
            size_t at = 0;
            std::string bytes;
            in >> at >> bytes;
            if (in.fail() || bytes.size() % 2 != 0 || at + bytes.size() / 2 > flash_.size()) return false;
            for (size_t i = 0; i < bytes.size() / 2; ++i) {
                int high = hexDigit(bytes[2 * i]), low = hexDigit(bytes[2 * i + 1]);
                if (high < 0 || low < 0) return false;
                flash_[at + i] = static_cast<uint8_t>(high << 4 | low);
            }
        }
        // Keys of other versions of the simulator are passed over.
    }
    return true;
}

} // namespace fw
} // namespace tavixsim
