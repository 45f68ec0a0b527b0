// WinUSB as the library uses it, on libusb. An interface handle is one
// opened device with interface 0 claimed. Transfers are libusb's
// asynchronous bulk (or interrupt) transfers, each waited for on the calling
// thread, so that another thread can cancel them: every pipe keeps the set
// of its transfers in flight, and WinUsb_AbortPipe cancels them all (a
// reader blocked in a 30 s read returns within milliseconds).
#include <libusb.h>
#include <sys/time.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "Procedures.h"
#include "UsbCore.h"

using namespace tavixusb;

namespace {

// Transfers up to this size are accepted in one call, as the system reports
// for MAXIMUM_TRANSFER_SIZE.
const ULONG maximumTransferSize = 2 * 1024 * 1024;
// A waiting transfer looks at its flag at least this often.
const int eventWaitSeconds = 1;

struct Pipe {
    uint8_t id = 0;
    uint8_t type = LIBUSB_TRANSFER_TYPE_BULK;
    uint16_t maximumPacketSize = 0;
    uint8_t interval = 0;
    // The policies, by WinUSB policy number: PIPE_TRANSFER_TIMEOUT in
    // milliseconds (0: none), the others 0 or 1.
    std::map<ULONG, ULONG> policy;
    std::set<libusb_transfer*> inFlight;
};

struct Endpoint {
    uint8_t address;
    uint8_t attributes;
    uint16_t maximumPacketSize;
    uint8_t interval;
};

class Interface {
public:
    Interface(libusb_device_handle* handle, std::vector<std::vector<Endpoint>> alternates, int speed)
        : handle(handle), alternates(std::move(alternates)), speed(speed) {
        for (const Endpoint& endpoint : this->alternates.front()) {
            Pipe& pipe = pipes[endpoint.address];
            pipe.id = endpoint.address;
            pipe.type = endpoint.attributes & 0x03;
            pipe.maximumPacketSize = endpoint.maximumPacketSize;
            pipe.interval = endpoint.interval;
            pipe.policy[PIPE_TRANSFER_TIMEOUT] = 0;
            pipe.policy[ALLOW_PARTIAL_READS] = 1;
        }
    }
    ~Interface() {
        libusb_release_interface(handle, 0);
        libusb_close(handle);
    }
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    libusb_device_handle* const handle;
    const std::vector<std::vector<Endpoint>> alternates;
    const int speed;
    std::mutex mutex;
    std::map<uint8_t, Pipe> pipes;
    bool freed = false;
};

std::mutex interfacesMutex;
std::map<WINUSB_INTERFACE_HANDLE, std::shared_ptr<Interface>>& interfaces() {
    static std::map<WINUSB_INTERFACE_HANDLE, std::shared_ptr<Interface>> all;
    return all;
}

std::shared_ptr<Interface> findInterface(WINUSB_INTERFACE_HANDLE handle) {
    std::lock_guard<std::mutex> lock(interfacesMutex);
    auto found = interfaces().find(handle);
    return found == interfaces().end() ? nullptr : found->second;
}

// The device now at the place a device path records, with the
// instrument's identifiers; null when there is none.
libusb_device* deviceAt(const Location& location) {
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context(), &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count && found == nullptr; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
        if (descriptor.idVendor != instrumentVendor || descriptor.idProduct != instrumentProduct) continue;
        if (locationOf(list[i]) == location) found = libusb_ref_device(list[i]);
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
    return found;
}

// The endpoints of interface 0, per alternate setting.
DWORD readEndpoints(libusb_device* device, std::vector<std::vector<Endpoint>>& alternates) {
    libusb_config_descriptor* configuration = nullptr;
    int status = libusb_get_active_config_descriptor(device, &configuration);
    if (status != LIBUSB_SUCCESS) return errorFromLibusb(status);
    DWORD error = ERROR_GEN_FAILURE;
    for (int i = 0; i < configuration->bNumInterfaces; ++i) {
        const libusb_interface& candidate = configuration->interface[i];
        if (candidate.num_altsetting < 1 || candidate.altsetting[0].bInterfaceNumber != 0) continue;
        for (int a = 0; a < candidate.num_altsetting; ++a) {
            std::vector<Endpoint> endpoints;
            const libusb_interface_descriptor& setting = candidate.altsetting[a];
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& d = setting.endpoint[e];
                endpoints.push_back(Endpoint{d.bEndpointAddress, d.bmAttributes, d.wMaxPacketSize, d.bInterval});
            }
            alternates.push_back(endpoints);
        }
        error = ERROR_SUCCESS;
    }
    libusb_free_config_descriptor(configuration);
    return error;
}

