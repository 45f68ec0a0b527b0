// The record of owed answers: which packets settle what is owed, and which
// cannot (status packets carry no echo).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "link/OwedAnswers.h"

namespace {

using TAVIXSystem::AnswerKey;
using TAVIXSystem::OwedAnswers;
using TAVIXSystem::applicationCheckKey;
using TAVIXSystem::dataReplyKey;
using TAVIXSystem::frameAnswerKey;

// The same 64 bytes that the tests hand to take() and requestKey() as a full transfer.
typedef std::array<unsigned char, 64> Packet;

// Lists the leading bytes and leaves the rest zero. The index is unchecked, so a list may hold at
// most 64 bytes.
Packet packet(std::initializer_list<unsigned char> bytes) {
    Packet p{};
    size_t i = 0;
    for (unsigned char b : bytes) p[i++] = b;
    return p;
}

// Byte 2 differs between the two status packets, but neither names the command it answers, so no
// key can be matched to them.
const Packet statusOk = packet({0xA5, 0xEC, 0x00});
const Packet statusRefused = packet({0xA5, 0xEC, 0x02});
// Byte 1 repeats the command, here 0x00, and byte 2 tells the version packets apart. Both count
// towards the same dataReplyKey(0x00).
const Packet version0 = packet({0xA5, 0x00, 0x00, '1'});
const Packet version2 = packet({0xA5, 0x00, 0x02, '0', '.', '1'});
const Packet serial = packet({0xA5, 0xE5, 0x00, 'S'});
const Packet heater = packet({0xA5, 0x0E, 0x01});
// Shares 0xFE in byte 1 with the answer frames below; byte 2 is 0x00 here and 0xFE there, which
// keeps the two kinds of key apart.
const Packet check = packet({0xA5, 0xFE, 0x00, 0x01});
// Answer frames: SOH, content, CRC (not checked here), EOT.
const Packet eraseFrame = packet({0xA5, 0xFE, 0xFE, 0x01, 0x02, 0x11, 0x22, 0x04});
// The read-version command byte 0x01 is a control byte: escaped.
const Packet versionFrame = packet({0xA5, 0xFE, 0xFE, 0x01, 0x10, 0x01, 0x03, 0x07, 0x33, 0x44, 0x04});
// An escaped EOT inside the content does not end the frame.
const Packet programFrameStart = packet({0xA5, 0xFE, 0xFE, 0x01, 0x03, 0x10, 0x04, 0x55});
// A continuation repeats the three header bytes but has no SOH and no command, so it can only be
// credited to the frame begun before it.
const Packet frameEnd = packet({0xA5, 0xFE, 0xFE, 0x66, 0x04});

// One call of owe(): the key and how many packets its answer takes.
struct Owed {
    AnswerKey key;
    int packets;
};

struct Case {
    const char* name;
    std::vector<Owed> owed;
    std::vector<Packet> arriving;
    // The keys still owed afterwards, oldest first.
    std::vector<AnswerKey> left;
};

// Each row starts with an empty record, owes its requests in order, feeds the packets in order and
// compares what is left.
TEST(OwedAnswers, WhatSettlesTheDebt) {
    const AnswerKey abort = dataReplyKey(0x07);
    const AnswerKey version = dataReplyKey(0x00);
    const AnswerKey serialKey = dataReplyKey(0xE5);
    // In the second and third rows abort is owed 1 packet and version 4. The first version packet
    // settles abort, which was asked earlier; version itself goes only with its fourth packet, so
    // after two it is still owed.
    const Case cases[] = {
        {"a status packet tells nothing, even the one status owed", {{abort, 1}}, {statusOk}, {abort}},
        {"a mark's answer settles what was asked before it",
         {{abort, 1}, {version, 4}},
         {statusRefused, version0, version2, version0, version2},
         {}},
        {"a mark of several packets is in step only with the last", {{abort, 1}, {version, 4}}, {version0, version2},
         {version}},
        {"a late data reply settles its own request", {{dataReplyKey(0x0E), 1}}, {heater}, {}},
        {"a reply nobody owes is dropped", {{abort, 1}, {serialKey, 1}}, {heater, statusOk}, {abort, serialKey}},
        {"the second mark settles the first", {{version, 4}, {serialKey, 1}}, {serial}, {}},
        {"a version query owed is not settled by a serial mark's absence",
         {{version, 2}, {serialKey, 1}},
         {version0},
         {version, serialKey}},
        {"the application check settles an owed frame", {{frameAnswerKey(0x02), 1}, {applicationCheckKey, 1}},
         {eraseFrame, check}, {}},
        {"a late frame settles its own request", {{frameAnswerKey(0x02), 1}}, {eraseFrame}, {}},
        {"an escaped command byte names the frame", {{frameAnswerKey(0x02), 1}, {frameAnswerKey(0x01), 1}},
         {versionFrame}, {}},
        {"a frame ends at its unescaped EOT only", {{frameAnswerKey(0x03), 1}}, {programFrameStart}, {frameAnswerKey(0x03)}},
        {"a frame over two packets", {{frameAnswerKey(0x03), 1}}, {programFrameStart, frameEnd}, {}},
        {"a frame of another command settles nothing owed later",
         {{frameAnswerKey(0x03), 1}, {applicationCheckKey, 1}},
         {eraseFrame},
         {frameAnswerKey(0x03), applicationCheckKey}},
    };
    // The order of the owe() calls matters: an answer settles its own request and those asked
    // before it, not those asked after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwedAnswers owed;
        for (const Owed& o : c.owed) owed.owe(o.key, o.packets);
        for (const Packet& p : c.arriving) owed.take(p.data(), 64);
        std::vector<AnswerKey> left;
        // Index 0 is the oldest request, which makes the result comparable with the order used in
        // the table.
        for (int i = 0; i < owed.size(); ++i) left.push_back(owed.keyAt(i));
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(owed.empty(), c.left.empty());
    }
}

