// The firmware gate: commands that older firmware lacks are refused with -36.
#include <gtest/gtest.h>

#include "ConnectedLink.h"
#include "support/TAVIXLinkTestAccess.h"

using LinkAccess = TAVIXSystem::TAVIXLinkTestAccess;
using Link = TAVIXSystem::TAVIXLink;
using TAVIXSystem::TAVIXFirmwareVersion;

TEST(FirmwareGateTest, NewerMajorOrEqualMajorWithEnoughMinorPasses) {
    struct Case {
        TAVIXFirmwareVersion current;
        TAVIXFirmwareVersion required;
        TAVIXError result;
    };
    const Case cases[] = {
        {{0, 0, 0}, {0, 1, 0}, TAVIX_OK},  // not read: never refused
        {{0, 0, 0}, {9, 9, 9}, TAVIX_OK},
        {{2, 0, 7}, {0, 1, 0}, TAVIX_OK},
        {{0, 1, 0}, {0, 1, 0}, TAVIX_OK},
        {{0, 2, 0}, {0, 1, 0}, TAVIX_OK},
        {{0, 0, 9}, {0, 1, 0}, TAVIX_ERR_FIRMWARE_TOO_OLD},
        {{1, 0, 0}, {2, 0, 0}, TAVIX_ERR_FIRMWARE_TOO_OLD},
        {{1, 0, 0}, {0, 9, 0}, TAVIX_OK},
        {{0, 1, 0}, {0, 1, 5}, TAVIX_OK},  // revisions are not compared
        {{0, 0, 1}, {0, 0, 0}, TAVIX_OK},
    };
    for (const Case& c : cases) {
        Link link;
        LinkAccess::firmwareVersion(link).store(c.current);
        EXPECT_EQ(link.isValidFunction(c.required), c.result)
            << c.current.major << "." << c.current.minor << "." << c.current.revision << " vs " << c.required.major
            << "." << c.required.minor;
    }
}

TEST(FirmwareGateTest, VersionTextIsParsedWhenConnecting) {
    struct Case {
        const char* text;
        TAVIXFirmwareVersion version;
        TAVIXError gate; // against 0.1
    };
    const Case cases[] = {
        {"2.0.7", {2, 0, 7}, TAVIX_OK},
        {"0.0.9", {0, 0, 9}, TAVIX_ERR_FIRMWARE_TOO_OLD},
        {"1", {1, 0, 0}, TAVIX_OK},
        {"0.1", {0, 1, 0}, TAVIX_OK},
        {"3.x.5", {3, 0, 5}, TAVIX_OK},
        {"10.20.30.40", {10, 20, 30}, TAVIX_OK},
        {" 4.-2.1rc", {4, -2, 1}, TAVIX_OK},
        {"v1.2.3", {0, 2, 3}, TAVIX_OK},
        {"", {0, 0, 0}, TAVIX_OK}, // reads as "not read": never refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tavixtest::ConnectedLink t(300, c.text);
        ASSERT_EQ(t.connectStatus, TAVIX_OK);
        EXPECT_EQ(LinkAccess::firmwareVersion(t.link).load().major, c.version.major);
        EXPECT_EQ(LinkAccess::firmwareVersion(t.link).load().minor, c.version.minor);
        EXPECT_EQ(LinkAccess::firmwareVersion(t.link).load().revision, c.version.revision);
        EXPECT_EQ(t.link.isValidFunction(TAVIXFirmwareVersion{0, 1, 0}), c.gate);
    }
}

TEST(FirmwareGateTest, AVersionTheInstrumentRefusesPassesEveryGate) {
    // An instrument that answers the version query by refusing it (as one in
    // its bootloader does) is connected, with the gate off.
    tavixtest::SimInstrument device({"UNIT0002", "2.0.0"});
    Link link;
    LinkAccess::firmwareVersion(link).store(TAVIXFirmwareVersion{0, 0, 9}); // from an earlier connection
    LinkAccess::dataReadTimeout(link) = 100;
    device.armFault(TAVIXSIM_FAULT_STATUS, 0x03, 0, 1);
    ASSERT_EQ(link.connect(device.path.c_str()), TAVIX_OK);
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(LinkAccess::firmwareVersion(link).load().major, 0);
    EXPECT_EQ(LinkAccess::firmwareVersion(link).load().minor, 0);
    EXPECT_EQ(LinkAccess::firmwareVersion(link).load().revision, 0);
    EXPECT_EQ(link.isValidFunction(TAVIXFirmwareVersion{9, 9, 0}), TAVIX_OK);
}

TEST(FirmwareGateTest, AVersionQueryWithNoAnswerConnectsWithTheGateOff) {
    // No answer at all (a bootloader that ignores the application's
    // packets): connected, version unknown, every gate passes, and the next
    // command gets the link in step before it is sent.
    tavixtest::SimInstrument device({"UNIT0003", "2.0.0"});
    Link link;
    LinkAccess::firmwareVersion(link).store(TAVIXFirmwareVersion{0, 0, 9}); // from an earlier connection
    LinkAccess::dataReadTimeout(link) = 100;
    device.armFault(TAVIXSIM_FAULT_NO_ANSWER, 0, 0, 1);
    ASSERT_EQ(link.connect(device.path.c_str()), TAVIX_OK);
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(LinkAccess::firmwareVersion(link).load().minor, 0);
    EXPECT_EQ(link.isValidFunction(TAVIXFirmwareVersion{9, 9, 0}), TAVIX_OK);
    char text[64] = {};
    EXPECT_EQ(link.getVersion(nullptr, nullptr, text, nullptr), TAVIX_OK);
    EXPECT_STREQ(text, "2.0.0");
}
