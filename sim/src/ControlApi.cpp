// The control API of tavixsim.h: how tests, tools and benchmarks steer the
// bus and its instruments.
#include <algorithm>
#include <cstring>

#include "Bus.h"
#include "StateFile.h"
#include "WireLogPcapng.h"
#include "tavixsim.h"

using namespace tavixsim;

namespace {

std::shared_ptr<Device> findDevice(int id) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return bus.device(id);
}

// Runs `operation` on the device with this id; -1 for an unknown id.
template <typename Operation> int onDevice(int id, Operation operation) {
    std::shared_ptr<Device> device = findDevice(id);
    return device ? operation(*device) : -1;
}

// Changes the firmware of an instrument; -1 for an unknown id or a foreign
// device.
template <typename Change> int onFirmware(int id, Change change) {
    return onDevice(id, [&](Device& device) { return device.configure(change) ? 0 : -1; });
}

} // namespace

extern "C" {

// ---- Bus --------------------------------------------------------------------

int tavixsim_reset(void) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.clear();
    return 0;
}

int tavixsim_reset_default(void) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.clear();
    return bus.attach(TAVIXSIM_DEFAULT_SERIAL, instrumentHardwareIds(), true) == 0 ? 0 : -1;
}

int tavixsim_state_file(char* path, int length) {
    const std::string& file = stateFilePath();
    if (path == nullptr || length < 1) return static_cast<int>(file.size());
    size_t n = std::min(file.size(), static_cast<size_t>(length - 1));
    std::memcpy(path, file.data(), n);
    path[n] = '\0';
    return static_cast<int>(n);
}

int tavixsim_state_forget(void) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    const std::string& file = stateFilePath();
    // An instrument another process has open keeps its state: that process
    // saves it when it lets go of it.
    for (const std::shared_ptr<Device>& device : bus.devices) {
        if (!file.empty() && device->isInstrument() && !instrumentHolder(file, device->serial).empty()) return -2;
    }
    bus.forgetStates();
    std::string why;
    if (file.empty() || removeStateFile(file, why)) return 0;
    reportStateProblem(why);
    return -1;
}

int tavixsim_holder(const char* serial, char* text, int length) {
    const std::string& file = stateFilePath();
    const std::string holder = file.empty() || serial == nullptr ? std::string() : instrumentHolder(file, serial);
    if (text == nullptr || length < 1) return static_cast<int>(holder.size());
    size_t n = std::min(holder.size(), static_cast<size_t>(length - 1));
    std::memcpy(text, holder.data(), n);
    text[n] = '\0';
    return static_cast<int>(n);
}

int tavixsim_attach(const char* serial) {
    if (serial == nullptr) return -1;
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return bus.attach(serial, instrumentHardwareIds(), true);
}

int tavixsim_attach_foreign(const char* serial, const char* hardwareId) {
    if (serial == nullptr || hardwareId == nullptr || *hardwareId == '\0') return -1;
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return bus.attach(serial, foreignHardwareIds(hardwareId), false);
}

int tavixsim_unplug(int id) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return bus.unplug(id);
}

int tavixsim_replug(int id) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return bus.replug(id);
}

int tavixsim_count(void) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    int count = 0;
    for (const std::shared_ptr<Device>& device : bus.devices) count += device->plugged ? 1 : 0;
    return count;
}

int tavixsim_device_path(int id, char* path, int length) {
    if (path == nullptr || length <= 0) return -1;
    path[0] = '\0';
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    std::shared_ptr<Device> device = bus.device(id);
    if (!device || device->path.size() >= static_cast<size_t>(length)) return -1;
    std::memcpy(path, device->path.c_str(), device->path.size() + 1);
    return 0;
}

int tavixsim_find(const char* serial) {
    if (serial == nullptr) return -1;
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    for (const std::shared_ptr<Device>& device : bus.devices) {
        if (device->serial == serial) return device->id;
    }
    return -1;
}

int tavixsim_open_set_count(void) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return static_cast<int>(bus.sets.count());
}

int tavixsim_open_interface_count(void) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return static_cast<int>(bus.interfaces.size());
}

// ---- Instrument configuration ----------------------------------------------

int tavixsim_set_version_text(int id, int index, const char* text) {
    if (index < 0 || index > 3 || text == nullptr) return -1;
    return onFirmware(id, [&](Firmware& firmware) { firmware.setVersionText(index, text); });
}

int tavixsim_get_mode(int id) {
    int mode = -1;
    if (onFirmware(id, [&](Firmware& firmware) { mode = firmware.mode(); }) != 0) return -1;
    return mode;
}

int tavixsim_set_mode(int id, int mode) {
    if (mode != 0 && mode != 1) return -1;
    return onFirmware(id, [&](Firmware& firmware) { firmware.setMode(mode); });
}

