// Decoding of the event pipe's packets into measurement and event records,
// and their publication in the link's bounded queues.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "link/TAVIXLink.h"
#include "support/TAVIXLinkTestAccess.h"

using Link = TAVIXSystem::TAVIXLink;
using LinkAccess = TAVIXSystem::TAVIXLinkTestAccess;

namespace {

typedef std::array<unsigned char, 64> Packet;

Packet makePacket(std::initializer_list<unsigned char> head) {
    Packet p{};
    size_t i = 0;
    for (unsigned char b : head) p[i++] = b;
    return p;
}

// An event packet of class and sub-class with time stamp 0x0102030405060708
// and the payload bytes 11..63 set to 0x40 + their offset (never zero).
Packet eventPacket(unsigned char eventClass, unsigned char subClass) {
    Packet p = makePacket({0xA5, eventClass, subClass, 1, 2, 3, 4, 5, 6, 7, 8});
    for (int i = 11; i < 64; ++i) p[i] = static_cast<unsigned char>(0x40 + i);
    return p;
}

Packet settingsPacket(unsigned char id, unsigned char first, unsigned char last, unsigned char size) {
    Packet p = eventPacket(0x01, 0x00);
    p[11] = id;
    p[12] = first;
    p[13] = last;
    p[14] = size;
    return p;
}

TAVIXEvent onlyEvent(Link& link) {
    EXPECT_EQ(LinkAccess::eventQueue(link).size(), 1u);
    return LinkAccess::eventQueue(link).empty() ? TAVIXEvent() : LinkAccess::eventQueue(link).back();
}

std::vector<unsigned char> dataBytes(const TAVIXEvent& e, int from, int to) {
    return std::vector<unsigned char>(e.data + from, e.data + to);
}

TAVIXProbeMeasurement measurementStamped(uint64_t stamp) {
    TAVIXProbeMeasurement m{};
    m.timeStamp = stamp;
    return m;
}

TAVIXEvent eventStamped(uint64_t stamp) {
    TAVIXEvent e{};
    e.type = TAVIX_EVENT_PROBE;
    e.timeStamp = stamp;
    return e;
}

} // namespace

TEST(EventDecodingTest, MeasurementFieldsComeFromTheirPacketBytes) {
    Packet p = makePacket({0xA5, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 1, 0, 0x05, 0x00,
                           0x00, 0x00, 0x01, 0x02,   // value1 258
                           0xFF, 0xFF, 0xFF, 0xFE,   // value2 -2
                           0x80, 0x00, 0x00, 0x00,   // value3 INT32_MIN
                           0x7F, 0xFF, 0xFF, 0xFF}); // value4 INT32_MAX
    for (int i = 29; i < 64; ++i) p[i] = 0x99; // not read
    TAVIXProbeMeasurement m;
    Link::decodeMeasurement(p.data(), m);
    EXPECT_EQ(m.timeStamp, 256u);
    EXPECT_TRUE(m.flag1);
    EXPECT_FALSE(m.flag2);
    EXPECT_EQ(m.value1, 258);
    EXPECT_EQ(m.value2, -2);
    EXPECT_EQ(m.value3, INT32_MIN);
    EXPECT_EQ(m.value4, INT32_MAX);

    p[11] = 0;
    p[12] = 0x80;
    Link::decodeMeasurement(p.data(), m);
    EXPECT_FALSE(m.flag1);
    EXPECT_TRUE(m.flag2);
}

TEST(EventDecodingTest, ClassAndSubClassSelectTheTypeOrDropThePacket) {
    struct Case {
        unsigned char sync, eventClass, subClass;
        int type; // -1: dropped
    };
    const Case cases[] = {
        {0xA5, 0x01, 0x00, TAVIX_EVENT_SETTINGS},      {0xA5, 0x01, 0x9C, TAVIX_EVENT_SETTINGS},
        {0xA5, 0x02, 0x00, TAVIX_EVENT_CLASS2_SUB0},   {0xA5, 0x02, 0x01, TAVIX_EVENT_CLASS2_SUB1},
        {0xA5, 0x03, 0x00, TAVIX_EVENT_CLASS3_SUB0},   {0xA5, 0x03, 0x01, TAVIX_EVENT_CLASS3_SUB1},
        {0xA5, 0x04, 0x00, TAVIX_EVENT_PROBE_DETAILS}, {0xA5, 0x04, 0x01, TAVIX_EVENT_PROBE},
        {0xA5, 0x02, 0x07, -1},                        {0xA5, 0x03, 0x02, -1},
        {0xA5, 0x04, 0xFF, -1},                        {0xA5, 0x7F, 0x00, -1}, // a class the protocol lacks
        {0xA5, 0xFF, 0x00, -1},                        {0xA5, 0x00, 0x00, -1}, // a measurement, not an event
        {0x5A, 0x04, 0x01, -1},                        {0x00, 0x01, 0x00, -1},
    };
    for (const Case& c : cases) {
        Link link;
        Packet p = eventPacket(c.eventClass, c.subClass);
        p[0] = c.sync;
        bool recognised = Link::loadEvent(p.data(), &link);
        SCOPED_TRACE(testing::Message() << std::hex << int(c.sync) << " " << int(c.eventClass) << " "
                                        << int(c.subClass));
        EXPECT_EQ(recognised, c.type >= 0);
        if (c.type < 0) {
            EXPECT_TRUE(LinkAccess::eventQueue(link).empty());
            EXPECT_FALSE(LinkAccess::eventReceived(link));
            continue;
        }
        TAVIXEvent e = onlyEvent(link);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.timeStamp, 0x0102030405060708ull);
        EXPECT_TRUE(LinkAccess::eventReceived(link));
        EXPECT_EQ(LinkAccess::latestEvent(link).type, c.type);
    }
}

