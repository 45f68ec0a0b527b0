// What the instrument may still answer on this connection after exchanges
// that ended before their answers came (a time-out, a wake-up by
// disconnect).
//
// Status packets carry no echo, so no wait of any length tells a late status
// from the answer to the next request. What the instrument does identify is
// a data reply (byte 1 echoes the command), a bootloader answer frame (its
// content starts with the command) and the application check's answer. An
// exchange that finds answers owed therefore puts the link back in step with
// a mark: it sends a harmless query whose answer names itself and that no
// owed answer can imitate (its key is not owed), and drops everything that
// arrives before that answer. The instrument answers in the order it was
// asked, so once the mark's answer is in, nothing older can follow.
//
// The record is kept by exchanges while they hold the command semaphore; it
// is a plain value and needs no lock of its own.
#pragma once

#include <cstdint>

#include "link/Protocol.h"

namespace TAVIXSystem {

// Which answer a packet belongs to, as far as the packet itself tells.
// 0 means nothing can be told (a status packet, a frame's continuation).
using AnswerKey = uint16_t;
constexpr AnswerKey noAnswerKey = 0;

class OwedAnswers {
public:
    // The key a request's answer will carry.
    static AnswerKey requestKey(const unsigned char* request, int length);

    bool empty() const { return count_ == 0; }
    void clear();
    // Whether an answer with this key is owed.
    bool owes(AnswerKey key) const;
    // Records `packets` more answer packets (frames, for the bootloader)
    // owed with this key, behind what is owed already.
    void owe(AnswerKey key, int packets);
    // Takes one packet that arrived while answers are owed: a packet whose
    // key is owed completes what was asked before it, and its own entry once
    // all its packets are in. Anything else is dropped.
    void take(const unsigned char* packet, int received);

    // The entries, oldest first (for tests and the trace).
    int size() const { return count_; }
    AnswerKey keyAt(int index) const { return entries_[index].key; }

private:
    struct Entry {
        AnswerKey key;
        int packets;
    };
    static constexpr int capacity = 8;

    void dropThrough(int index);
    void completeOne(AnswerKey key);

    Entry entries_[capacity] = {};
    int count_ = 0;
    bool overflowed_ = false;
    // A bootloader answer frame being read across packets: its key (0 for a
    // frame whose start was not seen) and the escape state at its end.
    bool inFrame_ = false;
    bool frameEscaped_ = false;
    AnswerKey frameKey_ = noAnswerKey;
};

// Keys of the marks an exchange may use.
AnswerKey dataReplyKey(unsigned char command);
AnswerKey frameAnswerKey(unsigned char command);
extern const AnswerKey applicationCheckKey;

} // namespace TAVIXSystem
