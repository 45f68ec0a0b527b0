// The settings table, and the settings events that announce every change.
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
#include "Settings.h"

#include "Calibrator.h"
#include "Measurements.h"
#include "Probes.h"

#include "TAVIXProtocol.h"
namespace tavixsim {
namespace fw {

namespace cmd = tavixprotocol::command;
namespace sub = tavixprotocol::sub;
namespace event = tavixprotocol::event;

namespace {

struct SettingInfo {
    uint8_t width;
    uint8_t count;
    uint32_t defaults[2];
};

// Widths and element counts are the protocol description's settings layout;
// the defaults are this firmware's.
namespace layout = tavixprotocol::settings;
constexpr int settingCount = layout::count;
const SettingInfo settingInfo[settingCount] = {
    {layout::setting0.width, layout::setting0.count, {0, 0}}, {layout::setting1.width, layout::setting1.count, {1, 0}},
    {layout::setting2.width, layout::setting2.count, {2, 2}}, {layout::setting3.width, layout::setting3.count, {0, 0}},
    {layout::setting4.width, layout::setting4.count, {0, 0}}, {layout::setting5.width, layout::setting5.count, {1, 1}},
    {layout::setting6.width, layout::setting6.count, {0, 0}}, {layout::setting7.width, layout::setting7.count, {5, 0}},
};

// The position sets' identifiers in settings events: the selected set, then
// the set of n positions at this plus n.
constexpr uint8_t selectedSetId = layout::selectedPositionSet.id;
static_assert(layout::positionSet4Steps.id == selectedSetId + 4, "the position sets follow the selected set");

void putUnsigned(Packet& p, size_t at, uint8_t width, uint32_t value) {
    for (uint8_t i = 0; i < width; ++i) p[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

} // namespace

SettingsState::SettingsState(StreamState& stream, ProbesState& probes, const CalibratorState& calibrator)
    : stream_(stream), probes_(probes), calibrator_(calibrator) {}

uint32_t SettingsState::value(int id, int element) const {
    switch (id) {
    case 0:
        return stream_.rate();
    case 1:
        return averaging_;
    case 2:
        return probes_.gain(element);
    case 3:
        return probes_.micResponse(element);
    case 4:
        return probes_.heaterSetpoint(element);
    case 5:
        return channelEnabled_[element];
    case 6:
        return displayUnit_;
    default:
        return brightness_;
    }
}

void SettingsState::setValue(int id, int element, uint32_t value, uint64_t nowUs) {
    switch (id) {
    case 0:
        stream_.setRate(value, nowUs);
        break;
    case 1:
        averaging_ = static_cast<uint8_t>(value);
        break;
    case 2:
        probes_.setGain(element, static_cast<uint8_t>(value));
        break;
    case 3:
        probes_.setMicResponse(element, static_cast<uint8_t>(value));
        break;
    case 4:
        probes_.setHeaterSetpoint(element, static_cast<uint16_t>(value), nowUs);
        break;
    case 5:
        channelEnabled_[element] = static_cast<uint8_t>(value);
        break;
    case 6:
        displayUnit_ = static_cast<uint8_t>(value);
        break;
    default:
        brightness_ = static_cast<uint8_t>(value);
        break;
    }
}

SettingsSnapshot SettingsState::snapshot() const {
    SettingsSnapshot s{};
    for (int id = 0; id < settingCount; ++id)
        for (int e = 0; e < settingInfo[id].count; ++e) s.settings[id][e] = value(id, e);
    s.selectedSet = calibrator_.selectedSet();
    s.positions = calibrator_.positions();
    return s;
}

void SettingsState::reportChanges(const SettingsSnapshot& before, uint64_t nowUs, Events& events) const {
    SettingsSnapshot after = snapshot();
    // One event per setting: the run from its first to its last changed element.
    auto report = [&](uint8_t id, uint8_t width, int count, auto oldValue, auto newValue) {
        int first = -1, last = -1;
        for (int e = 0; e < count; ++e)
            if (oldValue(e) != newValue(e)) {
                if (first < 0) first = e;
                last = e;
            }
        if (first < 0) return;
        namespace at = event::settings;
        Packet p = events.stamped(at::eventClass, 0x00, nowUs);
        p[at::setting.offset] = id;
        p[at::first.offset] = static_cast<uint8_t>(first);
        p[at::last.offset] = static_cast<uint8_t>(last);
        p[at::size.offset] = width;
        for (int e = first; e <= last; ++e) putUnsigned(p, 15 + (e - first) * width, width, newValue(e));
        events.send(p);
    };
    for (uint8_t id = 0; id < settingCount; ++id)
        report(
            id, settingInfo[id].width, settingInfo[id].count, [&](int e) { return before.settings[id][e]; },
            [&](int e) { return after.settings[id][e]; });
    report(
        selectedSetId, 1, 1, [&](int) { return uint32_t(before.selectedSet); },
        [&](int) { return uint32_t(after.selectedSet); });
    for (uint8_t set = 4; set <= 6; ++set)
        report(
            static_cast<uint8_t>(selectedSetId + set), 2, set,
            [&](int e) { return uint32_t(before.positions[set - 4][e]); },
            [&](int e) { return uint32_t(after.positions[set - 4][e]); });
}

void SettingsState::resetDefaults(Exchange& x) {
    for (int id = 0; id < settingCount; ++id)
        for (int e = 0; e < settingInfo[id].count; ++e) setValue(id, e, settingInfo[id].defaults[e], x.now);
    probes_.resetOutsideTable(x.now);
    x.status(Status::ok);
}

// 0A 01 <id> <first> <last>: elements first..last (cut to the setting's
// elements) back to their defaults.
void SettingsState::resetSetting(Exchange& x) {
    uint8_t id = x.byte(3), first = x.byte(4), last = x.byte(5);
    if (!x.accepts(id < settingCount && first <= last && first < settingInfo[id].count)) return;
    for (int e = first; e <= last && e < settingInfo[id].count; ++e)
        setValue(id, e, settingInfo[id].defaults[e], x.now);
    x.status(Status::ok);
}

// 0B 00 -> 0B 00 and the 17 bytes of the table in identifier order.
void SettingsState::answerTable(Exchange& x) const {
    Packet p = makePacket(cmd::getSettings, sub::getSettings);
    size_t at = layout::offset;
    for (int id = 0; id < settingCount; ++id)
        for (int e = 0; e < settingInfo[id].count; ++e) {
            putUnsigned(p, at, settingInfo[id].width, value(id, e));
            at += settingInfo[id].width;
        }
    x.answer(p);
}

} // namespace fw
} // namespace tavixsim
