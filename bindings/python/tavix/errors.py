"""Status codes of TAVIXConnect and the exceptions that carry them.

Every library function returns a signed 32-bit status: 0 for success, a
negative value for a failure. ``STATUSES`` is the table of those values with
their names and meanings, mirroring ``TAVIXError`` in ``TAVIXConnect.h``;
:class:`Status` names the same numbers as enumeration members. The binding's
tests hold both to the header.
"""

import enum
import sys
from typing import Dict, Optional, Tuple, Type


def _system_text(windows: str, elsewhere: str) -> str:
    """A system library's status in the tool's words: on Windows the system's DLL; elsewhere the library's
    stand-in for it, which is the backend (the libusb backend for real instruments, or the simulator)."""
    return windows if sys.platform == "win32" else elsewhere


def _backend_missing(file: str) -> str:
    return _system_text(file + " could not be loaded",
                        "the backend could not be loaded (its " + file + ": the libusb backend is not installed "
                        "or libusb-1.0 is missing; 'tavix --version' says which)")  # fmt: skip


def _backend_incomplete(file: str) -> str:
    return _system_text("a procedure is missing from " + file,
                        "the backend's " + file + " lacks a procedure (it does not belong to this library)")


# (number, name, short meaning), in the order of the public header.
STATUSES: Tuple[Tuple[int, str, str], ...] = (
    (0, "TAVIX_OK", "success"),
    (-1, "TAVIX_ERR_NOT_FOUND", "the selected instrument is not attached"),
    (-2, "TAVIX_ERR_INVALID_HANDLE", "invalid link handle"),
    (-3, "TAVIX_ERR_REGISTER_NOTIFICATION", "registering for device-change notifications failed"),
    (-4, "TAVIX_ERR_UNREGISTER_NOTIFICATION", "releasing the device-change registration failed"),
    (-5, "TAVIX_ERR_OPEN_DEVICE", "the instrument could not be opened (is another program using it?)"),
    (-6, "TAVIX_ERR_START_THREADS", "a reader thread could not be started"),
    (-10, "TAVIX_ERR_USER32_NOT_LOADED", _backend_missing("user32.dll")),
    (-11, "TAVIX_ERR_USER32_PROC_MISSING", _backend_incomplete("user32.dll")),
    (-12, "TAVIX_ERR_SETUPAPI_NOT_LOADED", _backend_missing("setupapi.dll")),
    (-13, "TAVIX_ERR_SETUPAPI_PROC_MISSING", _backend_incomplete("setupapi.dll")),
    (-14, "TAVIX_ERR_WINUSB_NOT_LOADED", _backend_missing("winusb.dll")),
    (-15, "TAVIX_ERR_WINUSB_PROC_MISSING", _backend_incomplete("winusb.dll")),
    (-20, "TAVIX_ERR_NOT_CONNECTED", "not connected to the instrument"),
    (-21, "TAVIX_ERR_WRITE_TIMEOUT", "sending to the instrument timed out"),
    (-22, "TAVIX_ERR_READ_TIMEOUT", "no response from the instrument in time"),
    (-23, "TAVIX_ERR_LINK_CLOSED", "the link was closed while waiting for the response"),
    (-24, "TAVIX_ERR_CLOSE_FAILED", "closing the link failed"),
    (-25, "TAVIX_ERR_IO_PENDING", "a transfer is still pending"),
    (-26, "TAVIX_ERR_INVALID_PIPE", "invalid pipe"),
    (-27, "TAVIX_ERR_INVALID_DEVICE_HANDLE", "invalid device handle"),
    (-28, "TAVIX_ERR_BUSY", "another command of this link is running"),
    (-29, "TAVIX_ERR_QUEUE_EMPTY", "the queue is empty"),
    (-30, "TAVIX_ERR_NO_MEASUREMENT", "no measurement received yet"),
    (-31, "TAVIX_ERR_BAD_SYNC", "the response did not start with the sync byte"),
    (-32, "TAVIX_ERR_BAD_RESPONSE", "unexpected response from the instrument"),
    (-33, "TAVIX_ERR_QUEUE_LOCK_TIMEOUT", "the queue was not available in time"),
    (-34, "TAVIX_ERR_NO_EVENT", "no event received yet"),
    (-35, "TAVIX_ERR_WRONG_EVENT", "the event is not of the expected kind"),
    (-36, "TAVIX_ERR_FIRMWARE_TOO_OLD", "the instrument's firmware is too old for this command (0.1 or later needed)"),
    (-52, "TAVIX_ERR_INVALID_PARAMETER", "a value is out of range"),
    (-53, "TAVIX_ERR_DEVICE_CODE_3", "the instrument reported status 3"),
    (-54, "TAVIX_ERR_DEVICE_CODE_4", "the instrument reported status 4"),
    (-55, "TAVIX_ERR_DEVICE_CODE_5", "the instrument reported status 5"),
    (-56, "TAVIX_ERR_DEVICE_CODE_6", "the instrument reported status 6"),
    (-57, "TAVIX_ERR_DEVICE_CODE_7", "the instrument reported status 7"),
    (-305, "TAVIX_ERR_DEVICE_MESSAGE", "the instrument reported an error"),
    (-400, "TAVIX_ERR_BTLDR_NO_FRAME_START", "the bootloader's answer has no frame start"),
    (-401, "TAVIX_ERR_BTLDR_NO_FRAME_END", "the bootloader's answer has no frame end"),
    (-402, "TAVIX_ERR_BTLDR_BAD_FRAME", "the bootloader's answer is damaged (size or CRC)"),
    (-403, "TAVIX_ERR_BTLDR_EMPTY_RESPONSE", "the bootloader's answer is empty"),
    (-404, "TAVIX_ERR_BTLDR_BAD_RESPONSE", "unexpected answer from the bootloader"),
    (-405, "TAVIX_ERR_BTLDR_NO_DATA", "no record to program"),
    (-406, "TAVIX_ERR_BTLDR_BAD_RECORD", "malformed HEX record"),
    (-999, "TAVIX_ERR_OUT_OF_MEMORY", "out of memory"),
    (-1000, "TAVIX_ERR_GENERAL", "general failure"),
)


