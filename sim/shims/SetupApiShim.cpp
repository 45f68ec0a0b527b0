// setupapi.dll of the simulated bus: the system's SetupAPI procedures that
// device discovery uses, forwarded to the simulator core.
#if defined(_WIN32)
#define _SETUPAPI_ // this module defines the procedures the header declares
#endif

#include "ShimExport.h"
#include "SystemProcedures.h"

extern "C" {

TAVIXSIM_SHIM_EXPORT HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, const char* Enumerator,
                                                          HWND hwndParent, DWORD Flags) {
    return tavixsim_SetupDiGetClassDevsA(ClassGuid, Enumerator, hwndParent, Flags);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    return tavixsim_SetupDiDestroyDeviceInfoList(DeviceInfoSet);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                             const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                             PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    return tavixsim_SetupDiEnumDeviceInterfaces(DeviceInfoSet, DeviceInfoData, InterfaceClassGuid, MemberIndex,
                                                DeviceInterfaceData);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                                       PSP_DEVINFO_DATA DeviceInfoData) {
    return tavixsim_SetupDiEnumDeviceInfo(DeviceInfoSet, MemberIndex, DeviceInfoData);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet,
                                                                   PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                                                   DWORD* PropertyRegDataType, BYTE* PropertyBuffer,
                                                                   DWORD PropertyBufferSize, DWORD* RequiredSize) {
    return tavixsim_SetupDiGetDeviceRegistryPropertyA(DeviceInfoSet, DeviceInfoData, Property, PropertyRegDataType,
                                                      PropertyBuffer, PropertyBufferSize, RequiredSize);
}

TAVIXSIM_SHIM_EXPORT BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData, DWORD DeviceInterfaceDetailDataSize,
    DWORD* RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
    return tavixsim_SetupDiGetDeviceInterfaceDetailA(DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
                                                     DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData);
}

} // extern "C"
