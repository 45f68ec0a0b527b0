// The entry frame as a host sees it: opening and closing links, the library
// version, the last error text, and the refusal of unusable handles by every
// export that takes one.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "TAVIXConnect.h"
#include "TAVIXExportList.h"
#include "TAVIXQueryTable.h"
#include "link/TAVIXLink.h"
#include "support/TAVIXLinkTestAccess.h"

using LinkAccess = TAVIXSystem::TAVIXLinkTestAccess;

namespace {

// Output space for the calls of the handle table: every pointer argument
// points into it, so a call that wrote anything would change it.
class Scratch {
public:
    Scratch() { std::memset(bytes, 0x5A, sizeof(bytes)); }
    template <class T> T* at(int slot) { return reinterpret_cast<T*>(bytes + slot * slotSize); }
    bool operator==(const Scratch& other) const { return std::memcmp(bytes, other.bytes, sizeof(bytes)) == 0; }

private:
    static const int slotSize = 128;
    alignas(16) unsigned char bytes[slotSize * 12];
};

struct HandleCall {
    const char* name;
    int32_t (*call)(TAVIXLink* handle, Scratch& scratch);
};

// An entry of the table below: the export, called with the handle under test
// and the given arguments (which may use the scratch space `s`).
// clang-format off
#define TAVIX_HANDLE_CALL(name, ...) {#name, [](TAVIXLink* h, Scratch& s) { return (void)s, name(h, ##__VA_ARGS__); }}

// Every export that takes a link handle, with harmless arguments (held to the
// header's list of exports by TheHandleTableHoldsEveryExportThatTakesAHandle).
const HandleCall handleCalls[] = {
    TAVIX_HANDLE_CALL(tavix_get_last_err_desc, s.at<char>(0), 16),
    TAVIX_HANDLE_CALL(tavix_select_index, 1),
    TAVIX_HANDLE_CALL(tavix_select_serial, s.at<char>(0)),
    TAVIX_HANDLE_CALL(tavix_get_selected_serial, s.at<char>(0), 16),
    TAVIX_HANDLE_CALL(tavix_register_for_events, s.at<char>(0)),
    TAVIX_HANDLE_CALL(tavix_unregister_for_events),
    TAVIX_HANDLE_CALL(tavix_connect),
    TAVIX_HANDLE_CALL(tavix_disconnect),
    TAVIX_HANDLE_CALL(tavix_is_connected),
    TAVIX_HANDLE_CALL(tavix_get_version, s.at<char>(0), s.at<char>(1), s.at<char>(2), s.at<char>(3)),
    TAVIX_HANDLE_CALL(tavix_set_write_timeout, 1),
    TAVIX_HANDLE_CALL(tavix_set_read_timeout, 1),
    TAVIX_HANDLE_CALL(tavix_probe_get_queue_count),
    TAVIX_HANDLE_CALL(tavix_probe_dequeue_reading, s.at<TAVIXProbeMeasurement>(0)),
    TAVIX_HANDLE_CALL(tavix_probe_get_latest_reading, s.at<TAVIXProbeMeasurement>(0)),
    TAVIX_HANDLE_CALL(tavix_probe_flush_queue),
    TAVIX_HANDLE_CALL(tavix_probe_set_max_queue_length, 16),
    TAVIX_HANDLE_CALL(tavix_event_get_queue_count),
    TAVIX_HANDLE_CALL(tavix_event_dequeue, s.at<TAVIXEvent>(0)),
    TAVIX_HANDLE_CALL(tavix_event_get_latest, s.at<TAVIXEvent>(0)),
    TAVIX_HANDLE_CALL(tavix_event_flush_queue),
    TAVIX_HANDLE_CALL(tavix_event_set_max_queue_length, 16),
    TAVIX_HANDLE_CALL(tavix_abort_move),
    TAVIX_HANDLE_CALL(tavix_tune_calibrator),
    TAVIX_HANDLE_CALL(tavix_move_to_length, 1.5, TAVIX_UNIT_MILLIMETRE),
    TAVIX_HANDLE_CALL(tavix_move_to_step, 1),
    TAVIX_HANDLE_CALL(tavix_move_to_position, 1),
    TAVIX_HANDLE_CALL(tavix_move_to_position_in_set, 1, 1),
    TAVIX_HANDLE_CALL(tavix_get_calibrator_bounds, s.at<double>(0), s.at<double>(1), s.at<double>(2), s.at<double>(3),
                      s.at<double>(4), s.at<double>(5), s.at<uint16_t>(6)),
    TAVIX_HANDLE_CALL(tavix_get_position_set, s.at<uint8_t>(0)),
    TAVIX_HANDLE_CALL(tavix_set_position_set, 1),
    TAVIX_HANDLE_CALL(tavix_get_calibrator_positions, TAVIX_UNIT_MILLIMETRE, 1, s.at<double>(0)),
    TAVIX_HANDLE_CALL(tavix_get_calibrator_positions_steps, 1, s.at<uint16_t>(0)),
    TAVIX_HANDLE_CALL(tavix_set_calibrator_position, 1, 1, 1.5, TAVIX_UNIT_MILLIMETRE),
    TAVIX_HANDLE_CALL(tavix_set_calibrator_position_steps, 1, 1, 1),
    TAVIX_HANDLE_CALL(tavix_get_calibrator_position_settings, s.at<TAVIXPositionSettings>(0)),
    TAVIX_HANDLE_CALL(tavix_abort_calibration),
    TAVIX_HANDLE_CALL(tavix_calibration_enable),
    TAVIX_HANDLE_CALL(tavix_calibration_start_auto_calibration, 1.5),
    TAVIX_HANDLE_CALL(tavix_calibration_set_bore_diameter, 1.5),
    TAVIX_HANDLE_CALL(tavix_calibration_set_to_factory_position_calibration),
    TAVIX_HANDLE_CALL(tavix_calibration_set_to_factory_bore_diameter),
    TAVIX_HANDLE_CALL(tavix_calibration_set_to_past_position_calibration, 1),
    TAVIX_HANDLE_CALL(tavix_calibration_set_to_past_bore_diameter, 1),
    TAVIX_HANDLE_CALL(tavix_get_calibrator_calibration, s.at<int32_t>(0), s.at<double>(1), s.at<bool>(2),
                      s.at<int16_t>(3), s.at<double>(4)),
    TAVIX_HANDLE_CALL(tavix_get_user_position_calibration, s.at<bool>(0), s.at<int32_t>(1), s.at<bool>(2),
                      s.at<int16_t>(3), s.at<double>(4)),
    TAVIX_HANDLE_CALL(tavix_get_factory_position_calibration, s.at<bool>(0), s.at<int32_t>(1), s.at<bool>(2),
                      s.at<int16_t>(3), s.at<double>(4)),
    TAVIX_HANDLE_CALL(tavix_get_past_position_calibration, 1, s.at<bool>(0), s.at<int32_t>(1), s.at<bool>(2),
                      s.at<int16_t>(3), s.at<double>(4)),
    TAVIX_HANDLE_CALL(tavix_get_past_position_calibration_count, s.at<uint8_t>(0)),
    TAVIX_HANDLE_CALL(tavix_get_user_bore_diameter, s.at<bool>(0), s.at<bool>(1), s.at<double>(2)),
    TAVIX_HANDLE_CALL(tavix_get_factory_bore_diameter, s.at<bool>(0), s.at<bool>(1), s.at<double>(2)),
    TAVIX_HANDLE_CALL(tavix_get_past_bore_diameter, 1, s.at<bool>(0), s.at<bool>(1), s.at<double>(2)),
    TAVIX_HANDLE_CALL(tavix_get_past_bore_diameter_count, s.at<uint8_t>(0)),
    TAVIX_HANDLE_CALL(tavix_set_gain, 1, 1),
    TAVIX_HANDLE_CALL(tavix_get_gain, 1, s.at<uint8_t>(0)),
    TAVIX_HANDLE_CALL(tavix_set_mic_response, 1, 1),
    TAVIX_HANDLE_CALL(tavix_reset_preamp),
    TAVIX_HANDLE_CALL(tavix_reset_defaults),
    TAVIX_HANDLE_CALL(tavix_reset_setting, TAVIX_SETTING_1),
    TAVIX_HANDLE_CALL(tavix_get_settings, s.at<TAVIXSettings>(0)),
    TAVIX_HANDLE_CALL(tavix_get_plugin_serials, s.at<char>(0), 16),
    TAVIX_HANDLE_CALL(tavix_get_controller_serial, s.at<char>(0), 16),
    TAVIX_HANDLE_CALL(tavix_get_system_status, s.at<bool>(0), s.at<double>(1), s.at<double>(2), s.at<double>(3),
                      s.at<int>(4), s.at<uint8_t>(5), s.at<bool>(6), s.at<uint8_t>(7), s.at<uint8_t>(8)),
    TAVIX_HANDLE_CALL(tavix_is_system_ready, s.at<bool>(0), s.at<uint8_t>(1)),
    TAVIX_HANDLE_CALL(tavix_get_current_timestamp, s.at<unsigned long long>(0)),
    TAVIX_HANDLE_CALL(tavix_get_number_of_probes, s.at<uint8_t>(0), s.at<bool>(1), s.at<bool>(2)),
    TAVIX_HANDLE_CALL(tavix_is_probe_present, 1),
    TAVIX_HANDLE_CALL(tavix_get_probe_serial, 1, s.at<char>(0), 16),
    TAVIX_HANDLE_CALL(tavix_get_probe_service_date, 1, s.at<int>(0), s.at<int>(1), s.at<int>(2)),
    TAVIX_HANDLE_CALL(tavix_set_heater_temperature, 1, 1.5),
    TAVIX_HANDLE_CALL(tavix_get_heater_temperature, 1, s.at<double>(0), s.at<double>(1)),
    TAVIX_HANDLE_CALL(tavix_probe_set_read_rate, 1),
    TAVIX_HANDLE_CALL(tavix_reboot),
    TAVIX_HANDLE_CALL(tavix_reboot_to_bootloader),
    TAVIX_HANDLE_CALL(tavix_btldr_read_version, s.at<uint8_t>(0), s.at<uint8_t>(1)),
    TAVIX_HANDLE_CALL(tavix_btldr_erase_app),
    TAVIX_HANDLE_CALL(tavix_btldr_program_app, s.at<uint8_t>(0), 16),
    TAVIX_HANDLE_CALL(tavix_btldr_program_app_ascii, s.at<char>(0), 16),
    TAVIX_HANDLE_CALL(tavix_btldr_read_crc, 1, 1, s.at<unsigned short>(0)),
    TAVIX_HANDLE_CALL(tavix_btldr_jump_to_app),
    TAVIX_HANDLE_CALL(tavix_btldr_check_application, s.at<bool>(0), s.at<bool>(1), s.at<uint8_t>(2), s.at<uint8_t>(3)),
};
// clang-format on
#undef TAVIX_HANDLE_CALL

// A described query's export that the table above does not list, called
// through the query table with room for every output. The outputs start as
// zeros; whatever the export left that is not zero lands in the scratch
// space, so that the checks below see it written.
int32_t callQuery(const tavixqueries::Query& query, TAVIXLink* handle, Scratch& scratch) {
    tavixqueries::Value values[tavixqueries::mostFields];
    const int32_t status = query.call(handle, values);
    for (int i = 0; i < query.fieldCount; ++i) {
        const tavixqueries::Value& v = values[i];
        if (v.unsignedInteger != 0 || v.signedInteger != 0 || v.real != 0.0 || v.flag) *scratch.at<unsigned char>(i) ^= 0xFF;
    }
    return status;
}

struct Entry {
    const char* name;
    const HandleCall* call;            // an entry of the table above, or
    const tavixqueries::Query* query;  // a query of the description's that it lacks
    int32_t operator()(TAVIXLink* handle, Scratch& scratch) const {
        return call != nullptr ? call->call(handle, scratch) : callQuery(*query, handle, scratch);
    }
};

// The table above, and after it every export of a described query that it
// does not list: an export a new query adds is covered without an entry here.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> all = [] {
        std::vector<Entry> list;
        std::set<std::string> listed;
        for (const HandleCall& call : handleCalls) {
            list.push_back({call.name, &call, nullptr});
            listed.insert(call.name);
        }
        for (const tavixqueries::Query& query : tavixqueries::queries) {
            if (listed.count(query.exportName) == 0) list.push_back({query.exportName, nullptr, &query});
        }
        return list;
    }();
    return all;
}

