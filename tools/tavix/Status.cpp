#include "Status.h"

#include "TAVIXConnect.h"


namespace tavix {

namespace {

#define TAVIX_STATUS(code, text) {code, #code, text}
// The system libraries' statuses: on Windows the system's DLLs; elsewhere the
// library's stand-ins for them, which are the backend (the libusb backend for
// real instruments, or the simulator), so the text names the backend.
#if defined(_WIN32)
#define TAVIX_SYSTEM_TEXT(windows, elsewhere) windows
#else
#define TAVIX_SYSTEM_TEXT(windows, elsewhere) elsewhere
#endif
#define TAVIX_BACKEND_MISSING(file)                                                                           \
    TAVIX_SYSTEM_TEXT(file " could not be loaded",                                                            \
                      "the backend could not be loaded (its " file                                            \
                      ": the libusb backend is not installed or libusb-1.0 is missing; 'tavix --version' says which)")
#define TAVIX_BACKEND_INCOMPLETE(file)                                                                        \
    TAVIX_SYSTEM_TEXT("a procedure is missing from " file,                                                    \
                      "the backend's " file " lacks a procedure (it does not belong to this library)")

const StatusInfo statusTable[] = {
    TAVIX_STATUS(TAVIX_OK, "success"),
    TAVIX_STATUS(TAVIX_ERR_NOT_FOUND, "the selected instrument is not attached"),
    TAVIX_STATUS(TAVIX_ERR_INVALID_HANDLE, "invalid link handle"),
    TAVIX_STATUS(TAVIX_ERR_REGISTER_NOTIFICATION, "registering for device-change notifications failed"),
    TAVIX_STATUS(TAVIX_ERR_UNREGISTER_NOTIFICATION, "releasing the device-change registration failed"),
    TAVIX_STATUS(TAVIX_ERR_OPEN_DEVICE, "the instrument could not be opened (is another program using it?)"),
    TAVIX_STATUS(TAVIX_ERR_START_THREADS, "a reader thread could not be started"),
    TAVIX_STATUS(TAVIX_ERR_USER32_NOT_LOADED, TAVIX_BACKEND_MISSING("user32.dll")),
    TAVIX_STATUS(TAVIX_ERR_USER32_PROC_MISSING, TAVIX_BACKEND_INCOMPLETE("user32.dll")),
    TAVIX_STATUS(TAVIX_ERR_SETUPAPI_NOT_LOADED, TAVIX_BACKEND_MISSING("setupapi.dll")),
    TAVIX_STATUS(TAVIX_ERR_SETUPAPI_PROC_MISSING, TAVIX_BACKEND_INCOMPLETE("setupapi.dll")),
    TAVIX_STATUS(TAVIX_ERR_WINUSB_NOT_LOADED, TAVIX_BACKEND_MISSING("winusb.dll")),
    TAVIX_STATUS(TAVIX_ERR_WINUSB_PROC_MISSING, TAVIX_BACKEND_INCOMPLETE("winusb.dll")),
    TAVIX_STATUS(TAVIX_ERR_NOT_CONNECTED, "not connected to the instrument"),
    TAVIX_STATUS(TAVIX_ERR_WRITE_TIMEOUT, "sending to the instrument timed out"),
    TAVIX_STATUS(TAVIX_ERR_READ_TIMEOUT, "no response from the instrument in time"),
    TAVIX_STATUS(TAVIX_ERR_LINK_CLOSED, "the link was closed while waiting for the response"),
    TAVIX_STATUS(TAVIX_ERR_CLOSE_FAILED, "closing the link failed"),
    TAVIX_STATUS(TAVIX_ERR_IO_PENDING, "a transfer is still pending"),
    TAVIX_STATUS(TAVIX_ERR_INVALID_PIPE, "invalid pipe"),
    TAVIX_STATUS(TAVIX_ERR_INVALID_DEVICE_HANDLE, "invalid device handle"),
    TAVIX_STATUS(TAVIX_ERR_BUSY, "another command of this link is running"),
    TAVIX_STATUS(TAVIX_ERR_QUEUE_EMPTY, "the queue is empty"),
    TAVIX_STATUS(TAVIX_ERR_NO_MEASUREMENT, "no measurement received yet"),
    TAVIX_STATUS(TAVIX_ERR_BAD_SYNC, "the response did not start with the sync byte"),
    TAVIX_STATUS(TAVIX_ERR_BAD_RESPONSE, "unexpected response from the instrument"),
    TAVIX_STATUS(TAVIX_ERR_QUEUE_LOCK_TIMEOUT, "the queue was not available in time"),
    TAVIX_STATUS(TAVIX_ERR_NO_EVENT, "no event received yet"),
    TAVIX_STATUS(TAVIX_ERR_WRONG_EVENT, "the event is not of the expected kind"),
    TAVIX_STATUS(TAVIX_ERR_FIRMWARE_TOO_OLD, "the instrument's firmware is too old for this command (0.1 or later needed)"),
    TAVIX_STATUS(TAVIX_ERR_INVALID_PARAMETER, "a value is out of range"),
    TAVIX_STATUS(TAVIX_ERR_DEVICE_CODE_3, "the instrument reported status 3"),
    TAVIX_STATUS(TAVIX_ERR_DEVICE_CODE_4, "the instrument reported status 4"),
    TAVIX_STATUS(TAVIX_ERR_DEVICE_CODE_5, "the instrument reported status 5"),
    TAVIX_STATUS(TAVIX_ERR_DEVICE_CODE_6, "the instrument reported status 6"),
    TAVIX_STATUS(TAVIX_ERR_DEVICE_CODE_7, "the instrument reported status 7"),
    TAVIX_STATUS(TAVIX_ERR_DEVICE_MESSAGE, "the instrument reported an error"),
    TAVIX_STATUS(TAVIX_ERR_BTLDR_NO_FRAME_START, "the bootloader's answer has no frame start"),
    TAVIX_STATUS(TAVIX_ERR_BTLDR_NO_FRAME_END, "the bootloader's answer has no frame end"),
    TAVIX_STATUS(TAVIX_ERR_BTLDR_BAD_FRAME, "the bootloader's answer is damaged (size or CRC)"),
    TAVIX_STATUS(TAVIX_ERR_BTLDR_EMPTY_RESPONSE, "the bootloader's answer is empty"),
    TAVIX_STATUS(TAVIX_ERR_BTLDR_BAD_RESPONSE, "unexpected answer from the bootloader"),
    TAVIX_STATUS(TAVIX_ERR_BTLDR_NO_DATA, "no record to program"),
    TAVIX_STATUS(TAVIX_ERR_BTLDR_BAD_RECORD, "malformed HEX record"),
    TAVIX_STATUS(TAVIX_ERR_OUT_OF_MEMORY, "out of memory"),
    TAVIX_STATUS(TAVIX_ERR_GENERAL, "general failure"),
};

#undef TAVIX_BACKEND_INCOMPLETE
#undef TAVIX_BACKEND_MISSING
#undef TAVIX_SYSTEM_TEXT
#undef TAVIX_STATUS

} // namespace

const StatusInfo* findStatus(int32_t code) {
    for (const StatusInfo& info : statusTable) {
        if (info.code == code) return &info;
    }
    return nullptr;
}

std::string describeStatus(int32_t code, const std::string& deviceText) {
    const StatusInfo* info = findStatus(code);
    std::string text = info ? info->name : "unknown status";
    text += " (" + std::to_string(code) + "): ";
    text += info ? info->description : "the library returned a status this tool does not know";
    if (code == TAVIX_ERR_DEVICE_MESSAGE) {
        text += deviceText.empty() ? std::string(" (no text given)") : ": \"" + deviceText + "\"";
    }
    return text;
}

} // namespace tavix
