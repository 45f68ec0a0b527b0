// pcapng blocks, little-endian (the byte-order magic tells readers so).
#include "link/Pcapng.h"

#include <cstring>

namespace TAVIXSystem {
namespace pcapng {

namespace {

const uint32_t blockSectionHeader = 0x0A0D0D0Au;
const uint32_t blockInterface = 0x00000001u;
const uint32_t blockStatistics = 0x00000005u;
const uint32_t blockEnhancedPacket = 0x00000006u;
const uint32_t byteOrderMagic = 0x1A2B3C4Du;

const uint16_t optionEnd = 0;
const uint16_t optionComment = 1;
const uint16_t optionApplication = 4; // section header
const uint16_t optionName = 2;        // interface
const uint16_t optionDescription = 3; // interface
const uint16_t optionTimeResolution = 9;
const uint16_t optionEndTime = 3;     // statistics
const uint16_t optionOsDrop = 7;      // statistics

size_t padded(size_t length) { return (length + 3u) & ~static_cast<size_t>(3u); }

size_t textLength(const char* text) {
    if (text == nullptr) return 0;
    // An option value is at most 65535 bytes.
    size_t length = std::strlen(text);
    return length > 0xFFFFu ? 0xFFFFu : length;
}

// Size of one option with a value of `length` bytes (0 when left out).
size_t optionSize(size_t length) { return length == 0 ? 0 : 4 + padded(length); }

// Appends little-endian values and options at a running position. The
// caller has made sure the whole block fits.
class Writer {
public:
    explicit Writer(unsigned char* out) : out_(out), pos_(0) {}

