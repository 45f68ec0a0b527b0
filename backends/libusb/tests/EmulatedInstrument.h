// An instrument on an emulated USB bus, for tests without hardware. The
// process runs under umockdev's wrapper: a testbed gives it a sysfs record
// of the device and a device node whose usbdevfs requests a handler of ours
// answers, so libusb (and everything above it) drives this object as it
// drives a real device. The instrument's behaviour is the simulator's
// firmware model; this file adds the USB side: URBs, endpoints, stalls,
// unplug and re-plug, the wire log and a few faults.
//
// The device node is a FIFO kept writable only while a URB can be reaped:
// libusb waits for the node to become writable, so an idle device costs
// no CPU.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Firmware.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace usbtest {

typedef std::array<uint8_t, 64> Packet;

// The process's one testbed (umockdev points the whole process at it).
UMockdevTestbed* testbed();

// Whether the process runs under umockdev's wrapper.
bool underWrapper();

struct InstrumentSetup {
    std::string serial = "TVX00001";
    int bus = 1;
    int device = 2;
    std::string ports = "1";     // port path below the root hub, e.g. "1" or "2.3"
    uint16_t bcdDevice = 0x0100;
    bool sysfsSerial = true;     // false: the serial only as a string descriptor
};

class EmulatedInstrument {
public:
    explicit EmulatedInstrument(const InstrumentSetup& setup);
    ~EmulatedInstrument();
    EmulatedInstrument(const EmulatedInstrument&) = delete;
    EmulatedInstrument& operator=(const EmulatedInstrument&) = delete;

    const InstrumentSetup& setup() const { return description; }
    std::string sysfsPath() const;
    std::string nodePath() const; // /dev/bus/usb/BBB/DDD

    // The firmware model, for its configuration (stream rate, versions...).
    // Call only while no host talks to the device, or under `lock()`.
    tavixsim::Firmware& firmware() { return *model; }
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex); }

    // Every packet the host wrote on OUT 0x01, in order.
    std::vector<Packet> written();
    void clearWritten();

    // Unsolicited packets the device sends on IN 0x82 (or 0x81) now.
    void inject(uint8_t endpoint, const Packet& packet);
    // While silent the device takes requests but never answers them.
    void setSilent(bool silent);
    // The next transfer on this endpoint ends with a stall.
    void stallNext(uint8_t endpoint);
    // How many CLEAR_HALT requests reached each endpoint.
    int haltsCleared(uint8_t endpoint);
    // IN URBs of all clients now waiting on this endpoint.
    int pendingReads(uint8_t endpoint);
    // Clients (opened file descriptors) of the node right now.
    int openClients();
    // Interfaces claimed now.
    int claimedInterfaces();

    // The node refuses to be opened (mode 000), as without a udev rule.
    void setNodeAccessible(bool accessible);

    // Unplug: pending URBs end with -ENODEV, new ones are refused, and the
    // device leaves the bus with a "remove" uevent. Re-plug brings the same
    // device back with the same firmware model.
    void unplug();
    void replug();
    bool plugged();

private:
    struct Urb;
    struct Client;

    void addToTestbed();
    void makeFifo();
    void setReadable(bool ready);
    void refreshReadiness();
    void deliverLocked();
    void clockLoop();
    void handleSubmit(UMockdevIoctlClient* client);
    void handleReap(UMockdevIoctlClient* client);
    void handleDiscard(UMockdevIoctlClient* client);
    void completeControl(Urb& urb);
    void completeNow(UMockdevIoctlClient* client, long result, int error);
    void dropClient(UMockdevIoctlClient* client);
    void pruneLocked();
    static int handleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static void clientVanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);

    InstrumentSetup description;
    std::string syspath;
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<tavixsim::Firmware> model;
    UMockdevIoctlBase* handler = nullptr;
    bool attached = false;
    int fifo = -1;
    bool fifoFull = false;
    bool isPlugged = false;
    bool silent = false;
    bool stopping = false;
    std::map<uint8_t, int> stalls;
    std::map<uint8_t, int> cleared;
    std::map<uint8_t, std::deque<Packet>> inQueues;
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients;
    std::vector<Packet> log;
    std::thread clock;
};

} // namespace usbtest
