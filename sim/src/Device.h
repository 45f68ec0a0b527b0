// One device on the simulated bus: its identity as SetupAPI shows it, and,
// for an instrument, the firmware that answers. It joins three parts of its
// own under one lock: the pipes (Pipes.h: WinUSB's queues, time-outs and
// aborts), the fault plan (FaultPlan.h: what the instrument is told to do
// wrong, scripted answers) and the wire log (WireLog.h). All of their state
// is guarded by the device's mutex, so that the reader threads and command
// threads of several links can use one device at once; waits on an IN pipe
// are timed waits on that pipe's condition, through the same mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceFiles.h"
#include "FaultPlan.h"
#include "Firmware.h"
#include "Pipes.h"
#include "WireLog.h"
#include "os/WinTypes.h"
#include "tavixsim.h"

namespace tavixsim {

class Device;

// What WinUsb_Initialize hands out: one opened interface of one device, with
// its own pipe policies. Its fields are guarded by the device's mutex.
struct Interface {
    std::shared_ptr<Device> device;
    uint32_t generation = 0; // the device's plug generation at initialisation
    bool freed = false;
    PipeSettings pipes;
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
        pipes.wakeReaders();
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
    // The wire log's entries as they stand, in one piece.
    std::vector<TavixSimLogEntry> logEntries();
    int writes();
    // Transfers of an IN pipe (0x81, 0x82) the device lost.
    long long lostTransfers(int pipe);
    int flashRead(unsigned int address, unsigned char* buffer, int length);

private:
    // A packet the host wrote on OUT 0x01, handed to the firmware or answered
    // from the fault plan.
    void request(const UCHAR* data, ULONG length);
    // Puts on IN 0x82 what the firmware sends on its own up to `now`.
    void pollFirmware(uint64_t now);

    std::unique_ptr<Firmware> firmware;
    Pipes pipes;
    FaultPlan faults;
    WireLog wireLog;
    uint64_t nextPollUs = 0; // when the firmware next has something for IN 0x82
    uint64_t latencyUs = 0;
};

} // namespace tavixsim
