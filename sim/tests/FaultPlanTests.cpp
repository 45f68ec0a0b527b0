// The fault plan on its own: what each armed fault and scripted answer makes
// of the firmware's answers, request after request, and what it uses up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FaultPlan.h"

using tavixsim::FaultPlan;
using tavixsim::Packet;
using tavixsim::PlannedReply;
using tavixsim::Reply;

namespace {

// Bytes not given stay zero. The text goes in from byte 6 without a terminator of its own, so
// leading bytes and text together must fit the packet.
Packet packetOf(std::initializer_list<uint8_t> leading, const std::string& textAt6 = std::string()) {
    Packet p{};
    size_t i = 0;
    for (uint8_t byte : leading) p[i++] = byte;
    for (size_t k = 0; k < textAt6.size(); ++k) p[6 + k] = static_cast<uint8_t>(textAt6[k]);
    return p;
}

// A two-packet answer, so that a fault is seen to change every packet of it.
const Packet first = packetOf({0xA5, 0x20, 0x01});
const Packet second = packetOf({0xA5, 0x20, 0x02});
// The order of these constants matters: objects of one file are initialised from top to bottom,
// and each of these copies the ones above it.
const std::vector<Packet> answer = {first, second};
// The members are the packets, the length of each packet and the delay in microseconds; untouched
// packets go out at their full 64 bytes.
const Reply unchanged = {answer, {64, 64}, 0};
const Reply none = {{}, {}, 0};

// Arguments for FaultPlan::arm; count is the number of requests the fault lasts for.
struct Arming {
    int kind, value, count;
};
// With alsoExecute set the firmware still gets the request, but the scripted packets replace what
// it answers.
struct Script {
    std::vector<Packet> packets;
    bool alsoExecute;
};
// One request: what the firmware answers (when it sees the request), whether
// it should see it, and the reply expected.
struct Step {
    std::vector<Packet> firmware;
    bool reachesFirmware;
    Reply expected;
};

std::string describe(const Reply& reply) {
    std::string text = std::to_string(reply.packets.size()) + " packets, delay " + std::to_string(reply.delayUs) + " us:";
    for (size_t i = 0; i < reply.packets.size(); ++i) {
        char head[40];
        // A length of 999 in the text marks a packet for which the reply has no length.
        std::snprintf(head, sizeof head, " [%02X %02X %02X /%u]", reply.packets[i][0], reply.packets[i][1],
                      reply.packets[i][2], i < reply.lengths.size() ? reply.lengths[i] : 999u);
        text += head;
    }
    return text;
}

// Lengths and delay count as well, since a short or late answer leaves the packet bytes as they
// were.
bool same(const Reply& a, const Reply& b) {
    return a.packets == b.packets && a.lengths == b.lengths && a.delayUs == b.delayUs;
}

} // namespace

