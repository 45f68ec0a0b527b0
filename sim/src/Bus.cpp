#include "Bus.h"

#include "StateFile.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace tavixsim {

namespace {

// The kept state of instruments not attached yet, by serial (guarded by the
// bus mutex).
std::map<std::string, std::string>& savedStates() {
    static std::map<std::string, std::string>* states = new std::map<std::string, std::string>();
    return *states;
}

// At the end of the process the state of every instrument it still holds
// (a link that was not closed) goes to the state file; the others were saved
// when they were let go of, or were never opened here. Another thread may
// still hold the bus (a reader of a link that was not closed): then it is
// waited for a little, and the state is not written if it stays taken. A
// state that is not written is said on standard error.
void saveStatesAtExit() {
    const std::string& path = stateFilePath();
    const std::vector<std::string> held = heldInstruments();
    if (path.empty() || held.empty()) return;
    Bus& bus = Bus::get();
    std::unique_lock<std::mutex> lock(bus.mutex, std::defer_lock);
    for (int attempt = 0; attempt < 100 && !lock.try_lock(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!lock.owns_lock()) {
        reportStateProblem("the simulated instruments' state was not saved in " + path +
                           ": the simulator was still busy when the program ended");
        return;
    }
    std::map<std::string, std::string> sections;
    for (const std::shared_ptr<Device>& device : bus.devices) {
        if (std::find(held.begin(), held.end(), device->serial) == held.end()) continue;
        std::string text;
        if (device->configure([&text](Firmware& firmware) { text = firmware.saveState(); })) {
            sections[device->serial] = text;
        }
    }
    std::string why;
    if (!sections.empty() && !mergeIntoStateFile(path, sections, why))
        reportStateProblem("the simulated instruments' state was not saved: " + why);
}

} // namespace

void Bus::forgetStates() {
    savedStates().clear();
    clear();
    attach(TAVIXSIM_DEFAULT_SERIAL, instrumentHardwareIds(), true);
}

std::string instrumentHardwareIds() {
    static const char ids[] = "USB\\VID_04D8&PID_F656&REV_0100\0USB\\VID_04D8&PID_F656\0";
    return std::string(ids, sizeof ids); // the literal's own NUL ends the list
}

std::string foreignHardwareIds(const std::string& hardwareId) { return hardwareId + std::string(2, '\0'); }

Bus& Bus::get() {
    // Never destroyed: reader threads of a library may still be inside a
    // pipe read while the process exits.
    static Bus* bus = new Bus();
    return *bus;
}

Bus::Bus() {
    if (!stateFilePath().empty()) {
        std::string why;
        savedStates() = readStateFile(stateFilePath(), why);
        reportStateProblem(why);
        std::atexit(saveStatesAtExit);
    }
    attach(TAVIXSIM_DEFAULT_SERIAL, instrumentHardwareIds(), true);
}

int Bus::attach(const std::string& serial, const std::string& hardwareIds, bool instrument) {
    if (!isUsableInFileName(serial)) return -1;
    int id = static_cast<int>(devices.size());
    std::shared_ptr<Device> device = std::make_shared<Device>(id, serial, hardwareIds, instrument);
    if (device->path.empty() || !createDeviceFile(device->path, device->identity)) {
        removeDeviceFolder(device->folder);
        return -1;
    }
    // An instrument that was on the desk before comes back as it was left.
    auto saved = savedStates().find(serial);
    if (instrument && saved != savedStates().end()) {
        const std::string& text = saved->second;
        device->configure([&text](Firmware& firmware) { firmware.loadState(text); });
    }
    devices.push_back(device);
    return id;
}

std::shared_ptr<Device> Bus::device(int id) {
    if (id < 0 || static_cast<size_t>(id) >= devices.size()) return nullptr;
    return devices[static_cast<size_t>(id)];
}

int Bus::unplug(int id) {
    std::shared_ptr<Device> target = device(id);
    if (!target) return -1;
    if (!target->plugged) return 0;
    target->unplug();
    // Its path no longer opens. Where the system keeps the file because a
    // link still has it open, WinUsb_Initialize refuses it instead.
    removeDeviceFile(target->path);
    return 0;
}

int Bus::replug(int id) {
    std::shared_ptr<Device> target = device(id);
    if (!target) return -1;
    if (target->plugged) return 0;
    FileIdentity identity;
    if (!createDeviceFile(target->path, identity)) return -1;
    {
        std::lock_guard<std::mutex> lock(target->mutex);
        target->identity = identity;
    }
    target->replug();
    return 0;
}

void Bus::clear() {
    for (const std::shared_ptr<Device>& device : devices) {
        device->unplug();
        removeDeviceFile(device->path);
        removeDeviceFolder(device->folder);
    }
    devices.clear();
}

void* Bus::newHandle() {
    // Small aligned values that are neither null nor INVALID_HANDLE_VALUE.
    lastHandle += 4;
    return reinterpret_cast<void*>(0x10000 + lastHandle);
}

} // namespace tavixsim
