// What the backend's tests share: an emulated instrument plugged in for each
// test, bounded waits for the bus to settle, a link handle, and a way to
// take away the rights to open the device node.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EmulatedInstrument.h"
#include "TAVIXConnect.h"

namespace usbtest {

// Polls `condition` until it holds or `seconds` have passed. For state
// that only libusb's hot-plug thread updates (the device list), which has
// nothing to wait on from outside.
bool eventually(const std::function<bool()>& condition, double seconds = 5.0);

// A request packet: the given leading bytes, the rest zero.
Packet packet(std::initializer_list<uint8_t> bytes);

// While alive, the calling thread may not open files it has no rights to,
// even as root (which otherwise passes over file modes).
class NoFileRights {
public:
    NoFileRights();
    ~NoFileRights();
    NoFileRights(const NoFileRights&) = delete;
    NoFileRights& operator=(const NoFileRights&) = delete;

private:
    bool dropped = false;
};

// Threads and file descriptors of this process now.
int threadCount();
int descriptorCount();

class BackendTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs in another instrument (by default the test's first one).
    EmulatedInstrument& plug(const InstrumentSetup& setup);
    // Waits until the library sees this many instruments.
    void expectAttached(int count);
    // Opens, selects by index 0 and connects `link`.
    void connect();

    EmulatedInstrument& device() { return *instruments.front(); }

    std::vector<std::unique_ptr<EmulatedInstrument>> instruments;
    TAVIXLink* link = nullptr;
};

} // namespace usbtest