DWORD initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE* interfaceHandle) {
    if (interfaceHandle == nullptr) return ERROR_INVALID_PARAMETER;
    intptr_t fd = reinterpret_cast<intptr_t>(deviceHandle);
    Location location;
    std::string serial;
    if (fd < 0 || fd > INT32_MAX || !readDevicePath(static_cast<int>(fd), location, serial)) return ERROR_INVALID_HANDLE;
    if (context() == nullptr) return ERROR_GEN_FAILURE;

    libusb_device* device = deviceAt(location);
    if (device == nullptr) return ERROR_DEVICE_NOT_CONNECTED;
    libusb_device_handle* handle = nullptr;
    int status = libusb_open(device, &handle);
    if (status != LIBUSB_SUCCESS) {
        libusb_unref_device(device);
        return errorFromLibusb(status);
    }
    std::vector<std::vector<Endpoint>> alternates;
    DWORD error = ERROR_SUCCESS;
    // Another instrument on the same port is not the one the path names.
    if (readSerial(device, handle) != serial) error = ERROR_DEVICE_NOT_CONNECTED;
    if (error == ERROR_SUCCESS) error = readEndpoints(device, alternates);
    if (error == ERROR_SUCCESS && alternates.empty()) error = ERROR_GEN_FAILURE;
    if (error == ERROR_SUCCESS) {
        // A kernel driver bound to the interface is set aside while it is
        // claimed (systems without kernel drivers for a vendor interface
        // do not support this, and need not).
        libusb_set_auto_detach_kernel_driver(handle, 1);
        status = libusb_claim_interface(handle, 0);
        if (status != LIBUSB_SUCCESS) error = errorFromLibusb(status);
    }
    int speed = libusb_get_device_speed(device);
    libusb_unref_device(device);
    if (error != ERROR_SUCCESS) {
        libusb_close(handle);
        return error;
    }
    std::shared_ptr<Interface> opened = std::make_shared<Interface>(handle, alternates, speed);
    std::lock_guard<std::mutex> lock(interfacesMutex);
    *interfaceHandle = static_cast<WINUSB_INTERFACE_HANDLE>(opened.get());
    interfaces()[*interfaceHandle] = opened;
    return ERROR_SUCCESS;
}

// Cancels what is in flight on the pipe (all pipes for 0); the caller holds
// the interface's lock.
void cancelInFlight(Interface& opened, Pipe* only) {
    for (auto& entry : opened.pipes) {
        if (only != nullptr && &entry.second != only) continue;
        for (libusb_transfer* transfer : entry.second.inFlight) libusb_cancel_transfer(transfer);
    }
}

DWORD freeInterface(WINUSB_INTERFACE_HANDLE handle) {
    std::shared_ptr<Interface> opened;
    {
        std::lock_guard<std::mutex> lock(interfacesMutex);
        auto found = interfaces().find(handle);
        if (found == interfaces().end()) return ERROR_INVALID_HANDLE;
        opened = found->second;
        interfaces().erase(found);
    }
    std::lock_guard<std::mutex> lock(opened->mutex);
    opened->freed = true;
    // Transfers still in flight end now; the device is released when the
    // last of them has returned (it holds the interface too).
    cancelInFlight(*opened, nullptr);
    return ERROR_SUCCESS;
}