// Memory the size of a link whose marker words are not the link's.
class FakeLink {
public:
    explicit FakeLink(unsigned char fill) : bytes(sizeof(TAVIXSystem::TAVIXLink), fill) {}
    TAVIXLink* handle() { return reinterpret_cast<TAVIXLink*>(bytes.data()); }
    bool unchanged(unsigned char fill) const {
        for (unsigned char b : bytes)
            if (b != fill) return false;
        return true;
    }

private:
    std::vector<unsigned char> bytes;
};

TAVIXSystem::TAVIXLink* internal(TAVIXLink* handle) { return reinterpret_cast<TAVIXSystem::TAVIXLink*>(handle); }

// The exports whose first parameter is a link handle, as the header declares them.
std::set<std::string> exportsTakingAHandle() {
    std::set<std::string> names;
#define TAVIX_EXPORT(name, parameters, bytes, handle, pointers)                                                        \
    if (handle) names.insert(#name);
    TAVIX_EXPORT_LIST(TAVIX_EXPORT)
#undef TAVIX_EXPORT
    return names;
}

// The names of `from` that `other` lacks, for a failure's message.
std::string lacking(const std::set<std::string>& from, const std::set<std::string>& other) {
    std::string names;
    for (const std::string& name : from)
        if (other.count(name) == 0) names += " " + name;
    return names.empty() ? " none" : names;
}

} // namespace

