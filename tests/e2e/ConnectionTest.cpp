// Connecting and disconnecting, the set-up the instrument sees, the version
// texts and the time-out settings, through the exported functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/SimLink.h"

using tavixtest::Packet;
using tavixtest::SimLink;
using tavixtest::SimLinkOptions;
using tavixtest::packet;
using tavixtest::waitFor;

namespace {

SimLinkOptions unconnected() {
    SimLinkOptions options;
    options.connect = false;
    return options;
}

// A version packet: A5 00 <index> <text>, or the text filling bytes 3..63.
Packet versionPacket(int index, const std::string& text) {
    Packet p = packet({0xA5, 0x00, static_cast<uint8_t>(index)});
    std::memcpy(p.data() + 3, text.data(), text.size() < 61 ? text.size() : 61);
    return p;
}

struct Texts {
    char text[4][64];
    Texts() { std::memset(text, 0x7E, sizeof text); }
    std::string at(int i) const { return std::string(text[i], strnlen(text[i], 64)); }
};

} // namespace

TEST(ConnectionTest, ConnectionStates) {
    SimLink t(unconnected());
    EXPECT_EQ(tavix_is_connected(t.handle), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_EQ(tavix_disconnect(t.handle), TAVIX_ERR_NOT_CONNECTED);
    ASSERT_EQ(tavix_connect(t.handle), TAVIX_OK);
    EXPECT_EQ(tavix_is_connected(t.handle), TAVIX_OK);
    EXPECT_EQ(tavixsim_open_interface_count(), 1);
    EXPECT_EQ(tavix_disconnect(t.handle), TAVIX_OK);
    EXPECT_EQ(tavix_is_connected(t.handle), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_EQ(tavix_disconnect(t.handle), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_EQ(tavixsim_open_interface_count(), 0);
    // And again: a link connects any number of times.
    ASSERT_EQ(tavix_connect(t.handle), TAVIX_OK);
    EXPECT_EQ(tavix_is_connected(t.handle), TAVIX_OK);
}

TEST(ConnectionTest, TheSetUpTheInstrumentSees) {
    SimLink t(unconnected());
    ASSERT_EQ(tavix_connect(t.handle), TAVIX_OK);
    struct Step {
        int kind;
        int pipe;
        unsigned policy;
        unsigned value;
    };
    const Step expected[] = {
        {TAVIXSIM_LOG_INIT, 0, 0, 0},
        {TAVIXSIM_LOG_POLICY, 0x01, 3, 1000},  {TAVIXSIM_LOG_POLICY, 0x81, 3, 30000},
        {TAVIXSIM_LOG_POLICY, 0x02, 3, 1000},  {TAVIXSIM_LOG_POLICY, 0x82, 3, 30000},
        {TAVIXSIM_LOG_POLICY, 0x01, 2, 1},     {TAVIXSIM_LOG_POLICY, 0x81, 2, 1},
        {TAVIXSIM_LOG_POLICY, 0x02, 2, 1},     {TAVIXSIM_LOG_POLICY, 0x82, 2, 1},
        {TAVIXSIM_LOG_RESET, 0x01, 0, 0},      {TAVIXSIM_LOG_RESET, 0x02, 0, 0},
        {TAVIXSIM_LOG_RESET, 0x81, 0, 0},      {TAVIXSIM_LOG_RESET, 0x82, 0, 0},
        {TAVIXSIM_LOG_POLICY, 0x81, 7, 1},     {TAVIXSIM_LOG_POLICY, 0x82, 7, 1},
        {TAVIXSIM_LOG_WRITE, 0x01, 0, 0}, // the version request
    };
    std::vector<TavixSimLogEntry> wire;
    for (const TavixSimLogEntry& e : t.instrument.log()) {
        if (e.kind != TAVIXSIM_LOG_READ) wire.push_back(e);
    }
    ASSERT_EQ(wire.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < wire.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wire[i].kind, expected[i].kind);
        EXPECT_EQ(wire[i].pipe, expected[i].pipe);
        if (expected[i].kind == TAVIXSIM_LOG_POLICY) {
            EXPECT_EQ(wire[i].policy, expected[i].policy);
            EXPECT_EQ(wire[i].value, expected[i].value);
        }
    }
    EXPECT_EQ(wire.back().data[0], 0xA5);
    EXPECT_EQ(wire.back().data[1], 0x00);
    EXPECT_EQ(std::vector<uint8_t>(wire.back().data + 2, wire.back().data + 64), std::vector<uint8_t>(62, 0));
}

TEST(ConnectionTest, AWriteTimeoutSetUnconnectedIsAppliedAtTheNextConnection) {
    SimLink t(unconnected());
    EXPECT_EQ(tavix_set_write_timeout(t.handle, 250), TAVIX_OK);
    EXPECT_TRUE(t.instrument.log(TAVIXSIM_LOG_POLICY).empty());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        tavixsim_log_clear(t.sim);
        ASSERT_EQ(tavix_connect(t.handle), TAVIX_OK);
        std::vector<TavixSimLogEntry> timeouts;
        for (const TavixSimLogEntry& e : t.instrument.log(TAVIXSIM_LOG_POLICY)) {
            if (e.policy == 3 && (e.pipe == 0x01 || e.pipe == 0x02)) timeouts.push_back(e);
        }
        ASSERT_EQ(timeouts.size(), 2u);
        EXPECT_EQ(timeouts[0].value, 250u);
        EXPECT_EQ(timeouts[1].value, 250u);
        // The setting outlives the connection.
        ASSERT_EQ(tavix_disconnect(t.handle), TAVIX_OK);
    }
}

TEST(ConnectionTest, DisconnectStopsTheReadersAndFreesTheInterface) {
    SimLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    ASSERT_EQ(tavix_disconnect(t.handle), TAVIX_OK);
    EXPECT_FALSE(t.instrument.log(TAVIXSIM_LOG_ABORT).empty());
    EXPECT_EQ(t.instrument.log(TAVIXSIM_LOG_FREE).size(), 1u);
    EXPECT_EQ(tavixsim_open_interface_count(), 0);
    // Nothing is read after the interface is gone.
    std::vector<TavixSimLogEntry> wire = t.instrument.log();
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.back().kind, TAVIXSIM_LOG_FREE);
}

