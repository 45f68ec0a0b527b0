// SetupAPI as the library uses it: a device information set is a snapshot of
// the devices of one interface class, taken when the set is made; its
// interface records, device elements, hardware IDs and device paths are
// read from that snapshot, so devices that come or go later do not shift
// the indices of a set that is being walked.
#include <cstddef>
#include <cstring>

#include "Bus.h"
#include "SystemProcedures.h"

#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13
#endif
#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004
#endif
#ifndef ERROR_INVALID_USER_BUFFER
#define ERROR_INVALID_USER_BUFFER 1784
#endif
#ifndef SPINT_ACTIVE
#define SPINT_ACTIVE 0x00000001
#endif

using namespace tavixsim;

namespace {

// The record sizes the system takes in cbSize, by the width of the process:
// a 64-bit process passes 32-byte device and interface records and an
// 8-byte fixed part of the interface detail record, a 32-bit one 28, 28 and
// 5 (its records are packed to single bytes). They are the system's numbers,
// not this build's sizeof, so a record declared wrongly for one width is
// refused here as the system refuses it.
constexpr bool wideProcess = sizeof(void*) == 8;
constexpr DWORD devInfoDataSize = wideProcess ? 32 : 28;
constexpr DWORD interfaceDataSize = wideProcess ? 32 : 28;
constexpr DWORD interfaceDetailDataSize = wideProcess ? 8 : 5;
// Where the device path starts in the detail record (after cbSize).
constexpr DWORD devicePathOffset = 4;

// Setup class of the devices (USB devices).
const GUID usbDeviceSetupClass = {0x88BAE032, 0x5A81, 0x49F0, {0xBC, 0x3D, 0xA4, 0xFF, 0x13, 0x82, 0x16, 0xD6}};

bool sameGuid(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

std::shared_ptr<DeviceSet> findSet(HDEVINFO handle) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    auto found = bus.sets.find(handle);
    return found == bus.sets.end() ? nullptr : found->second;
}

// The element a device information record names (set by EnumDeviceInfo or
// by a detail query), or -1.
long elementOf(const DeviceSet& set, const SP_DEVINFO_DATA& info) {
    if (info.Reserved == 0 || info.Reserved > set.elements.size()) return -1;
    long element = static_cast<long>(info.Reserved - 1);
    return set.elements[static_cast<size_t>(element)].devInst == info.DevInst ? element : -1;
}

void describe(const DeviceSet& set, size_t element, SP_DEVINFO_DATA& info) {
    info.ClassGuid = usbDeviceSetupClass;
    info.DevInst = set.elements[element].devInst;
    info.Reserved = element + 1;
}

DWORD getClassDevs(const GUID* classGuid, const char* enumerator, DWORD flags, HDEVINFO& result) {
    if ((flags & DIGCF_DEVICEINTERFACE) == 0 || (flags & ~static_cast<DWORD>(DIGCF_DEVICEINTERFACE | DIGCF_PRESENT)))
        return ERROR_INVALID_FLAGS;
    if (classGuid == nullptr || enumerator != nullptr) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<DeviceSet> set = std::make_shared<DeviceSet>();
    set->interfaceClass = *classGuid;
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    if (sameGuid(*classGuid, instrumentInterfaceClass)) {
        for (const std::shared_ptr<Device>& device : bus.devices) {
            if (!device->plugged && (flags & DIGCF_PRESENT)) continue;
            set->elements.push_back(
                SetElement{device->path, device->hardwareIds, static_cast<DWORD>(device->id + 1), device->plugged});
        }
    }
    result = bus.newHandle();
    bus.sets[result] = set;
    return ERROR_SUCCESS;
}

DWORD destroyDeviceInfoList(HDEVINFO handle) {
    Bus& bus = Bus::get();
    std::lock_guard<std::mutex> lock(bus.mutex);
    return bus.sets.erase(handle) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD enumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA* deviceInfo, const GUID* interfaceClass, DWORD index,
                           SP_DEVICE_INTERFACE_DATA* interfaceData) {
    std::shared_ptr<DeviceSet> set = findSet(handle);
    if (!set) return ERROR_INVALID_HANDLE;
    if (interfaceClass == nullptr || interfaceData == nullptr) return ERROR_INVALID_PARAMETER;
    if (interfaceData->cbSize != interfaceDataSize) return ERROR_INVALID_USER_BUFFER;
    // Every device has exactly one interface, so interface i of the whole set
    // belongs to element i, and a device's own list holds one interface.
    size_t element = index;
    if (deviceInfo != nullptr) {
        if (deviceInfo->cbSize != devInfoDataSize) return ERROR_INVALID_USER_BUFFER;
        long named = elementOf(*set, *deviceInfo);
        if (named < 0) return ERROR_INVALID_PARAMETER;
        if (index > 0) return ERROR_NO_MORE_ITEMS;
        element = static_cast<size_t>(named);
    }
    if (!sameGuid(*interfaceClass, set->interfaceClass) || element >= set->elements.size()) return ERROR_NO_MORE_ITEMS;
    interfaceData->InterfaceClassGuid = *interfaceClass;
    interfaceData->Flags = set->elements[element].present ? SPINT_ACTIVE : 0;
    interfaceData->Reserved = element + 1;
    return ERROR_SUCCESS;
}

DWORD enumDeviceInfo(HDEVINFO handle, DWORD index, SP_DEVINFO_DATA* deviceInfo) {
    std::shared_ptr<DeviceSet> set = findSet(handle);
    if (!set) return ERROR_INVALID_HANDLE;
    if (deviceInfo == nullptr) return ERROR_INVALID_PARAMETER;
    if (deviceInfo->cbSize != devInfoDataSize) return ERROR_INVALID_USER_BUFFER;
    if (index >= set->elements.size()) return ERROR_NO_MORE_ITEMS;
    describe(*set, index, *deviceInfo);
    return ERROR_SUCCESS;
}

DWORD getDeviceRegistryProperty(HDEVINFO handle, SP_DEVINFO_DATA* deviceInfo, DWORD property, DWORD* dataType,
                                BYTE* buffer, DWORD bufferSize, DWORD* requiredSize) {
    std::shared_ptr<DeviceSet> set = findSet(handle);
    if (!set) return ERROR_INVALID_HANDLE;
    if (deviceInfo == nullptr) return ERROR_INVALID_PARAMETER;
    if (deviceInfo->cbSize != devInfoDataSize) return ERROR_INVALID_USER_BUFFER;
    long element = elementOf(*set, *deviceInfo);
    if (element < 0) return ERROR_INVALID_PARAMETER;
    if (property != SPDRP_HARDWAREID) return ERROR_INVALID_DATA;
    if (buffer == nullptr && bufferSize > 0) return ERROR_INVALID_USER_BUFFER;
    const std::string& ids = set->elements[static_cast<size_t>(element)].hardwareIds;
    const DWORD needed = static_cast<DWORD>(ids.size());
    if (dataType != nullptr) *dataType = REG_MULTI_SZ;
    if (requiredSize != nullptr) *requiredSize = needed;
    if (bufferSize < needed) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, ids.data(), needed);
    return ERROR_SUCCESS;
}

