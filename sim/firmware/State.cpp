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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>

namespace tavixsim {
namespace fw {

namespace {

std::string number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The rest of a line after its key, for texts with spaces.
std::string rest(std::istream& in) {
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

// The next word as a whole number in decimal, from 0 to `largest`: digits
// only (no sign, no blank inside), checked digit by digit so that no value
// wraps round. Otherwise the stream fails and `value` stays as it was.
template <typename Number> bool readNumber(std::istream& in, uint64_t largest, Number& value) {
    std::string word;
    if (!(in >> word)) return false;
    uint64_t v = 0;
    bool valid = !word.empty();
    for (char c : word) {
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (c < '0' || c > '9' || digit > largest || v > (largest - digit) / 10) {
            valid = false;
            break;
        }
        v = v * 10 + digit;
    }
    if (!valid) {
        in.setstate(std::ios::failbit);
        return false;
    }
    value = static_cast<Number>(v);
    return true;
}

// A byte value on a line ("averaging 1"); the line is passed over when it
// holds none.
void readByte(std::istream& in, uint8_t& value) { readNumber(in, 0xFF, value); }

} // namespace

// ---- Identity and version

void SystemInfo::save(std::ostream& out) const {
    for (int i = 0; i < 4; ++i) out << "versionText" << i << ' ' << versionText_[i] << '\n';
    out << "updatedFirmwareText " << updatedFirmwareText_ << '\n';
    out << "controllerSerial " << controllerSerial_ << '\n';
    out << "pluginSerialsSet " << pluginSerialsSet_ << '\n';
    out << "pluginSerials " << pluginSerials_ << '\n';
}

bool SystemInfo::load(const std::string& key, std::istream& in) {
    if (key.compare(0, 11, "versionText") == 0 && key.size() == 12 && key[11] >= '0' && key[11] <= '3')
        versionText_[static_cast<size_t>(key[11] - '0')] = rest(in);
    else if (key == "updatedFirmwareText")
        updatedFirmwareText_ = rest(in);
    else if (key == "controllerSerial")
        controllerSerial_ = rest(in);
    else if (key == "pluginSerialsSet")
        in >> pluginSerialsSet_;
    else if (key == "pluginSerials")
        pluginSerials_ = rest(in);
    return true;
}

// ---- Probes

void ProbesState::save(std::ostream& out) const {
    out << "probeCount " << count_ << '\n';
    for (int i = 0; i < maxProbes; ++i) {
        const Probe& p = probes_[i];
        out << "probe " << i << ' ' << unsigned(p.gain) << ' ' << unsigned(p.micResponse) << ' ' << p.heaterSetpoint
            << ' ' << p.serviceDate[0] << ' ' << p.serviceDate[1] << ' ' << p.serviceDate[2] << ' ' << p.serial << '\n';
    }
}

bool ProbesState::load(const std::string& key, std::istream& in) {
    if (key == "probeCount") {
        int count = 0;
        if (in >> count) count_ = std::max(0, std::min(maxProbes, count));
    } else if (key == "probe") {
        size_t i = 0;
        unsigned gain = 0, mic = 0, heater = 0;
        int32_t date[3] = {0, 0, 0};
        if (!readNumber(in, maxProbes - 1, i) || !readNumber(in, 0xFF, gain) || !readNumber(in, 0xFF, mic) ||
            !readNumber(in, 0xFFFF, heater) || !(in >> date[0] >> date[1] >> date[2]))
            return false;
        Probe& p = probes_[i];
        p.gain = static_cast<uint8_t>(gain);
        p.micResponse = static_cast<uint8_t>(mic);
        p.heaterSetpoint = static_cast<uint16_t>(heater);
        // The heater has had time to settle while the instrument was off.
        p.heaterFrom = heater ? static_cast<double>(heater) : ambientX100;
        for (int k = 0; k < 3; ++k) p.serviceDate[k] = date[k];
        p.serial = rest(in);
    }
    return true;
}

// ---- Settings and the stream

void SettingsState::save(std::ostream& out) const {
    out << "averaging " << unsigned(averaging_) << '\n';
    out << "channelEnabled " << unsigned(channelEnabled_[0]) << ' ' << unsigned(channelEnabled_[1]) << '\n';
    out << "displayUnit " << unsigned(displayUnit_) << '\n';
    out << "brightness " << unsigned(brightness_) << '\n';
}

bool SettingsState::load(const std::string& key, std::istream& in) {
    if (key == "averaging") {
        readByte(in, averaging_);
    } else if (key == "channelEnabled") {
        unsigned a = 0, b = 0;
        if (readNumber(in, 0xFF, a) && readNumber(in, 0xFF, b))
            channelEnabled_ = {{static_cast<uint8_t>(a), static_cast<uint8_t>(b)}};
    } else if (key == "displayUnit") {
        readByte(in, displayUnit_);
    } else if (key == "brightness") {
        readByte(in, brightness_);
    }
    return true;
}

void StreamState::save(std::ostream& out) const { out << "streamRate " << rate_ << '\n'; }

bool StreamState::load(const std::string& key, std::istream& in) {
    uint32_t rate = 0;
    if (key == "streamRate" && readNumber(in, UINT32_MAX, rate)) scheduleRate(rate);
    return true;
}

// ---- Calibrator and calibration records

void CalibratorState::save(std::ostream& out) const {
    out << "restPosition " << (motion_ == Motion::moving ? moveTo_ : restPosition_) << '\n';
    out << "selectedSet " << unsigned(selectedSet_) << '\n';
    for (int set = 0; set < 3; ++set) {
        out << "positions " << set;
        for (uint16_t step : positions_[set]) out << ' ' << step;
        out << '\n';
    }
}

bool CalibratorState::load(const std::string& key, std::istream& in) {
    unsigned v = 0;
    if (key == "restPosition") {
        if (readNumber(in, maxSteps, v)) restPosition_ = static_cast<uint16_t>(v);
    } else if (key == "selectedSet") {
        if (readNumber(in, 0xFF, v) && positionSetValid(static_cast<uint8_t>(v)))
            selectedSet_ = static_cast<uint8_t>(v);
    } else if (key == "positions") {
        size_t set = 0;
        if (!readNumber(in, positions_.size() - 1, set)) return false;
        // A stored position is one the calibrator can reach.
        for (uint16_t& step : positions_[set]) readNumber(in, maxSteps, step);
        if (in.fail()) return false;
    }
    return true;
}

namespace {

// A record's fields in its layout's order: flags as 0 or 1, numbers in decimal.
void putRecord(std::ostream& out, const std::string& key, const RecordFieldAt* fields, size_t count,
               const CalibrationRecord& r) {
    out << key;
    for (size_t i = 0; i < count; ++i) {
        if (fields[i].field == RecordField::valueMm)
            out << ' ' << number(r.valueMm);
        else
            out << ' ' << r.whole(fields[i].field);
    }
    out << '\n';
}

bool getRecord(std::istream& in, const RecordFieldAt* fields, size_t count, CalibrationRecord& r) {
    r = CalibrationRecord{};
    for (size_t i = 0; i < count; ++i) {
        int whole = 0;
        if (fields[i].field == RecordField::valueMm)
            in >> r.valueMm;
        else if (in >> whole)
            r.setWhole(fields[i].field, whole);
    }
    return !in.fail();
}

} // namespace

void CalibrationRecords::save(std::ostream& out) const {
    for (const Kind& kind : kinds) {
        const CalibrationStore& store = this->*kind.store;
        const std::string name = kind.stateName;
        putRecord(out, name + "Factory", kind.fields, kind.fieldCount, store.factory);
        putRecord(out, name + "User", kind.fields, kind.fieldCount, store.user);
        for (const CalibrationRecord& r : store.past) putRecord(out, name + "Past", kind.fields, kind.fieldCount, r);
        out << name << "FactoryInUse " << store.factoryInUse << '\n';
    }
}

bool CalibrationRecords::load(const std::string& key, std::istream& in) {
    for (size_t k = 0; k < std::size(kinds); ++k) {
        const Kind& kind = kinds[k];
        const std::string name = kind.stateName;
        if (key.compare(0, name.size(), name) != 0) continue;
        const std::string slot = key.substr(name.size());
        CalibrationStore& store = this->*kind.store;
        if (slot == "FactoryInUse") {
            in >> store.factoryInUse;
            return true;
        }
        if (slot != "Factory" && slot != "User" && slot != "Past") continue;
        CalibrationRecord r;
        if (!getRecord(in, kind.fields, kind.fieldCount, r)) return false;
        if (slot == "Factory") {
            store.factory = r;
        } else if (slot == "User") {
            store.user = r;
        } else {
            if (!pastLoaded_[k]) store.past.clear();
            pastLoaded_[k] = true;
            store.past.push_back(r);
        }
    }
    return true;
}

// ---- Bootloader

void BootloaderState::save(std::ostream& out) const {
    out << "bootloaderVersion " << unsigned(major_) << ' ' << unsigned(minor_) << '\n';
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
}

bool BootloaderState::load(const std::string& key, std::istream& in) {
    if (key == "bootloaderVersion") {
        unsigned major = 0, minor = 0;
        if (readNumber(in, 0xFF, major) && readNumber(in, 0xFF, minor))
            setVersion(static_cast<int>(major), static_cast<int>(minor));
    } else if (key == "image") {
        in >> imageComplete_ >> imageFaulty_;
    } else if (key == "flash") {
        // Where the bytes go, checked against the flash without overflow:
        // `at` is within it, and the bytes fit in what is left after it.
        size_t at = 0;
        std::string bytes;
        readNumber(in, flash_.size(), at);
        in >> bytes;
        if (in.fail() || bytes.size() % 2 != 0 || bytes.size() / 2 > flash_.size() - at) return false;
        for (size_t i = 0; i < bytes.size() / 2; ++i) {
            int high = hexDigit(bytes[2 * i]), low = hexDigit(bytes[2 * i + 1]);
            if (high < 0 || low < 0) return false;
            flash_[at + i] = static_cast<uint8_t>(high << 4 | low);
        }
    }
    return true;
}

// ---- The whole instrument, in the order above; the mode it starts in
// after its identity.

std::string Model::saveState() const {
    std::ostringstream out;
    system_.save(out);
    out << "mode " << (mode_ == Mode::bootloader ? 1 : 0) << '\n';
    probes_.save(out);
    settings_.save(out);
    stream_.save(out);
    calibrator_.save(out);
    calibration_.save(out);
    bootloader_.save(out);
    // Written only when on: how this bootloader treats the application's
    // packets is a trait of the simulated instrument, not a state it enters.
    if (silentBootloader_) out << "silentBootloader 1\n";
    return out.str();
}

bool Model::loadState(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    calibration_.beginLoad();
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::istringstream in(line);
        std::string key;
        in >> key;
        // Each part takes its own keys; keys of other versions of the
        // simulator are passed over.
        if (key == "mode") {
            int mode = 0;
            if (in >> mode && (mode == 0 || mode == 1)) setMode(mode == 1 ? Mode::bootloader : Mode::application);
        } else if (key == "silentBootloader") {
            int on = 0;
            if (in >> on && (on == 0 || on == 1)) silentBootloader_ = on == 1;
        } else if (!system_.load(key, in) || !probes_.load(key, in) || !settings_.load(key, in) ||
                   !stream_.load(key, in) || !calibrator_.load(key, in) || !calibration_.load(key, in) ||
                   !bootloader_.load(key, in)) {
            return false;
        }
    }
    return true;
}

} // namespace fw
} // namespace tavixsim