# Status numbers by their header name without the prefix: Status.BUSY == -28.
# The members are written out so that a type checker sees them; the binding's
# tests check them against STATUSES and the header.
class Status(enum.IntEnum):
    """The library's status codes (TAVIX_ERR_BUSY is Status.BUSY, and so on)."""

    OK = 0
    NOT_FOUND = -1
    INVALID_HANDLE = -2
    REGISTER_NOTIFICATION = -3
    UNREGISTER_NOTIFICATION = -4
    OPEN_DEVICE = -5
    START_THREADS = -6
    USER32_NOT_LOADED = -10
    USER32_PROC_MISSING = -11
    SETUPAPI_NOT_LOADED = -12
    SETUPAPI_PROC_MISSING = -13
    WINUSB_NOT_LOADED = -14
    WINUSB_PROC_MISSING = -15
    NOT_CONNECTED = -20
    WRITE_TIMEOUT = -21
    READ_TIMEOUT = -22
    LINK_CLOSED = -23
    CLOSE_FAILED = -24
    IO_PENDING = -25
    INVALID_PIPE = -26
    INVALID_DEVICE_HANDLE = -27
    BUSY = -28
    QUEUE_EMPTY = -29
    NO_MEASUREMENT = -30
    BAD_SYNC = -31
    BAD_RESPONSE = -32
    QUEUE_LOCK_TIMEOUT = -33
    NO_EVENT = -34
    WRONG_EVENT = -35
    FIRMWARE_TOO_OLD = -36
    INVALID_PARAMETER = -52
    DEVICE_CODE_3 = -53
    DEVICE_CODE_4 = -54
    DEVICE_CODE_5 = -55
    DEVICE_CODE_6 = -56
    DEVICE_CODE_7 = -57
    DEVICE_MESSAGE = -305
    BTLDR_NO_FRAME_START = -400
    BTLDR_NO_FRAME_END = -401
    BTLDR_BAD_FRAME = -402
    BTLDR_EMPTY_RESPONSE = -403
    BTLDR_BAD_RESPONSE = -404
    BTLDR_NO_DATA = -405
    BTLDR_BAD_RECORD = -406
    OUT_OF_MEMORY = -999
    GENERAL = -1000


