"""Status codes of TAVIXConnect and the exceptions that carry them.

Every library function returns a signed 32-bit status: 0 for success, a
negative value for a failure. ``STATUSES`` is the one table of those values,
mirroring ``TAVIXError`` in ``TAVIXConnect.h``; everything else here is
derived from it.
"""

import enum
from typing import Dict, Optional, Tuple

# (number, name, short meaning), in the order of the public header.
STATUSES: Tuple[Tuple[int, str, str], ...] = (
    (0, "TAVIX_OK", "success"),
    (-1, "TAVIX_ERR_NOT_FOUND", "the selected instrument is not attached"),
    (-2, "TAVIX_ERR_INVALID_HANDLE", "null or invalid link handle"),
    (-3, "TAVIX_ERR_REGISTER_NOTIFICATION", "device notification registration failed"),
    (-4, "TAVIX_ERR_UNREGISTER_NOTIFICATION", "releasing the notification registration failed"),
    (-5, "TAVIX_ERR_OPEN_DEVICE", "the device could not be opened"),
    (-6, "TAVIX_ERR_START_THREADS", "a reader thread could not be started"),
    (-10, "TAVIX_ERR_USER32_NOT_LOADED", "user32.dll could not be loaded"),
    (-11, "TAVIX_ERR_USER32_PROC_MISSING", "a user32.dll procedure is missing"),
    (-12, "TAVIX_ERR_SETUPAPI_NOT_LOADED", "setupapi.dll could not be loaded"),
    (-13, "TAVIX_ERR_SETUPAPI_PROC_MISSING", "a setupapi.dll procedure is missing"),
    (-14, "TAVIX_ERR_WINUSB_NOT_LOADED", "winusb.dll could not be loaded"),
    (-15, "TAVIX_ERR_WINUSB_PROC_MISSING", "a winusb.dll procedure is missing"),
    (-20, "TAVIX_ERR_NOT_CONNECTED", "the link is not connected"),
    (-21, "TAVIX_ERR_WRITE_TIMEOUT", "a pipe write timed out"),
    (-22, "TAVIX_ERR_READ_TIMEOUT", "no response in time"),
    (-23, "TAVIX_ERR_LINK_CLOSED", "disconnected while a command waited"),
    (-24, "TAVIX_ERR_CLOSE_FAILED", "the link could not be destroyed"),
    (-25, "TAVIX_ERR_IO_PENDING", "a pipe transfer is still pending"),
    (-26, "TAVIX_ERR_INVALID_PIPE", "invalid pipe number"),
    (-27, "TAVIX_ERR_INVALID_DEVICE_HANDLE", "a pipe transfer reported an invalid handle"),
    (-28, "TAVIX_ERR_BUSY", "another command of this link is in progress"),
    (-29, "TAVIX_ERR_QUEUE_EMPTY", "the queue is empty"),
    (-30, "TAVIX_ERR_NO_MEASUREMENT", "no measurement received yet"),
    (-31, "TAVIX_ERR_BAD_SYNC", "response without sync byte"),
    (-32, "TAVIX_ERR_BAD_RESPONSE", "unexpected response"),
    (-33, "TAVIX_ERR_QUEUE_LOCK_TIMEOUT", "the queue lock was not obtained"),
    (-34, "TAVIX_ERR_NO_EVENT", "no event received yet"),
    (-35, "TAVIX_ERR_WRONG_EVENT", "the event is not of the kind the operation decodes"),
    (-36, "TAVIX_ERR_FIRMWARE_TOO_OLD", "the instrument's firmware is too old for this command"),
    (-52, "TAVIX_ERR_INVALID_PARAMETER", "invalid parameter"),
    (-53, "TAVIX_ERR_DEVICE_CODE_3", "the instrument answered with device code 3"),
    (-54, "TAVIX_ERR_DEVICE_CODE_4", "the instrument answered with device code 4"),
    (-55, "TAVIX_ERR_DEVICE_CODE_5", "the instrument answered with device code 5"),
    (-56, "TAVIX_ERR_DEVICE_CODE_6", "the instrument answered with device code 6"),
    (-57, "TAVIX_ERR_DEVICE_CODE_7", "the instrument answered with device code 7"),
    (-305, "TAVIX_ERR_DEVICE_MESSAGE", "the instrument reported an error"),
    (-400, "TAVIX_ERR_BTLDR_NO_FRAME_START", "bootloader answer without frame start"),
    (-401, "TAVIX_ERR_BTLDR_NO_FRAME_END", "bootloader answer without frame end"),
    (-402, "TAVIX_ERR_BTLDR_BAD_FRAME", "bootloader frame too long or checksum mismatch"),
    (-403, "TAVIX_ERR_BTLDR_EMPTY_RESPONSE", "empty bootloader answer"),
    (-404, "TAVIX_ERR_BTLDR_BAD_RESPONSE", "unexpected bootloader answer"),
    (-405, "TAVIX_ERR_BTLDR_NO_DATA", "no record data"),
    (-406, "TAVIX_ERR_BTLDR_BAD_RECORD", "malformed record"),
    (-999, "TAVIX_ERR_OUT_OF_MEMORY", "not enough memory for a transfer"),
    (-1000, "TAVIX_ERR_GENERAL", "general failure"),
)

# Status numbers by their header name without the prefix: Status.BUSY == -28.
Status = enum.IntEnum(  # type: ignore[misc]
    "Status",
    [(name.replace("TAVIX_ERR_", "").replace("TAVIX_", ""), number) for number, name, _ in STATUSES],
)
Status.__doc__ = "The library's status codes (TAVIX_ERR_BUSY is Status.BUSY, and so on)."

_BY_NUMBER: Dict[int, Tuple[str, str]] = {number: (name, meaning) for number, name, meaning in STATUSES}


def status_name(status: int) -> str:
    """Header name of a status ("TAVIX_ERR_BUSY" for -28); unknown values read "TAVIX_STATUS_<n>"."""
    entry = _BY_NUMBER.get(status)
    return entry[0] if entry else "TAVIX_STATUS_%d" % status


def status_meaning(status: int) -> str:
    """A short English description of a status."""
    entry = _BY_NUMBER.get(status)
    return entry[1] if entry else "unknown status"


class TAVIXError(Exception):
    """A library call failed.

    Attributes:
        status: the negative status number the library returned.
        name: its header name, e.g. ``"TAVIX_ERR_BAD_RESPONSE"``.
        operation: the library function that returned it (may be empty).
        device_text: for ``TAVIX_ERR_DEVICE_MESSAGE`` (-305), the text the
            instrument sent with its error; ``None`` otherwise.
    """

    def __init__(self, status: int, operation: str = "", device_text: Optional[str] = None) -> None:
        self.status = int(status)
        self.name = status_name(self.status)
        self.operation = operation
        self.device_text = device_text
        message = "%s (%d): %s" % (self.name, self.status, status_meaning(self.status))
        if operation:
            message = "%s failed with %s" % (operation, message)
        if device_text:
            message += ': "%s"' % device_text
        super().__init__(message)


class TAVIXBusy(TAVIXError):
    """Another command of the same link was in progress (-28); nothing was sent, so retrying is safe."""


def error_for(status: int, operation: str = "", device_text: Optional[str] = None) -> TAVIXError:
    """The exception that represents a failed status (``TAVIXBusy`` for -28)."""
    cls = TAVIXBusy if status == Status.BUSY else TAVIXError
    return cls(status, operation, device_text)
