// The application protocol's framing and the link's waits, in one place.
//
// Constants of the library are lower camel case, as variables are (see
// CONTRIBUTING.md); command identifiers stay beside the command family that
// sends them.
#pragma once

#include <cstdint>

#include "TAVIXConnect.h"

namespace TAVIXSystem {

// Every application transfer is one 64-byte packet: byte 0 the sync byte,
// byte 1 the command identifier (0xEC: a status packet).
constexpr int packetSize = 64;
constexpr unsigned char syncByte = 0xA5;
constexpr unsigned char statusPacketId = 0xEC;

// The link's two pipe pairs by index: 1 carries commands and their answers
// (OUT 0x01, IN 0x81), 2 the events and measurements (OUT 0x02, IN 0x82).
constexpr int commandPipe = 1;
constexpr int eventPipe = 2;
constexpr unsigned char inPipeFlag = 0x80;

// Lock waits: the queue locks (and the command semaphore where a wait is
// allowed) for at most this long; the management lock without limit (its
// holders are bounded themselves).
constexpr unsigned long queueLockWaitMs = 1000;
constexpr unsigned long waitForever = 0xFFFFFFFFul;
// A reader looks at its stop flag at least this often.
constexpr unsigned long readerPipeWaitMs = 100;

} // namespace TAVIXSystem
