// A test's own instrument: a fresh bus with one instrument, its device path
// opened and a WinUSB interface initialised on it, as a link does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SystemLibraries.h"

namespace simtest {

typedef std::vector<uint8_t> Bytes;

// The outcome of one procedure call, with the last error read right after it.
struct Outcome {
    BOOL ok = FALSE;
    DWORD error = 0;
    ULONG transferred = 0;
    Bytes data;
};

// A 64-byte packet from its leading bytes (the rest zero).
Bytes packet(std::initializer_list<uint8_t> leading);

class Instrument {
public:
    explicit Instrument(const std::string& serial = "SIM0001", bool freshBus = true);
    ~Instrument();
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    int id = -1;
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    bool ready() const { return usb != nullptr; }

    Outcome setTimeout(UCHAR pipe, ULONG milliseconds);
    Outcome write(UCHAR pipe, const Bytes& bytes);
    Outcome read(UCHAR pipe, ULONG length = 64);
    // Every transfer readable on the pipe now: reads until a short time-out.
    std::vector<Bytes> drain(UCHAR pipe);
    // Writes one request on OUT 0x01 and collects its answers on IN 0x81.
    std::vector<Bytes> ask(const Bytes& request);
    // The wire log's entries, of one kind (0: all).
    std::vector<TavixSimLogEntry> log(int kind = 0) const;
    void free();

private:
    ULONG readTimeout[2] = {1000, 1000};
};

} // namespace simtest
