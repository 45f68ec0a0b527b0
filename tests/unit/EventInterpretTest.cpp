// Interpreting events for the host: a settings event applied to the host's
// settings and position records, and the details of a probe event.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "link/TAVIXLink.h"

typedef TAVIXSystem::TAVIXLink Link;

namespace {

// A settings event as the event reader leaves it: header, then the elements
// already in host (little-endian) order.
TAVIXEvent settingsEvent(uint8_t id, uint8_t first, uint8_t last, uint8_t size,
                         std::initializer_list<uint8_t> elements = {}) {
    TAVIXEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = TAVIX_EVENT_SETTINGS;
    event.timeStamp = 77;
    event.data[0] = id;
    event.data[1] = first;
    event.data[2] = last;
    event.data[3] = size;
    size_t at = 4;
    for (uint8_t b : elements) event.data[at++] = b;
    return event;
}

TAVIXEvent withType(TAVIXEvent event, int32_t type) {
    event.type = type;
    return event;
}

// Every element of the event's data area set to the same byte.
TAVIXEvent filledSettingsEvent(uint8_t id, uint8_t first, uint8_t last, uint8_t size, uint8_t fill) {
    TAVIXEvent event = settingsEvent(id, first, last, size);
    for (size_t i = 4; i < sizeof event.data; ++i) event.data[i] = fill;
    return event;
}

struct Records {
    TAVIXSettings settings;
    TAVIXPositionSettings positions;
};

// Records the host filled earlier: every byte 0xEE, so any write shows.
Records hostRecords() {
    Records r;
    std::memset(&r.settings, 0xEE, sizeof r.settings);
    std::memset(&r.positions, 0xEE, sizeof r.positions);
    return r;
}

struct SettingsCase {
    const char* name;
    TAVIXEvent event;
    bool passSettings;
    bool passPositions;
    int32_t status;
    // What the event changes in the host's records (nothing when empty).
    std::function<void(Records&)> expectedChange;
};

std::ostream& operator<<(std::ostream& os, const SettingsCase& c) { return os << c.name; }

class SettingsEventUpdate : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsEventUpdate, AppliesTheReportedElements) {
    const SettingsCase& c = GetParam();
    Records actual = hostRecords();
    Records expected = hostRecords();
    if (c.expectedChange) c.expectedChange(expected);

