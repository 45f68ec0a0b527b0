// Bad input at the boundary, from the host and from the instrument: handles
// that point somewhere into a link, null outputs, zero, negative and huge
// lengths, texts without a terminator, and garbage on both IN pipes while
// commands run. The library answers with statuses; it neither crashes nor
// writes or reads past what it was given (the sanitizer builds run these
// with every buffer exactly as large as its length says).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TAVIXExportList.h"
#include "TAVIXQueryTable.h"
#include "e2e/StressSupport.h"
#include "link/TAVIXLink.h"
#include "support/SimLink.h"

using tavixtest::isDerivedCommandId;
using tavixtest::Packet;
using tavixtest::packet;
using tavixtest::runDerivedCommand;
using tavixtest::scaled;
using tavixtest::SimLink;
using tavixtest::waitFor;

namespace {

const unsigned char UNTOUCHED = 0x5A;

// Heap memory of exactly `size` bytes (at least one), filled with UNTOUCHED,
// so that a sanitizer sees any access beyond `size`.
class Buffer {
public:
    explicit Buffer(size_t size) : size_(size), bytes_(new char[size > 0 ? size : 1]) {
        std::memset(bytes_.get(), UNTOUCHED, size > 0 ? size : 1);
    }
    char* get() { return bytes_.get(); }
    std::string text() const { return std::string(bytes_.get(), strnlen(bytes_.get(), size_)); }
    bool terminated() const { return strnlen(bytes_.get(), size_) < size_; }
    // Whether the bytes from `from` on are as they were.
    bool untouchedFrom(size_t from) const {
        for (size_t i = from; i < (size_ > 0 ? size_ : 1); ++i) {
            if (static_cast<unsigned char>(bytes_[i]) != UNTOUCHED) return false;
        }
        return true;
    }

private:
    size_t size_;
    std::unique_ptr<char[]> bytes_;
};

class Robustness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(t.connectStatus, TAVIX_OK);
        tavixsim_set_stream_rate(t.sim, 0);
        ASSERT_EQ(tavixsim_set_derived_answers(t.sim, 1), 0);
        ASSERT_EQ(tavixsim_set_probe_count(t.sim, 2), 0);
    }

    // The next request is answered with this packet.
    void answerWith(const Packet& answer) { t.scriptAnswer({answer}); }

    SimLink t;
};

} // namespace

// ---- Handles -----------------------------------------------------------------

TEST_F(Robustness, AddressesInsideALiveLinkAreRefusedAsHandles) {
    unsigned char* start = reinterpret_cast<unsigned char*>(t.handle);
    std::vector<TAVIXLink*> handles;
    for (size_t offset = 1; offset < alignof(TAVIXSystem::TAVIXLink); ++offset)
        handles.push_back(reinterpret_cast<TAVIXLink*>(start + offset));
    // Small odd numbers are no addresses at all; they are refused unread.
    handles.push_back(reinterpret_cast<TAVIXLink*>(static_cast<uintptr_t>(1)));
    handles.push_back(reinterpret_cast<TAVIXLink*>(static_cast<uintptr_t>(0x33)));

    for (TAVIXLink* handle : handles) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(handle));
        Buffer text(16);
        TAVIXProbeMeasurement measurement;
        std::memset(&measurement, UNTOUCHED, sizeof measurement);
        double first = 1.5, second = 2.5;
        EXPECT_EQ(tavix_is_connected(handle), TAVIX_ERR_INVALID_HANDLE);
        EXPECT_EQ(tavix_get_last_err_desc(handle, text.get(), 16), TAVIX_ERR_INVALID_HANDLE);
        EXPECT_EQ(tavix_probe_dequeue_reading(handle, &measurement), TAVIX_ERR_INVALID_HANDLE);
        EXPECT_EQ(tavix_get_heater_temperature(handle, 1, &first, &second), TAVIX_ERR_INVALID_HANDLE);
        EXPECT_EQ(tavix_disconnect(handle), TAVIX_ERR_INVALID_HANDLE);
        TAVIXLink* copy = handle;
        EXPECT_EQ(tavix_close(&copy), TAVIX_ERR_INVALID_HANDLE);
        EXPECT_EQ(copy, handle);
        EXPECT_TRUE(text.untouchedFrom(0));
        EXPECT_EQ(reinterpret_cast<unsigned char*>(&measurement)[0], UNTOUCHED);
        EXPECT_EQ(first, 1.5);
        EXPECT_EQ(second, 2.5);
    }
    // The link itself was not disturbed.
    EXPECT_EQ(tavix_is_connected(t.handle), TAVIX_OK);
    bool matches = false;
    EXPECT_EQ(runDerivedCommand(t.handle, 0, 3, matches), TAVIX_OK);
    EXPECT_TRUE(matches);
}

