// The simulated instrument's firmware: application and bootloader, as a pure
// packet model. The bus (sim/src) owns the pipes, timing, faults and the wire
// log; it hands every packet the host writes on OUT 0x01 to handleRequest and
// calls poll() whenever it needs to know what the instrument sends on its own
// (measurements, events, the end of a motion). Nothing here blocks, sleeps
// or starts a thread; all time is passed in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavixsim {

typedef std::array<uint8_t, 64> Packet;

class Firmware {
public:
    explicit Firmware(const std::string& serial);

    // One packet written by the host on OUT 0x01 at time `nowUs` (microseconds
    // of a steady clock). Answers for IN 0x81 are appended to `answers`
    // (possibly several, possibly none: a bootloader frame spread over
    // several packets is answered after its last packet), unsolicited packets
    // caused by the request (settings events on a change) to `events`.
    void handleRequest(const Packet& request, uint64_t nowUs, std::vector<Packet>& answers,
                       std::vector<Packet>& events);

    // Unsolicited packets for IN 0x82 due up to `nowUs` (measurements at the
    // stream rate, motion-finished events). Returns the time at which the
    // next one is due (UINT64_MAX when none), so the bus can sleep until then.
    uint64_t poll(uint64_t nowUs, std::vector<Packet>& events);

    // Configuration and inspection (the control API forwards here).
    void setVersionText(int index, const std::string& text);
    int mode() const; // 0 application, 1 bootloader
    void setMode(int mode);
    void setStreamRate(uint32_t perSecond);
    void setDerivedAnswers(bool on);
    void setSilentBootloader(bool on);
    void setProbeCount(int count);
    void setPluginSerials(const std::string& serials);
    void setControllerSerial(const std::string& serial);
    void setBootloaderVersion(int major, int minor);
    void setUpdatedFirmwareText(const std::string& text);
    // Measurement packets for a flood, stamped from the instrument clock.
    void makeMeasurements(int count, uint64_t nowUs, std::vector<Packet>& events);
    // Application flash (TAVIXSIM_FLASH_SIZE bytes, 0xFF when erased). The
    // bootloader's read-CRC command takes (start address, length in bytes)
    // and answers the CRC-16/XMODEM of those flash bytes, the same CRC as the
    // frames use.
    const std::vector<uint8_t>& flash() const;
    // What the instrument keeps while switched off (settings, positions,
    // calibration, probes, flash, version, mode), as text, and its restoring;
    // false for a text that does not parse (the model is then partly restored).
    std::string saveState() const;
    bool loadState(const std::string& text);

private:
    struct State;
    State* state; // pimpl: the model's tables live in Firmware.cpp and friends
public:
    ~Firmware();
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;
};

} // namespace tavixsim
