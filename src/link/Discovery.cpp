// Device enumeration: the present interfaces of the instrument's interface
// class whose hardware ID carries the instrument's USB identifiers, and the
// serial numbers read from their device paths. Nothing is remembered between
// calls; every call enumerates afresh.
#include <cstring>
#include <memory>

#include "link/TAVIXLink.h"

namespace TAVIXSystem {

namespace {

// The instrument's own device interface class.
const GUID instrumentInterfaceClass = {0x45C1E5E3, 0xFE1E, 0x49AA, {0x83, 0x9A, 0x54, 0xC1, 0x3C, 0x70, 0x60, 0x52}};

// USB vendor 0x04D8, product 0xF656, as they stand in a hardware ID.
const char hardwareIdPattern[] = "VID_04d8&PID_f656";

const unsigned long enumerationBound = 10000000;
// Serials are read into buffers of this size during discovery (49 characters
// and the terminator).
const int discoverySerialCapacity = 50;

TAVIXError setupApiStatus(LibraryCalls::LibraryCallResult result) {
    return TAVIXLink::libraryResultToTAVIXError(result, TAVIX_ERR_SETUPAPI_NOT_LOADED,
                                                TAVIX_ERR_SETUPAPI_PROC_MISSING, TAVIX_ERR_GENERAL);
}

} // namespace

void TAVIXLink::toUpper(char* text) {
    if (text == nullptr) return;
    for (char* c = text; *c != '\0'; ++c) {
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    }
}

bool TAVIXLink::containsMyDeviceID(char* hardwareId) {
    if (hardwareId == nullptr) return false;
    char pattern[sizeof hardwareIdPattern];
    std::memcpy(pattern, hardwareIdPattern, sizeof pattern);
    toUpper(pattern);
    // Only the first entry of the hardware-ID list, up to its first NUL,
    // takes part.
    toUpper(hardwareId);
    bool found = std::strstr(hardwareId, pattern) != nullptr;
    os::debugOutput("Device found: ");
    os::debugOutput(hardwareId);
    os::debugOutput("\n");
    os::debugOutput("Looking for substring: ");
    os::debugOutput(pattern);
    os::debugOutput("\n");
    os::debugOutput(found ? "Match found!\n" : "No match\n");
    return found;
}

char* TAVIXLink::getSerialFromPath(const char* path, char* output, int length) {
    if (output == nullptr || length <= 0) return output;
    int written = 0;
    if (path != nullptr) {
        // The path is prefix#vendor-and-product#serial#{class}: the serial
        // starts behind the second '#'.
        const char* c = path;
        int hashes = 0;
        while (*c != '\0' && hashes < 2) {
            if (*c == '#') ++hashes;
            ++c;
        }
        if (hashes == 2) {
            while (*c != '\0' && *c != '#' && written < length - 1) {
                char ch = *c++;
                output[written++] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
            }
        }
    }
    output[written] = '\0';
    return output;
}

TAVIXError TAVIXLink::setupConnectedTAVIXClassDevs(SetupApiLibrary& setupApi) {
    return setupApiStatus(
        setupApi.LSetupDiGetClassDevs(&instrumentInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
}

LibraryCalls::LibraryCallResult TAVIXLink::destroyTAVIXClassDevs(SetupApiLibrary& setupApi) {
    return setupApi.LSetupDiDestroyDeviceInfoList();
}

TAVIXError TAVIXLink::setupDeviceInterface(SetupApiLibrary& setupApi, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                           unsigned long interfaceIndex) {
    interfaceData->cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    os::setLastError(0);
    TAVIXError status = setupApiStatus(
        setupApi.LSetupDiEnumDeviceInterfaces(nullptr, &instrumentInterfaceClass, interfaceIndex, interfaceData));
    // The end of the list is told by the last error, whatever the call gave.
    if (os::getLastError() == ERROR_NO_MORE_ITEMS) return TAVIX_ERR_NOT_FOUND;
    return status;
}

TAVIXError TAVIXLink::countInterfaces(SetupApiLibrary& setupApi, int& count) {
    count = 0;
    for (unsigned long index = 0; index < enumerationBound; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData;
        TAVIXError status = setupDeviceInterface(setupApi, &interfaceData, index);
        if (status == TAVIX_ERR_NOT_FOUND) {
            count = static_cast<int>(index);
            return TAVIX_OK;
        }
        if (status != TAVIX_OK) return status;
    }
    return TAVIX_ERR_GENERAL;
}

TAVIXError TAVIXLink::deviceInterfaceContainsMyDeviceID(SetupApiLibrary& setupApi, unsigned long index, bool& match) {
    match = false;
    // The element at position i of the set is the device of interface i.
    SP_DEVINFO_DATA deviceInfo;
    std::memset(&deviceInfo, 0, sizeof deviceInfo);
    deviceInfo.cbSize = sizeof(SP_DEVINFO_DATA);
    TAVIXError status = setupApiStatus(setupApi.LSetupDiEnumDeviceInfo(index, &deviceInfo));
    if (status != TAVIX_OK) return status;

    // The size query reports failure for lack of a buffer; only the size counts.
    unsigned long dataType = 0;
    unsigned long required = 0;
    setupApi.LSetupDiGetDeviceRegistryProperty(&deviceInfo, SPDRP_HARDWAREID, &dataType, nullptr, 0, &required);
    if (required == 0) return TAVIX_ERR_GENERAL;

    // One zero byte beyond the property keeps the text terminated even when
    // the device's property lacks its terminator.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[required + 1]());
    status = setupApiStatus(
        setupApi.LSetupDiGetDeviceRegistryProperty(&deviceInfo, SPDRP_HARDWAREID, &dataType, buffer.get(), required,
                                                   nullptr));
    // A failed read leaves the buffer all zeros, which does not match.
    match = containsMyDeviceID(reinterpret_cast<char*>(buffer.get()));
    return status;
}

TAVIXError TAVIXLink::createInterfaceMap(SetupApiLibrary& setupApi, int*& map, int& count) {
    map = nullptr;
    count = 0;
    int interfaces = 0;
    TAVIXError status = countInterfaces(setupApi, interfaces);
    if (status != TAVIX_OK) return status;
    if (interfaces == 0) return TAVIX_OK;

    std::unique_ptr<bool[]> matches(new bool[static_cast<size_t>(interfaces)]());
    int matching = 0;
    for (int i = 0; i < interfaces; ++i) {
        bool match = false;
        status = deviceInterfaceContainsMyDeviceID(setupApi, static_cast<unsigned long>(i), match);
        if (status != TAVIX_OK) return status;
        matches[i] = match;
        if (match) ++matching;
    }
    map = new int[static_cast<size_t>(matching)];
    for (int i = 0, k = 0; i < interfaces; ++i) {
        if (matches[i]) map[k++] = i;
    }
    count = matching;
    return TAVIX_OK;
}

TAVIXError TAVIXLink::createDetailedInterface(SetupApiLibrary& setupApi, SP_DEVICE_INTERFACE_DETAIL_DATA_A*& detail,
                                              unsigned long interfaceIndex) {
    SP_DEVICE_INTERFACE_DATA interfaceData;
    TAVIXError status = setupDeviceInterface(setupApi, &interfaceData, interfaceIndex);
    if (status != TAVIX_OK) return status;

    unsigned long required = 0;
    setupApi.LSetupDiGetDeviceInterfaceDetail(&interfaceData, nullptr, 0, &required, nullptr);
    if (required == 0) return TAVIX_ERR_GENERAL;

    // The record always has room for its fixed part, and a zero byte beyond
    // the reported size keeps the device path terminated.
    size_t capacity = required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) ? sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)
                                                                           : static_cast<size_t>(required);
    detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(new unsigned char[capacity + 1]());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    status = setupApiStatus(setupApi.LSetupDiGetDeviceInterfaceDetail(&interfaceData, detail, required, nullptr, nullptr));
    if (status != TAVIX_OK) closeDetailedInterface(detail);
    return status;
}

void TAVIXLink::closeDetailedInterface(SP_DEVICE_INTERFACE_DETAIL_DATA_A*& detail) {
    if (detail == nullptr) return;
    delete[] reinterpret_cast<unsigned char*>(detail);
    detail = nullptr;
}

TAVIXError TAVIXLink::getInterfaceSerial(SetupApiLibrary& setupApi, unsigned long interfaceIndex, char* output,
                                         int length) {
    SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail = nullptr;
    TAVIXError status = createDetailedInterface(setupApi, detail, interfaceIndex);
    if (status != TAVIX_OK) return status;
    getSerialFromPath(detail->DevicePath, output, length);
    closeDetailedInterface(detail);
    return TAVIX_OK;
}

int TAVIXLink::findDevices(char* output, int length) {
    bool listing = output != nullptr && length > 0;
    if (listing) output[0] = '\0';

    // A wrapper of its own for this call: setupapi.dll is loaded and
    // released within it.
    SetupApiLibrary setupApi;
    int* map = nullptr;
    int count = 0;
    int result = setupConnectedTAVIXClassDevs(setupApi);
    if (result == TAVIX_OK) result = createInterfaceMap(setupApi, map, count);
    if (result == TAVIX_OK) {
        result = count;
        int used = 0;
        for (int p = 0; listing && p < count; ++p) {
            char serial[discoverySerialCapacity];
            TAVIXError status =
                getInterfaceSerial(setupApi, static_cast<unsigned long>(map[p]), serial, discoverySerialCapacity);
            if (status != TAVIX_OK) {
                result = status;
                break;
            }
            int n = static_cast<int>(std::strlen(serial));
            // What does not fit is left out; the count still tells the caller
            // that more instruments are attached than were listed.
            if (used + n + 1 >= length) break;
            if (p > 0) output[used++] = ',';
            std::memcpy(output + used, serial, static_cast<size_t>(n) + 1);
            used += n;
        }
    }
    destroyTAVIXClassDevs(setupApi);
    delete[] map;
    return result;
}

int TAVIXLink::getNumAttachedDevices() { return findDevices(nullptr, 0); }

} // namespace TAVIXSystem
