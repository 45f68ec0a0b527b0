// A test's own instrument reached through the system procedures: the one
// simulated instrument of the tests (support/SimInstrument.h), its device
// path opened and a WinUSB interface initialised on it, as a link does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SystemLibraries.h"
#include "support/SimInstrument.h"

namespace simtest {

typedef std::vector<uint8_t> Bytes;

// The outcome of one procedure call, with the last error read right after it.
struct Outcome {
    BOOL ok = FALSE;
    DWORD error = 0;
    ULONG transferred = 0;
    Bytes data;
};

// A 64-byte packet from its leading bytes (the rest zero), as a transfer.
inline Bytes packet(std::initializer_list<uint8_t> leading) {
    const tavixtest::Packet p = tavixtest::packet(leading);
    return Bytes(p.begin(), p.end());
}

// The instrument part (id, path, log, scripted answers, faults) is the
// shared fixture's; what is added here is the interface and its pipes.
class Instrument : public tavixtest::SimInstrument {
public:
    explicit Instrument(const std::string& serial = "SIM0001", bool freshBus = true);
    ~Instrument();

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
    void free();

private:
    ULONG readTimeout[2] = {1000, 1000};
};

} // namespace simtest
