// The checks every instrument command gets, driven by one table per command
// family: the exact request, the answer to every status code, a bad sync
// byte, an unexpected reply, the firmware gate and a busy link. The suite is
// defined once (CommandTableTest.cpp) and instantiated by each family's test
// file with its own table.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/SimLink.h"

namespace tavixtest {

// How the command judges a status packet in reply.
enum class ReplyKind {
    Ack,       // acknowledged command: the decoded status (0 for 0 and 1)
    Data,      // data query: the decoded status, -32 for 0 and 1
    Reboot,    // status in byte 2 whatever byte 1 holds
    Ready      // readiness query: status 4 is "not ready" (0), anything else -32
};

struct CommandCase {
    std::string name;
    std::function<int32_t(TAVIXLink*)> call;
    Packet request; // exactly what goes out on OUT 0x01
    ReplyKind kind;
    Packet goodReply; // an answer that makes the command succeed
    bool gated;       // refused on firmware older than 0.1
};

std::ostream& operator<<(std::ostream& os, const CommandCase& c);
std::string commandCaseName(const ::testing::TestParamInfo<CommandCase>& info);

class CommandTable : public ::testing::TestWithParam<CommandCase> {};

// A status packet with its status code and, for code 0xFF, the instrument's
// error text from byte 6.
Packet statusPacket(uint8_t code, const std::string& text = "");
// The link's last error text as the host reads it.
std::string lastErrorText(TAVIXLink* handle);
// A packet with one byte changed.
Packet withByte(Packet p, int index, uint8_t value);
// A request packet: the given leading bytes, the rest zero.
inline Packet request(std::initializer_list<uint8_t> bytes) { return packet(bytes); }

// Expects that exactly these requests were written since the log was cleared.
void expectWrites(const SimLink& link, const std::vector<Packet>& expected);

// Runs `call` on another thread; once its request is out (and the caller
// has held its answer back, by a fault or a partial script), runs `during`
// on this thread, then puts `answers` on IN 0x81 and returns what `call`
// returned. The wait is bounded by the link's read time-out.
int32_t runWhileWaiting(const SimLink& link, const std::function<int32_t()>& call, const std::function<void()>& during,
                        const std::vector<Packet>& answers);

// One busy check for a whole family: while the first command waits for an
// answer that has not come yet, every command of the table returns -28 at
// once and sends nothing; the first one then completes with its answer.
void expectAllBusyWhileOneWaits(const std::vector<CommandCase>& table);

} // namespace tavixtest
