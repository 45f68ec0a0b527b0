// Encoding of pcapng blocks for captures of the instrument's USB traffic:
// the section header, one interface per instrument, one packet per USB
// transfer in the link type that Windows USB captures use (249), with its
// 27-byte per-packet header, and an interface statistics block that closes
// an interface with a comment.
//
// Every encoder writes into a buffer the caller owns and returns the block's
// size, or 0 when the block does not fit (nothing useful is written then),
// so that the capture path never allocates. The simulator writes its wire
// log with the same encoders.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TAVIXSystem {
namespace pcapng {

// The link type of Windows USB captures and its per-packet header size.
const uint16_t linkTypeUsb = 249;
const uint16_t usbHeaderSize = 27;
const uint16_t usbControlHeaderSize = 28;

// Transfer types and the functions of the per-packet header.
const uint8_t transferControl = 2;
const uint8_t transferBulk = 3;
const uint16_t functionBulkTransfer = 0x0009;
const uint16_t functionGetDescriptorFromDevice = 0x000B;
const uint8_t controlStageSetup = 0;
const uint8_t controlStageComplete = 3;

// USB request status values the per-packet header carries.
const uint32_t usbStatusSuccess = 0x00000000u;
const uint32_t usbStatusRequestFailed = 0x80000500u;
const uint32_t usbStatusTimeout = 0xC0006000u;
const uint32_t usbStatusDeviceGone = 0xC0007000u;
const uint32_t usbStatusCanceled = 0xC0010000u;

// One record of a USB transfer, as one packet of the capture.
struct UsbRecord {
    uint64_t timestampUs = 0; // microseconds since 1970
    uint64_t irpId = 0;       // the same for a request and its completion
    uint32_t status = usbStatusSuccess;
    uint16_t function = functionBulkTransfer;
    bool completion = false;  // false: host to driver (request); true: driver to host
    uint16_t bus = 1;
    uint16_t device = 1;
    uint8_t endpoint = 0;     // with the direction bit 0x80 for IN endpoints
    uint8_t transfer = transferBulk;
    uint8_t stage = 0;        // control transfers only
    const unsigned char* data = nullptr;
    uint32_t length = 0;
    const char* comment = nullptr; // packet comment (may be null)
};

// Size of the section header block and of the interface block for the given
// texts (null: the option is left out), and of a packet block.
size_t sectionHeaderSize(const char* application);
size_t interfaceSize(const char* name, const char* description);
size_t usbRecordSize(const UsbRecord& record);
size_t statisticsSize(const char* comment);

size_t writeSectionHeader(unsigned char* out, size_t capacity, const char* application);
// An interface of link type 249, microsecond time stamps, no snap length.
size_t writeInterface(unsigned char* out, size_t capacity, const char* name, const char* description);
size_t writeUsbRecord(unsigned char* out, size_t capacity, uint32_t interfaceId, const UsbRecord& record);
// Interface statistics: the end time, the packets the writer dropped and a comment.
size_t writeStatistics(unsigned char* out, size_t capacity, uint32_t interfaceId, uint64_t timestampUs,
                       uint64_t dropped, const char* comment);

// The two records of a standard device descriptor read (request and
// completion) that tell an analysis tool the device's vendor and product.
// `descriptor` must hold 18 bytes; it is filled here. `setup` 8 bytes.
void deviceDescriptorRecords(uint16_t vendor, uint16_t product, uint16_t bus, uint16_t device, uint64_t timestampUs,
                             uint64_t irpId, unsigned char* setup, unsigned char* descriptor, UsbRecord& request,
                             UsbRecord& completion);

} // namespace pcapng
} // namespace TAVIXSystem
