// The link object on its own: defaults, destruction, the validity marker,
// the last device error text and the mapping of wrapper results.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "link/TAVIXLink.h"
#include "support/TAVIXLinkTestAccess.h"

using LinkAccess = TAVIXSystem::TAVIXLinkTestAccess;
using TAVIXSystem::LibraryCalls;
// The public header has its own opaque TAVIXLink; this is the link class.
using Link = TAVIXSystem::TAVIXLink;

TEST(LinkObjectTest, FreshLinkHasItsDefaults) {
    std::unique_ptr<Link> link(new Link());
    EXPECT_TRUE(link->test());
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ(LinkAccess::notificationHandle(*link), nullptr);
    EXPECT_EQ(LinkAccess::deviceHandle(*link), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(LinkAccess::selectByIndex(*link));
    EXPECT_EQ(LinkAccess::selectedIndex(*link), 0);
    EXPECT_EQ(LinkAccess::selectedSerial(*link), nullptr);
    EXPECT_EQ(LinkAccess::devicePath(*link), nullptr);
    EXPECT_EQ(LinkAccess::setupApi(*link).deviceInfoSet, nullptr);

    EXPECT_TRUE(LinkAccess::probeQueue(*link).empty());
    EXPECT_TRUE(LinkAccess::eventQueue(*link).empty());
    EXPECT_TRUE(LinkAccess::genQueue(*link).empty());
    EXPECT_EQ(LinkAccess::maxProbeQueueLength(*link), 60u);
    EXPECT_EQ(LinkAccess::maxEventQueueLength(*link), 60u);
    EXPECT_FALSE(LinkAccess::measurementReceived(*link));
    EXPECT_FALSE(LinkAccess::eventReceived(*link));
    EXPECT_EQ(LinkAccess::eventThread(*link), nullptr);
    EXPECT_EQ(LinkAccess::genThread(*link), nullptr);

    EXPECT_EQ(LinkAccess::dataReadTimeout(*link), 1000);
    EXPECT_EQ(LinkAccess::pipe1WriteTimeout(*link), 1000);
    EXPECT_EQ(LinkAccess::pipe1ReadTimeout(*link), 30000);
    EXPECT_EQ(LinkAccess::pipe2WriteTimeout(*link), 1000);
    EXPECT_EQ(LinkAccess::pipe2ReadTimeout(*link), 30000);

    EXPECT_EQ(LinkAccess::firmwareVersion(*link).load().major, 0);
    EXPECT_EQ(LinkAccess::firmwareVersion(*link).load().minor, 0);
    EXPECT_EQ(LinkAccess::firmwareVersion(*link).load().revision, 0);
    EXPECT_EQ(LinkAccess::lastErrorText(*link)[0], '\0');
    EXPECT_EQ(LinkAccess::lastErrorText(*link)[sizeof(LinkAccess::lastErrorText(*link)) - 1], '\0');
    char text[8] = "xxxxxxx";
    link->getLastErrStr(text, sizeof(text));
    EXPECT_STREQ(text, "");
}

TEST(LinkObjectTest, SemaphoresStartWithTheirRoles) {
    Link link;
    // Nothing queued yet: the response signal is not set.
    EXPECT_FALSE(TAVIXSystem::os::waitSemaphore(LinkAccess::genDataSignal(link), 0));
    // Every lock and pipe semaphore is free once, and only once.
    for (TAVIXSystem::os::Semaphore semaphore :
         {LinkAccess::pipe1WriteSemaphore(link), LinkAccess::pipe1ReadSemaphore(link),
          LinkAccess::pipe2WriteSemaphore(link), LinkAccess::pipe2ReadSemaphore(link), LinkAccess::probeQueueLock(link),
          LinkAccess::eventQueueLock(link), LinkAccess::genQueueLock(link)}) {
        ASSERT_NE(semaphore, nullptr);
        EXPECT_TRUE(TAVIXSystem::os::waitSemaphore(semaphore, 0));
        EXPECT_FALSE(TAVIXSystem::os::waitSemaphore(semaphore, 0));
        TAVIXSystem::os::releaseSemaphore(semaphore);
    }
}

TEST(LinkObjectTest, DestroyingANeverConnectedLinkStopsNothing) {
    for (int round = 0; round < 3; ++round) {
        Link* link = new Link();
        EXPECT_FALSE(link->isConnected());
        delete link;
    }
}

TEST(LinkObjectTest, TestChecksBothMarkerWords) {
    Link link;
    ASSERT_TRUE(link.test());
    for (int word = 0; word < 2; ++word) {
        SCOPED_TRACE(word);
        const unsigned int kept = LinkAccess::cookie(link)[word];
        LinkAccess::cookie(link)[word] ^= 1u;
        EXPECT_FALSE(link.test());
        LinkAccess::cookie(link)[word] = kept;
        EXPECT_TRUE(link.test());
    }
}

TEST(LinkObjectTest, LastErrorTextIsCopiedAndAlwaysTerminated) {
    const std::string text58(58, 'E');
    struct Case {
        const char* label;
        std::string text;
        int length;
        std::string expected; // what the buffer holds up to its first zero
        int written;          // bytes of the buffer that change
    } cases[] = {
        {"58 characters into 100", text58, 100, text58, 59},
        {"58 characters into 59", text58, 59, text58, 59},
        {"58 characters into 58 is cut to 57", text58, 58, std::string(57, 'E'), 58},
        {"short text is zero-padded", "bad", 10, "bad", 10},
        {"one byte holds only the terminator", "bad", 1, "", 1},
        {"empty text", "", 5, "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Link link;
        LinkAccess::setLastErrorText(link, c.text.data(), static_cast<int>(c.text.size()));
        char buffer[128];
        std::memset(buffer, '#', sizeof(buffer));
        link.getLastErrStr(buffer, c.length);
        EXPECT_EQ(std::string(buffer), c.expected);
        for (int i = static_cast<int>(c.expected.size()); i < c.written; ++i) EXPECT_EQ(buffer[i], '\0') << i;
        EXPECT_EQ(buffer[c.written], '#') << "wrote past the copy";
    }
}

TEST(LinkObjectTest, LastErrorTextWithoutRoomCopiesNothing) {
    Link link;
    LinkAccess::setLastErrorText(link, "device says no", 14);
    char buffer[4] = {'#', '#', '#', '#'};
    link.getLastErrStr(buffer, 0);
    link.getLastErrStr(buffer, -5);
    link.getLastErrStr(nullptr, 10);
    for (char c : buffer) EXPECT_EQ(c, '#');
}

TEST(LinkObjectTest, StoredErrorTextIsBoundedAndClearable) {
    Link link;
    // Packet text is 58 bytes without a terminator of its own.
    char packetText[58];
    std::memset(packetText, 'T', sizeof(packetText));
    LinkAccess::setLastErrorText(link, packetText, sizeof(packetText));
    EXPECT_EQ(std::string(LinkAccess::lastErrorText(link)), std::string(58, 'T'));

    const std::string longer(80, 'L');
    LinkAccess::setLastErrorText(link, longer.c_str(), static_cast<int>(longer.size()));
    EXPECT_EQ(std::string(LinkAccess::lastErrorText(link)), std::string(58, 'L'));

    LinkAccess::setLastErrorText(link, "ab\0cd", 5); // the text ends at its first zero
    EXPECT_EQ(std::string(LinkAccess::lastErrorText(link)), "ab");
    EXPECT_EQ(LinkAccess::lastErrorText(link)[3], '\0');

    LinkAccess::clearLastErrorText(link);
    EXPECT_EQ(std::string(LinkAccess::lastErrorText(link)), "");
    LinkAccess::setLastErrorText(link, "x", 1);
    LinkAccess::setLastErrorText(link, nullptr, 5);
    EXPECT_EQ(std::string(LinkAccess::lastErrorText(link)), "");
}

TEST(LinkObjectTest, ErrorTextReadsAndWritesDoNotInterleave) {
    Link link;
    const std::string a(58, 'a');
    const std::string b(58, 'b');
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            const std::string& text = (i % 2 == 0) ? a : b;
            LinkAccess::setLastErrorText(link, text.c_str(), static_cast<int>(text.size()));
        }
    });
    for (int i = 0; i < 2000; ++i) {
        char buffer[59];
        link.getLastErrStr(buffer, sizeof(buffer));
        const std::string seen(buffer);
        ASSERT_TRUE(seen.empty() || seen == a || seen == b) << seen;
    }
    writer.join();
}

