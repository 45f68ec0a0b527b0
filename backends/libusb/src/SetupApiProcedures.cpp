// SetupAPI as the library uses it, on libusb: a device information set is a
// snapshot of the attached instruments (only present devices are known
// here, with or without DIGCF_PRESENT); the records' checks and contents are
// the stand-ins' shared ones (standin/DeviceSets.h). An instrument's device
// path is a file made when the path is first asked for (DevicePaths.cpp).
#include <cstdio>
#include <memory>

#include "Procedures.h"
#include "UsbCore.h"

using namespace tavixusb;

namespace {

// The record sizes of this process's own declarations.
const tavixstandin::RecordSizes recordSizes = {sizeof(SP_DEVINFO_DATA), sizeof(SP_DEVICE_INTERFACE_DATA),
                                               sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)};

tavixstandin::DeviceSets& sets() {
    static tavixstandin::DeviceSets all(recordSizes);
    return all;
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
    const DWORD refused = tavixstandin::checkClassDevsArguments(classGuid, enumerator, flags);
    if (refused != ERROR_SUCCESS) return refused;
    std::shared_ptr<tavixstandin::DeviceSet> set = std::make_shared<tavixstandin::DeviceSet>();
    set->interfaceClass = *classGuid;
    if (sameGuid(*classGuid, instrumentInterfaceClass)) {
        std::vector<InstrumentRecord> records = attachedInstruments();
        for (size_t i = 0; i < records.size(); ++i)
            set->elements.push_back(
                tavixstandin::SetElement{std::string(), hardwareIds(records[i]), static_cast<DWORD>(i + 1), true});
        set->makePath = [records](size_t element, std::string& path) -> DWORD {
            path = devicePathFor(records[element]);
            return path.empty() ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
        };
    }
    result = static_cast<HDEVINFO>(set.get());
    sets().add(result, set);
    return ERROR_SUCCESS;
}

} // namespace

TAVIXUSB_API HDEVINFO tavixusb_SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND,
                                                    DWORD flags) {
    return handleProcedure<HDEVINFO>(INVALID_HANDLE_VALUE,
                                     [&](HDEVINFO& set) { return getClassDevs(classGuid, enumerator, flags, set); });
}

TAVIXUSB_API BOOL tavixusb_SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    return procedure([&] { return sets().destroy(set); });
}

TAVIXUSB_API BOOL tavixusb_SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo,
                                                       const GUID* interfaceClass, DWORD index,
                                                       SP_DEVICE_INTERFACE_DATA* interfaceData) {
    return procedure([&] { return sets().enumInterfaces(set, deviceInfo, interfaceClass, index, interfaceData); });
}

TAVIXUSB_API BOOL tavixusb_SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* deviceInfo) {
    return procedure([&] { return sets().enumInfo(set, index, deviceInfo); });
}

TAVIXUSB_API BOOL tavixusb_SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo,
                                                             DWORD property, DWORD* dataType, BYTE* buffer,
                                                             DWORD bufferSize, DWORD* requiredSize) {
    return procedure(
        [&] { return sets().registryProperty(set, deviceInfo, property, dataType, buffer, bufferSize, requiredSize); });
}

TAVIXUSB_API BOOL tavixusb_SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                                            SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                                                            DWORD detailSize, DWORD* requiredSize,
                                                            SP_DEVINFO_DATA* deviceInfo) {
    return procedure(
        [&] { return sets().interfaceDetail(set, interfaceData, detail, detailSize, requiredSize, deviceInfo); });
}
