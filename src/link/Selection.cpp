// Selection of one attached instrument (by position in the discovery list or
// by serial number), its resolution to a device path at connection time, and
// the host window's registration for device-change notifications.
#include <cstring>

#include "link/Locks.h"
#include "link/TAVIXLink.h"

namespace TAVIXSystem {

namespace {

// Notifications cover the interfaces of all USB devices.
const GUID usbDeviceInterfaceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

const int discoverySerialCapacity = 50;

} // namespace

TAVIXError TAVIXLink::registerForEvents(void* recipient) {
    SemaphoreGuard management(managementLock, waitForever);
    // At most one registration per link: a new one replaces the old.
    if (notificationHandle != nullptr) {
        user32.LUnregisterDeviceNotification(notificationHandle);
        notificationHandle = nullptr;
    }
    if (recipient == nullptr) return TAVIX_OK;

    DEV_BROADCAST_DEVICEINTERFACE_A filter;
    std::memset(&filter, 0, sizeof filter);
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = usbDeviceInterfaceClass;
    user32.LRegisterDeviceNotification(notificationHandle, recipient, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    return notificationHandle != nullptr ? TAVIX_OK : TAVIX_ERR_REGISTER_NOTIFICATION;
}

TAVIXError TAVIXLink::unregisterForEvents() {
    SemaphoreGuard management(managementLock, waitForever);
    if (notificationHandle == nullptr) return TAVIX_OK;
    TAVIXError status = libraryResultToTAVIXError(user32.LUnregisterDeviceNotification(notificationHandle),
                                                  TAVIX_ERR_USER32_NOT_LOADED, TAVIX_ERR_USER32_PROC_MISSING,
                                                  TAVIX_ERR_UNREGISTER_NOTIFICATION);
    // The registration is dropped whatever the release gave.
    notificationHandle = nullptr;
    return status;
}

void TAVIXLink::selectDevice(int index) {
    SemaphoreGuard management(managementLock, waitForever);
    selectedIndex = index;
    selectByIndex = true;
}

void TAVIXLink::selectDevice(const char* serial) {
    // No serial selects no instrument: the choice resolves to "not attached"
    // rather than to some other instrument, also to none whose device path
    // carries an empty serial (that one is selected by the empty serial).
    char* copy = nullptr;
    if (serial != nullptr) {
        size_t length = std::strlen(serial);
        copy = new char[length + 1];
        std::memcpy(copy, serial, length + 1);
    }
    SemaphoreGuard management(managementLock, waitForever);
    delete[] selectedSerial;
    selectedSerial = copy;
    selectByIndex = false;
}

bool TAVIXLink::getSelectedSerial(char* output, int length) {
    // The selection and the link's device-information set are the
    // management calls' own.
    SemaphoreGuard management(managementLock, waitForever);
    // Without a buffer to write to, the call still reports whether the
    // choice resolves.
    bool writable = output != nullptr && length > 0;
    if (writable) output[0] = '\0';

    if (!selectByIndex) {
        // The stored serial is reported whether or not it is attached.
        if (writable && selectedSerial != nullptr) {
            size_t n = std::strlen(selectedSerial);
            if (n > static_cast<size_t>(length - 1)) n = static_cast<size_t>(length - 1);
            std::memcpy(output, selectedSerial, n);
            output[n] = '\0';
        }
        return true;
    }

    SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail = nullptr;
    if (getSelectedInterfaceStructure(detail) != TAVIX_OK) return false;
    if (writable) getSerialFromPath(detail->DevicePath, output, length);
    closeDetailedInterface(detail);
    return true;
}

TAVIXError TAVIXLink::getSelectedInterfaceStructure(SP_DEVICE_INTERFACE_DETAIL_DATA_A*& detail) {
    detail = nullptr;
    int* map = nullptr;
    int count = 0;
    TAVIXError result = setupConnectedTAVIXClassDevs(setupApi);
    if (result == TAVIX_OK) result = createInterfaceMap(setupApi, map, count);
    if (result == TAVIX_OK) {
        if (selectByIndex) {
            if (selectedIndex < 0 || selectedIndex >= count) {
                result = TAVIX_ERR_NOT_FOUND;
            } else {
                result = createDetailedInterface(setupApi, detail, static_cast<unsigned long>(map[selectedIndex]));
            }
        } else {
            // Serials are compared exactly, as discovery lists them.
            result = TAVIX_ERR_NOT_FOUND;
            const char* wanted = selectedSerial;
            for (int p = 0; wanted != nullptr && p < count; ++p) {
                char serial[discoverySerialCapacity];
                if (getInterfaceSerial(setupApi, static_cast<unsigned long>(map[p]), serial,
                                       discoverySerialCapacity) != TAVIX_OK)
                    break;
                if (std::strcmp(wanted, serial) == 0) {
                    result = createDetailedInterface(setupApi, detail, static_cast<unsigned long>(map[p]));
                    break;
                }
            }
        }
    }
    destroyTAVIXClassDevs(setupApi);
    delete[] map;
    return result;
}

} // namespace TAVIXSystem
