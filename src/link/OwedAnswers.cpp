// The record of answers still owed on a connection (see OwedAnswers.h).
#include "link/OwedAnswers.h"

namespace TAVIXSystem {

namespace {

const AnswerKey dataReplyKind = 0x100;
const AnswerKey frameAnswerKind = 0x200;
// An owed answer whose request named nothing a packet could echo; no packet
// completes it, only a mark sent after it.
const AnswerKey unknownAnswerKey = 0xFFFF;

const int headerLength = static_cast<int>(tunnelHeaderSize);
// The application check's sub-channel, beside the frame data's.
const unsigned char applicationCheckChannel = tavixprotocol::sub::btldrCheckApplication;

// The command byte of a frame whose first payload starts at `payload`
// (SOH, then the content, whose first byte may be escaped), 0 when the
// bytes do not tell.
AnswerKey frameKeyOf(const unsigned char* payload, int length) {
    if (length < 2 || payload[0] != SOH) return noAnswerKey;
    int at = 1;
    if (payload[at] == DLE) ++at;
    return at < length ? frameAnswerKey(payload[at]) : noAnswerKey;
}

} // namespace

const AnswerKey applicationCheckKey = 0x300;

AnswerKey dataReplyKey(unsigned char command) { return static_cast<AnswerKey>(dataReplyKind | command); }

AnswerKey frameAnswerKey(unsigned char command) { return static_cast<AnswerKey>(frameAnswerKind | command); }

AnswerKey OwedAnswers::requestKey(const unsigned char* request, int length) {
    if (request == nullptr || length < 2) return unknownAnswerKey;
    if (request[1] != tunnelChannel) return dataReplyKey(request[1]);
    if (length < headerLength) return unknownAnswerKey;
    if (request[2] == applicationCheckChannel) return applicationCheckKey;
    AnswerKey key = frameKeyOf(request + headerLength, length - headerLength);
    return key != noAnswerKey ? key : unknownAnswerKey;
}

void OwedAnswers::clear() {
    count_ = 0;
    overflowed_ = false;
    inFrame_ = false;
    frameEscaped_ = false;
    frameKey_ = noAnswerKey;
}

bool OwedAnswers::owes(AnswerKey key) const {
    if (overflowed_) return true;
    for (int i = 0; i < count_; ++i) {
        if (entries_[i].key == key) return true;
    }
    return false;
}

void OwedAnswers::owe(AnswerKey key, int packets) {
    if (packets <= 0) return;
    if (key == noAnswerKey) key = unknownAnswerKey;
    if (count_ > 0 && entries_[count_ - 1].key == key) {
        entries_[count_ - 1].packets += packets;
        return;
    }
    // More entries than exchanges can leave (one request and the marks sent
    // after it) do not occur; should they, the oldest is let go, and until
    // the record is settled every key counts as owed, so that no mark is
    // chosen that a forgotten answer could imitate. (What arrives still
    // settles the newer entries: an answer settles everything asked before.)
    if (count_ == capacity) {
        dropThrough(0);
        overflowed_ = true;
    }
    entries_[count_++] = Entry{key, packets};
}

void OwedAnswers::dropThrough(int index) {
    int kept = 0;
    for (int i = index + 1; i < count_; ++i) entries_[kept++] = entries_[i];
    count_ = kept;
}

void OwedAnswers::completeOne(AnswerKey key) {
    for (int i = 0; i < count_; ++i) {
        if (entries_[i].key != key) continue;
        // Everything asked before it has been answered, or never will be.
        if (--entries_[i].packets == 0) {
            dropThrough(i);
        } else {
            dropThrough(i - 1);
        }
        if (count_ == 0) clear();
        return;
    }
}

void OwedAnswers::take(const unsigned char* packet, int received) {
    if (packet == nullptr || received < headerLength || packet[0] != syncByte) return;
    if (packet[1] == statusPacketId) return;
    if (packet[1] != tunnelChannel) {
        completeOne(dataReplyKey(packet[1]));
        return;
    }
    if (packet[2] == applicationCheckChannel) {
        completeOne(applicationCheckKey);
        return;
    }
    if (packet[2] != tunnelFrameData) return;

    // A frame's packets: the first names the command, the one with the
    // unescaped EOT ends it.
    const unsigned char* payload = packet + headerLength;
    const int length = received - headerLength;
    int at = 0;
    if (!inFrame_) {
        inFrame_ = true;
        frameEscaped_ = false;
        frameKey_ = frameKeyOf(payload, length);
        if (length > 0 && payload[0] == SOH) at = 1;
    }
    for (; at < length; ++at) {
        if (frameEscaped_) {
            frameEscaped_ = false;
            continue;
        }
        if (payload[at] == EOT) {
            inFrame_ = false;
            if (frameKey_ != noAnswerKey) completeOne(frameKey_);
            return;
        }
        if (payload[at] == DLE) frameEscaped_ = true;
    }
}

} // namespace TAVIXSystem
