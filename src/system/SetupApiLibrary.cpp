#include "system/SetupApiLibrary.h"

#include "system/SystemTypes.h"

namespace TAVIXSystem {

namespace {

enum SetupApiSlot {
    slotGetClassDevs,
    slotDestroyDeviceInfoList,
    slotEnumDeviceInterfaces,
    slotEnumDeviceInfo,
    slotGetDeviceRegistryProperty,
    slotGetDeviceInterfaceDetail,
    slotCount
};

const char* const procedureNames[slotCount] = {
    "SetupDiGetClassDevsA",  "SetupDiDestroyDeviceInfoList",      "SetupDiEnumDeviceInterfaces",
    "SetupDiEnumDeviceInfo", "SetupDiGetDeviceRegistryPropertyA", "SetupDiGetDeviceInterfaceDetailA"};

typedef HDEVINFO(WINAPI* GetClassDevsProc)(const GUID*, const char*, HWND, DWORD);
typedef BOOL(WINAPI* DestroyDeviceInfoListProc)(HDEVINFO);
typedef BOOL(WINAPI* EnumDeviceInterfacesProc)(HDEVINFO, SP_DEVINFO_DATA*, const GUID*, DWORD,
                                               SP_DEVICE_INTERFACE_DATA*);
typedef BOOL(WINAPI* EnumDeviceInfoProc)(HDEVINFO, DWORD, SP_DEVINFO_DATA*);
typedef BOOL(WINAPI* GetDeviceRegistryPropertyProc)(HDEVINFO, SP_DEVINFO_DATA*, DWORD, DWORD*, BYTE*, DWORD, DWORD*);
typedef BOOL(WINAPI* GetDeviceInterfaceDetailProc)(HDEVINFO, SP_DEVICE_INTERFACE_DATA*,
                                                   SP_DEVICE_INTERFACE_DETAIL_DATA_A*, DWORD, DWORD*, SP_DEVINFO_DATA*);

LibraryCalls::LibraryCallResult outcome(BOOL succeeded) {
    return succeeded ? LibraryCalls::CallOk : LibraryCalls::CallFailed;
}

} // namespace

SetupApiLibrary::SetupApiLibrary() : deviceInfoSet(nullptr), calls("setupapi.dll", slotCount) {
    for (int slot = 0; slot < slotCount; ++slot) calls.setProcName(slot, procedureNames[slot]);
    deviceInfoSet = nullptr;
}

SetupApiLibrary::~SetupApiLibrary() {
    if (deviceInfoSet == nullptr) return;
    void* address;
    if (calls.getProc(slotDestroyDeviceInfoList, address) == LibraryCalls::CallOk) {
        reinterpret_cast<DestroyDeviceInfoListProc>(address)(deviceInfoSet);
        deviceInfoSet = nullptr;
    }
}

LibraryCalls::LibraryCallResult SetupApiLibrary::LSetupDiGetClassDevs(const GUID* classGuid, const char* enumerator,
                                                                      HWND parent, unsigned long flags) {
    void* openAddress;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotGetClassDevs, openAddress);
    if (found != LibraryCalls::CallOk) return found;

    // One set at a time: the old one is closed before a new one is opened.
    if (deviceInfoSet != nullptr) {
        void* destroyAddress;
        found = calls.getProc(slotDestroyDeviceInfoList, destroyAddress);
        if (found != LibraryCalls::CallOk) return found;
        BOOL destroyed = reinterpret_cast<DestroyDeviceInfoListProc>(destroyAddress)(deviceInfoSet);
        deviceInfoSet = nullptr;
        if (!destroyed) return LibraryCalls::CallFailed;
    }

    HDEVINFO set =
        reinterpret_cast<GetClassDevsProc>(openAddress)(classGuid, enumerator, parent, static_cast<DWORD>(flags));
    if (set == INVALID_HANDLE_VALUE || set == nullptr) return LibraryCalls::CallFailed;
    deviceInfoSet = set;
    return LibraryCalls::CallOk;
}

LibraryCalls::LibraryCallResult SetupApiLibrary::LSetupDiDestroyDeviceInfoList() {
    if (deviceInfoSet == nullptr) return LibraryCalls::CallOk;
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotDestroyDeviceInfoList, address);
    if (found != LibraryCalls::CallOk) return found;
    BOOL destroyed = reinterpret_cast<DestroyDeviceInfoListProc>(address)(deviceInfoSet);
    deviceInfoSet = nullptr;
    return outcome(destroyed);
}

LibraryCalls::LibraryCallResult SetupApiLibrary::LSetupDiEnumDeviceInterfaces(SP_DEVINFO_DATA* deviceInfo,
                                                                              const GUID* interfaceClassGuid,
                                                                              unsigned long memberIndex,
                                                                              SP_DEVICE_INTERFACE_DATA* interfaceData) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotEnumDeviceInterfaces, address);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(reinterpret_cast<EnumDeviceInterfacesProc>(address)(deviceInfoSet, deviceInfo, interfaceClassGuid,
                                                                       static_cast<DWORD>(memberIndex), interfaceData));
}

LibraryCalls::LibraryCallResult SetupApiLibrary::LSetupDiEnumDeviceInfo(unsigned long memberIndex,
                                                                        SP_DEVINFO_DATA* deviceInfo) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotEnumDeviceInfo, address);
    if (found != LibraryCalls::CallOk) return found;
    return outcome(
        reinterpret_cast<EnumDeviceInfoProc>(address)(deviceInfoSet, static_cast<DWORD>(memberIndex), deviceInfo));
}

LibraryCalls::LibraryCallResult
SetupApiLibrary::LSetupDiGetDeviceRegistryProperty(SP_DEVINFO_DATA* deviceInfo, unsigned long property,
                                                   unsigned long* dataType, unsigned char* buffer,
                                                   unsigned long bufferSize, unsigned long* requiredSize) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotGetDeviceRegistryProperty, address);
    if (found != LibraryCalls::CallOk) return found;
    SystemCounter type(dataType);
    SystemCounter required(requiredSize);
    return outcome(reinterpret_cast<GetDeviceRegistryPropertyProc>(address)(
        deviceInfoSet, deviceInfo, static_cast<DWORD>(property), type.get(), buffer, static_cast<DWORD>(bufferSize),
        required.get()));
}

LibraryCalls::LibraryCallResult
SetupApiLibrary::LSetupDiGetDeviceInterfaceDetail(SP_DEVICE_INTERFACE_DATA* interfaceData,
                                                  SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, unsigned long detailSize,
                                                  unsigned long* requiredSize, SP_DEVINFO_DATA* deviceInfo) {
    void* address;
    LibraryCalls::LibraryCallResult found = calls.getProc(slotGetDeviceInterfaceDetail, address);
    if (found != LibraryCalls::CallOk) return found;
    SystemCounter required(requiredSize);
    return outcome(reinterpret_cast<GetDeviceInterfaceDetailProc>(address)(
        deviceInfoSet, interfaceData, detail, static_cast<DWORD>(detailSize), required.get(), deviceInfo));
}

} // namespace TAVIXSystem
