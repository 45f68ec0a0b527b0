// The simulated instrument as every test that needs one sees it: attached to
// the simulator's bus with a serial and a firmware version text, its device
// path, its wire log, scripted answers and armed faults. The links the tests
// drive are thin layers over it: SimLink (the exported functions),
// ConnectedLink (the link object, unit tests) and simtest::Instrument (the
// system procedures, simulator tests).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "tavixsim.h"

namespace tavixtest {

typedef std::array<uint8_t, 64> Packet;

// A packet from its leading bytes (the rest zero).
Packet packet(std::initializer_list<uint8_t> bytes);

// Polls `condition` every millisecond until it holds or `timeoutMs` passes.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 2000);

struct InstrumentOptions {
    std::string serial = "TST0001";
    // Version text 2, the firmware version the instrument reports.
    std::string firmware = "0.1.4";
    // Measurements per second on IN 0x82; at 0 nothing arrives there unless
    // a test puts it there.
    unsigned int streamRate = 0;
    // Detach everything first, so the instrument is alone on the bus; false
    // joins the instruments already attached.
    bool freshBus = true;
    // How its bootloader treats the application's packets: refused with a
    // status (false), or ignored, with no answer at all (true).
    bool silentBootloader = false;
    // Delay before every answer, in microseconds.
    int latencyUs = 0;
};

// One simulated instrument for the lifetime of the object. The destructor
// disarms the faults a test left armed; the instrument stays attached until
// the next fresh bus.
class SimInstrument {
public:
    explicit SimInstrument(const InstrumentOptions& options = InstrumentOptions());
    ~SimInstrument();
    SimInstrument(const SimInstrument&) = delete;
    SimInstrument& operator=(const SimInstrument&) = delete;

    int id = -1;      // the simulator's id of the instrument
    std::string path; // its device path, as discovery reports it

    // Wire log entries of one kind (0: all) and pipe (0: all) since the
    // instrument was attached or the log last cleared.
    std::vector<TavixSimLogEntry> log(int kind = 0, int pipe = 0) const;
    // The packets the host wrote on OUT 0x01, in order.
    std::vector<Packet> writes() const;
    // How many packets the host wrote on OUT 0x01.
    int writeCount() const;
    void clearLog() const;

    // The next request is answered with exactly these packets (none: no
    // answer at all); with `alsoExecute` the instrument carries it out too.
    void scriptAnswer(const std::vector<Packet>& packets, bool alsoExecute = false) const;

    // Arms a fault of TAVIXSIM_FAULT_* for the next `count` requests (write
    // errors: `count` packets from the `value`-th on, failing with `extra`).
    // Returns the simulator's result (0, or -1 for a bad argument).
    int armFault(int kind, int value = 0, int extra = 0, int count = 1) const;
    // The text of the status packets a TAVIXSIM_FAULT_STATUS fault sends.
    int setFaultText(const std::string& text) const;
    void clearFaults() const;
};

} // namespace tavixtest