TEST(EventDecodingTest, PassThroughClassesKeepTheirPayload) {
    Link link;
    Packet p = eventPacket(0x03, 0x01);
    ASSERT_TRUE(Link::loadEvent(p.data(), &link));
    TAVIXEvent e = onlyEvent(link);
    EXPECT_EQ(dataBytes(e, 0, 53), std::vector<unsigned char>(p.begin() + 11, p.end()));
}

TEST(EventDecodingTest, ProbeEventCarriesOnlyTheProbeNumber) {
    Link link;
    Packet p = eventPacket(0x04, 0x01);
    p[11] = 2;
    ASSERT_TRUE(Link::loadEvent(p.data(), &link));
    TAVIXEvent e = onlyEvent(link);
    EXPECT_EQ(e.type, TAVIX_EVENT_PROBE);
    EXPECT_EQ(e.data[0], 2);
    EXPECT_EQ(dataBytes(e, 1, 53), std::vector<unsigned char>(52, 0));
}

TEST(EventDecodingTest, ProbeDetailsHoldSerialAndHostOrderValues) {
    Link link;
    Packet p = eventPacket(0x04, 0x00);
    const unsigned char fields[] = {3,   'A', 'B', 'C', 'D', 'E', 0, 0x77, 0x77, 0x77, // probe, serial field
                                    0,   0,   1,   2,                                 // 258
                                    0,   0,   0,   5,                                 // 5
                                    0xFF, 0xFF, 0xFF, 0xFF};                          // -1
    std::memcpy(p.data() + 11, fields, sizeof fields);
    ASSERT_TRUE(Link::loadEvent(p.data(), &link));
    TAVIXEvent e = onlyEvent(link);
    EXPECT_EQ(e.type, TAVIX_EVENT_PROBE_DETAILS);
    EXPECT_EQ(e.data[0], 3);
    EXPECT_STREQ(reinterpret_cast<const char*>(e.data + 1), "ABCDE");
    // The serial field is taken as it comes, bytes after its terminator too.
    EXPECT_EQ(dataBytes(e, 7, 10), (std::vector<unsigned char>{0x77, 0x77, 0x77}));
    int32_t values[3];
    std::memcpy(values, e.data + 10, sizeof values);
    EXPECT_EQ(values[0], 258);
    EXPECT_EQ(values[1], 5);
    EXPECT_EQ(values[2], -1);
    EXPECT_EQ(dataBytes(e, 22, 53), std::vector<unsigned char>(31, 0));
}

