// Preamp and the settings table, and the settings events that announce
// every change.
//
// The settings table (identifiers 0..7, read with 0B in 17 bytes):
//   0  u32     measurement rate, packets per second (command 10)    default 0
//   1  u8      averaging, samples per measurement                    default 1
//   2  2 x u8  preamp gain of probes 1 and 2, 0..7 in 6 dB steps     default 2
//   3  2 x u8  microphone low-frequency response of probes 1 and 2,
//              0..3                                                  default 0
//   4  2 x u16 heater set point of probes 1 and 2, degrees x100,
//              0 = heater off (command 0D)                           default 0
//   5  2 x u8  measurement channel of probes 1 and 2 enabled         default 1
//   6  u8      front-panel length unit (a calibrator unit code)      default 0
//   7  u8      front-panel brightness, 0..9                          default 5
// Probes 3 and 4 have gain, response and heater too, outside the table.
//
// Whatever changes a setting or the position settings (selected set 0xF0,
// stored positions 0xF4..0xF6), the instrument then sends a settings event,
// class 1: bytes 11 id, 12 first, 13 last changed element, 14 element size,
// 15.. the elements first..last, big-endian.
#include "Model.h"

namespace tavixsim {
namespace fw {

namespace {

struct SettingInfo {
    uint8_t width;
    uint8_t count;
    uint32_t defaults[2];
};

const SettingInfo kSettings[8] = {
    {4, 1, {0, 0}}, {1, 1, {1, 0}}, {1, 2, {2, 2}}, {1, 2, {0, 0}},
    {2, 2, {0, 0}}, {1, 2, {1, 1}}, {1, 1, {0, 0}}, {1, 1, {5, 0}},
};

constexpr uint8_t kDefaultGain = 2;
constexpr uint8_t kMaxGain = 7;
constexpr uint8_t kMaxMicResponse = 3;
constexpr uint8_t kSelectedSetId = 0xF0;

void putElement(Packet& p, size_t at, uint8_t width, uint32_t value) {
    for (uint8_t i = 0; i < width; ++i)
        p[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

} // namespace

uint32_t Model::settingValue(int id, int element) const {
    switch (id) {
    case 0: return streamRate_;
    case 1: return averaging_;
    case 2: return probes_[element].gain;
    case 3: return probes_[element].micResponse;
    case 4: return probes_[element].heaterSetpoint;
    case 5: return channelEnabled_[element];
    case 6: return displayUnit_;
    default: return brightness_;
    }
}

void Model::setSettingValue(int id, int element, uint32_t value, uint64_t nowUs) {
    switch (id) {
    case 0: setRate(value, nowUs); break;
    case 1: averaging_ = static_cast<uint8_t>(value); break;
    case 2: probes_[element].gain = static_cast<uint8_t>(value); break;
    case 3: probes_[element].micResponse = static_cast<uint8_t>(value); break;
    case 4: setHeaterSetpoint(element, static_cast<uint16_t>(value), nowUs); break;
    case 5: channelEnabled_[element] = static_cast<uint8_t>(value); break;
    case 6: displayUnit_ = static_cast<uint8_t>(value); break;
    default: brightness_ = static_cast<uint8_t>(value); break;
    }
}

SettingsSnapshot Model::snapshot() const {
    SettingsSnapshot s{};
    for (int id = 0; id < 8; ++id)
        for (int e = 0; e < kSettings[id].count; ++e)
            s.settings[id][e] = settingValue(id, e);
    s.selectedSet = selectedSet_;
    s.positions = positions_;
    return s;
}

void Model::reportChanges(const SettingsSnapshot& before, uint64_t nowUs, std::vector<Packet>& events) {
    SettingsSnapshot after = snapshot();
    // One event per setting: the run from its first to its last changed element.
    auto report = [&](uint8_t id, uint8_t width, int count, auto oldValue, auto newValue) {
        int first = -1, last = -1;
        for (int e = 0; e < count; ++e)
            if (oldValue(e) != newValue(e)) {
                if (first < 0)
                    first = e;
                last = e;
            }
        if (first < 0)
            return;
        Packet p = eventPacket(0x01, 0x00, nowUs);
        p[11] = id;
        p[12] = static_cast<uint8_t>(first);
        p[13] = static_cast<uint8_t>(last);
        p[14] = width;
        for (int e = first; e <= last; ++e)
            putElement(p, 15 + (e - first) * width, width, newValue(e));
        events.push_back(p);
    };
    for (uint8_t id = 0; id < 8; ++id)
        report(id, kSettings[id].width, kSettings[id].count,
               [&](int e) { return before.settings[id][e]; }, [&](int e) { return after.settings[id][e]; });
    report(kSelectedSetId, 1, 1, [&](int) { return uint32_t(before.selectedSet); },
           [&](int) { return uint32_t(after.selectedSet); });
    for (uint8_t set = 4; set <= 6; ++set)
        report(static_cast<uint8_t>(0xF0 + set), 2, set,
               [&](int e) { return uint32_t(before.positions[set - 4][e]); },
               [&](int e) { return uint32_t(after.positions[set - 4][e]); });
}

// 01 00 <probe> <gain>
void Model::cmdSetGain(Exchange& x) {
    uint8_t probe = x.byte(3), gain = x.byte(4);
    if (!probePresent(probe) || gain > kMaxGain) {
        x.status(kStatusInvalidParameter);
        return;
    }
    probes_[probe - 1].gain = gain;
    x.status(kStatusOk);
}

// 02 00 <probe> -> 02 00 <probe> <gain>
void Model::cmdGetGain(Exchange& x) {
    uint8_t probe = x.byte(3);
    if (!probePresent(probe)) {
        x.status(kStatusInvalidParameter);
        return;
    }
    Packet p = makePacket(0x02, 0x00);
    p[3] = probe;
    p[4] = probes_[probe - 1].gain;
    x.answer(p);
}

// 08 <response> <probe>
void Model::cmdSetMicResponse(Exchange& x) {
    uint8_t response = x.byte(2), probe = x.byte(3);
    if (!probePresent(probe) || response > kMaxMicResponse) {
        x.status(kStatusInvalidParameter);
        return;
    }
    probes_[probe - 1].micResponse = response;
    x.status(kStatusOk);
}

void Model::cmdResetPreamp(Exchange& x) {
    for (Probe& p : probes_) {
        p.gain = kDefaultGain;
        p.micResponse = 0;
    }
    x.status(kStatusOk);
}

void Model::cmdResetDefaults(Exchange& x) {
    for (int id = 0; id < 8; ++id)
        for (int e = 0; e < kSettings[id].count; ++e)
            setSettingValue(id, e, kSettings[id].defaults[e], x.now);
    for (int i = 2; i < kMaxProbes; ++i) {
        probes_[i].gain = kDefaultGain;
        probes_[i].micResponse = 0;
        setHeaterSetpoint(i, 0, x.now);
    }
    x.status(kStatusOk);
}

// 0A 01 <id> <first> <last>: elements first..last (cut to the setting's
// elements) back to their defaults.
void Model::cmdResetSetting(Exchange& x) {
    uint8_t id = x.byte(3), first = x.byte(4), last = x.byte(5);
    if (id >= 8 || first > last || first >= kSettings[id].count) {
        x.status(kStatusInvalidParameter);
        return;
    }
    for (int e = first; e <= last && e < kSettings[id].count; ++e)
        setSettingValue(id, e, kSettings[id].defaults[e], x.now);
    x.status(kStatusOk);
}

// 0B 00 -> 0B 00 and the 17 bytes of the table in identifier order.
void Model::cmdGetSettings(Exchange& x) {
    Packet p = makePacket(0x0B, 0x00);
    size_t at = 3;
    for (int id = 0; id < 8; ++id)
        for (int e = 0; e < kSettings[id].count; ++e) {
            putElement(p, at, kSettings[id].width, settingValue(id, e));
            at += kSettings[id].width;
        }
    x.answer(p);
}

} // namespace fw
} // namespace tavixsim
