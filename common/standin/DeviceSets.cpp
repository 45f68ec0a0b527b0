/*
 * Answers the SetupAPI calls on device information sets from the snapshots held in a table by
 * handle. A mutex guards the table, but the snapshots are read outside it, so a set must not
 * change once it is added. The enumeration procedures write an element's one-based position into
 * the record's Reserved field; the property and detail procedures read it back, so a caller has to
 * enumerate first. The handle is checked first, then null arguments, then record sizes, and the
 * first failure decides the error number.
 */
#include "standin/DeviceSets.h"

#include <cstring>

#include "standin/SystemNumbers.h"

namespace tavixstandin {

const GUID instrumentInterfaceClass = {0x45C1E5E3, 0xFE1E, 0x49AA, {0x83, 0x9A, 0x54, 0xC1, 0x3C, 0x70, 0x60, 0x52}};
const GUID usbDeviceSetupClass = {0x88BAE032, 0x5A81, 0x49F0, {0xBC, 0x3D, 0xA4, 0xFF, 0x13, 0x82, 0x16, 0xD6}};

bool sameGuid(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

namespace {

// Where the device path starts in the detail record (after cbSize).
const DWORD devicePathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

// The element a device record names (set by EnumDeviceInfo or by a detail
// query), or -1.
long elementOf(const DeviceSet& set, const SP_DEVINFO_DATA& info) {
    // Reserved is the position plus one, so zero, as in a cleared record, names nothing. The
    // devInst comparison refuses a record from another set whose position happens to fit: Reserved
    // 2 names element 1 only if that element's devInst agrees.
    if (info.Reserved == 0 || info.Reserved > set.elements.size()) return -1;
    long element = static_cast<long>(info.Reserved - 1);
    return set.elements[static_cast<size_t>(element)].devInst == info.DevInst ? element : -1;
}

// Leaves cbSize as the caller set it. DevInst and Reserved have to be written together, because
// elementOf checks one against the other.
void describe(const DeviceSet& set, size_t element, SP_DEVINFO_DATA& info) {
    info.ClassGuid = usbDeviceSetupClass;
    info.DevInst = set.elements[element].devInst;
    info.Reserved = element + 1;
}

} // namespace

// Flags are judged before the pointers. DIGCF_DEVICEINTERFACE (0x10) is required and DIGCF_PRESENT
// (0x02) optional, so 0x10 and 0x12 pass, while 0x02 alone or any further bit gives
// ERROR_INVALID_FLAGS.
DWORD checkClassDevsArguments(const GUID* classGuid, const char* enumerator, DWORD flags) {
    if ((flags & DIGCF_DEVICEINTERFACE) == 0 || (flags & ~static_cast<DWORD>(DIGCF_DEVICEINTERFACE | DIGCF_PRESENT)))
        return ERROR_INVALID_FLAGS;
    if (classGuid == nullptr || enumerator != nullptr) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// A handle that is already in the table gets its set replaced.
void DeviceSets::add(HDEVINFO handle, std::shared_ptr<DeviceSet> set) {
    std::lock_guard<std::mutex> lock(mutex);
    sets[handle] = std::move(set);
}

size_t DeviceSets::count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return sets.size();
}

// The returned pointer keeps the set alive for its caller even if another thread destroys the
// handle meanwhile. It locks the mutex itself, so it must not be called with the mutex held.
std::shared_ptr<DeviceSet> DeviceSets::find(HDEVINFO handle) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sets.find(handle);
    return found == sets.end() ? nullptr : found->second;
}

DWORD DeviceSets::destroy(HDEVINFO handle) {
    std::lock_guard<std::mutex> lock(mutex);
    return sets.erase(handle) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD DeviceSets::enumInterfaces(HDEVINFO handle, SP_DEVINFO_DATA* deviceInfo, const GUID* interfaceClass,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA* interfaceData) const {
    std::shared_ptr<DeviceSet> set = find(handle);
    if (!set) return ERROR_INVALID_HANDLE;
    if (interfaceClass == nullptr || interfaceData == nullptr) return ERROR_INVALID_PARAMETER;
    if (interfaceData->cbSize != sizes.interfaceData) return ERROR_INVALID_USER_BUFFER;
    // Interface i of the whole set belongs to element i, and a device's own
    // list holds its one interface.
    size_t element = index;
    if (deviceInfo != nullptr) {
        if (deviceInfo->cbSize != sizes.devInfoData) return ERROR_INVALID_USER_BUFFER;
        long named = elementOf(*set, *deviceInfo);
        if (named < 0) return ERROR_INVALID_PARAMETER;
        if (index > 0) return ERROR_NO_MORE_ITEMS;
        element = static_cast<size_t>(named);
    }
    // A different interface class is not an argument error: the list simply looks empty, and the
    // caller's loop ends as it does past the last element.
    if (!sameGuid(*interfaceClass, set->interfaceClass) || element >= set->elements.size()) return ERROR_NO_MORE_ITEMS;
    interfaceData->InterfaceClassGuid = *interfaceClass;
    interfaceData->Flags = set->elements[element].present ? SPINT_ACTIVE : 0;
    interfaceData->Reserved = element + 1;
    return ERROR_SUCCESS;
}

DWORD DeviceSets::enumInfo(HDEVINFO handle, DWORD index, SP_DEVINFO_DATA* deviceInfo) const {
    std::shared_ptr<DeviceSet> set = find(handle);
    if (!set) return ERROR_INVALID_HANDLE;
    if (deviceInfo == nullptr) return ERROR_INVALID_PARAMETER;
    if (deviceInfo->cbSize != sizes.devInfoData) return ERROR_INVALID_USER_BUFFER;
    if (index >= set->elements.size()) return ERROR_NO_MORE_ITEMS;
    describe(*set, index, *deviceInfo);
    return ERROR_SUCCESS;
}

DWORD DeviceSets::registryProperty(HDEVINFO handle, SP_DEVINFO_DATA* deviceInfo, DWORD property, DWORD* dataType,
                                   BYTE* buffer, DWORD bufferSize, DWORD* requiredSize) const {
    std::shared_ptr<DeviceSet> set = find(handle);
    if (!set) return ERROR_INVALID_HANDLE;
    if (deviceInfo == nullptr) return ERROR_INVALID_PARAMETER;
    if (deviceInfo->cbSize != sizes.devInfoData) return ERROR_INVALID_USER_BUFFER;
    long element = elementOf(*set, *deviceInfo);
    if (element < 0) return ERROR_INVALID_PARAMETER;
    if (property != SPDRP_HARDWAREID) return ERROR_INVALID_DATA;
    if (buffer == nullptr && bufferSize > 0) return ERROR_INVALID_USER_BUFFER;
    const std::string& ids = set->elements[static_cast<size_t>(element)].hardwareIds;
    // The length counts the zero bytes inside the multi-string: the IDs "AB" and "C" take 3 + 2 +
    // 1 = 6 bytes.
    const DWORD needed = static_cast<DWORD>(ids.size());
    // Type and size go out before the size check, so a call with a null buffer of size 0 learns
    // how much to allocate along with ERROR_INSUFFICIENT_BUFFER.
    if (dataType != nullptr) *dataType = REG_MULTI_SZ;
    if (requiredSize != nullptr) *requiredSize = needed;
    if (bufferSize < needed) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, ids.data(), needed);
    return ERROR_SUCCESS;
}

DWORD DeviceSets::interfaceDetail(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                  SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize, DWORD* requiredSize,
                                  SP_DEVINFO_DATA* deviceInfo) const {
    std::shared_ptr<DeviceSet> set = find(handle);
    if (!set) return ERROR_INVALID_HANDLE;
    if (interfaceData == nullptr) return ERROR_INVALID_PARAMETER;
    if (interfaceData->cbSize != sizes.interfaceData) return ERROR_INVALID_USER_BUFFER;
    if (interfaceData->Reserved == 0 || interfaceData->Reserved > set->elements.size()) return ERROR_INVALID_PARAMETER;
    const size_t element = interfaceData->Reserved - 1;
    std::string path = set->elements[element].path;
    // This runs for a size query as well as for the fetch after it, so makePath has to give paths
    // of equal length both times, or the buffer sized by the first call may be too short. The
    // mutex is not held here.
    if (set->makePath) {
        const DWORD error = set->makePath(element, path);
        if (error != ERROR_SUCCESS) return error;
    }
    // Counted from where the path starts, not from cbSize, which is 8 in a 64-bit process: a path
    // of 20 characters needs 4 + 20 + 1 = 25 bytes.
    const DWORD needed = devicePathOffset + static_cast<DWORD>(path.size() + 1);
    // The size query: a null record is accepted only with size 0, and deviceInfo is not filled.
    if (detail == nullptr) {
        if (detailSize != 0) return ERROR_INVALID_USER_BUFFER;
        if (requiredSize != nullptr) *requiredSize = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (detail->cbSize != sizes.interfaceDetailData) return ERROR_INVALID_USER_BUFFER;
    if (requiredSize != nullptr) *requiredSize = needed;
    if (detailSize < needed) return ERROR_INSUFFICIENT_BUFFER;
    if (deviceInfo != nullptr) {
        if (deviceInfo->cbSize != sizes.devInfoData) return ERROR_INVALID_USER_BUFFER;
        describe(*set, element, *deviceInfo);
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return ERROR_SUCCESS;
}

} // namespace tavixstandin
