// The library, unchanged, on the libusb backend: everything through the
// exports, against an emulated instrument whose device side shows the
// exact bytes that went over the wire.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "BackendFixture.h"

namespace usbtest {

namespace {

std::string attachedList() {
    char text[256] = {};
    int32_t count = tavix_find_devices(text, sizeof text);
    return std::to_string(count) + ":" + text;
}

// The system's error number for a refused open.
const int accessDenied = 5;

// The settings record that a gain change reports.
const uint8_t gainSetting = 2;

uint32_t sequenceOf(const TAVIXProbeMeasurement& m) { return static_cast<uint32_t>(m.value4); }

} // namespace

TEST_F(BackendTest, FindsInstrumentsInBusOrderAndConnectsToTheSelectedSerial) {
    InstrumentSetup second;
    second.serial = "tvx00777"; // as the device reports it; listed upper case
    second.device = 3;
    second.ports = "4";
    second.sysfsSerial = false; // read from the string descriptor instead
    EmulatedInstrument& other = plug(second);
    expectAttached(2);
    EXPECT_EQ(attachedList(), "2:TVX00001,TVX00777");

    char serial[] = "TVX00777";
    ASSERT_EQ(tavix_select_serial(link, serial), TAVIX_OK);
    ASSERT_EQ(tavix_connect(link), TAVIX_OK);
    EXPECT_FALSE(other.written().empty()) << "the version query went to the selected instrument";
    EXPECT_TRUE(device().written().empty()) << "nothing went to the other one";
    EXPECT_EQ(other.claimedInterfaces(), 1);
}

TEST_F(BackendTest, VersionTextsQueriesAndCommandsCarryTheExactBytes) {
    connect();
    char texts[4][64] = {};
    ASSERT_EQ(tavix_get_version(link, texts[0], texts[1], texts[2], texts[3]), TAVIX_OK);
    EXPECT_STREQ(texts[0], "TAVIX Controller");
    EXPECT_STREQ(texts[2], "0.1.4");

    device().clearWritten();
    double first = 0, second = 0;
    ASSERT_EQ(tavix_get_heater_temperature(link, 2, &first, &second), TAVIX_OK);
    ASSERT_EQ(tavix_set_gain(link, 1, 3), TAVIX_OK);
    uint8_t gain = 0;
    ASSERT_EQ(tavix_get_gain(link, 1, &gain), TAVIX_OK);
    EXPECT_EQ(gain, 3);
    std::vector<Packet> written = device().written();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0], packet({0xA5, 0x0E, 0x00, 0x02}));
    EXPECT_EQ(written[1], packet({0xA5, 0x01, 0x00, 0x01, 0x03}));
}

TEST_F(BackendTest, MeasurementsAndEventsArriveInOrderWithNoneLost) {
    connect();
    ASSERT_EQ(tavix_probe_set_max_queue_length(link, 100000), TAVIX_OK);
    ASSERT_EQ(tavix_probe_set_read_rate(link, 400), TAVIX_OK);
    // Settings events in between: every gain change reports one.
    const size_t changes = 6;
    for (size_t i = 0; i < changes; ++i) ASSERT_EQ(tavix_set_gain(link, 1, 1 + i % 2), TAVIX_OK) << i;

    std::vector<TAVIXProbeMeasurement> measurements;
    std::vector<TAVIXEvent> gainEvents;
    ASSERT_TRUE(eventually([&] {
        TAVIXProbeMeasurement m;
        while (tavix_probe_dequeue_reading(link, &m) == TAVIX_OK) measurements.push_back(m);
        TAVIXEvent e;
        while (tavix_event_dequeue(link, &e) == TAVIX_OK) {
            if (e.type == TAVIX_EVENT_SETTINGS && e.data[0] == gainSetting) gainEvents.push_back(e);
        }
        return measurements.size() >= 200 && gainEvents.size() >= changes;
    }));
    for (size_t i = 1; i < measurements.size(); ++i) {
        ASSERT_EQ(sequenceOf(measurements[i]), sequenceOf(measurements[i - 1]) + 1) << "at " << i;
        ASSERT_GT(measurements[i].timeStamp, measurements[i - 1].timeStamp) << "at " << i;
    }
    ASSERT_EQ(gainEvents.size(), changes);
    for (size_t i = 1; i < gainEvents.size(); ++i) EXPECT_GT(gainEvents[i].timeStamp, gainEvents[i - 1].timeStamp);
}

