// Fuzz target: `tavix decode`'s reader of pcapng captures and its decoding
// of the instrument's packets (application packets, events, tunnelled
// bootloader frames). Any input either decodes or is refused with a
// CaptureError that names the problem; nothing else may happen.
//
// Input: the bytes of a capture file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CaptureDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> file(data, data + size);
    try {
        tavix::CaptureDecoding decoding = tavix::decodeCapture(file);
        for (const tavix::DecodedTransfer& t : decoding.transfers) {
            // Every decoded transfer says what it is.
            if (t.summary.empty()) std::abort();
            if (t.frame == 0) std::abort();
        }
    } catch (const tavix::CaptureError& error) {
        if (error.message.empty()) std::abort();
    }
    return 0;
}
