// setupapi.dll, bound at run time; holds at most one device information set.
#pragma once

#include "system/LibraryCalls.h"

namespace TAVIXSystem {

class SetupApiLibrary {
public:
    SetupApiLibrary();
    ~SetupApiLibrary();
    SetupApiLibrary(const SetupApiLibrary&) = delete;
    SetupApiLibrary& operator=(const SetupApiLibrary&) = delete;

    LibraryCalls::LibraryCallResult LSetupDiGetClassDevs(const GUID* classGuid, const char* enumerator,
                                                         HWND parent, unsigned long flags);
    LibraryCalls::LibraryCallResult LSetupDiDestroyDeviceInfoList();
    LibraryCalls::LibraryCallResult LSetupDiEnumDeviceInterfaces(SP_DEVINFO_DATA* deviceInfo,
                                                                 const GUID* interfaceClassGuid,
                                                                 unsigned long memberIndex,
                                                                 SP_DEVICE_INTERFACE_DATA* interfaceData);
    LibraryCalls::LibraryCallResult LSetupDiEnumDeviceInfo(unsigned long memberIndex, SP_DEVINFO_DATA* deviceInfo);
    LibraryCalls::LibraryCallResult LSetupDiGetDeviceRegistryProperty(SP_DEVINFO_DATA* deviceInfo,
                                                                      unsigned long property,
                                                                      unsigned long* dataType,
                                                                      unsigned char* buffer,
                                                                      unsigned long bufferSize,
                                                                      unsigned long* requiredSize);
    LibraryCalls::LibraryCallResult LSetupDiGetDeviceInterfaceDetail(SP_DEVICE_INTERFACE_DATA* interfaceData,
                                                                     SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                                                                     unsigned long detailSize,
                                                                     unsigned long* requiredSize,
                                                                     SP_DEVINFO_DATA* deviceInfo);

    HDEVINFO deviceInfoSet;

private:
    LibraryCalls calls;
};

} // namespace TAVIXSystem
