// One device on the simulated bus: its identity as SetupAPI shows it, its
// four bulk pipes as WinUSB moves them, and, for an instrument, the firmware
// that answers. All traffic state is guarded by the device's own mutex, so
// that the reader threads and command threads of several links can use one
// device at once; waits on an IN pipe are timed waits on that pipe's condition.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceFiles.h"
#include "Firmware.h"
#include "os/WinTypes.h"
#include "tavixsim.h"

namespace tavixsim {

// The instrument's pipes, in the order of its endpoint descriptors.
enum PipeSlot { PipeOut1, PipeIn1, PipeOut2, PipeIn2, PipeCount };
// Slot of a pipe identifier, -1 when the instrument has no such pipe.
int pipeSlot(UCHAR pipeId);
UCHAR pipeIdOf(int slot);
inline bool isInSlot(int slot) { return slot == PipeIn1 || slot == PipeIn2; }

// WinUSB policy numbers run from 1 to 8.
const int PolicyCount = 9;

class Device;

// What WinUsb_Initialize hands out: one opened interface of one device, with
// its own pipe policies. Its fields are guarded by the device's mutex.
struct Interface {
    std::shared_ptr<Device> device;
    uint32_t generation = 0; // the device's plug generation at initialisation
    bool freed = false;
    ULONG policy[PipeCount][PolicyCount] = {};
    uint64_t aborts[PipeCount] = {};
};

// One transfer waiting in an IN pipe; it becomes readable at its due time.
struct Transfer {
    Packet data;
    uint8_t length;
    uint64_t dueUs;
};

class Device {
public:
    // `hardwareIds` is the REG_MULTI_SZ text (entries NUL-separated, double
    // NUL at the end). An instrument gets a firmware model, a foreign device
    // swallows what it is sent and never answers.
    Device(int id, const std::string& serial, const std::string& hardwareIds, bool instrument);

    const int id;
    const std::string serial;
    const std::string hardwareIds;
    const std::string folder; // private folder of its device file

    // Guarded by the bus mutex for the bus's readers; changed only while
    // both the bus mutex and `mutex` are held.
    std::string path;
    FileIdentity identity;
    bool plugged = true;
    uint32_t generation = 0;

    std::mutex mutex;
    // Readers of IN 0x81 wait on readable[0], readers of IN 0x82 on
    // readable[1], so that traffic for one pipe does not wake the other's
    // reader. A change that concerns every reader (a new configuration, an
    // unplug, an abort) wakes both.
    std::condition_variable readable[2];
    void wakeReaders() {
        readable[0].notify_all();
        readable[1].notify_all();
    }

    // ---- WinUSB traffic (each takes `mutex`) -------------------------------
    DWORD write(Interface& handle, UCHAR pipe, const UCHAR* data, ULONG length, ULONG* transferred);
    DWORD read(Interface& handle, UCHAR pipe, UCHAR* buffer, ULONG length, ULONG* transferred);
    DWORD setPolicy(Interface& handle, UCHAR pipe, ULONG type, ULONG length, const void* value);
    DWORD getPolicy(Interface& handle, UCHAR pipe, ULONG type, ULONG* length, void* value);
    DWORD resetPipe(Interface& handle, UCHAR pipe);
    DWORD abortPipe(Interface& handle, UCHAR pipe);
    void logInitialize();
    void freeInterface(Interface& handle);
    // ERROR_SUCCESS while the interface can carry traffic.
    DWORD usable(const Interface& handle) const;

    // ---- Bus events (the bus holds its mutex) ------------------------------
    void unplug();
    void replug();

    // ---- Control API (each takes `mutex`) ------------------------------------
    bool isInstrument() const { return firmware != nullptr; }
    // Runs `change` on the firmware under the device lock and lets waiting
    // readers see what it changed (a new stream rate, new data).
    template <typename Change> bool configure(Change change) {
        if (!firmware) return false;
        std::lock_guard<std::mutex> lock(mutex);
        change(*firmware);
        nextPollUs = 0;
        wakeReaders();
        return true;
    }
    int setLatencyUs(int microseconds);
    int floodMeasurements(int count);
    int inject(int pipe, const unsigned char* data, int length);
    int scriptAnswer(const unsigned char* packets, int count, bool alsoExecute);
    int clearScript();
    int setFault(int kind, int value, int extra, int count);
    int setFaultText(const char* text);
    int clearFaults();
    int logCount();
    int logGet(int index, TavixSimLogEntry* entry);
    int logClear();
    int writes();
    int flashRead(unsigned int address, unsigned char* buffer, int length);

private:
    struct Script {
        std::vector<Packet> packets;
        bool alsoExecute;
    };
    struct ArmedFault {
        int remaining = 0;
        int value = 0;
        int extra = 0;
    };

    void log(int kind, UCHAR pipe, int length, unsigned int policy, unsigned int value, const UCHAR* data);
    void request(const UCHAR* data, ULONG length);
    bool takeFault(int kind, ArmedFault& fault);
    void applyAnswerFaults(std::vector<Packet>& answers, std::vector<uint8_t>& lengths, uint64_t& dueUs);
    void pollFirmware(uint64_t now);
    void enqueue(std::deque<Transfer>& queue, const Packet& data, int length, uint64_t dueUs);

    std::unique_ptr<Firmware> firmware;
    std::deque<Transfer> inQueue[2]; // IN 0x81, IN 0x82
    uint64_t nextPollUs = 0;         // when the firmware next has something for IN 0x82
    uint64_t latencyUs = 0;
    std::deque<Script> scripts;
    ArmedFault faults[8];
    std::string faultText;
    uint64_t writeFaultFrom = 0, writeFaultTo = 0; // packet numbers [from, to) fail
    DWORD writeFaultError = 0;
    uint64_t packetsOffered = 0; // packets offered on the OUT pipes, failed ones included
    int packetsOn01 = 0;         // packets delivered on OUT 0x01 since the log was cleared
    std::deque<TavixSimLogEntry> entries;
};

} // namespace tavixsim