TEST(EntryFrameTest, OpenAndCloseRoundTrip) {
    TAVIXLink* first = nullptr;
    TAVIXLink* second = nullptr;
    ASSERT_EQ(tavix_open(&first), TAVIX_OK);
    ASSERT_EQ(tavix_open(&second), TAVIX_OK);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(tavix_is_connected(first), TAVIX_ERR_NOT_CONNECTED);

    EXPECT_EQ(tavix_close(&first), TAVIX_OK);
    EXPECT_EQ(first, nullptr);
    // The other link is untouched by closing the first.
    EXPECT_EQ(tavix_is_connected(second), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_EQ(tavix_close(&second), TAVIX_OK);
    EXPECT_EQ(second, nullptr);
}

TEST(EntryFrameTest, OpenAndCloseRefuseNullArguments) {
    EXPECT_EQ(tavix_open(nullptr), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(tavix_close(nullptr), TAVIX_ERR_INVALID_HANDLE);

    TAVIXLink* none = nullptr;
    EXPECT_EQ(tavix_close(&none), TAVIX_ERR_INVALID_HANDLE);
    EXPECT_EQ(none, nullptr);

    for (unsigned char fill : {0x00, 0x5A}) {
        SCOPED_TRACE(static_cast<int>(fill));
        FakeLink fake(fill);
        TAVIXLink* handle = fake.handle();
        EXPECT_EQ(tavix_close(&handle), TAVIX_ERR_INVALID_HANDLE);
        EXPECT_EQ(handle, fake.handle()) << "the host's variable was changed";
        EXPECT_TRUE(fake.unchanged(fill));
    }
}

TEST(EntryFrameTest, LibraryVersion) {
    EXPECT_EQ(tavix_get_library_version(nullptr, nullptr, nullptr, nullptr), TAVIX_OK);
    int major = -1, minor = -1, build = -1, revision = -1;
    EXPECT_EQ(tavix_get_library_version(&major, &minor, &build, &revision), TAVIX_OK);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(build, 39);
    EXPECT_EQ(revision, 0);
    int onlyMinor = -1;
    EXPECT_EQ(tavix_get_library_version(nullptr, &onlyMinor, nullptr, nullptr), TAVIX_OK);
    EXPECT_EQ(onlyMinor, 1);
}

TEST(EntryFrameTest, LastErrorDescriptionOfAFreshLink) {
    TAVIXLink* link = nullptr;
    ASSERT_EQ(tavix_open(&link), TAVIX_OK);
    EXPECT_EQ(tavix_get_last_err_desc(link, nullptr, 10), TAVIX_OK);
    char text[8];
    std::memset(text, '#', sizeof(text));
    EXPECT_EQ(tavix_get_last_err_desc(link, text, 0), TAVIX_OK);
    EXPECT_EQ(tavix_get_last_err_desc(link, text, -1), TAVIX_OK);
    for (char c : text) EXPECT_EQ(c, '#');
    EXPECT_EQ(tavix_get_last_err_desc(link, text, sizeof(text)), TAVIX_OK);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(tavix_close(&link), TAVIX_OK);
}

// An export added to the header without an entry in the handle table (or a
// query of the description) would go untested for unusable handles: the
// entries hold each of them once.
TEST(EntryFrameTest, TheHandleTableHoldsEveryExportThatTakesAHandle) {
    std::set<std::string> tabled;
    for (const Entry& entry : entries()) EXPECT_TRUE(tabled.insert(entry.name).second) << entry.name << " twice";
    const std::set<std::string> exported = exportsTakingAHandle();
    EXPECT_TRUE(tabled == exported) << "not in the table:" << lacking(exported, tabled)
                                    << "\nin the table, not taking a handle:" << lacking(tabled, exported);
}

TEST(EntryFrameTest, EveryHandleTakingExportRefusesAnUnusableHandle) {
    TAVIXLink* real = nullptr;
    ASSERT_EQ(tavix_open(&real), TAVIX_OK);
    TAVIXSystem::TAVIXLink* link = internal(real);

    for (const Entry& entry : entries()) {
        SCOPED_TRACE(entry.name);
        const Scratch before;
        {
            Scratch scratch;
            EXPECT_EQ(entry(nullptr, scratch), TAVIX_ERR_INVALID_HANDLE) << "null handle";
            EXPECT_TRUE(scratch == before) << "null handle: an output was written";
        }
        for (unsigned char fill : {0x00, 0x5A}) {
            FakeLink fake(fill);
            Scratch scratch;
            EXPECT_EQ(entry(fake.handle(), scratch), TAVIX_ERR_INVALID_HANDLE) << "fake filled " << int(fill);
            EXPECT_TRUE(scratch == before) << "fake: an output was written";
            EXPECT_TRUE(fake.unchanged(fill)) << "fake: its memory was written";
        }
        // A real link with one marker word spoiled counts as unusable too.
        for (int word = 0; word < 2; ++word) {
            const unsigned int kept = LinkAccess::cookie(*link)[word];
            LinkAccess::cookie(*link)[word] = ~kept;
            Scratch scratch;
            EXPECT_EQ(entry(real, scratch), TAVIX_ERR_INVALID_HANDLE) << "marker word " << word;
            EXPECT_TRUE(scratch == before) << "spoiled link: an output was written";
            LinkAccess::cookie(*link)[word] = kept;
        }
    }

    // The link was left exactly as it was.
    EXPECT_EQ(tavix_is_connected(real), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_FALSE(LinkAccess::connected(*link));
    EXPECT_TRUE(LinkAccess::selectByIndex(*link));
    EXPECT_EQ(LinkAccess::selectedIndex(*link), 0);
    EXPECT_EQ(LinkAccess::selectedSerial(*link), nullptr);
    EXPECT_EQ(LinkAccess::dataReadTimeout(*link), 1000);
    EXPECT_EQ(LinkAccess::pipe1WriteTimeout(*link), 1000);
    EXPECT_EQ(LinkAccess::maxProbeQueueLength(*link), 60u);
    EXPECT_EQ(LinkAccess::maxEventQueueLength(*link), 60u);
    EXPECT_EQ(LinkAccess::notificationHandle(*link), nullptr);
    EXPECT_EQ(tavix_close(&real), TAVIX_OK);
}
