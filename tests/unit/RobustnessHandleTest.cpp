// Handles that look like a link and are none: the memory of a link that has
// been destroyed (what a host that kept a copy of a closed handle passes
// in), and addresses inside a live link.
#include <gtest/gtest.h>

#include <new>

#include "api/Frame.h"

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