TEST(FaultPlan, EachKindChangesTheAnswersOfTheRequestsItIsArmedFor) {
    // The armed value 0x08 lands in byte 2, and the text must equal the one given to setText
    // below.
    const Packet statusJammed = packetOf({0xA5, 0xEC, 0x08}, "motor jammed");
    // Some expected values are derived. A bad echo adds one to byte 1, so 0x20 becomes 0x21, but
    // 0xEB becomes 0xED because 0xEC would read as a status packet. A late answer is armed in
    // milliseconds and planned in microseconds, so 60 becomes 60000. Each list of steps ends where
    // the plan should be used up or its point is made.
    const struct {
        const char* what;
        std::vector<Arming> arm;
        std::vector<Script> scripts;
        std::vector<Step> steps;
    } cases[] = {
        {"nothing armed", {}, {}, {{answer, true, unchanged}}},
        {"no answer, for two requests",
         {{TAVIXSIM_FAULT_NO_ANSWER, 0, 2}},
         {},
         {{answer, true, none}, {answer, true, none}, {answer, true, unchanged}}},
        {"status packet in place of the answer",
         {{TAVIXSIM_FAULT_STATUS, 0x08, 1}},
         {},
         {{answer, true, {{statusJammed}, {64}, 0}}, {answer, true, unchanged}}},
        {"bad sync on every packet",
         {{TAVIXSIM_FAULT_BAD_SYNC, 0, 1}},
         {},
         {{answer, true, {{packetOf({0x5A, 0x20, 0x01}), packetOf({0x5A, 0x20, 0x02})}, {64, 64}, 0}},
          {answer, true, unchanged}}},
        {"bad echo names another command",
         {{TAVIXSIM_FAULT_BAD_ECHO, 0, 1}},
         {},
         {{answer, true, {{packetOf({0xA5, 0x21, 0x01}), packetOf({0xA5, 0x21, 0x02})}, {64, 64}, 0}},
          {answer, true, unchanged}}},
        {"bad echo never makes a status packet",
         {{TAVIXSIM_FAULT_BAD_ECHO, 0, 1}},
         {},
         {{{packetOf({0xA5, 0xEB})}, true, {{packetOf({0xA5, 0xED})}, {64}, 0}}}},
        {"short answer",
         {{TAVIXSIM_FAULT_SHORT_ANSWER, 10, 1}},
         {},
         {{answer, true, {answer, {10, 10}, 0}}, {answer, true, unchanged}}},
        {"late answer with its delay, once",
         {{TAVIXSIM_FAULT_LATE_ANSWER, 60, 1}},
         {},
         {{answer, true, {answer, {64, 64}, 60000}}, {answer, true, unchanged}}},
        {"kinds combine on the status packet",
         {{TAVIXSIM_FAULT_STATUS, 0x08, 1}, {TAVIXSIM_FAULT_BAD_SYNC, 0, 1}, {TAVIXSIM_FAULT_SHORT_ANSWER, 3, 1},
          {TAVIXSIM_FAULT_LATE_ANSWER, 5, 1}},
         {},
         {{answer, true, {{packetOf({0x5A, 0xEC, 0x08}, "motor jammed")}, {3}, 5000}}, {answer, true, unchanged}}},
        {"no answer wins and leaves the other kinds armed",
         {{TAVIXSIM_FAULT_NO_ANSWER, 0, 1}, {TAVIXSIM_FAULT_SHORT_ANSWER, 3, 1}},
         {},
         {{answer, true, none}, {answer, true, {answer, {3, 3}, 0}}, {answer, true, unchanged}}},
        {"a request the firmware does not answer uses no fault",
         {{TAVIXSIM_FAULT_BAD_SYNC, 0, 1}},
         {},
         {{{}, true, none}, {{first}, true, {{packetOf({0x5A, 0x20, 0x01})}, {64}, 0}}}},
        {"arming again replaces, count 0 disarms",
         {{TAVIXSIM_FAULT_SHORT_ANSWER, 10, 5}, {TAVIXSIM_FAULT_SHORT_ANSWER, 3, 1}, {TAVIXSIM_FAULT_NO_ANSWER, 0, 4},
          {TAVIXSIM_FAULT_NO_ANSWER, 0, 0}},
         {},
         {{answer, true, {answer, {3, 3}, 0}}, {answer, true, unchanged}}},
        {"none clears every kind",
         {{TAVIXSIM_FAULT_NO_ANSWER, 0, 3}, {TAVIXSIM_FAULT_LATE_ANSWER, 60, 3}, {TAVIXSIM_FAULT_NONE, 0, 0}},
         {},
         {{answer, true, unchanged}}},
        {"scripted answers in order, then the firmware's",
         {},
         {{{first}, false}, {{}, false}},
         {{{}, false, {{first}, {64}, 0}}, {{}, false, none}, {answer, true, unchanged}}},
        {"a script that also executes: the firmware sees the request, the script answers",
         {},
         {{{second}, true}},
         {{answer, true, {{second}, {64}, 0}}, {answer, true, unchanged}}},
        {"faults leave scripted answers alone and wait for the firmware's",
         {{TAVIXSIM_FAULT_BAD_SYNC, 0, 1}, {TAVIXSIM_FAULT_LATE_ANSWER, 60, 1}},
         {{{first}, false}},
         {{{}, false, {{first}, {64}, 0}},
          {{second}, true, {{packetOf({0x5A, 0x20, 0x02})}, {64}, 60000}},
          {answer, true, unchanged}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh plan for each case keeps leftover faults and scripts from reaching the next one.
        FaultPlan plan;
        plan.setText("motor jammed");
        // Arming follows the table's order, which matters for the cases that replace or clear an
        // earlier fault.
        for (const Arming& a : c.arm) ASSERT_EQ(0, plan.arm(a.kind, a.value, 0, a.count, 0));
        for (const Script& s : c.scripts) plan.script(s.packets, s.alsoExecute);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i + 1));
            const Step& step = c.steps[i];
            // Asked before planning, as a caller needs to know first whether to run the firmware
            // at all.
            EXPECT_EQ(step.reachesFirmware, plan.reachesFirmware());
            const PlannedReply planned = plan.plan(step.firmware);
            EXPECT_TRUE(same(step.expected, planned.reply))
                << "expected " << describe(step.expected) << "\n     got " << describe(planned.reply);
            // Planning a second time must give the same reply, because only consume() advances the
            // plan.
            EXPECT_TRUE(same(planned.reply, plan.plan(step.firmware).reply)) << "planning uses nothing up";
            // Uses up the script or the fault counts behind this reply; without it, the next step
            // would meet the same ones again.
            plan.consume(planned);
        }
    }
}