TEST(EventDecodingTest, SettingsElementsAreConvertedInPlaceWithinTheirLimit) {
    struct Case {
        const char* name;
        unsigned char first, last, size;
        int convertedEnd; // data offset behind the last converted element (4: none)
    };
    const Case cases[] = {
        {"two elements of two bytes", 0, 1, 2, 8},
        {"indexes 0..30 of two bytes keep 0..23", 0, 30, 2, 52},
        {"one element of the largest size", 0, 0, 48, 52},
        {"size 49 carries no elements", 0, 0, 49, 4},
        {"first above last carries no elements", 5, 4, 2, 4},
        {"256 indexes of four bytes keep twelve", 0, 255, 4, 52},
        {"five-byte elements stop before byte 52", 10, 40, 5, 49},
        {"zero-sized elements", 0, 3, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        Packet p = settingsPacket(0x04, c.first, c.last, c.size);
        ASSERT_TRUE(Link::loadEvent(p.data(), &link));
        TAVIXEvent e = onlyEvent(link);
        EXPECT_EQ(e.type, TAVIX_EVENT_SETTINGS);
        EXPECT_EQ(dataBytes(e, 0, 4), (std::vector<unsigned char>{0x04, c.first, c.last, c.size}));
        // Each element reversed where it stands, everything behind zero.
        for (int offset = 4; offset < c.convertedEnd; offset += c.size) {
            for (int k = 0; k < c.size; ++k) {
                ASSERT_EQ(e.data[offset + k], p[11 + offset + c.size - 1 - k]) << "offset " << offset << " k " << k;
            }
        }
        EXPECT_EQ(dataBytes(e, c.convertedEnd, 53), std::vector<unsigned char>(53 - c.convertedEnd, 0));
    }
}

TEST(EventDecodingTest, SettingsExampleElementsInHostOrder) {
    Link link;
    Packet p = settingsPacket(0x04, 0, 1, 2);
    const unsigned char elements[] = {0x0D, 0xAC, 0x0E, 0x10};
    std::memcpy(p.data() + 15, elements, sizeof elements);
    ASSERT_TRUE(Link::loadEvent(p.data(), &link));
    TAVIXEvent e = onlyEvent(link);
    EXPECT_EQ(dataBytes(e, 4, 8), (std::vector<unsigned char>{0xAC, 0x0D, 0x10, 0x0E}));
    uint16_t first;
    std::memcpy(&first, e.data + 4, sizeof first);
    EXPECT_EQ(first, 0x0DAC);
    EXPECT_EQ(dataBytes(e, 8, 53), std::vector<unsigned char>(45, 0));
}

TEST(EventDecodingTest, LoadEventWithoutALinkOnlyRecognises) {
    Packet p = eventPacket(0x02, 0x00);
    EXPECT_TRUE(Link::loadEvent(p.data(), nullptr));
    p[1] = 0x09;
    EXPECT_FALSE(Link::loadEvent(p.data(), nullptr));
}

TEST(EventDecodingTest, PublishingDropsTheOldestBeyondTheBound) {
    Link link;
    for (uint64_t i = 1; i <= 61; ++i) link.publishMeasurement(measurementStamped(i));
    ASSERT_EQ(LinkAccess::probeQueue(link).size(), 60u);
    EXPECT_EQ(LinkAccess::probeQueue(link).front().timeStamp, 2u);
    EXPECT_EQ(LinkAccess::probeQueue(link).back().timeStamp, 61u);
    EXPECT_EQ(LinkAccess::latestMeasurement(link).timeStamp, 61u);
    EXPECT_TRUE(LinkAccess::measurementReceived(link));
    EXPECT_EQ(LinkAccess::droppedMeasurements(link), 1u);

    LinkAccess::maxEventQueueLength(link) = 3;
    for (uint64_t i = 1; i <= 5; ++i) link.publishEvent(eventStamped(i));
    ASSERT_EQ(LinkAccess::eventQueue(link).size(), 3u);
    EXPECT_EQ(LinkAccess::eventQueue(link).front().timeStamp, 3u);
    EXPECT_EQ(LinkAccess::latestEvent(link).timeStamp, 5u);
    EXPECT_EQ(LinkAccess::droppedEvents(link), 2u);
    // The other kind is untouched.
    EXPECT_EQ(LinkAccess::droppedMeasurements(link), 1u);
}

TEST(EventDecodingTest, ABoundOfZeroKeepsOnlyTheLatestRecord) {
    Link link;
    link.publishMeasurement(measurementStamped(1));
    link.publishMeasurement(measurementStamped(2));
    LinkAccess::maxProbeQueueLength(link) = 0; // lowered without trimming: the next publish trims
    link.publishMeasurement(measurementStamped(3));
    EXPECT_TRUE(LinkAccess::probeQueue(link).empty());
    EXPECT_EQ(LinkAccess::latestMeasurement(link).timeStamp, 3u);
    EXPECT_TRUE(LinkAccess::measurementReceived(link));
    EXPECT_EQ(LinkAccess::droppedMeasurements(link), 3u);

    LinkAccess::maxEventQueueLength(link) = 0;
    link.publishEvent(eventStamped(9));
    EXPECT_TRUE(LinkAccess::eventQueue(link).empty());
    EXPECT_TRUE(LinkAccess::eventReceived(link));
    EXPECT_EQ(LinkAccess::latestEvent(link).timeStamp, 9u);
    EXPECT_EQ(LinkAccess::droppedEvents(link), 1u);
}

TEST(EventDecodingTest, ARecordIsLostWhenItsLockIsHeld) {
    Link link;
    ASSERT_TRUE(TAVIXSystem::os::waitSemaphore(LinkAccess::probeQueueLock(link), 0));
    link.publishMeasurement(measurementStamped(1)); // waits its second, then gives up
    TAVIXSystem::os::releaseSemaphore(LinkAccess::probeQueueLock(link));
    EXPECT_TRUE(LinkAccess::probeQueue(link).empty());
    EXPECT_FALSE(LinkAccess::measurementReceived(link));
    EXPECT_EQ(LinkAccess::droppedMeasurements(link), 0u);
}