TEST(LinkObjectTest, LibraryVersionIsWrittenToTheGivenPointersOnly) {
    int major = -1, minor = -1, build = -1, revision = -1;
    Link::getLibraryVersion(&major, &minor, &build, &revision);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(build, 39);
    EXPECT_EQ(revision, 0);
    int only = -1;
    Link::getLibraryVersion(nullptr, nullptr, &only, nullptr);
    EXPECT_EQ(only, 39);
    Link::getLibraryVersion(nullptr, nullptr, nullptr, nullptr);
}

TEST(LinkObjectTest, WrapperResultsMapToTheCallersStatuses) {
    struct Case {
        int result;
        TAVIXError expected;
    } cases[] = {
        {LibraryCalls::CallOk, TAVIX_OK},
        {LibraryCalls::CallFailed, TAVIX_ERR_OPEN_DEVICE},
        {LibraryCalls::LibraryNotLoaded, TAVIX_ERR_WINUSB_NOT_LOADED},
        {LibraryCalls::ProcNotFound, TAVIX_ERR_WINUSB_PROC_MISSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(Link::libraryResultToTAVIXError(static_cast<LibraryCalls::LibraryCallResult>(c.result),
                                                  TAVIX_ERR_WINUSB_NOT_LOADED, TAVIX_ERR_WINUSB_PROC_MISSING,
                                                  TAVIX_ERR_OPEN_DEVICE),
                  c.expected);
    }
    EXPECT_EQ(Link::libraryResultToTAVIXError(LibraryCalls::CallFailed, TAVIX_ERR_SETUPAPI_NOT_LOADED,
                                              TAVIX_ERR_SETUPAPI_PROC_MISSING, TAVIX_ERR_GENERAL),
              TAVIX_ERR_GENERAL);
}
