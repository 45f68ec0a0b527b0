#include "Bus.h"

namespace tavixsim {

const GUID InstrumentInterfaceClass = {0x45C1E5E3, 0xFE1E, 0x49AA, {0x83, 0x9A, 0x54, 0xC1, 0x3C, 0x70, 0x60, 0x52}};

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

Bus::Bus() { attach(TAVIXSIM_DEFAULT_SERIAL, instrumentHardwareIds(), true); }

int Bus::attach(const std::string& serial, const std::string& hardwareIds, bool instrument) {
    if (!isUsableInFileName(serial)) return -1;
    int id = static_cast<int>(devices.size());
    std::shared_ptr<Device> device = std::make_shared<Device>(id, serial, hardwareIds, instrument);
    if (device->path.empty() || !createDeviceFile(device->path, device->identity)) {
        removeDeviceFolder(device->folder);
        return -1;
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
