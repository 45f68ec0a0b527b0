// The application protocol's framing and the link's waits, in one place.
//
// Constants of the library are lower camel case, as variables are (see
// CONTRIBUTING.md). The framing bytes, the command identifiers, sub-commands
// and field places are the protocol description's (TAVIXProtocol.h, written
// by the build from protocol/protocol.json); what the commands do with them
// stays with the command families.
#pragma once

#include <cstdint>

#include "TAVIXConnect.h"
#include "TAVIXProtocol.h"

namespace TAVIXSystem {

// Every application transfer is one 64-byte packet: byte 0 the sync byte,
// byte 1 the command identifier (0xEC: a status packet).
constexpr int packetSize = tavixprotocol::packetSize;
constexpr unsigned char syncByte = tavixprotocol::syncByte;
constexpr unsigned char statusPacketId = tavixprotocol::statusPacketId;

// A status packet carries its code in byte 2: up to statusLastSuccess a
// success, up to statusLastDeviceCode a code the library reports as
// -(50 + code), statusMessage a text of the instrument's from byte
// statusTextOffset to a zero byte or the packet's end; any other code is no
// status the library knows.
constexpr int statusCodeOffset = tavixprotocol::status::codeOffset;
constexpr unsigned char statusLastSuccess = tavixprotocol::status::lastSuccess;
constexpr unsigned char statusLastDeviceCode = tavixprotocol::status::lastDeviceCode;
constexpr unsigned char statusMessage = tavixprotocol::status::message;
constexpr int statusTextOffset = tavixprotocol::statusTextOffset;
constexpr int statusTextMax = packetSize - statusTextOffset;

// The bootloader's frames travel tunnelled in those packets: each starts with
// the sync byte and the tunnel header bytes A5 FE FE, then 61 payload bytes.
// A frame is SOH, the content with DLE before every control byte, the CRC
// (low byte first, escaped likewise), EOT.
constexpr unsigned char tunnelChannel = tavixprotocol::tunnelChannel;
constexpr unsigned char tunnelFrameData = tavixprotocol::tunnelFrameData;
constexpr unsigned int tunnelHeaderSize = tavixprotocol::tunnelHeaderSize;
constexpr unsigned char SOH = tavixprotocol::SOH;
constexpr unsigned char EOT = tavixprotocol::EOT;
constexpr unsigned char DLE = tavixprotocol::DLE;

// The instrument's USB identity.
constexpr uint16_t instrumentVendorId = 0x04D8;
constexpr uint16_t instrumentProductId = 0xF656;

// The link's two pipe pairs by index: 1 carries commands and their answers
// (OUT 0x01, IN 0x81), 2 the events and measurements (OUT 0x02, IN 0x82).
constexpr int commandPipe = 1;
constexpr int eventPipe = 2;
constexpr unsigned char inPipeFlag = 0x80;
// Their endpoints.
constexpr unsigned char pipe1Out = tavixprotocol::pipe::pipe1Out;
constexpr unsigned char pipe1In = tavixprotocol::pipe::pipe1In;
constexpr unsigned char pipe2Out = tavixprotocol::pipe::pipe2Out;
constexpr unsigned char pipe2In = tavixprotocol::pipe::pipe2In;
static_assert(pipe1In == (pipe1Out | inPipeFlag) && pipe2In == (pipe2Out | inPipeFlag),
              "an IN endpoint is its OUT endpoint with the direction bit");

// The time-outs a new link starts with: the wait for a command's answer
// and the OUT pipes' transfer time-out (as the public header gives them),
// and the IN pipes' transfer time-out, under which the readers wait.
constexpr int32_t defaultReadTimeoutMs = TAVIX_DEFAULT_READ_TIMEOUT_MS;
constexpr int32_t defaultWriteTimeoutMs = TAVIX_DEFAULT_WRITE_TIMEOUT_MS;
constexpr int32_t defaultPipeReadTimeoutMs = 30000;

// Lock waits: the queue locks (and the command semaphore where a wait is
// allowed) for at most this long; the management lock without limit (its
// holders are bounded themselves).
constexpr unsigned long queueLockWaitMs = 1000;
constexpr unsigned long waitForever = 0xFFFFFFFFul;
// A reader looks at its stop flag at least this often.
constexpr unsigned long readerPipeWaitMs = 100;
// The version query that connect (and the refresh of the version) makes
// waits for each answer at most this long, whatever the host's read time-out:
// the management lock is held meanwhile, and an instrument that does not
// answer it (a bootloader that ignores the application's packets) must still
// be connectable, with its version unknown.
constexpr unsigned long versionQueryWaitMaxMs = 2000;

} // namespace TAVIXSystem