int tavixsim_set_latency_us(int id, int microseconds) {
    return onDevice(id, [&](Device& device) { return device.setLatencyUs(microseconds); });
}

int tavixsim_set_stream_rate(int id, unsigned int perSecond) {
    return onFirmware(id, [&](Firmware& firmware) { firmware.setStreamRate(perSecond); });
}

int tavixsim_flood_measurements(int id, int count) {
    return onDevice(id, [&](Device& device) { return device.floodMeasurements(count); });
}

int tavixsim_set_derived_answers(int id, int on) {
    return onFirmware(id, [&](Firmware& firmware) { firmware.setDerivedAnswers(on != 0); });
}

int tavixsim_set_silent_bootloader(int id, int on) {
    return onFirmware(id, [&](Firmware& firmware) { firmware.setSilentBootloader(on != 0); });
}

int tavixsim_set_probe_count(int id, int count) {
    if (count < 0 || count > 4) return -1;
    return onFirmware(id, [&](Firmware& firmware) { firmware.setProbeCount(count); });
}

int tavixsim_set_plugin_serials(int id, const char* serials) {
    if (serials == nullptr) return -1;
    return onFirmware(id, [&](Firmware& firmware) { firmware.setPluginSerials(serials); });
}

int tavixsim_set_controller_serial(int id, const char* serial) {
    if (serial == nullptr) return -1;
    return onFirmware(id, [&](Firmware& firmware) { firmware.setControllerSerial(serial); });
}

// ---- Traffic injection and scripted answers --------------------------------

int tavixsim_inject(int id, int pipe, const unsigned char* data, int length) {
    return onDevice(id, [&](Device& device) { return device.inject(pipe, data, length); });
}

int tavixsim_script_answer(int id, const unsigned char* packets, int count, int alsoExecute) {
    return onDevice(id, [&](Device& device) { return device.scriptAnswer(packets, count, alsoExecute != 0); });
}

int tavixsim_clear_script(int id) {
    return onDevice(id, [&](Device& device) { return device.clearScript(); });
}

// ---- Faults -------------------------------------------------------------------

int tavixsim_set_fault(int id, int kind, int value, int extra, int count) {
    return onDevice(id, [&](Device& device) { return device.setFault(kind, value, extra, count); });
}

int tavixsim_set_fault_text(int id, const char* text) {
    return onDevice(id, [&](Device& device) { return device.setFaultText(text); });
}

int tavixsim_clear_faults(int id) {
    return onDevice(id, [&](Device& device) { return device.clearFaults(); });
}

// ---- Wire log -------------------------------------------------------------------

int tavixsim_log_count(int id) {
    return onDevice(id, [&](Device& device) { return device.logCount(); });
}

int tavixsim_log_get(int id, int index, TavixSimLogEntry* entry) {
    return onDevice(id, [&](Device& device) { return device.logGet(index, entry); });
}

int tavixsim_log_clear(int id) {
    return onDevice(id, [&](Device& device) { return device.logClear(); });
}

int tavixsim_writes(int id) {
    return onDevice(id, [&](Device& device) { return device.writes(); });
}

long long tavixsim_lost_transfers(int id, int pipe) {
    long long lost = -1;
    if (onDevice(id, [&](Device& device) {
            lost = device.lostTransfers(pipe);
            return 0;
        }) != 0)
        return -1;
    return lost;
}

int tavixsim_log_write_pcapng(int id, const char* path) {
    return onDevice(id, [&](Device& device) { return writeWireLogPcapng(device.logEntries(), device.serial, path); });
}

// ---- Firmware image -----------------------------------------------------------

int tavixsim_flash_read(int id, unsigned int address, unsigned char* buffer, int length) {
    return onDevice(id, [&](Device& device) { return device.flashRead(address, buffer, length); });
}

int tavixsim_set_bootloader_version(int id, int major, int minor) {
    if (major < 0 || major > 255 || minor < 0 || minor > 255) return -1;
    return onFirmware(id, [&](Firmware& firmware) { firmware.setBootloaderVersion(major, minor); });
}

int tavixsim_set_updated_firmware_text(int id, const char* text) {
    if (text == nullptr) return -1;
    return onFirmware(id, [&](Firmware& firmware) { firmware.setUpdatedFirmwareText(text); });
}

// ---- Device-change registrations ----------------------------------------------

int tavixsim_notification_count(void) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return static_cast<int>(bus.notifications.size());
}

int tavixsim_set_notification_refusal(int on) {
#if defined(_WIN32)
    (void)on;
    return -1;
#else
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    bus.refuseNotifications = on != 0;
    return 0;
#endif
}

} // extern "C"
