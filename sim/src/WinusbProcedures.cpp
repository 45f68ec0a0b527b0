// WinUSB as the library uses it: synchronous transfers on the instrument's
// four bulk pipes, per-interface pipe policies, pipe reset and abort.
// WinUsb_Initialize recognises an opened device path by the identity of the
// file behind the handle.
#include "Bus.h"
#include "StateFile.h"
#include "SystemProcedures.h"
#include "standin/SystemNumbers.h"

using namespace tavixsim;

namespace {

std::shared_ptr<Interface> findInterface(WINUSB_INTERFACE_HANDLE handle) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    auto found = bus.interfaces.find(handle);
    return found == bus.interfaces.end() ? nullptr : found->second;
}

// Where the state is kept, an instrument is held by one process at a time
// (StateFile.h): every opening of one takes a share of this process's hold.
bool isHeld(const Device& device) { return device.isInstrument() && !stateFilePath().empty(); }

// The instrument as its last holder left it, or as it came where it was
// reset since.
void restoreKeptState(Device& device) {
    std::string why;
    std::map<std::string, std::string> sections = readStateFile(stateFilePath(), why);
    reportStateProblem(why);
    auto found = sections.find(device.serial);
    const std::string text = found != sections.end() ? found->second : Firmware(device.serial).saveState();
    device.configure([&text](Firmware& firmware) { firmware.loadState(text); });
}

DWORD initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE* interfaceHandle) {
    if (interfaceHandle == nullptr) return ERROR_INVALID_PARAMETER;
    FileIdentity identity;
    if (!identifyHandle(deviceHandle, identity)) return ERROR_INVALID_HANDLE;
    Bus& bus = Bus::get();
    std::shared_ptr<Interface> opened;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(bus.mutex);
        for (const std::shared_ptr<Device>& device : bus.devices) {
            if (!(device->identity == identity)) continue;
            if (!device->plugged) return ERROR_DEVICE_NOT_CONNECTED;
            // A WinUSB device is opened by one handle at a time: the system
            // refuses a second open of it with access denied. The device
            // path here is a plain file that any number may open, so the
            // refusal comes when the second opener initialises it. An
            // interface of an earlier plug-in is dead and holds nothing.
            for (const auto& held : bus.interfaces) {
                if (held.second->device == device && held.second->generation == device->generation)
                    return ERROR_ACCESS_DENIED;
            }
            // Another process has it open: refused as the system refuses it.
            std::string holder;
            if (isHeld(*device) && !holdInstrument(stateFilePath(), device->serial, fresh, holder))
                return ERROR_ACCESS_DENIED;
            opened = std::make_shared<Interface>();
            opened->device = device;
            opened->generation = device->generation;
            void* handle = bus.newHandle();
            bus.interfaces[handle] = opened;
            *interfaceHandle = handle;
            break;
        }
    }
    if (!opened) return ERROR_INVALID_HANDLE;
    if (fresh) restoreKeptState(*opened->device);
    opened->device->logInitialize();
    return ERROR_SUCCESS;
}

DWORD freeInterface(WINUSB_INTERFACE_HANDLE handle) {
    std::shared_ptr<Interface> opened;
    {
        Bus& bus = Bus::get();
        std::lock_guard<std::mutex> lock(bus.mutex);
        auto found = bus.interfaces.find(handle);
        if (found == bus.interfaces.end()) return ERROR_INVALID_HANDLE;
        opened = found->second;
        bus.interfaces.erase(found);
    }
    opened->device->freeInterface(*opened);
    std::shared_ptr<Device> device = opened->device;
    if (isHeld(*device)) {
        letGoOfInstrument(stateFilePath(), device->serial, [&device] {
            std::string text;
            device->configure([&text](Firmware& firmware) { text = firmware.saveState(); });
            return text;
        });
    }
    return ERROR_SUCCESS;
}