// ---- Null outputs --------------------------------------------------------------

namespace {

struct NullCall {
    const char* name;
    int32_t (*call)(TAVIXLink* handle);
    int32_t expected;
};

TAVIXEvent eventOfType(int32_t type) {
    TAVIXEvent event;
    std::memset(&event, 0, sizeof event);
    event.type = type;
    event.data[3] = 1; // a settings event with one 1-byte element of setting 0
    return event;
}

// clang-format off
#define TAVIX_NULL_CALL(expected, name, ...) {#name, [](TAVIXLink* h) { return (void)h, name(__VA_ARGS__); }, expected}
const NullCall nullCalls[] = {
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_library_version, nullptr, nullptr, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_last_err_desc, h, nullptr, 16),
    TAVIX_NULL_CALL(1, tavix_find_devices, nullptr, 64),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_selected_serial, h, nullptr, 16),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_version, h, nullptr, nullptr, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_ERR_NO_MEASUREMENT, tavix_probe_dequeue_reading, h, nullptr),
    TAVIX_NULL_CALL(TAVIX_ERR_NO_MEASUREMENT, tavix_probe_get_latest_reading, h, nullptr),
    TAVIX_NULL_CALL(TAVIX_ERR_NO_EVENT, tavix_event_dequeue, h, nullptr),
    TAVIX_NULL_CALL(TAVIX_ERR_NO_EVENT, tavix_event_get_latest, h, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_event_settings_update, eventOfType(TAVIX_EVENT_SETTINGS), nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_event_get_probe_details, eventOfType(TAVIX_EVENT_PROBE_DETAILS), nullptr, nullptr,
                    16, nullptr, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_calibrator_bounds, h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_position_set, h, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_calibrator_positions, h, TAVIX_UNIT_MILLIMETRE, 4, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_calibrator_positions_steps, h, 5, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_calibrator_position_settings, h, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_calibrator_calibration, h, nullptr, nullptr, nullptr, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_user_position_calibration, h, nullptr, nullptr, nullptr, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_factory_position_calibration, h, nullptr, nullptr, nullptr, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_past_position_calibration, h, 1, nullptr, nullptr, nullptr, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_past_position_calibration_count, h, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_user_bore_diameter, h, nullptr, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_factory_bore_diameter, h, nullptr, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_past_bore_diameter, h, 1, nullptr, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_past_bore_diameter_count, h, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_gain, h, 1, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_settings, h, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_plugin_serials, h, nullptr, 64),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_controller_serial, h, nullptr, 64),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_system_status, h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_is_system_ready, h, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_current_timestamp, h, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_number_of_probes, h, nullptr, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_probe_serial, h, 1, nullptr, 64),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_probe_service_date, h, 1, nullptr, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_get_heater_temperature, h, 1, nullptr, nullptr),
};
// The bootloader's queries, with the instrument in its bootloader.
const NullCall nullBootloaderCalls[] = {
    TAVIX_NULL_CALL(TAVIX_OK, tavix_btldr_read_version, h, nullptr, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_btldr_read_crc, h, 0, 16, nullptr),
    TAVIX_NULL_CALL(TAVIX_OK, tavix_btldr_check_application, h, nullptr, nullptr, nullptr, nullptr),
};
#undef TAVIX_NULL_CALL
// clang-format on

// The table above, and after it the export of every described query that it
// does not list, with every output null (the query table's call): an export
// a new query adds is covered without an entry here.
const std::vector<NullCall>& applicationNullCalls() {
    static const std::vector<NullCall> all = [] {
        std::vector<NullCall> list(std::begin(nullCalls), std::end(nullCalls));
        std::set<std::string> listed;
        for (const NullCall& entry : nullCalls) listed.insert(entry.name);
        for (const NullCall& entry : nullBootloaderCalls) listed.insert(entry.name);
        for (const tavixqueries::Query& query : tavixqueries::queries) {
            if (listed.count(query.exportName) == 0) list.push_back({query.exportName, query.callWithNullOutputs, TAVIX_OK});
        }
        return list;
    }();
    return all;
}

