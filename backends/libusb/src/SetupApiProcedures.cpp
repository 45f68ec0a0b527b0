// SetupAPI as the library uses it. A device information set is a snapshot
// of the attached instruments taken when the set is made, so instruments
// that come or go later do not shift the indices of a set being walked.
// Every instrument has one interface (of the instrument's interface class)
// and one device element, at the same index.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "UsbCore.h"

#ifndef SPINT_ACTIVE
#define SPINT_ACTIVE 0x00000001
#endif

using namespace tavixusb;

namespace {

// Setup class of the elements (USB devices).
const GUID usbDeviceSetupClass = {0x88BAE032, 0x5A81, 0x49F0, {0xBC, 0x3D, 0xA4, 0xFF, 0x13, 0x82, 0x16, 0xD6}};

struct DeviceSet {
    GUID interfaceClass;
    std::vector<InstrumentRecord> elements;
};

std::mutex setsMutex;
std::map<HDEVINFO, std::shared_ptr<DeviceSet>>& sets() {
    static std::map<HDEVINFO, std::shared_ptr<DeviceSet>> all;
    return all;
}

std::shared_ptr<DeviceSet> findSet(HDEVINFO handle) {
    std::lock_guard<std::mutex> lock(setsMutex);
    auto found = sets().find(handle);
    return found == sets().end() ? nullptr : found->second;
}

// The element a device information record names (set by EnumDeviceInfo or
// a detail query), or -1.
long elementOf(const DeviceSet& set, const SP_DEVINFO_DATA& info) {
    if (info.Reserved == 0 || info.Reserved > set.elements.size()) return -1;
    return info.DevInst == static_cast<DWORD>(info.Reserved) ? static_cast<long>(info.Reserved - 1) : -1;
}

void describe(size_t element, SP_DEVINFO_DATA& info) {
    info.ClassGuid = usbDeviceSetupClass;
    info.DevInst = static_cast<DWORD>(element + 1);
    info.Reserved = element + 1;
}

// USB\VID_04D8&PID_F656&REV_0100, then USB\VID_04D8&PID_F656, each ended by
// a zero byte and the list by one more.
std::string hardwareIds(const InstrumentRecord& record) {
    char text[96];
    int n = std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X&REV_%04X%cUSB\\VID_%04X&PID_%04X%c%c",
                          instrumentVendor, instrumentProduct, record.bcdDevice, '\0', instrumentVendor,
                          instrumentProduct, '\0', '\0');
    return std::string(text, static_cast<size_t>(n));
}

DWORD getClassDevs(const GUID* classGuid, const char* enumerator, DWORD flags, HDEVINFO& result) {
    if ((flags & DIGCF_DEVICEINTERFACE) == 0 || (flags & ~static_cast<DWORD>(DIGCF_DEVICEINTERFACE | DIGCF_PRESENT)))
        return ERROR_INVALID_FLAGS;
    if (classGuid == nullptr || enumerator != nullptr) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<DeviceSet> set = std::make_shared<DeviceSet>();
    set->interfaceClass = *classGuid;
    // Only present devices are known here, with or without DIGCF_PRESENT.
    if (sameGuid(*classGuid, instrumentInterfaceClass)) set->elements = attachedInstruments();
    std::lock_guard<std::mutex> lock(setsMutex);
    result = static_cast<HDEVINFO>(set.get());
    sets()[result] = set;
    return ERROR_SUCCESS;
}

