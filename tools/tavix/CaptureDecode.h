// Reading a pcapng capture of the instrument's USB traffic and decoding its
// packets, for `tavix decode`. The decoding is the same as that of the
// analysis tool's dissector (tools/wireshark/tavix.lua.in, which the build
// completes with the protocol's description): the same names, the same
// values, the same one-line summary per transfer.
//
// Only the file format and the instrument's protocol are known here; the
// tool's decoding needs no library and no instrument.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavix {

// One transfer of the capture that carried data, decoded.
struct DecodedTransfer {
    uint64_t frame = 0;        // frame number as analysis tools count them (from 1)
    uint64_t timestampUs = 0;  // microseconds since 1970
    uint32_t interfaceId = 0;
    std::string interfaceName; // the instrument's serial
    uint8_t endpoint = 0;
    uint32_t usbStatus = 0;
    uint32_t length = 0;
    std::string summary;
    std::vector<std::pair<std::string, std::string>> fields; // name, value as text
    std::vector<std::string> warnings;
    std::string comment; // the packet's comment (outcome of a failed transfer)
};

// A transfer without data that did not complete (a time-out, an abort, a
// failure), also listed.
struct CaptureDecoding {
    std::vector<DecodedTransfer> transfers;
    std::vector<std::string> notes; // closing comments of the capture
};

// A capture that cannot be read: `message` names the problem.
struct CaptureError {
    std::string message;
};

// Decodes a whole pcapng file held in memory. Throws CaptureError for input
// that is not a readable pcapng capture of USB packets (link type 249).
CaptureDecoding decodeCapture(const std::vector<unsigned char>& file);

// The same for a file on disk.
CaptureDecoding decodeCaptureFile(const std::string& path);

// --capture FILE: the library records the traffic of every link that
// connects from now on in FILE (it reads TAVIX_CAPTURE when a link connects).
void setCaptureFile(const std::string& path);

} // namespace tavix
