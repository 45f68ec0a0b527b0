// SetupAPI as the library uses it, on the simulated bus: a device
// information set is a snapshot of the devices attached to the bus, plugged
// or (without DIGCF_PRESENT) not; the records' checks and contents are the
// stand-ins' shared ones (standin/DeviceSets.h).
#include "Bus.h"
#include "SystemProcedures.h"

using namespace tavixsim;

namespace {

DWORD getClassDevs(const GUID* classGuid, const char* enumerator, DWORD flags, HDEVINFO& result) {
    const DWORD refused = tavixstandin::checkClassDevsArguments(classGuid, enumerator, flags);
    if (refused != ERROR_SUCCESS) return refused;
    std::shared_ptr<tavixstandin::DeviceSet> set = std::make_shared<tavixstandin::DeviceSet>();
    set->interfaceClass = *classGuid;
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    if (tavixstandin::sameGuid(*classGuid, instrumentInterfaceClass)) {
        for (const std::shared_ptr<Device>& device : bus.devices) {
            if (!device->plugged && (flags & DIGCF_PRESENT)) continue;
            set->elements.push_back(tavixstandin::SetElement{device->path, device->hardwareIds,
                                                             static_cast<DWORD>(device->id + 1), device->plugged});
        }
    }
    result = bus.newHandle();
    bus.sets.add(result, set);
    return ERROR_SUCCESS;
}

tavixstandin::DeviceSets& sets() { return Bus::get().sets; }

} // namespace

extern "C" {

HDEVINFO tavixsim_SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND, DWORD flags) {
    return handleProcedure<HDEVINFO>(INVALID_HANDLE_VALUE,
                                     [&](HDEVINFO& set) { return getClassDevs(classGuid, enumerator, flags, set); });
}

BOOL tavixsim_SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    return procedure([&] { return sets().destroy(set); });
}

BOOL tavixsim_SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, const GUID* interfaceClass,
                                          DWORD index, SP_DEVICE_INTERFACE_DATA* interfaceData) {
    return procedure([&] { return sets().enumInterfaces(set, deviceInfo, interfaceClass, index, interfaceData); });
}

BOOL tavixsim_SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* deviceInfo) {
    return procedure([&] { return sets().enumInfo(set, index, deviceInfo); });
}

BOOL tavixsim_SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, DWORD property,
                                                DWORD* dataType, BYTE* buffer, DWORD bufferSize, DWORD* requiredSize) {
    return procedure(
        [&] { return sets().registryProperty(set, deviceInfo, property, dataType, buffer, bufferSize, requiredSize); });
}

BOOL tavixsim_SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                               SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                               DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfo) {
    return procedure(
        [&] { return sets().interfaceDetail(set, interfaceData, detail, detailSize, requiredSize, deviceInfo); });
}

} // extern "C"
