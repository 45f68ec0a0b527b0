// Handles that look like a link and are none: the memory of a link that has
// been destroyed (what a host that kept a copy of a closed handle passes
// in), and addresses inside a live link.
#include <gtest/gtest.h>

#include <new>
#include <thread>

#include "TAVIXConnect.h"
#include "api/Frame.h"
#include "link/LinkRegistry.h"

using Link = TAVIXSystem::TAVIXLink;
using TAVIXSystem::getConnection;

TEST(RobustnessHandleTest, ADestroyedLinkIsNoLinkAnyMore) {
    // Destroyed the way tavix_close destroys a link, with its memory kept.
    alignas(Link) unsigned char storage[sizeof(Link)];
    Link* link = new (storage) Link();
    ASSERT_EQ(getConnection(storage), link);
    link->~Link();
    EXPECT_EQ(getConnection(storage), nullptr);
}

TEST(RobustnessHandleTest, AddressesInsideALinkAreNoLinks) {
    Link link;
    unsigned char* start = reinterpret_cast<unsigned char*>(&link);
    ASSERT_EQ(getConnection(start), &link);
    for (size_t offset = 1; offset < alignof(Link); ++offset) {
        EXPECT_EQ(getConnection(start + offset), nullptr) << "offset " << offset;
    }
}

TEST(RobustnessHandleTest, ClosedHandlesDoNotPileUpInTheRegistry) {
    // Many open and close cycles with a few links open at a time, from two
    // threads: a closed handle is refused every time, and the slots closed
    // links leave behind are emptied again, so that the lookup of a stale
    // handle stays short.
    const size_t before = TAVIXSystem::closedRegistrySlots();
    auto cycles = [] {
        for (int round = 0; round < 3000; ++round) {
            TAVIXLink* handles[3] = {};
            for (TAVIXLink*& handle : handles) ASSERT_EQ(tavix_open(&handle), TAVIX_OK);
            TAVIXLink* stale = handles[1];
            ASSERT_EQ(tavix_close(&handles[1]), TAVIX_OK);
            EXPECT_EQ(tavix_is_connected(stale), TAVIX_ERR_INVALID_HANDLE);
            ASSERT_EQ(tavix_close(&handles[0]), TAVIX_OK);
            ASSERT_EQ(tavix_close(&handles[2]), TAVIX_OK);
        }
    };
    std::thread other(cycles);
    cycles();
    other.join();
    EXPECT_LE(TAVIXSystem::closedRegistrySlots(), before + 6);
}