Pipe* pipeOf(Interface& opened, UCHAR pipeId) {
    auto found = opened.pipes.find(pipeId);
    return found == opened.pipes.end() ? nullptr : &found->second;
}

bool isBooleanPolicy(ULONG type) {
    switch (type) {
    case SHORT_PACKET_TERMINATE:
    case AUTO_CLEAR_STALL:
    case IGNORE_SHORT_PACKETS:
    case ALLOW_PARTIAL_READS:
    case AUTO_FLUSH:
    case RAW_IO:
        return true;
    default:
        return false;
    }
}

DWORD setPipePolicy(Interface& opened, UCHAR pipeId, ULONG type, ULONG length, const void* value) {
    std::lock_guard<std::mutex> lock(opened.mutex);
    if (opened.freed) return ERROR_INVALID_HANDLE;
    Pipe* pipe = pipeOf(opened, pipeId);
    if (pipe == nullptr || value == nullptr) return ERROR_INVALID_PARAMETER;
    const bool in = (pipeId & LIBUSB_ENDPOINT_IN) != 0;
    ULONG stored = 0;
    if (type == PIPE_TRANSFER_TIMEOUT) {
        if (length != sizeof(ULONG)) return ERROR_INVALID_PARAMETER;
        std::memcpy(&stored, value, sizeof stored);
    } else if (isBooleanPolicy(type)) {
        if (length != 1) return ERROR_INVALID_PARAMETER;
        // A zero-length packet ends writes; the others concern reads.
        if ((type == SHORT_PACKET_TERMINATE) == in && type != AUTO_CLEAR_STALL) return ERROR_INVALID_PARAMETER;
        stored = *static_cast<const UCHAR*>(value) != 0 ? 1 : 0;
    } else {
        return ERROR_INVALID_PARAMETER; // MAXIMUM_TRANSFER_SIZE can only be read
    }
    pipe->policy[type] = stored;
    return ERROR_SUCCESS;
}