TEST(OwedAnswers, ShortAndForeignTransfersTellNothing) {
    OwedAnswers owed;
    owed.owe(dataReplyKey(0x0E), 1);
    // Two bytes hold the sync byte and the command, yet three are needed: the same packet passed
    // with length 3 below settles the debt.
    owed.take(heater.data(), 2);               // too short to name anything
    const Packet badSync = packet({0x00, 0x0E, 0x01});
    owed.take(badSync.data(), 64);
    EXPECT_TRUE(owed.owes(dataReplyKey(0x0E)));
    owed.take(heater.data(), 3);
    EXPECT_TRUE(owed.empty());
}

// requestKey() reads the outgoing packet, and its result has to equal the key that take() derives
// from the answer; otherwise a debt could not be settled by its own reply.
TEST(OwedAnswers, RequestsNameTheKeyOfTheirAnswer) {
    struct KeyCase {
        const char* name;
        Packet request;
        AnswerKey key;
    };
    // In the last row the byte after SOH is the escape 0x10; the command is the byte behind it,
    // 0x01, so the key is frameAnswerKey(0x01) and not one for 0x10.
    const KeyCase cases[] = {
        {"version query", packet({0xA5, 0x00}), dataReplyKey(0x00)},
        {"a command", packet({0xA5, 0x07, 0x00, 0x01}), dataReplyKey(0x07)},
        {"application check", packet({0xA5, 0xFE, 0x00, 0x00}), applicationCheckKey},
        {"erase frame", packet({0xA5, 0xFE, 0xFE, 0x01, 0x02, 0x11, 0x22, 0x04}), frameAnswerKey(0x02)},
        {"escaped read-version frame", packet({0xA5, 0xFE, 0xFE, 0x01, 0x10, 0x01, 0x33, 0x44, 0x04}),
         frameAnswerKey(0x01)},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OwedAnswers::requestKey(c.request.data(), 64), c.key);
    }
    // What names nothing is still owed: only a mark sent after it settles it.
    const Packet broken = packet({0xA5, 0xFE, 0xFE, 0x33});
    // The header announces a frame, but 0x33 stands where SOH belongs, so no command can be read
    // from it.
    const AnswerKey unknown = OwedAnswers::requestKey(broken.data(), 64);
    OwedAnswers owed;
    owed.owe(unknown, 1);
    owed.take(eraseFrame.data(), 64);
    owed.take(statusOk.data(), 64);
    EXPECT_FALSE(owed.empty());
    // The check is asked after the unknown request, so its answer clears both entries at once.
    owed.owe(applicationCheckKey, 1);
    owed.take(check.data(), 64);
    EXPECT_TRUE(owed.empty());
}

TEST(OwedAnswers, ABoundedRecordForgetsNoKeyItStillOwes) {
    OwedAnswers owed;
    // Twelve distinct keys are more than the eight entries the record may hold.
    for (unsigned char command = 1; command <= 12; ++command) owed.owe(dataReplyKey(command), 1);
    EXPECT_LE(owed.size(), 8);
    // The oldest were let go: every key counts as owed then, so no mark can
    // be chosen that one of their answers would imitate.
    EXPECT_TRUE(owed.owes(dataReplyKey(12)));
    // Command 0x00 was not asked in this test. It is reported as owed because, once entries are
    // let go, the record can no longer rule any key out.
    EXPECT_TRUE(owed.owes(dataReplyKey(0x00)));
    // Answers the very first request, command 1. It must not clear the newer ones.
    const Packet old = packet({0xA5, 0x01});
    owed.take(old.data(), 64);
    EXPECT_FALSE(owed.empty());
    // The newest answer settles everything asked before it.
    const Packet newest = packet({0xA5, 12});
    owed.take(newest.data(), 64);
    EXPECT_TRUE(owed.empty());
    // With nothing outstanding, the let-go entries stop mattering too, and a key that is not owed
    // is reported as such again.
    EXPECT_FALSE(owed.owes(dataReplyKey(0x00)));
}

} // namespace
