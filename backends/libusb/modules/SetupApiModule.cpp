// setupapi.dll of the libusb backend: the SetupAPI procedures that device
// discovery uses.
#include "ModuleExport.h"

TAVIXUSB_MODULE_EXPORT HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, const char* Enumerator, HWND hwndParent,
                                                     DWORD Flags) {
    pinThisModule();
    return tavixusb_SetupDiGetClassDevsA(ClassGuid, Enumerator, hwndParent, Flags);
}

TAVIXUSB_MODULE_EXPORT BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    pinThisModule();
    return tavixusb_SetupDiDestroyDeviceInfoList(DeviceInfoSet);
}

TAVIXUSB_MODULE_EXPORT BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    pinThisModule();
    return tavixusb_SetupDiEnumDeviceInterfaces(DeviceInfoSet, DeviceInfoData, InterfaceClassGuid, MemberIndex,
                                                DeviceInterfaceData);
}

TAVIXUSB_MODULE_EXPORT BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                                  PSP_DEVINFO_DATA DeviceInfoData) {
    pinThisModule();
    return tavixusb_SetupDiEnumDeviceInfo(DeviceInfoSet, MemberIndex, DeviceInfoData);
}

TAVIXUSB_MODULE_EXPORT BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                              DWORD Property, DWORD* PropertyRegDataType,
                                                              BYTE* PropertyBuffer, DWORD PropertyBufferSize,
                                                              DWORD* RequiredSize) {
    pinThisModule();
    return tavixusb_SetupDiGetDeviceRegistryPropertyA(DeviceInfoSet, DeviceInfoData, Property, PropertyRegDataType,
                                                      PropertyBuffer, PropertyBufferSize, RequiredSize);
}

TAVIXUSB_MODULE_EXPORT BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                                             PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                             DWORD DeviceInterfaceDetailDataSize, DWORD* RequiredSize,
                                                             PSP_DEVINFO_DATA DeviceInfoData) {
    pinThisModule();
    return tavixusb_SetupDiGetDeviceInterfaceDetailA(DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
                                                     DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData);
}
