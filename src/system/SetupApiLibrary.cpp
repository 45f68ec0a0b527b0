#include "system/SetupApiLibrary.h"

#include "system/Procedures.h"
#include "system/SystemTypes.h"

namespace TAVIXSystem {

namespace {

enum SetupApiSlot { TAVIX_STANDIN_SETUPAPI_PROCEDURES(TAVIX_PROCEDURE_SLOT) slotCount };

const char* const procedureNames[slotCount] = {TAVIX_STANDIN_SETUPAPI_PROCEDURES(TAVIX_PROCEDURE_NAME)};

TAVIX_STANDIN_SETUPAPI_PROCEDURES(TAVIX_PROCEDURE_TYPE)

} // namespace

SetupApiLibrary::SetupApiLibrary() : deviceInfoSet(nullptr), calls("setupapi.dll", slotCount) {
    for (int slot = 0; slot < slotCount; ++slot) calls.setProcName(slot, procedureNames[slot]);
    deviceInfoSet = nullptr;
}

SetupApiLibrary::~SetupApiLibrary() {
    if (deviceInfoSet == nullptr) return;
    SetupDiDestroyDeviceInfoListProcedure address;
    if (calls.getProc(SetupDiDestroyDeviceInfoListSlot, address) == LibraryCalls::CallOk) {
        address(deviceInfoSet);
        deviceInfoSet = nullptr;
    }
}

LibraryCalls::LibraryCallResult SetupApiLibrary::LSetupDiGetClassDevs(const GUID* classGuid, const char* enumerator,
                                                                      HWND parent, unsigned long flags) {
    SetupDiGetClassDevsAProcedure openAddress;
    LibraryCalls::LibraryCallResult found = calls.getProc(SetupDiGetClassDevsASlot, openAddress);
    if (found != LibraryCalls::CallOk) return found;

    // One set at a time: the old one is closed before a new one is opened.
    if (deviceInfoSet != nullptr) {
        SetupDiDestroyDeviceInfoListProcedure destroyAddress;
        found = calls.getProc(SetupDiDestroyDeviceInfoListSlot, destroyAddress);
        if (found != LibraryCalls::CallOk) return found;
        BOOL destroyed = destroyAddress(deviceInfoSet);
        deviceInfoSet = nullptr;
        if (!destroyed) return LibraryCalls::CallFailed;
    }

    HDEVINFO set = openAddress(classGuid, enumerator, parent, static_cast<DWORD>(flags));
    if (set == INVALID_HANDLE_VALUE || set == nullptr) return LibraryCalls::CallFailed;
    deviceInfoSet = set;
    return LibraryCalls::CallOk;
}

LibraryCalls::LibraryCallResult SetupApiLibrary::LSetupDiDestroyDeviceInfoList() {
    if (deviceInfoSet == nullptr) return LibraryCalls::CallOk;
    SetupDiDestroyDeviceInfoListProcedure address;
    LibraryCalls::LibraryCallResult found = calls.getProc(SetupDiDestroyDeviceInfoListSlot, address);
    if (found != LibraryCalls::CallOk) return found;
    BOOL destroyed = address(deviceInfoSet);
    deviceInfoSet = nullptr;
    return outcome(destroyed);
}

LibraryCalls::LibraryCallResult SetupApiLibrary::LSetupDiEnumDeviceInterfaces(SP_DEVINFO_DATA* deviceInfo,
                                                                              const GUID* interfaceClassGuid,
                                                                              unsigned long memberIndex,
                                                                              SP_DEVICE_INTERFACE_DATA* interfaceData) {
    SetupDiEnumDeviceInterfacesProcedure address;
    LibraryCalls::LibraryCallResult found = calls.getProc(SetupDiEnumDeviceInterfacesSlot, address);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(
        address(deviceInfoSet, deviceInfo, interfaceClassGuid, static_cast<DWORD>(memberIndex), interfaceData));
}

LibraryCalls::LibraryCallResult SetupApiLibrary::LSetupDiEnumDeviceInfo(unsigned long memberIndex,
                                                                        SP_DEVINFO_DATA* deviceInfo) {
    SetupDiEnumDeviceInfoProcedure address;
    LibraryCalls::LibraryCallResult found = calls.getProc(SetupDiEnumDeviceInfoSlot, address);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(address(deviceInfoSet, static_cast<DWORD>(memberIndex), deviceInfo));
}

LibraryCalls::LibraryCallResult
SetupApiLibrary::LSetupDiGetDeviceRegistryProperty(SP_DEVINFO_DATA* deviceInfo, unsigned long property,
                                                   unsigned long* dataType, unsigned char* buffer,
                                                   unsigned long bufferSize, unsigned long* requiredSize) {
    SetupDiGetDeviceRegistryPropertyAProcedure address;
    LibraryCalls::LibraryCallResult found = calls.getProc(SetupDiGetDeviceRegistryPropertyASlot, address);
    if (found != LibraryCalls::CallOk) return found;
    SystemCounter type(dataType);
    SystemCounter required(requiredSize);
    return outcome(address(deviceInfoSet, deviceInfo, static_cast<DWORD>(property), type.get(), buffer,
                           static_cast<DWORD>(bufferSize), required.get()));
}

LibraryCalls::LibraryCallResult
SetupApiLibrary::LSetupDiGetDeviceInterfaceDetail(SP_DEVICE_INTERFACE_DATA* interfaceData,
                                                  SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, unsigned long detailSize,
                                                  unsigned long* requiredSize, SP_DEVINFO_DATA* deviceInfo) {
    SetupDiGetDeviceInterfaceDetailAProcedure address;
    LibraryCalls::LibraryCallResult found = calls.getProc(SetupDiGetDeviceInterfaceDetailASlot, address);
    if (found != LibraryCalls::CallOk) return found;
    SystemCounter required(requiredSize);
    return outcome(
        address(deviceInfoSet, interfaceData, detail, static_cast<DWORD>(detailSize), required.get(), deviceInfo));
}

} // namespace TAVIXSystem