// The value is an offset from the next packet at the time of arming, and count is how many packets
// in a row are refused. With value 2, count 2 and next packet 7, packets 7 and 8 pass, 9 and 10
// are refused and 11 passes again.
TEST(FaultPlan, WriteErrorsRefuseTheChosenPacketNumbers) {
    const struct {
        int value, error, count;
        uint64_t nextPacket;
        const char* outcomes; // packets nextPacket, nextPacket + 1, ...: '.' delivered, 'F' refused
    } cases[] = {
        {0, 31, 1, 0, "F.."},
        {2, 1167, 2, 7, "..FF."},
        {1, 121, 0, 3, "...."}, // count 0 disarms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcomes);
        FaultPlan plan;
        ASSERT_EQ(0, plan.arm(TAVIXSIM_FAULT_WRITE_ERROR, c.value, c.error, c.count, c.nextPacket));
        // The test for zero comes first because packet numbers are unsigned, and 0 - 1 would wrap
        // to the largest one.
        EXPECT_FALSE([&] {
            DWORD error = 0;
            return c.nextPacket > 0 && plan.refuses(c.nextPacket - 1, error);
        }()) << "packets before arming are not refused";
        // The outcome string also sets how many packets are tried, so it runs past the last
        // refusal to show that the fault ends.
        for (size_t i = 0; c.outcomes[i] != '\0'; ++i) {
            DWORD error = 0;
            const bool refused = plan.refuses(c.nextPacket + i, error);
            EXPECT_EQ(c.outcomes[i] == 'F', refused) << "packet " << c.nextPacket + i;
            // The error number is compared only for a refusal, the one case in which it has to be
            // set.
            if (refused) {
                EXPECT_EQ(static_cast<DWORD>(c.error), error);
            }
        }
        plan.clearFaults();
        DWORD error = 0;
        // This is the first packet the fault was armed for, so it would be refused if clearing had
        // no effect.
        EXPECT_FALSE(plan.refuses(c.nextPacket + static_cast<uint64_t>(c.value), error)) << "cleared";
    }
}

// A valid fault is armed first, so that a rejected call can be seen to leave it as it was.
TEST(FaultPlan, AnImpossibleFaultChangesNothing) {
    FaultPlan plan;
    ASSERT_EQ(0, plan.arm(TAVIXSIM_FAULT_SHORT_ANSWER, 10, 0, 1, 0));
    // 64 is a whole packet and so not a short one.
    EXPECT_EQ(-1, plan.arm(TAVIXSIM_FAULT_SHORT_ANSWER, 64, 0, 1, 0));
    EXPECT_EQ(-1, plan.arm(TAVIXSIM_FAULT_WRITE_ERROR, 0, 0, 1, 0)) << "a failure needs an error number";
    EXPECT_EQ(-1, plan.arm(TAVIXSIM_FAULT_WRITE_ERROR + 1, 0, 0, 1, 0));
    // Still cut to 10 bytes, so neither the rejected length nor the rejected kinds replaced the
    // earlier fault.
    EXPECT_TRUE(same({answer, {10, 10}, 0}, plan.plan(answer).reply));
    DWORD error = 0;
    // The rejected write error left nothing armed, so even packet 0 passes.
    EXPECT_FALSE(plan.refuses(0, error));
}