DWORD queryPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR alternateSetting, UCHAR pipeIndex,
                WINUSB_PIPE_INFORMATION* information) {
    if (!findInterface(handle)) return ERROR_INVALID_HANDLE;
    if (information == nullptr) return ERROR_INVALID_PARAMETER;
    if (alternateSetting != 0 || pipeIndex >= pipeCount) return ERROR_NO_MORE_ITEMS;
    information->PipeType = UsbdPipeTypeBulk;
    information->PipeId = pipeIdOf(pipeIndex);
    information->MaximumPacketSize = packetSize;
    information->Interval = 0;
    return ERROR_SUCCESS;
}

DWORD queryDeviceInformation(WINUSB_INTERFACE_HANDLE handle, ULONG informationType, ULONG* bufferLength, PVOID buffer) {
    if (!findInterface(handle)) return ERROR_INVALID_HANDLE;
    if (informationType != DEVICE_SPEED || bufferLength == nullptr) return ERROR_INVALID_PARAMETER;
    if (*bufferLength < 1) {
        *bufferLength = 1;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
    *static_cast<UCHAR*>(buffer) = FullSpeed; // 64-byte bulk packets
    *bufferLength = 1;
    return ERROR_SUCCESS;
}

// Runs one pipe operation on the interface's device as a system procedure;
// unknown handles fail as the system's do.
template <typename Operation> BOOL onPipe(WINUSB_INTERFACE_HANDLE handle, Operation operation) {
    return procedure([&]() -> DWORD {
        std::shared_ptr<Interface> opened = findInterface(handle);
        if (!opened) return ERROR_INVALID_HANDLE;
        return operation(*opened->device, *opened);
    });
}

// A transfer: synchronous only, an overlapped request is refused.
template <typename Operation>
BOOL onTransfer(WINUSB_INTERFACE_HANDLE handle, LPOVERLAPPED overlapped, Operation operation) {
    return onPipe(handle, [&](Device& device, Interface& opened) -> DWORD {
        return overlapped != nullptr ? static_cast<DWORD>(ERROR_INVALID_PARAMETER) : operation(device, opened);
    });
}

} // namespace

extern "C" {

BOOL tavixsim_WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE* interfaceHandle) {
    return procedure([&] { return initialize(deviceHandle, interfaceHandle); });
}

BOOL tavixsim_WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    return procedure([&] { return freeInterface(interfaceHandle); });
}

BOOL tavixsim_WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                                   ULONG valueLength, PVOID value) {
    return onPipe(interfaceHandle, [&](Device& device, Interface& opened) {
        return device.setPolicy(opened, pipeId, policyType, valueLength, value);
    });
}

BOOL tavixsim_WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                                   ULONG* valueLength, PVOID value) {
    return onPipe(interfaceHandle, [&](Device& device, Interface& opened) {
        return device.getPolicy(opened, pipeId, policyType, valueLength, value);
    });
}

BOOL tavixsim_WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    return onPipe(interfaceHandle, [&](Device& device, Interface& opened) { return device.resetPipe(opened, pipeId); });
}

BOOL tavixsim_WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    return onPipe(interfaceHandle, [&](Device& device, Interface& opened) { return device.abortPipe(opened, pipeId); });
}

BOOL tavixsim_WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer, ULONG length,
                               ULONG* transferred, LPOVERLAPPED overlapped) {
    return onTransfer(interfaceHandle, overlapped, [&](Device& device, Interface& opened) {
        return device.write(opened, pipeId, buffer, length, transferred);
    });
}

BOOL tavixsim_WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer, ULONG length,
                              ULONG* transferred, LPOVERLAPPED overlapped) {
    return onTransfer(interfaceHandle, overlapped, [&](Device& device, Interface& opened) {
        return device.read(opened, pipeId, buffer, length, transferred);
    });
}

BOOL tavixsim_WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting, UCHAR pipeIndex,
                               WINUSB_PIPE_INFORMATION* information) {
    return procedure([&] { return queryPipe(interfaceHandle, alternateSetting, pipeIndex, information); });
}

BOOL tavixsim_WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG informationType,
                                            ULONG* bufferLength, PVOID buffer) {
    return procedure([&] { return queryDeviceInformation(interfaceHandle, informationType, bufferLength, buffer); });
}

} // extern "C"