TEST(ConnectionTest, ConnectingToAGoneInstrumentDisconnects) {
    SimLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    tavixsim_unplug(t.sim);
    EXPECT_EQ(tavix_connect(t.handle), TAVIX_ERR_NOT_FOUND);
    EXPECT_EQ(tavix_is_connected(t.handle), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_EQ(tavixsim_open_interface_count(), 0);

    SimLink none(unconnected());
    tavixsim_reset(); // no instrument at all
    EXPECT_EQ(tavix_connect(none.handle), TAVIX_ERR_NOT_FOUND);
    EXPECT_EQ(tavix_is_connected(none.handle), TAVIX_ERR_NOT_CONNECTED);
}

TEST(ConnectionTest, ConnectingAgainKeepsAHealthyConnection) {
    SimLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    ASSERT_EQ(tavix_connect(t.handle), TAVIX_OK);
    // No new interface, only the version read again.
    EXPECT_TRUE(t.instrument.log(TAVIXSIM_LOG_INIT).empty());
    EXPECT_TRUE(t.instrument.log(TAVIXSIM_LOG_FREE).empty());
    EXPECT_TRUE(t.instrument.log(TAVIXSIM_LOG_ABORT).empty());
    ASSERT_EQ(t.writes().size(), 1u);
    EXPECT_EQ(t.writes()[0][1], 0x00);
}

TEST(ConnectionTest, AReconnectAfterUnplugAndReplugWorks) {
    SimLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    // Pulled while measurements stream in.
    tavixsim_set_stream_rate(t.sim, 1000);
    tavixsim_unplug(t.sim);
    EXPECT_EQ(tavix_connect(t.handle), TAVIX_ERR_NOT_FOUND);
    EXPECT_EQ(tavix_is_connected(t.handle), TAVIX_ERR_NOT_CONNECTED);

    tavixsim_replug(t.sim);
    tavixsim_log_clear(t.sim);
    ASSERT_EQ(tavix_connect(t.handle), TAVIX_OK);
    EXPECT_EQ(t.instrument.log(TAVIXSIM_LOG_INIT).size(), 1u);
    Texts texts;
    EXPECT_EQ(tavix_get_version(t.handle, nullptr, nullptr, texts.text[2], nullptr), TAVIX_OK);
    EXPECT_EQ(texts.at(2), "0.1.4");
    // Measurements flow again.
    EXPECT_TRUE(waitFor([&] { return tavix_probe_get_queue_count(t.handle) > 0; }));
}

TEST(ConnectionTest, VersionTexts) {
    SimLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    tavixsim_set_version_text(t.sim, 0, "TAVIX controller");
    tavixsim_set_version_text(t.sim, 1, "board C");
    tavixsim_set_version_text(t.sim, 3, std::string(60, 'z').c_str());
    Texts all;
    EXPECT_EQ(tavix_get_version(t.handle, all.text[0], all.text[1], all.text[2], all.text[3]), TAVIX_OK);
    EXPECT_EQ(all.at(0), "TAVIX controller");
    EXPECT_EQ(all.at(1), "board C");
    EXPECT_EQ(all.at(2), "0.1.4");
    EXPECT_EQ(all.at(3), std::string(60, 'z'));

    // Only the firmware text asked for: only its buffer is written.
    Texts one;
    EXPECT_EQ(tavix_get_version(t.handle, nullptr, nullptr, one.text[2], nullptr), TAVIX_OK);
    EXPECT_EQ(one.at(2), "0.1.4");
    EXPECT_EQ(one.text[0][0], 0x7E);
    EXPECT_EQ(one.text[3][0], 0x7E);
}

TEST(ConnectionTest, VersionTextsInAnyOrderAndAFifthIsNotAwaited) {
    SimLink t;
    ASSERT_EQ(t.connectStatus, TAVIX_OK);
    // A read time-out long enough that waiting for a fifth packet would show.
    tavix_set_read_timeout(t.handle, 200);
    t.scriptAnswer({versionPacket(3, "three"), versionPacket(1, "one"), versionPacket(1, "uno"),
                    versionPacket(0, "zero"), versionPacket(2, std::string(70, 'v'))});
    Texts texts;
    EXPECT_EQ(tavix_get_version(t.handle, texts.text[0], texts.text[1], texts.text[2], texts.text[3]), TAVIX_OK);
    EXPECT_EQ(texts.at(0), "zero");
    EXPECT_EQ(texts.at(1), "uno"); // the later copy wins
    EXPECT_EQ(texts.at(2), std::string(61, 'v'));
    EXPECT_EQ(texts.at(3), "three");
}

TEST(ConnectionTest, VersionQueryFailures) {
    struct Case {
        const char* name;
        std::vector<Packet> answer;
        int32_t status;
    };
    const Case cases[] = {
        {"two texts, then silence", {versionPacket(0, "a"), versionPacket(1, "b")}, TAVIX_ERR_READ_TIMEOUT},
        {"no answer", {}, TAVIX_ERR_READ_TIMEOUT},
        {"text index 4", {versionPacket(0, "a"), versionPacket(4, "x")}, TAVIX_ERR_BAD_RESPONSE},
        {"another command", {packet({0xA5, 0x01, 0x00})}, TAVIX_ERR_BAD_RESPONSE},
        {"bad sync", {packet({0x5A, 0x00, 0x00})}, TAVIX_ERR_BAD_SYNC},
        {"refused", {packet({0xA5, 0xEC, 0x03})}, TAVIX_ERR_DEVICE_CODE_3},
        {"success without texts", {packet({0xA5, 0xEC, 0x00})}, TAVIX_ERR_BAD_RESPONSE},
        {"only text 0 for ever", std::vector<Packet>(80, versionPacket(0, "again")), TAVIX_ERR_BAD_RESPONSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimLink t;
        ASSERT_EQ(t.connectStatus, TAVIX_OK);
        tavix_set_read_timeout(t.handle, 150);
        t.scriptAnswer(c.answer);
        Texts texts;
        EXPECT_EQ(tavix_get_version(t.handle, texts.text[0], nullptr, texts.text[2], nullptr), c.status);
        // The link stays usable.
        EXPECT_EQ(tavix_get_version(t.handle, nullptr, nullptr, texts.text[2], nullptr), TAVIX_OK);
        EXPECT_EQ(texts.at(2), "0.1.4");
    }
}

TEST(ConnectionTest, AQueryOfAnUnconnectedLinkSendsNothing) {
    SimLink t(unconnected());
    Texts texts;
    EXPECT_EQ(tavix_get_version(t.handle, texts.text[0], nullptr, nullptr, nullptr), TAVIX_ERR_NOT_CONNECTED);
    EXPECT_EQ(texts.at(0), "");
    EXPECT_TRUE(t.instrument.log().empty());
}