// The exports with pointer parameters besides the handle that are in neither
// table: what they point to is read, not written (or, for open and close,
// is the handle's own place, whose null is refused with -2).
const char* const pointerInputsOnly[] = {"tavix_open",
                                         "tavix_close",
                                         "tavix_select_serial",
                                         "tavix_register_for_events",
                                         "tavix_btldr_program_app",
                                         "tavix_btldr_program_app_ascii"};

// The names of `from` that `other` lacks, for a failure's message.
std::string lacking(const std::set<std::string>& from, const std::set<std::string>& other) {
    std::string names;
    for (const std::string& name : from)
        if (other.count(name) == 0) names += " " + name;
    return names.empty() ? " none" : names;
}

} // namespace

TEST_F(Robustness, NullOutputsAreSkipped) {
    // The instrument's answers to these queries are sane ones, derived from
    // the requests: only the null outputs are unusual.
    for (const NullCall& entry : applicationNullCalls()) EXPECT_EQ(entry.call(t.handle), entry.expected) << entry.name;
    ASSERT_EQ(tavixsim_set_mode(t.sim, 1), 0);
    for (const NullCall& entry : nullBootloaderCalls) EXPECT_EQ(entry.call(t.handle), entry.expected) << entry.name;
}

// An export added to the header with an output pointer must be in one of the
// tables above or be a described query's (or be named as one that only reads
// what it is given).
TEST(RobustnessTables, NullOutputsCoverEveryExportWithAPointerBesidesItsHandle) {
    std::set<std::string> withPointers;
#define TAVIX_EXPORT(name, parameters, bytes, handle, pointers)                                                        \
    if ((pointers) > 0) withPointers.insert(#name);
    TAVIX_EXPORT_LIST(TAVIX_EXPORT)
#undef TAVIX_EXPORT
    std::set<std::string> tabled;
    for (const char* name : pointerInputsOnly) EXPECT_TRUE(tabled.insert(name).second) << name << " twice";
    for (const NullCall& entry : applicationNullCalls())
        EXPECT_TRUE(tabled.insert(entry.name).second) << entry.name << " twice";
    for (const NullCall& entry : nullBootloaderCalls)
        EXPECT_TRUE(tabled.insert(entry.name).second) << entry.name << " twice";
    EXPECT_TRUE(tabled == withPointers) << "in no table:" << lacking(withPointers, tabled)
                                        << "\ntabled, not an export with pointers:" << lacking(tabled, withPointers);
}

// ---- Lengths ---------------------------------------------------------------------

namespace {

// An export that writes a text into a buffer of a given length, what it
// writes there, and how many bytes at most it writes whatever the length.
struct TextCall {
    const char* name;
    int32_t (*call)(TAVIXLink* handle, char* text, int length);
    int32_t expected;
    const char* text;
    size_t mostWritten;
};

const char SELECTED_SERIAL[] = "TST0001"; // the SimLink instrument's
const char CONTROLLER_SERIAL[] = "D1";    // derived: seed 0, field 1

// clang-format off
const TextCall textCalls[] = {
    {"tavix_get_last_err_desc", [](TAVIXLink* h, char* s, int n) { return tavix_get_last_err_desc(h, s, n); },
     TAVIX_OK, "", 59},
    {"tavix_get_selected_serial", [](TAVIXLink* h, char* s, int n) { return tavix_get_selected_serial(h, s, n); },
     TAVIX_OK, SELECTED_SERIAL, sizeof SELECTED_SERIAL},
    {"tavix_find_devices", [](TAVIXLink*, char* s, int n) { return tavix_find_devices(s, n); },
     1, SELECTED_SERIAL, sizeof SELECTED_SERIAL},
    {"tavix_get_controller_serial", [](TAVIXLink* h, char* s, int n) { return tavix_get_controller_serial(h, s, n); },
     TAVIX_OK, CONTROLLER_SERIAL, 62},
    {"tavix_get_probe_serial", [](TAVIXLink* h, char* s, int n) { return tavix_get_probe_serial(h, 1, s, n); },
     TAVIX_OK, "D101", 61},
    // Two packets of serials: their payloads and the terminator.
    {"tavix_get_plugin_serials", [](TAVIXLink* h, char* s, int n) { return tavix_get_plugin_serials(h, s, n); },
     TAVIX_OK, nullptr, 2 * 61 + 1},
};
// clang-format on

const std::string pluginSerials(80, 'P');

} // namespace

TEST_F(Robustness, TextLengthsOfZeroNegativeAndHuge) {
    ASSERT_EQ(tavixsim_set_plugin_serials(t.sim, pluginSerials.c_str()), 0);
    for (const TextCall& entry : textCalls) {
        SCOPED_TRACE(entry.name);
        const std::string expected = entry.text != nullptr ? entry.text : pluginSerials;
        // No room: nothing is written, and the call answers as it always does.
        for (int length : {0, -1, INT_MIN}) {
            Buffer buffer(8);
            EXPECT_EQ(entry.call(t.handle, buffer.get(), length), entry.expected) << "length " << length;
            EXPECT_TRUE(buffer.untouchedFrom(0)) << "length " << length;
        }
        // A length far beyond anything the text needs: the whole text, and
        // never more than the most the export ever writes.
        Buffer buffer(4096);
        EXPECT_EQ(entry.call(t.handle, buffer.get(), INT_MAX), entry.expected);
        EXPECT_EQ(buffer.text(), expected);
        EXPECT_TRUE(buffer.untouchedFrom(entry.mostWritten));
    }

    // Selecting beyond either end of the list selects nothing.
    for (int index : {-1, INT_MIN, INT_MAX, 1}) {
        TAVIXLink* other = nullptr;
        ASSERT_EQ(tavix_open(&other), TAVIX_OK);
        EXPECT_EQ(tavix_select_index(other, index), TAVIX_OK);
        EXPECT_EQ(tavix_connect(other), TAVIX_ERR_NOT_FOUND) << index;
        Buffer serial(16);
        EXPECT_EQ(tavix_get_selected_serial(other, serial.get(), 16), TAVIX_ERR_NOT_FOUND) << index;
        EXPECT_EQ(tavix_close(&other), TAVIX_OK);
    }

    // The largest queue bound is a bound like any other.
    EXPECT_EQ(tavix_probe_set_max_queue_length(t.handle, UINT32_MAX), TAVIX_OK);
    ASSERT_EQ(tavixsim_flood_measurements(t.sim, 3), 0);
    EXPECT_TRUE(waitFor([&] { return tavix_probe_get_queue_count(t.handle) == 3; }));

    // Records: an empty one and lengths that the record's own count
    // contradicts are refused without reading past the first byte or
    // sending anything.
    tavixsim_log_clear(t.sim);
    std::unique_ptr<uint8_t[]> record(new uint8_t[1]{0x00});
    EXPECT_EQ(tavix_btldr_program_app(t.handle, record.get(), 0), TAVIX_ERR_BTLDR_NO_DATA);
    for (unsigned int length : {0xFFFFFFFFu, 0x80000000u, 0x10005u})
        EXPECT_EQ(tavix_btldr_program_app(t.handle, record.get(), length), TAVIX_ERR_BTLDR_BAD_RECORD) << length;
    EXPECT_EQ(tavix_btldr_program_app_ascii(t.handle, reinterpret_cast<char*>(record.get()), 0),
              TAVIX_ERR_BTLDR_NO_DATA);
    EXPECT_EQ(tavixsim_writes(t.sim), 0);

    // A probe serial buffer without room receives nothing; the rest does.
    TAVIXEvent details = eventOfType(TAVIX_EVENT_PROBE_DETAILS);
    const uint8_t head[] = {0x02, 'S', 'E', 'R', 'I', 'A', 'L'}; // probe 2 and its serial
    std::memcpy(details.data, head, sizeof head);
    for (int length : {0, -1, INT_MIN}) {
        Buffer serial(8);
        uint8_t probe = 0;
        EXPECT_EQ(tavix_event_get_probe_details(details, &probe, serial.get(), length, nullptr, nullptr, nullptr),
                  TAVIX_OK);
        EXPECT_EQ(probe, 2);
        EXPECT_TRUE(serial.untouchedFrom(0)) << length;
    }
}

// ---- Texts without a terminator ----------------------------------------------------

TEST_F(Robustness, UnterminatedTextsAreReadNoFurtherThanTheirBounds) {
    // A probe details event whose serial fills its 9-byte field.
    TAVIXEvent details = eventOfType(TAVIX_EVENT_PROBE_DETAILS);
    const uint8_t head[] = {0x03, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 0x7F, 0x7F, 0x7F, 0x7F};
    std::memcpy(details.data, head, sizeof head);
    // Serials the instrument sends filling their fields: 61 bytes from
    // byte 3 (controller), 60 from byte 4 (probe).
    Packet controller = packet({0xA5, 0xE5, 0x00});
    Packet probe = packet({0xA5, 0xE3, 0x00, 0x01});
    for (int i = 3; i < 64; ++i) controller[i] = static_cast<uint8_t>('A' + i % 26);
    for (int i = 4; i < 64; ++i) probe[i] = static_cast<uint8_t>('a' + i % 26);
    const std::string controllerText(controller.begin() + 3, controller.end());
    const std::string probeText(probe.begin() + 4, probe.end());

    for (size_t length = 1; length <= 66; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const int n = static_cast<int>(length);
        {
            Buffer serial(length);
            EXPECT_EQ(tavix_event_get_probe_details(details, nullptr, serial.get(), n, nullptr, nullptr, nullptr),
                      TAVIX_OK);
            EXPECT_TRUE(serial.terminated());
            EXPECT_EQ(serial.text(), std::string("ABCDEFGHI").substr(0, length - 1));
        }
        {
            answerWith(controller);
            Buffer serial(length);
            EXPECT_EQ(tavix_get_controller_serial(t.handle, serial.get(), n), TAVIX_OK);
            EXPECT_TRUE(serial.terminated());
            EXPECT_EQ(serial.text(), controllerText.substr(0, length - 1));
        }
        {
            answerWith(probe);
            Buffer serial(length);
            EXPECT_EQ(tavix_get_probe_serial(t.handle, 1, serial.get(), n), TAVIX_OK);
            EXPECT_TRUE(serial.terminated());
            EXPECT_EQ(serial.text(), probeText.substr(0, length - 1));
        }
    }

    // A selected serial longer than any buffer the host offers.
    const std::string longSerial(100, 'S');
    std::vector<char> serialArgument(longSerial.begin(), longSerial.end());
    serialArgument.push_back('\0');
    TAVIXLink* other = nullptr;
    ASSERT_EQ(tavix_open(&other), TAVIX_OK);
    ASSERT_EQ(tavix_select_serial(other, serialArgument.data()), TAVIX_OK);
    for (size_t length : {size_t(1), size_t(2), size_t(50), size_t(100), size_t(101)}) {
        Buffer serial(length);
        EXPECT_EQ(tavix_get_selected_serial(other, serial.get(), static_cast<int>(length)), TAVIX_OK);
        EXPECT_EQ(serial.text(), longSerial.substr(0, length - 1)) << length;
    }
    EXPECT_EQ(tavix_close(&other), TAVIX_OK);

    // A record text is bounded by its length, not by a terminator: the same
    // record, alone in its buffer or followed by other bytes, is programmed
    // alike.
    ASSERT_EQ(tavixsim_set_mode(t.sim, 1), 0);
    const std::string record = ":0400100001020304E2";
    for (const std::string& behind : {std::string(), std::string("\r\n"), std::string("#garbage")}) {
        const std::string whole = record + behind;
        Buffer text(whole.size());
        std::memcpy(text.get(), whole.data(), whole.size());
        const unsigned int length = static_cast<unsigned int>(behind == "#garbage" ? record.size() : whole.size());
        ASSERT_EQ(tavix_btldr_erase_app(t.handle), TAVIX_OK);
        EXPECT_EQ(tavix_btldr_program_app_ascii(t.handle, text.get(), length), TAVIX_OK) << '"' << behind << '"';
    }
    uint8_t flash[4] = {};
    ASSERT_EQ(tavixsim_flash_read(t.sim, 0x10, flash, 4), 0);
    EXPECT_EQ(flash[0], 1);
    EXPECT_EQ(flash[3], 4);
}

// ---- Garbage from the instrument -------------------------------------------------

namespace {

// xorshift32: the same garbage on every run and platform.
class Garbage {
public:
    explicit Garbage(uint32_t seed) : state_(seed) {}
    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

    // One transfer for IN 0x81 or 0x82: random bytes of a random length, half
    // of them with the sync byte. On IN 0x81 they never carry the identifier
    // of a command the test sends, so that garbage cannot pass for a derived
    // answer; many are status packets (code 0xFF with text to the end).
    std::vector<uint8_t> transfer(int pipe) {
        std::vector<uint8_t> bytes(next() % 65);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(next());
        if (bytes.size() < 3 || (next() & 1) != 0) return bytes;
        bytes[0] = 0xA5;
        if (pipe == 0x81) {
            const uint32_t pick = next() % 4;
            if (pick == 0) {
                bytes[1] = 0xEC;
                if ((next() & 1) != 0) bytes[2] = 0xFF;
            }
            while (isDerivedCommandId(bytes[1])) bytes[1] = static_cast<uint8_t>(next());
        } else {
            bytes[1] = static_cast<uint8_t>(next() % 6); // measurements and every event class
            bytes[2] = static_cast<uint8_t>(next() % 3);
        }
        return bytes;
    }

private:
    uint32_t state_;
};

const std::set<int32_t> commandStatuses = {TAVIX_OK,
                                           TAVIX_ERR_READ_TIMEOUT,
                                           TAVIX_ERR_BAD_SYNC,
                                           TAVIX_ERR_BAD_RESPONSE,
                                           TAVIX_ERR_INVALID_PARAMETER,
                                           TAVIX_ERR_DEVICE_CODE_3,
                                           TAVIX_ERR_DEVICE_CODE_4,
                                           TAVIX_ERR_DEVICE_CODE_5,
                                           TAVIX_ERR_DEVICE_CODE_6,
                                           TAVIX_ERR_DEVICE_CODE_7,
                                           TAVIX_ERR_DEVICE_MESSAGE};

} // namespace

TEST_F(Robustness, GarbageOnBothInPipesWhileCommandsRunGivesStatusesOnly) {
    ASSERT_EQ(tavix_set_read_timeout(t.handle, 300), TAVIX_OK);
    const int transfers = scaled(4000);
    std::atomic<bool> injecting{true};
    std::thread injector([&] {
        Garbage garbage(0x5EED);
        for (int i = 0; i < transfers; ++i) {
            const int pipe = (i & 1) != 0 ? 0x81 : 0x82;
            const std::vector<uint8_t> bytes = garbage.transfer(pipe);
            tavixsim_inject(t.sim, pipe, bytes.data(), static_cast<int>(bytes.size()));
        }
        injecting = false;
    });

    std::set<int32_t> unexpected;
    int wrongAnswers = 0, commands = 0, events = 0;
    std::vector<std::string> badTexts;
    const int minimumCommands = scaled(300);
    for (; injecting.load() || commands < minimumCommands; ++commands) {
        bool matches = false;
        const int32_t status = runDerivedCommand(t.handle, commands, static_cast<uint8_t>(commands), matches);
        if (commandStatuses.count(status) == 0) unexpected.insert(status);
        if (status == TAVIX_OK && !matches) ++wrongAnswers;
        if (status == TAVIX_ERR_DEVICE_MESSAGE) {
            Buffer text(64);
            tavix_get_last_err_desc(t.handle, text.get(), 64);
            if (!text.terminated() || text.text().size() > 58) badTexts.push_back(text.text());
        }
        // What garbage made of the event pipe is records the host can
        // interpret, or refuse to.
        TAVIXEvent event;
        while (tavix_event_dequeue(t.handle, &event) == TAVIX_OK) {
            ++events;
            TAVIXSettings settings;
            TAVIXPositionSettings positions;
            const int32_t update = tavix_event_settings_update(event, &settings, &positions);
            if (update != TAVIX_OK && update != TAVIX_ERR_WRONG_EVENT) unexpected.insert(update);
            Buffer serial(10);
            uint8_t probe = 0;
            int32_t values[3];
            const int32_t details =
                tavix_event_get_probe_details(event, &probe, serial.get(), 10, &values[0], &values[1], &values[2]);
            if (details != TAVIX_OK && details != TAVIX_ERR_WRONG_EVENT) unexpected.insert(details);
            if (event.type == TAVIX_EVENT_PROBE_DETAILS && !serial.terminated()) badTexts.push_back(serial.text());
        }
        TAVIXProbeMeasurement measurement;
        while (tavix_probe_dequeue_reading(t.handle, &measurement) == TAVIX_OK) {
        }
    }
    injector.join();

    EXPECT_TRUE(unexpected.empty()) << "first unexpected status: " << *unexpected.begin();
    EXPECT_EQ(wrongAnswers, 0);
    EXPECT_TRUE(badTexts.empty()) << "first: " << badTexts[0];
    // Some of the garbage is well-formed events; all of it has been read
    // once the last one has arrived.
    EXPECT_TRUE(waitFor([&] {
        TAVIXEvent event;
        while (tavix_event_dequeue(t.handle, &event) == TAVIX_OK) ++events;
        return events > 0;
    }));
    // Once the garbage has been read, the link answers as before.
    EXPECT_TRUE(waitFor([&] {
        bool matches = false;
        return runDerivedCommand(t.handle, 0, 42, matches) == TAVIX_OK && matches;
    }));
    EXPECT_EQ(tavix_is_connected(t.handle), TAVIX_OK);
}