DWORD destroyDeviceInfoList(HDEVINFO handle) {
    std::lock_guard<std::mutex> lock(setsMutex);
    return sets().erase(handle) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD enumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA* deviceInfo, const GUID* interfaceClass, DWORD index,
                           SP_DEVICE_INTERFACE_DATA* interfaceData) {
    std::shared_ptr<DeviceSet> set = findSet(handle);
    if (!set) return ERROR_INVALID_HANDLE;
    if (interfaceClass == nullptr || interfaceData == nullptr) return ERROR_INVALID_PARAMETER;
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return ERROR_INVALID_USER_BUFFER;
    size_t element = index;
    if (deviceInfo != nullptr) {
        // The interfaces of one element: it has exactly one.
        if (deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return ERROR_INVALID_USER_BUFFER;
        long named = elementOf(*set, *deviceInfo);
        if (named < 0) return ERROR_INVALID_PARAMETER;
        if (index > 0) return ERROR_NO_MORE_ITEMS;
        element = static_cast<size_t>(named);
    }
    if (!sameGuid(*interfaceClass, set->interfaceClass) || element >= set->elements.size()) return ERROR_NO_MORE_ITEMS;
    interfaceData->InterfaceClassGuid = *interfaceClass;
    interfaceData->Flags = SPINT_ACTIVE;
    interfaceData->Reserved = element + 1;
    return ERROR_SUCCESS;
}

DWORD enumDeviceInfo(HDEVINFO handle, DWORD index, SP_DEVINFO_DATA* deviceInfo) {
    std::shared_ptr<DeviceSet> set = findSet(handle);
    if (!set) return ERROR_INVALID_HANDLE;
    if (deviceInfo == nullptr) return ERROR_INVALID_PARAMETER;
    if (deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return ERROR_INVALID_USER_BUFFER;
    if (index >= set->elements.size()) return ERROR_NO_MORE_ITEMS;
    describe(index, *deviceInfo);
    return ERROR_SUCCESS;
}

DWORD getDeviceRegistryProperty(HDEVINFO handle, SP_DEVINFO_DATA* deviceInfo, DWORD property, DWORD* dataType,
                                BYTE* buffer, DWORD bufferSize, DWORD* requiredSize) {
    std::shared_ptr<DeviceSet> set = findSet(handle);
    if (!set) return ERROR_INVALID_HANDLE;
    if (deviceInfo == nullptr) return ERROR_INVALID_PARAMETER;
    if (deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return ERROR_INVALID_USER_BUFFER;
    long element = elementOf(*set, *deviceInfo);
    if (element < 0) return ERROR_INVALID_PARAMETER;
    if (property != SPDRP_HARDWAREID) return ERROR_INVALID_DATA;
    if (buffer == nullptr && bufferSize > 0) return ERROR_INVALID_USER_BUFFER;
    const std::string ids = hardwareIds(set->elements[static_cast<size_t>(element)]);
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
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return ERROR_INVALID_USER_BUFFER;
    if (interfaceData->Reserved == 0 || interfaceData->Reserved > set->elements.size()) return ERROR_INVALID_PARAMETER;
    const size_t element = interfaceData->Reserved - 1;
    const std::string path = devicePathFor(set->elements[element]);
    if (path.empty()) return ERROR_NOT_ENOUGH_MEMORY;
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (detail == nullptr) {
        if (detailSize != 0) return ERROR_INVALID_USER_BUFFER;
        if (requiredSize != nullptr) *requiredSize = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return ERROR_INVALID_USER_BUFFER;
    if (requiredSize != nullptr) *requiredSize = needed;
    if (detailSize < needed) return ERROR_INSUFFICIENT_BUFFER;
    if (deviceInfo != nullptr) {
        if (deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return ERROR_INVALID_USER_BUFFER;
        describe(element, *deviceInfo);
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return ERROR_SUCCESS;
}

} // namespace

TAVIXUSB_API HDEVINFO tavixusb_SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND,
                                                    DWORD flags) {
    LastError lastError;
    HDEVINFO set = INVALID_HANDLE_VALUE;
    DWORD error = getClassDevs(classGuid, enumerator, flags, set);
    lastError.finish(error);
    return error == ERROR_SUCCESS ? set : INVALID_HANDLE_VALUE;
}

TAVIXUSB_API BOOL tavixusb_SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    LastError lastError;
    return lastError.finish(destroyDeviceInfoList(set));
}

TAVIXUSB_API BOOL tavixusb_SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo,
                                                       const GUID* interfaceClass, DWORD index,
                                                       SP_DEVICE_INTERFACE_DATA* interfaceData) {
    LastError lastError;
    return lastError.finish(enumDeviceInterfaces(set, deviceInfo, interfaceClass, index, interfaceData));
}

TAVIXUSB_API BOOL tavixusb_SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* deviceInfo) {
    LastError lastError;
    return lastError.finish(enumDeviceInfo(set, index, deviceInfo));
}

TAVIXUSB_API BOOL tavixusb_SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo,
                                                             DWORD property, DWORD* dataType, BYTE* buffer,
                                                             DWORD bufferSize, DWORD* requiredSize) {
    LastError lastError;
    return lastError.finish(
        getDeviceRegistryProperty(set, deviceInfo, property, dataType, buffer, bufferSize, requiredSize));
}

TAVIXUSB_API BOOL tavixusb_SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                                            SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                                                            DWORD detailSize, DWORD* requiredSize,
                                                            SP_DEVINFO_DATA* deviceInfo) {
    LastError lastError;
    return lastError.finish(
        getDeviceInterfaceDetail(set, interfaceData, detail, detailSize, requiredSize, deviceInfo));
}