    int32_t status = Link::settingsEventUpdate(c.event, c.passSettings ? &actual.settings : nullptr,
                                               c.passPositions ? &actual.positions : nullptr);

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(0, std::memcmp(&actual.settings, &expected.settings, sizeof actual.settings));
    EXPECT_EQ(0, std::memcmp(&actual.positions, &expected.positions, sizeof actual.positions));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsEventUpdate,
    ::testing::Values(
        SettingsCase{"one_element_of_setting2", settingsEvent(0x02, 1, 1, 1, {0x07}), true, true, TAVIX_OK,
                     [](Records& r) { r.settings.setting2[1] = 7; }},
        SettingsCase{"setting0_four_bytes", settingsEvent(0x00, 0, 0, 4, {0x78, 0x56, 0x34, 0x12}), true, true,
                     TAVIX_OK, [](Records& r) { r.settings.setting0 = 0x12345678u; }},
        SettingsCase{"setting4_both_elements", settingsEvent(0x04, 0, 1, 2, {0xAC, 0x0D, 0x10, 0x0E}), true, true,
                     TAVIX_OK,
                     [](Records& r) {
                         r.settings.setting4[0] = 0x0DAC;
                         r.settings.setting4[1] = 0x0E10;
                     }},
        SettingsCase{"setting7", settingsEvent(0x07, 0, 0, 1, {0x09}), true, true, TAVIX_OK,
                     [](Records& r) { r.settings.setting7 = 9; }},
        SettingsCase{"indexes_beyond_set4_ignored",
                     settingsEvent(0xF4, 2, 5, 2, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}), true, true,
                     TAVIX_OK,
                     [](Records& r) {
                         r.positions.positionSet4Steps[2] = 0x0102;
                         r.positions.positionSet4Steps[3] = 0x0304;
                     }},
        SettingsCase{"whole_set5", settingsEvent(0xF5, 0, 4, 2, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0}), true, true, TAVIX_OK,
                     [](Records& r) {
                         for (int i = 0; i < 5; ++i) r.positions.positionSet5Steps[i] = static_cast<uint16_t>(i + 1);
                     }},
        SettingsCase{"last_of_set6", settingsEvent(0xF6, 5, 5, 2, {0x34, 0x12}), true, true, TAVIX_OK,
                     [](Records& r) { r.positions.positionSet6Steps[5] = 0x1234; }},
        SettingsCase{"selected_set", settingsEvent(0xF0, 0, 0, 1, {0x05}), true, true, TAVIX_OK,
                     [](Records& r) { r.positions.selectedPositionSet = 5; }},
        SettingsCase{
            "256_elements_only_the_first_two_apply", filledSettingsEvent(0x05, 0, 255, 1, 0x42), true, true, TAVIX_OK,
            [](Records& r) {
                r.settings.setting5[0] = 0x42;
                r.settings.setting5[1] = 0x42;
            }},
        SettingsCase{"first_beyond_the_field_changes_nothing", settingsEvent(0x02, 2, 3, 1, {1, 2}), true, true,
                     TAVIX_OK, nullptr},
        SettingsCase{"wider_element_gives_its_low_bytes", settingsEvent(0x01, 0, 0, 2, {0x34, 0x12}), true, true,
                     TAVIX_OK, [](Records& r) { r.settings.setting1 = 0x34; }},
        SettingsCase{
            "narrower_element_is_zero_extended", settingsEvent(0x04, 0, 1, 1, {0x05, 0x06}), true, true, TAVIX_OK,
            [](Records& r) {
                r.settings.setting4[0] = 5;
                r.settings.setting4[1] = 6;
            }},
        // Element 1 of size 48 starts at data byte 52, the last one: only its
        // low byte is there, the rest counts as zero.
        SettingsCase{"element_cut_by_the_data_area", filledSettingsEvent(0x04, 0, 1, 48, 0xAB), true, true, TAVIX_OK,
                     [](Records& r) {
                         r.settings.setting4[0] = 0xABAB;
                         r.settings.setting4[1] = 0x00AB;
                     }},
        SettingsCase{"null_settings_record", settingsEvent(0x06, 0, 0, 1, {0x03}), false, true, TAVIX_OK, nullptr},
        SettingsCase{"null_positions_record", settingsEvent(0xF4, 0, 0, 2, {0x03, 0x00}), true, false, TAVIX_OK,
                     nullptr},
        SettingsCase{"unknown_id", settingsEvent(0x08, 0, 0, 1, {0x03}), true, true, TAVIX_ERR_WRONG_EVENT, nullptr},
        SettingsCase{"unknown_id_without_records", settingsEvent(0x08, 0, 0, 1, {0x03}), false, false,
                     TAVIX_ERR_WRONG_EVENT, nullptr},
        SettingsCase{"first_after_last", settingsEvent(0x02, 1, 0, 1, {0x03}), true, true, TAVIX_ERR_WRONG_EVENT,
                     nullptr},
        SettingsCase{"element_size_zero", settingsEvent(0x02, 0, 1, 0, {0x03}), true, true, TAVIX_ERR_WRONG_EVENT,
                     nullptr},
        SettingsCase{"probe_event", withType(settingsEvent(0x02, 0, 0, 1, {0x03}), TAVIX_EVENT_PROBE), true, true,
                     TAVIX_ERR_WRONG_EVENT, nullptr}),
    [](const ::testing::TestParamInfo<SettingsEventUpdate::ParamType>& info) { return std::string(info.param.name); });

// ---- Probe events ------------------------------------------------------------

TAVIXEvent probeEvent(int32_t type, uint8_t probe, const char* serial, int32_t v1, int32_t v2, int32_t v3) {
    TAVIXEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = type;
    event.data[0] = probe;
    std::memcpy(event.data + 1, serial, std::strlen(serial) < 9 ? std::strlen(serial) : 9);
    std::memcpy(event.data + 10, &v1, 4);
    std::memcpy(event.data + 14, &v2, 4);
    std::memcpy(event.data + 18, &v3, 4);
    return event;
}

