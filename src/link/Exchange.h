// One command exchange with the instrument, from taking the command
// semaphore to releasing it. Every command of the link runs through one:
//
//   CommandExchange exchange(link);           // -28 at once when busy
//   if (exchange.status() != TAVIX_OK) return exchange.status();
//   status = exchange.send(request);          // OUT 0x01
//   status = exchange.next(packet, &length);  // one answer packet, bounded wait
//
// The destructor releases the semaphore on every way out. An exchange whose
// answer did not come in time records what is still owed on the link
// (OwedAnswers), and the next exchange first puts the link back in step: it
// sends a mark (a harmless query whose answer names itself) and drops
// everything that arrives before the mark's answer, within its read
// time-out. One that cannot get in step in that time sends nothing and ends
// with -22, so that a late answer is never taken for the answer to a later
// request.
#pragma once

#include "link/TAVIXLink.h"

namespace TAVIXSystem {

class CommandExchange {
public:
    // Tries the command semaphore once (waitMs 0) or waits up to waitMs.
    explicit CommandExchange(TAVIXLink& link, unsigned long waitMs = 0);
    ~CommandExchange();
    CommandExchange(const CommandExchange&) = delete;
    CommandExchange& operator=(const CommandExchange&) = delete;

    // TAVIX_OK when the exchange holds the command semaphore, else -28.
    TAVIXError status() const { return status_; }
    // How many answer packets the request is answered with (1 unless said;
    // 0 for a request that is not answered).
    void expect(int packets) { expected_ = packets; }
    // Puts the link in step when answers are owed (-22 when that cannot be
    // done in the read time-out; nothing is sent then), drops stale answers
    // and writes the request (`length` bytes in whole 64-byte packets).
    TAVIXError send(const unsigned char* request, int length = 64);
    // Waits for the next answer packet (the link's read time-out, or the
    // limit set below when that is shorter).
    TAVIXError next(unsigned char* packet, int* received = nullptr);
    // Bounds each answer wait of this exchange by `ms` (a set-up step that
    // must end even when the host waits for ever).
    void limitWait(unsigned long ms) { waitLimitMs_ = ms; }
    // The request's answer did not come (in time): it stays owed on the link.
    void unanswered();
    // The whole answer is in (for answers read past next, the bootloader's
    // frames).
    void answered() { taken_ = expected_; }
    // next, then the data-reply checks against `command`.
    TAVIXError nextReply(unsigned char* packet, unsigned char command);
    // Gives the command semaphore back before the end of the scope.
    void release();

private:
    TAVIXError resynchronise(bool bootloader);
    unsigned long answerWaitMs() const;

    TAVIXLink& link_;
    TAVIXError status_;
    // What the request is answered with, and what of it has come: packets
    // that belong to it (a status packet, or its echo), and whether a packet
    // that does not (a short one, another command's echo) was taken for it;
    // the request's own answer is still to come then. What has not come when
    // the exchange ends stays owed on the link.
    int expected_;
    int taken_;
    bool foreign_;
    bool sent_;
    unsigned char echo_[2];
    AnswerKey pending_;
    bool recorded_;
    unsigned long waitLimitMs_;
};

} // namespace TAVIXSystem