DWORD getDeviceInterfaceDetail(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* interfaceData,
                               SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize, DWORD* requiredSize,
                               SP_DEVINFO_DATA* deviceInfo) {
    std::shared_ptr<DeviceSet> set = findSet(handle);
    if (!set) return ERROR_INVALID_HANDLE;
    if (interfaceData == nullptr) return ERROR_INVALID_PARAMETER;
    if (interfaceData->cbSize != interfaceDataSize) return ERROR_INVALID_USER_BUFFER;
    if (interfaceData->Reserved == 0 || interfaceData->Reserved > set->elements.size()) return ERROR_INVALID_PARAMETER;
    const size_t element = interfaceData->Reserved - 1;
    const std::string& path = set->elements[element].path;
    const DWORD needed = devicePathOffset + static_cast<DWORD>(path.size() + 1);
    if (detail == nullptr) {
        if (detailSize != 0) return ERROR_INVALID_USER_BUFFER;
        if (requiredSize != nullptr) *requiredSize = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (detail->cbSize != interfaceDetailDataSize) return ERROR_INVALID_USER_BUFFER;
    if (requiredSize != nullptr) *requiredSize = needed;
    if (detailSize < needed) return ERROR_INSUFFICIENT_BUFFER;
    if (deviceInfo != nullptr) {
        if (deviceInfo->cbSize != devInfoDataSize) return ERROR_INVALID_USER_BUFFER;
        describe(*set, element, *deviceInfo);
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return ERROR_SUCCESS;
}

} // namespace

extern "C" {

HDEVINFO tavixsim_SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND, DWORD flags) {
    return handleProcedure<HDEVINFO>(INVALID_HANDLE_VALUE,
                                     [&](HDEVINFO& set) { return getClassDevs(classGuid, enumerator, flags, set); });
}

BOOL tavixsim_SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    return procedure([&] { return destroyDeviceInfoList(set); });
}

BOOL tavixsim_SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, const GUID* interfaceClass,
                                          DWORD index, SP_DEVICE_INTERFACE_DATA* interfaceData) {
    return procedure([&] { return enumDeviceInterfaces(set, deviceInfo, interfaceClass, index, interfaceData); });
}

BOOL tavixsim_SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* deviceInfo) {
    return procedure([&] { return enumDeviceInfo(set, index, deviceInfo); });
}

BOOL tavixsim_SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, DWORD property,
                                                DWORD* dataType, BYTE* buffer, DWORD bufferSize, DWORD* requiredSize) {
    return procedure([&] {
        return getDeviceRegistryProperty(set, deviceInfo, property, dataType, buffer, bufferSize, requiredSize);
    });
}

BOOL tavixsim_SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                               SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                               DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfo) {
    return procedure(
        [&] { return getDeviceInterfaceDetail(set, interfaceData, detail, detailSize, requiredSize, deviceInfo); });
}

} // extern "C"