TEST_F(BackendTest, AnInstrumentThatNeverAnswersTimesOut) {
    connect();
    ASSERT_EQ(tavix_set_read_timeout(link, 150), TAVIX_OK);
    device().setSilent(true);
    double a = 0, b = 0;
    EXPECT_EQ(tavix_get_heater_temperature(link, 1, &a, &b), TAVIX_ERR_READ_TIMEOUT);
    device().setSilent(false);
    EXPECT_EQ(tavix_get_heater_temperature(link, 1, &a, &b), TAVIX_OK) << "the link works on";
}

TEST_F(BackendTest, DisconnectEndsBothBlockedReadsAtOnce) {
    connect();
    // Both readers wait in reads of 30 s: nothing is due on either pipe.
    ASSERT_TRUE(eventually([this] { return device().pendingReads(0x81) == 1 && device().pendingReads(0x82) == 1; }));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tavix_disconnect(link), TAVIX_OK);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // Cancelled, not waited out: far below the reads' 30 s.
    EXPECT_LT(ms, 5000.0);
    RecordProperty("disconnect_ms", std::to_string(ms));
    EXPECT_EQ(device().pendingReads(0x81) + device().pendingReads(0x82), 0);
    EXPECT_EQ(tavix_is_connected(link), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_EQ(device().claimedInterfaces(), 0);
}

TEST_F(BackendTest, UnplugDuringACommandAndWhileStreaming) {
    connect();
    ASSERT_EQ(tavix_set_read_timeout(link, 500), TAVIX_OK);
    ASSERT_EQ(tavix_probe_set_read_rate(link, 200), TAVIX_OK);
    ASSERT_TRUE(eventually([this] { return tavix_probe_get_queue_count(link) > 5; }));

    // The command's request goes out, its answer never comes: the device
    // leaves while the command waits.
    device().setSilent(true);
    device().clearWritten();
    std::future<int32_t> command = std::async(std::launch::async, [this] {
        double a = 0, b = 0;
        return tavix_get_heater_temperature(link, 1, &a, &b);
    });
    ASSERT_TRUE(eventually([this] { return device().written().size() == 1; }));
    device().unplug();
    int32_t status = command.get();
    EXPECT_TRUE(status == TAVIX_ERR_READ_TIMEOUT || status == TAVIX_ERR_LINK_CLOSED) << status;
    expectAttached(0);

    // Nothing more arrives; commands fail with a status of their own.
    tavix_probe_flush_queue(link);
    double a = 0, b = 0;
    status = tavix_get_heater_temperature(link, 1, &a, &b);
    EXPECT_NE(status, TAVIX_OK);
    EXPECT_EQ(tavix_probe_get_queue_count(link), 0);
    EXPECT_EQ(tavix_connect(link), TAVIX_ERR_NOT_FOUND);
}

TEST_F(BackendTest, ReplugAndReconnect) {
    connect();
    device().unplug();
    expectAttached(0);
    device().replug();
    expectAttached(1);
    ASSERT_EQ(tavix_connect(link), TAVIX_OK);
    char version[64] = {};
    EXPECT_EQ(tavix_get_version(link, nullptr, nullptr, version, nullptr), TAVIX_OK);
    EXPECT_STREQ(version, "0.1.4");
}

TEST_F(BackendTest, AnInstrumentTheUserMayNotOpenIsListedButRefused) {
    device().setNodeAccessible(false);
    EXPECT_EQ(attachedList(), "1:TVX00001") << "the serial comes from sysfs, without opening";
    ASSERT_EQ(tavix_select_index(link, 0), TAVIX_OK);
    int32_t status;
    int lastError;
    {
        NoFileRights restricted;
        errno = 0;
        status = tavix_connect(link);
        lastError = errno;
    }
    EXPECT_EQ(status, TAVIX_ERR_OPEN_DEVICE);
    EXPECT_EQ(lastError, accessDenied);
    device().setNodeAccessible(true);
    EXPECT_EQ(tavix_connect(link), TAVIX_OK);
}

TEST_F(BackendTest, ManyConnectionsLeaveNoThreadOrDescriptorBehind) {
    // One round first: libusb's own threads and the device-path folder stay.
    connect();
    ASSERT_EQ(tavix_disconnect(link), TAVIX_OK);
    ASSERT_TRUE(eventually([this] { return device().openClients() == 0; }));
    const int threads = threadCount();
    const int descriptors = descriptorCount();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(tavix_connect(link), TAVIX_OK) << "cycle " << i;
        ASSERT_EQ(tavix_disconnect(link), TAVIX_OK) << "cycle " << i;
    }
    EXPECT_TRUE(eventually([this] { return device().openClients() == 0; }));
    EXPECT_EQ(device().claimedInterfaces(), 0);
    EXPECT_TRUE(eventually([threads] { return threadCount() == threads; })) << threadCount() << " vs " << threads;
    EXPECT_EQ(descriptorCount(), descriptors);
}

} // namespace usbtest
