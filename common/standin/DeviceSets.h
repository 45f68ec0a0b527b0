// Device information sets as SetupAPI hands them out. A set is a snapshot
// of the devices of one interface class, taken when the set is made; its
// interface records, device elements, hardware IDs and device paths are read
// from that snapshot, so devices that come or go later do not shift the
// indices of a set that is being walked. Every device has exactly one
// interface and one device element, at the same index.
//
// What a stand-in enumerates, and the handle it gives a new set, are its
// own; the records' checks and contents are the system's, and are here.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os/WinTypes.h"

namespace tavixstandin {

// The instrument's device interface class.
extern const GUID instrumentInterfaceClass;
// Setup class of the device elements (USB devices).
extern const GUID usbDeviceSetupClass;

bool sameGuid(const GUID& a, const GUID& b);

// The record sizes a stand-in takes in cbSize: the device record, the
// interface record and the fixed part of the interface detail record.
struct RecordSizes {
    DWORD devInfoData;
    DWORD interfaceData;
    DWORD interfaceDetailData;
};

// The sizes the system takes, by the width of the process: a 64-bit process
// passes 32-byte device and interface records and an 8-byte fixed part of
// the detail record, a 32-bit one 28, 28 and 5 (its records are packed to
// single bytes). They are the system's numbers, not this build's sizeof, so
// that a record declared wrongly for one width is refused as the system
// refuses it.
constexpr bool wideProcess = sizeof(void*) == 8;
constexpr RecordSizes systemRecordSizes = {wideProcess ? 32u : 28u, wideProcess ? 32u : 28u, wideProcess ? 8u : 5u};

// One element of a set: a snapshot of a device taken when the set was made.
struct SetElement {
    std::string path;
    std::string hardwareIds; // multi-string: each ended by a zero byte, the list by one more
    DWORD devInst;
    bool present;
};

struct DeviceSet {
    GUID interfaceClass;
    std::vector<SetElement> elements;
    // For a stand-in that makes a device path only when it is asked for (a
    // file it creates then): the path of an element, or the error number.
    // Unset, an element's path is the one it holds.
    std::function<DWORD(size_t element, std::string& path)> makePath;
};

// Checks SetupDiGetClassDevsA's arguments: the present devices (or all) of
// one device interface class, with no enumerator.
DWORD checkClassDevsArguments(const GUID* classGuid, const char* enumerator, DWORD flags);

// The sets handed out and not yet destroyed, and the SetupAPI procedures on
// them. Each procedure returns the Windows error number (ERROR_SUCCESS).
class DeviceSets {
public:
    explicit DeviceSets(RecordSizes sizes) : sizes(sizes) {}

    void add(HDEVINFO handle, std::shared_ptr<DeviceSet> set);
    size_t count() const;

    DWORD destroy(HDEVINFO handle);
    DWORD enumInterfaces(HDEVINFO handle, SP_DEVINFO_DATA* deviceInfo, const GUID* interfaceClass, DWORD index,
                         SP_DEVICE_INTERFACE_DATA* interfaceData) const;
    DWORD enumInfo(HDEVINFO handle, DWORD index, SP_DEVINFO_DATA* deviceInfo) const;
    DWORD registryProperty(HDEVINFO handle, SP_DEVINFO_DATA* deviceInfo, DWORD property, DWORD* dataType, BYTE* buffer,
                           DWORD bufferSize, DWORD* requiredSize) const;
    DWORD interfaceDetail(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* interfaceData,
                          SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize, DWORD* requiredSize,
                          SP_DEVINFO_DATA* deviceInfo) const;

private:
    std::shared_ptr<DeviceSet> find(HDEVINFO handle) const;

    const RecordSizes sizes;
    mutable std::mutex mutex;
    std::map<HDEVINFO, std::shared_ptr<DeviceSet>> sets;
};

} // namespace tavixstandin
