// The attached instruments: libusb's device list filtered by the cached
// device descriptors, their places on the bus and their serial numbers.
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "UsbCore.h"

namespace tavixusb {

namespace {

// Serials are short; anything beyond this is not an instrument's.
const int serialCapacity = 128;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The serial as the kernel shows it in sysfs (Linux), without opening the
// device: readable by every user, also for a device the user may not open.
std::string sysfsSerial(const Location& location) {
#if defined(__linux__)
    std::ifstream file("/sys/bus/usb/devices/" + locationText(location) + "/serial");
    std::string line;
    if (file && std::getline(file, line)) return trimmed(line);
#else
    (void)location;
#endif
    return std::string();
}

std::string descriptorSerial(libusb_device_handle* handle, uint8_t index) {
    if (index == 0) return std::string();
    unsigned char text[serialCapacity];
    int length = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    return length > 0 ? trimmed(std::string(reinterpret_cast<char*>(text), static_cast<size_t>(length)))
                      : std::string();
}

} // namespace

Location locationOf(libusb_device* device) {
    Location location;
    location.bus = libusb_get_bus_number(device);
    uint8_t ports[8];
    int count = libusb_get_port_numbers(device, ports, sizeof ports);
    if (count > 0) location.ports.assign(ports, ports + count);
    return location;
}

std::string locationText(const Location& location) {
    std::string text = std::to_string(location.bus);
    // A root hub has no port path; the kernel calls it usbN.
    if (location.ports.empty()) return "usb" + text;
    for (size_t i = 0; i < location.ports.size(); ++i) text += (i == 0 ? "-" : ".") + std::to_string(location.ports[i]);
    return text;
}

bool parseLocation(const std::string& text, Location& location) {
    location = Location();
    unsigned value = 0;
    bool digits = false, bus = true;
    for (size_t i = 0; i <= text.size(); ++i) {
        char c = i < text.size() ? text[i] : '\0';
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<unsigned>(c - '0');
            digits = true;
            if (value > 255) return false;
            continue;
        }
        if (!digits) return false;
        if (bus) {
            if (c != '-') return false;
            location.bus = static_cast<uint8_t>(value);
            bus = false;
        } else {
            if (c != '.' && c != '\0') return false;
            location.ports.push_back(static_cast<uint8_t>(value));
        }
        value = 0;
        digits = false;
    }
    return !bus && !location.ports.empty() && location.ports.size() <= 7;
}

std::string readSerial(libusb_device* device, libusb_device_handle* opened) {
    std::string serial = sysfsSerial(locationOf(device));
    if (!serial.empty()) return serial;
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return std::string();
    if (opened != nullptr) return descriptorSerial(opened, descriptor.iSerialNumber);
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != LIBUSB_SUCCESS) return std::string();
    serial = descriptorSerial(handle, descriptor.iSerialNumber);
    libusb_close(handle);
    return serial;
}

std::vector<InstrumentRecord> attachedInstruments() {
    std::vector<InstrumentRecord> found;
    libusb_context* usb = context();
    if (usb == nullptr) return found;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(usb, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
        if (descriptor.idVendor != instrumentVendor || descriptor.idProduct != instrumentProduct) continue;
        InstrumentRecord record;
        record.location = locationOf(list[i]);
        record.bcdDevice = descriptor.bcdDevice;
        record.serial = readSerial(list[i], nullptr);
        found.push_back(record);
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
    // In the order of their places, so that an instrument keeps its index
    // while others come and go behind it.
    std::sort(found.begin(), found.end(), [](const InstrumentRecord& a, const InstrumentRecord& b) {
        return a.location.bus != b.location.bus ? a.location.bus < b.location.bus
                                                : a.location.ports < b.location.ports;
    });
    return found;
}

} // namespace tavixusb