struct ProbeCase {
    const char* name;
    TAVIXEvent event;
    int bufferSize; // size handed to the call (the buffer itself holds 16)
    bool passBuffer;
    int32_t status;
    int probe;        // expected probe number, -1: untouched
    std::string text; // expected buffer: bytes written, the rest untouched (0x55)
    bool valuesWritten;
};

std::ostream& operator<<(std::ostream& os, const ProbeCase& c) { return os << c.name; }

class EventProbeDetails : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(EventProbeDetails, ExtractsProbeNumberSerialAndValues) {
    const ProbeCase& c = GetParam();
    char buffer[16];
    std::memset(buffer, 0x55, sizeof buffer);
    uint8_t probe = 0xEE;
    int32_t v1 = 111, v2 = 222, v3 = 333;

    int32_t status =
        Link::getEventProbeDetails(c.event, &probe, c.passBuffer ? buffer : nullptr, c.bufferSize, &v1, &v2, &v3);

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(probe, c.probe < 0 ? 0xEE : c.probe);
    std::string expected = c.text;
    expected.resize(sizeof buffer, 0x55);
    EXPECT_EQ(std::string(buffer, sizeof buffer), expected);
    if (c.valuesWritten) {
        EXPECT_EQ(v1, 258);
        EXPECT_EQ(v2, 5);
        EXPECT_EQ(v3, -1);
    } else {
        EXPECT_EQ(v1, 111);
        EXPECT_EQ(v2, 222);
        EXPECT_EQ(v3, 333);
    }
}

const TAVIXEvent details12345 = probeEvent(TAVIX_EVENT_PROBE_DETAILS, 2, "12345", 258, 5, -1);
const TAVIXEvent detailsNineChars = probeEvent(TAVIX_EVENT_PROBE_DETAILS, 3, "ABCDEFGHI", 258, 5, -1);

INSTANTIATE_TEST_SUITE_P(
    Cases, EventProbeDetails,
    ::testing::Values(
        ProbeCase{"short_serial_zero_filled", details12345, 8, true, TAVIX_OK, 2, std::string("12345\0\0\0", 8), true},
        ProbeCase{"four_byte_buffer_keeps_three_characters", detailsNineChars, 4, true, TAVIX_OK, 3,
                  std::string("ABC\0", 4), true},
        ProbeCase{"serial_field_ends_after_nine_characters", detailsNineChars, 12, true, TAVIX_OK, 3,
                  std::string("ABCDEFGHI\0\0\0", 12), true},
        ProbeCase{"one_byte_buffer_is_made_empty", details12345, 1, true, TAVIX_OK, 2, std::string("\0", 1), true},
        ProbeCase{"zero_size_buffer_untouched", details12345, 0, true, TAVIX_OK, 2, "", true},
        ProbeCase{"null_buffer", details12345, 8, false, TAVIX_OK, 2, "", true},
        ProbeCase{"probe_event_gives_only_the_number", probeEvent(TAVIX_EVENT_PROBE, 4, "XYZ", 258, 5, -1), 8, true,
                  TAVIX_OK, 4, "", false},
        ProbeCase{"settings_event_refused", probeEvent(TAVIX_EVENT_SETTINGS, 4, "XYZ", 258, 5, -1), 8, true,
                  TAVIX_ERR_WRONG_EVENT, -1, "", false},
        ProbeCase{"class3_event_refused", probeEvent(TAVIX_EVENT_CLASS3_SUB1, 4, "XYZ", 258, 5, -1), 8, true,
                  TAVIX_ERR_WRONG_EVENT, -1, "", false},
        ProbeCase{"unknown_type_refused", probeEvent(7, 4, "XYZ", 258, 5, -1), 8, true, TAVIX_ERR_WRONG_EVENT, -1, "",
                  false}),
    [](const ::testing::TestParamInfo<EventProbeDetails::ParamType>& info) { return std::string(info.param.name); });

TEST(EventProbeDetailsNullOutputs, AllNullStillSucceeds) {
    EXPECT_EQ(TAVIX_OK, Link::getEventProbeDetails(details12345, nullptr, nullptr, 8, nullptr, nullptr, nullptr));
    EXPECT_EQ(TAVIX_OK, Link::settingsEventUpdate(settingsEvent(0x02, 0, 0, 1, {1}), nullptr, nullptr));
}

} // namespace