DWORD getPipePolicy(Interface& opened, UCHAR pipeId, ULONG type, ULONG* length, void* value) {
    std::lock_guard<std::mutex> lock(opened.mutex);
    if (opened.freed) return ERROR_INVALID_HANDLE;
    Pipe* pipe = pipeOf(opened, pipeId);
    const bool wide = type == PIPE_TRANSFER_TIMEOUT || type == MAXIMUM_TRANSFER_SIZE;
    if (pipe == nullptr || length == nullptr || value == nullptr || !(wide || isBooleanPolicy(type)))
        return ERROR_INVALID_PARAMETER;
    const ULONG size = wide ? sizeof(ULONG) : 1;
    if (*length < size) {
        *length = size;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    ULONG stored = type == MAXIMUM_TRANSFER_SIZE ? maximumTransferSize : pipe->policy[type];
    if (wide) {
        std::memcpy(value, &stored, sizeof stored);
    } else {
        *static_cast<UCHAR*>(value) = static_cast<UCHAR>(stored);
    }
    *length = size;
    return ERROR_SUCCESS;
}

DWORD resetPipe(Interface& opened, UCHAR pipeId) {
    {
        std::lock_guard<std::mutex> lock(opened.mutex);
        if (opened.freed) return ERROR_INVALID_HANDLE;
        if (pipeOf(opened, pipeId) == nullptr) return ERROR_INVALID_PARAMETER;
    }
    return errorFromLibusb(libusb_clear_halt(opened.handle, pipeId));
}

DWORD abortPipe(Interface& opened, UCHAR pipeId) {
    std::lock_guard<std::mutex> lock(opened.mutex);
    if (opened.freed) return ERROR_INVALID_HANDLE;
    Pipe* pipe = pipeOf(opened, pipeId);
    if (pipe == nullptr) return ERROR_INVALID_PARAMETER;
    cancelInFlight(opened, pipe);
    return ERROR_SUCCESS;
}

extern "C" void LIBUSB_CALL transferDone(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

// One transfer on a pipe, waited for here. Returns the error number;
// `transferred` has what moved, also when the transfer timed out.
DWORD transfer(Interface& opened, UCHAR pipeId, bool in, UCHAR* buffer, ULONG length, ULONG* transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (buffer == nullptr && length > 0) return ERROR_INVALID_PARAMETER;
    if (length > maximumTransferSize) return ERROR_INVALID_PARAMETER;
    libusb_transfer* usb = libusb_alloc_transfer(0);
    if (usb == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    int completed = 0;
    bool autoClearStall = false;
    Pipe* pipe = nullptr;
    int status;
    {
        std::lock_guard<std::mutex> lock(opened.mutex);
        pipe = pipeOf(opened, pipeId);
        if (opened.freed || pipe == nullptr || ((pipeId & LIBUSB_ENDPOINT_IN) != 0) != in ||
            (pipe->type != LIBUSB_TRANSFER_TYPE_BULK && pipe->type != LIBUSB_TRANSFER_TYPE_INTERRUPT)) {
            libusb_free_transfer(usb);
            return opened.freed ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER;
        }
        unsigned int timeout = pipe->policy[PIPE_TRANSFER_TIMEOUT];
        autoClearStall = pipe->policy[AUTO_CLEAR_STALL] != 0;
        libusb_fill_bulk_transfer(usb, opened.handle, pipeId, buffer, static_cast<int>(length), transferDone,
                                  &completed, timeout);
        usb->type = pipe->type;
        if (!in && pipe->policy[SHORT_PACKET_TERMINATE] != 0 && pipe->maximumPacketSize != 0 &&
            length % pipe->maximumPacketSize == 0)
            usb->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
        status = libusb_submit_transfer(usb);
        if (status == LIBUSB_SUCCESS) pipe->inFlight.insert(usb);
    }
    if (status != LIBUSB_SUCCESS) {
        libusb_free_transfer(usb);
        return errorFromLibusb(status);
    }
    while (!completed) {
        timeval wait{eventWaitSeconds, 0};
        libusb_handle_events_timeout_completed(context(), &wait, &completed);
    }
    {
        std::lock_guard<std::mutex> lock(opened.mutex);
        pipe->inFlight.erase(usb);
    }
    const libusb_transfer_status outcome = usb->status;
    if (transferred != nullptr) *transferred = static_cast<ULONG>(usb->actual_length);
    libusb_free_transfer(usb);
    switch (outcome) {
    case LIBUSB_TRANSFER_COMPLETED:
        return ERROR_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return ERROR_SEM_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        return ERROR_OPERATION_ABORTED;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_TRANSFER_STALL:
        // The halt is cleared for the next transfer; this one still fails.
        if (autoClearStall) libusb_clear_halt(opened.handle, pipeId);
        return ERROR_GEN_FAILURE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

DWORD queryPipe(Interface& opened, UCHAR alternateSetting, UCHAR pipeIndex, WINUSB_PIPE_INFORMATION* information) {
    if (information == nullptr) return ERROR_INVALID_PARAMETER;
    if (alternateSetting >= opened.alternates.size() || pipeIndex >= opened.alternates[alternateSetting].size())
        return ERROR_NO_MORE_ITEMS;
    const Endpoint& endpoint = opened.alternates[alternateSetting][pipeIndex];
    static const USBD_PIPE_TYPE types[] = {UsbdPipeTypeControl, UsbdPipeTypeIsochronous, UsbdPipeTypeBulk,
                                           UsbdPipeTypeInterrupt};
    information->PipeType = types[endpoint.attributes & 0x03];
    information->PipeId = endpoint.address;
    information->MaximumPacketSize = endpoint.maximumPacketSize;
    information->Interval = endpoint.interval;
    return ERROR_SUCCESS;
}

DWORD queryDeviceInformation(Interface& opened, ULONG informationType, ULONG* bufferLength, PVOID buffer) {
    if (informationType != DEVICE_SPEED || bufferLength == nullptr) return ERROR_INVALID_PARAMETER;
    if (*bufferLength < 1) {
        *bufferLength = 1;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
    UCHAR speed = HighSpeed; // high speed and above
    if (opened.speed == LIBUSB_SPEED_LOW) speed = LowSpeed;
    else if (opened.speed == LIBUSB_SPEED_FULL || opened.speed == LIBUSB_SPEED_UNKNOWN) speed = FullSpeed;
    *static_cast<UCHAR*>(buffer) = speed;
    *bufferLength = 1;
    return ERROR_SUCCESS;
}

// Runs one operation on an opened interface; unknown handles fail as the
// system's do.
template <typename Operation> BOOL onInterface(WINUSB_INTERFACE_HANDLE handle, Operation operation) {
    LastError lastError;
    std::shared_ptr<Interface> opened = findInterface(handle);
    if (!opened) return lastError.finish(ERROR_INVALID_HANDLE);
    DWORD error = operation(*opened);
    // The interface may be released here (the last holder of a freed one).
    opened.reset();
    return lastError.finish(error);
}

} // namespace

TAVIXUSB_API BOOL tavixusb_WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE* interfaceHandle) {
    return procedure([&] { return initialize(deviceHandle, interfaceHandle); });
}

TAVIXUSB_API BOOL tavixusb_WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    return procedure([&] { return freeInterface(interfaceHandle); });
}

TAVIXUSB_API BOOL tavixusb_WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                                ULONG policyType, ULONG valueLength, PVOID value) {
    return onInterface(interfaceHandle,
                       [&](Interface& opened) { return setPipePolicy(opened, pipeId, policyType, valueLength, value); });
}

TAVIXUSB_API BOOL tavixusb_WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                                ULONG policyType, ULONG* valueLength, PVOID value) {
    return onInterface(interfaceHandle,
                       [&](Interface& opened) { return getPipePolicy(opened, pipeId, policyType, valueLength, value); });
}

TAVIXUSB_API BOOL tavixusb_WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    return onInterface(interfaceHandle, [&](Interface& opened) { return resetPipe(opened, pipeId); });
}