    void u8(uint8_t value) { out_[pos_++] = value; }
    void u16(uint16_t value) {
        u8(static_cast<uint8_t>(value));
        u8(static_cast<uint8_t>(value >> 8));
    }
    void u32(uint32_t value) {
        u16(static_cast<uint16_t>(value));
        u16(static_cast<uint16_t>(value >> 16));
    }
    void u64(uint64_t value) {
        u32(static_cast<uint32_t>(value));
        u32(static_cast<uint32_t>(value >> 32));
    }
    // A time stamp as pcapng stores it: high word first, then the low word.
    void timestamp(uint64_t value) {
        u32(static_cast<uint32_t>(value >> 32));
        u32(static_cast<uint32_t>(value));
    }
    void bytes(const void* data, size_t length) {
        if (length > 0) std::memcpy(out_ + pos_, data, length);
        pos_ += length;
        while (pos_ % 4 != 0) out_[pos_++] = 0;
    }
    void option(uint16_t code, const void* data, size_t length) {
        if (length == 0) return;
        u16(code);
        u16(static_cast<uint16_t>(length));
        bytes(data, length);
    }
    void textOption(uint16_t code, const char* text) { option(code, text, textLength(text)); }
    void endOfOptions() {
        u16(optionEnd);
        u16(0);
    }
    size_t position() const { return pos_; }

private:
    unsigned char* out_;
    size_t pos_;
};

size_t usbHeaderLength(const UsbRecord& record) {
    return record.transfer == transferControl ? usbControlHeaderSize : usbHeaderSize;
}

} // namespace

size_t sectionHeaderSize(const char* application) {
    // type, length, magic, versions, section length, options, end, length
    return 4 + 4 + 4 + 4 + 8 + optionSize(textLength(application)) + 4 + 4;
}

size_t interfaceSize(const char* name, const char* description) {
    return 4 + 4 + 4 + 4 + optionSize(textLength(name)) + optionSize(textLength(description)) + optionSize(1) + 4 +
           4;
}

size_t usbRecordSize(const UsbRecord& record) {
    size_t captured = usbHeaderLength(record) + record.length;
    size_t options = optionSize(textLength(record.comment));
    return 4 + 4 + 4 + 8 + 4 + 4 + padded(captured) + (options > 0 ? options + 4 : 0) + 4;
}

size_t statisticsSize(const char* comment) {
    return 4 + 4 + 4 + 8 + optionSize(8) + optionSize(8) + optionSize(textLength(comment)) + 4 + 4;
}

size_t writeSectionHeader(unsigned char* out, size_t capacity, const char* application) {
    size_t size = sectionHeaderSize(application);
    if (out == nullptr || size > capacity) return 0;
    Writer w(out);
    w.u32(blockSectionHeader);
    w.u32(static_cast<uint32_t>(size));
    w.u32(byteOrderMagic);
    w.u16(1);
    w.u16(0);
    w.u64(~static_cast<uint64_t>(0)); // section length not given
    w.textOption(optionApplication, application);
    w.endOfOptions();
    w.u32(static_cast<uint32_t>(size));
    return size;
}

size_t writeInterface(unsigned char* out, size_t capacity, const char* name, const char* description) {
    size_t size = interfaceSize(name, description);
    if (out == nullptr || size > capacity) return 0;
    Writer w(out);
    w.u32(blockInterface);
    w.u32(static_cast<uint32_t>(size));
    w.u16(linkTypeUsb);
    w.u16(0);
    w.u32(0); // no snap length
    w.textOption(optionName, name);
    w.textOption(optionDescription, description);
    const unsigned char microseconds = 6;
    w.option(optionTimeResolution, &microseconds, 1);
    w.endOfOptions();
    w.u32(static_cast<uint32_t>(size));
    return size;
}

size_t writeUsbRecord(unsigned char* out, size_t capacity, uint32_t interfaceId, const UsbRecord& record) {
    size_t size = usbRecordSize(record);
    if (out == nullptr || size > capacity) return 0;
    uint32_t header = usbHeaderLength(record);
    uint32_t captured = header + record.length;
    Writer w(out);
    w.u32(blockEnhancedPacket);
    w.u32(static_cast<uint32_t>(size));
    w.u32(interfaceId);
    w.timestamp(record.timestampUs);
    w.u32(captured);
    w.u32(captured);
    // The per-packet header, packed, little-endian.
    w.u16(static_cast<uint16_t>(header));
    w.u64(record.irpId);
    w.u32(record.status);
    w.u16(record.function);
    w.u8(record.completion ? 1 : 0);
    w.u16(record.bus);
    w.u16(record.device);
    w.u8(record.endpoint);
    w.u8(record.transfer);
    w.u32(record.length);
    if (record.transfer == transferControl) w.u8(record.stage);
    w.bytes(record.data, record.length);
    if (textLength(record.comment) > 0) {
        w.textOption(optionComment, record.comment);
        w.endOfOptions();
    }
    w.u32(static_cast<uint32_t>(size));
    return size;
}

size_t writeStatistics(unsigned char* out, size_t capacity, uint32_t interfaceId, uint64_t timestampUs,
                       uint64_t dropped, const char* comment) {
    size_t size = statisticsSize(comment);
    if (out == nullptr || size > capacity) return 0;
    Writer w(out);
    w.u32(blockStatistics);
    w.u32(static_cast<uint32_t>(size));
    w.u32(interfaceId);
    w.timestamp(timestampUs);
    unsigned char value[8];
    Writer v(value);
    v.timestamp(timestampUs);
    w.option(optionEndTime, value, 8);
    Writer d(value);
    d.u64(dropped);
    w.option(optionOsDrop, value, 8);
    w.textOption(optionComment, comment);
    w.endOfOptions();
    w.u32(static_cast<uint32_t>(size));
    return size;
}

void deviceDescriptorRecords(uint16_t vendor, uint16_t product, uint16_t bus, uint16_t device, uint64_t timestampUs,
                             uint64_t irpId, unsigned char* setup, unsigned char* descriptor, UsbRecord& request,
                             UsbRecord& completion) {
    // GET_DESCRIPTOR (device), 18 bytes.
    const unsigned char setupPacket[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    std::memcpy(setup, setupPacket, sizeof setupPacket);
    const unsigned char deviceDescriptor[18] = {
        0x12, 0x01, 0x00, 0x02,                                            // length, type, USB 2.0
        0xFF, 0x00, 0x00, 0x40,                                            // vendor class, packet size 64
        static_cast<unsigned char>(vendor), static_cast<unsigned char>(vendor >> 8),
        static_cast<unsigned char>(product), static_cast<unsigned char>(product >> 8),
        0x00, 0x01, 0x01, 0x02, 0x03, 0x01};                               // release, strings, 1 configuration
    std::memcpy(descriptor, deviceDescriptor, sizeof deviceDescriptor);

    request = UsbRecord();
    request.timestampUs = timestampUs;
    request.irpId = irpId;
    request.function = functionGetDescriptorFromDevice;
    request.completion = false;
    request.bus = bus;
    request.device = device;
    request.endpoint = 0x80;
    request.transfer = transferControl;
    request.stage = controlStageSetup;
    request.data = setup;
    request.length = 8;

    completion = request;
    completion.function = 0x0008; // control transfer completion
    completion.completion = true;
    completion.stage = controlStageComplete;
    completion.data = descriptor;
    completion.length = 18;
}

} // namespace pcapng
} // namespace TAVIXSystem