_BY_NUMBER: Dict[int, Tuple[str, str]] = {number: (name, meaning) for number, name, meaning in STATUSES}


def status_name(status: int) -> str:
    """Header name of a status ("TAVIX_ERR_BUSY" for -28); unknown values read "TAVIX_STATUS_<n>"."""
    entry = _BY_NUMBER.get(status)
    return entry[0] if entry else "TAVIX_STATUS_%d" % status


def status_meaning(status: int) -> str:
    """What a status means, in the words the tavix tool uses."""
    entry = _BY_NUMBER.get(status)
    return entry[1] if entry else "the library returned a status this binding does not know"


def describe_status(status: int, device_text: Optional[str] = None) -> str:
    """A status as the tavix tool words it: "TAVIX_ERR_BUSY (-28): another command of this link is running".

    For -305 the instrument's own text follows (or "(no text given)").
    """
    entry = _BY_NUMBER.get(status)
    text = "%s (%d): %s" % (entry[0] if entry else "unknown status", status, status_meaning(status))
    if status == Status.DEVICE_MESSAGE:
        text += ': "%s"' % device_text if device_text else " (no text given)"
    return text


class TAVIXError(Exception):
    """A library call failed.

    Attributes:
        status: the negative status number the library returned.
        name: its header name, e.g. ``"TAVIX_ERR_BAD_RESPONSE"``.
        operation: the library function that returned it (may be empty).
        device_text: for ``TAVIX_ERR_DEVICE_MESSAGE`` (-305), the text the
            instrument sent with its error; ``None`` otherwise.

    Its text is the tool's: ``"tavix_set_gain: TAVIX_ERR_INVALID_PARAMETER (-52): a value is out of range"``.

    Some statuses raise a subclass: :class:`TAVIXBusy` (-28),
    :class:`TAVIXTimeout` (-21, -22; also a ``TimeoutError``),
    :class:`TAVIXNotFound` (-1; also a ``LookupError``) and
    :class:`LinkClosedError`.
    """

    def __init__(self, status: int, operation: str = "", device_text: Optional[str] = None) -> None:
        self.status = int(status)
        self.name = status_name(self.status)
        self.operation = operation
        self.device_text = device_text
        message = describe_status(self.status, device_text)
        super().__init__("%s: %s" % (operation, message) if operation else message)


class TAVIXBusy(TAVIXError):
    """Another command of the same link was in progress (-28); nothing was sent, so retrying is safe."""


class TAVIXTimeout(TAVIXError, TimeoutError):
    """The instrument did not answer within the read time-out (-22), or the request could not be written
    within the write time-out (-21).

    A ``TimeoutError`` as well, so ``except TimeoutError`` catches it; its
    ``errno`` is None (the status is in ``status``).
    """


class TAVIXNotFound(TAVIXError, LookupError):
    """The selected instrument is not attached (-1): no instrument has that serial number or position."""


class LinkClosedError(TAVIXError):
    """The link was closed (by this thread or another): nothing was called.

    Its status is TAVIX_ERR_INVALID_HANDLE (-2), what the library answers for
    a handle that is no more.
    """

    def __init__(self, operation: str = "") -> None:
        super().__init__(Status.INVALID_HANDLE, operation)
        self.args = ("%s: the link is closed" % operation if operation else "the link is closed",)


# The statuses that have an exception class of their own; every other one is a plain TAVIXError.
_CLASSES: Dict[int, Type[TAVIXError]] = {
    Status.BUSY: TAVIXBusy,
    Status.READ_TIMEOUT: TAVIXTimeout,
    Status.WRITE_TIMEOUT: TAVIXTimeout,
    Status.NOT_FOUND: TAVIXNotFound,
}


def error_for(status: int, operation: str = "", device_text: Optional[str] = None) -> TAVIXError:
    """The exception that represents a failed status: ``TAVIXBusy`` for -28, ``TAVIXTimeout`` for -21 and -22,
    ``TAVIXNotFound`` for -1, else ``TAVIXError``."""
    return _CLASSES.get(status, TAVIXError)(status, operation, device_text)


def check_status(status: int, operation: str, device_text: Optional[str] = None) -> int:
    """Returns a status of 0 or more; raises the error of a negative one."""
    if status < 0:
        raise error_for(status, operation, device_text)
    return status