TAVIXUSB_API BOOL tavixusb_WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    return onInterface(interfaceHandle, [&](Interface& opened) { return abortPipe(opened, pipeId); });
}

// Transfers are synchronous only: an overlapped request is refused.
TAVIXUSB_API BOOL tavixusb_WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer,
                                            ULONG length, ULONG* transferred, LPOVERLAPPED overlapped) {
    return onInterface(interfaceHandle, [&](Interface& opened) -> DWORD {
        if (overlapped != nullptr) return ERROR_INVALID_PARAMETER;
        return transfer(opened, pipeId, false, buffer, length, transferred);
    });
}

TAVIXUSB_API BOOL tavixusb_WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer,
                                           ULONG length, ULONG* transferred, LPOVERLAPPED overlapped) {
    return onInterface(interfaceHandle, [&](Interface& opened) -> DWORD {
        if (overlapped != nullptr) return ERROR_INVALID_PARAMETER;
        return transfer(opened, pipeId, true, buffer, length, transferred);
    });
}

TAVIXUSB_API BOOL tavixusb_WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                                            UCHAR pipeIndex, WINUSB_PIPE_INFORMATION* information) {
    return onInterface(interfaceHandle, [&](Interface& opened) {
        return queryPipe(opened, alternateSetting, pipeIndex, information);
    });
}

TAVIXUSB_API BOOL tavixusb_WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                                         ULONG informationType, ULONG* bufferLength, PVOID buffer) {
    return onInterface(interfaceHandle, [&](Interface& opened) {
        return queryDeviceInformation(opened, informationType, bufferLength, buffer);
    });
}
