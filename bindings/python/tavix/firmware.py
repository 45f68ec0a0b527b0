"""Firmware update from an Intel HEX file through the instrument's bootloader.

    result = tavix.flash_firmware(link, "app.hex", progress)   # or link.flash_firmware(...)

The update reboots into the bootloader, erases the application, programs
every record, checks the flash CRC over the range the file writes and starts
the new application, then reconnects so that the new version is read.

Where the application's flash addresses are known (an instrument profile
that declares them, or ``address_range``), an image with any byte outside
them is refused before anything is sent; without them the range is not
checked, and :attr:`FlashResult.rangeChecked` says so.

The update holds the link (:meth:`~tavix.Link.exclusive`) from start to
end: a command of another thread (a status poll) meanwhile gets
``TAVIXBusy`` and reaches neither the library nor the instrument, so it can
neither take a step's turn nor talk to the bootloader. A step that finds the
link busy all the same (a command another thread started before the update,
or one made with the raw handle) is retried.
"""

import os
import time
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, List, Optional, Sequence, Tuple, TypeVar, Union

from . import hexfile
from .errors import LinkClosedError, TAVIXBusy, TAVIXError
from .records import BootloaderVersion

if TYPE_CHECKING:  # link.py imports this module when it flashes
    from .link import Link
    from .profile import Profile

T = TypeVar("T")
PathLike = Union[str, "os.PathLike[str]"]

# Progress callback of a firmware update: (stage, done, total), stage one of
# "reboot", "erase", "program", "verify", "start".
Progress = Callable[[str, int, int], None]


@dataclass(frozen=True)
class FlashResult:
    """What a firmware update did (the names of the tool's image fields)."""

    records: int
    dataBytes: int
    firstAddress: int  # first programmed address (0 and lastAddress -1 without data)
    lastAddress: int
    crc: Optional[int]  # the verified CRC-16/XMODEM; None when not verified
    verified: bool
    rangeChecked: bool  # the addresses were checked against the application's range
    bootloader: BootloaderVersion
    versionBefore: str  # "" when the instrument ran no application (reboot=False: it was in its bootloader)
    versionAfter: Optional[str]  # None when the application was not started

    FIELD_GROUP = "image"


class FirmwareVerificationError(Exception):
    """The CRC the bootloader computed over the written range differs from the HEX file's.

    The application is not started: the instrument stays in its bootloader,
    and flashing a good image recovers it.
    """

    def __init__(self, start: int, length: int, expected: int, actual: int) -> None:
        self.start, self.length, self.expected, self.actual = start, length, expected, actual
        super().__init__(
            "flash CRC over 0x%X..0x%X is 0x%04X, the file's is 0x%04X; the instrument stays in its bootloader: "
            "flash a good image to recover it" % (start, start + length, actual, expected)
        )


class FirmwareRangeError(ValueError):
    """The image writes a byte outside the application's flash range; nothing was sent."""

    def __init__(self, line_number: int, address: int, first: int, last: int) -> None:
        self.line_number, self.address, self.first, self.last = line_number, address, first, last
        super().__init__(
            "line %d writes address 0x%X, outside the application's range 0x%X..0x%X; nothing was sent"
            % (line_number, address, first, last)
        )


class FirmwareUpdateError(TAVIXError):
    """A step after the erase failed: the application is incomplete and the instrument stays in its bootloader.

    ``status``, ``name`` and ``operation`` are those of the failed call;
    ``stage`` is the update's stage. Flashing a good image recovers the
    instrument (with ``reboot=False``, since it is in its bootloader already).
    """

    def __init__(self, stage: str, error: TAVIXError) -> None:
        super().__init__(error.status, error.operation, error.device_text)
        self.stage = stage
        self.args = ("%s; the application is incomplete and the instrument stays in its bootloader: flash a good "
                     "image (flash_firmware(..., reboot=False)) to recover it" % error,)  # fmt: skip


class FirmwareVersionWarning(UserWarning):
    """The image's version is the one the instrument ran before."""


def check_range(records: Sequence[hexfile.HexRecord], first: int, last: int) -> None:
    """Raises :class:`FirmwareRangeError` for the first data byte outside first..last (inclusive)."""
    for record, addresses in hexfile.data_addresses(records):
        for address in addresses:
            if not first <= address <= last:
                raise FirmwareRangeError(record.line_number, address, first, last)


def flash_firmware(
    link: "Link",
    source: Union[PathLike, Sequence[hexfile.HexRecord]],
    progress: Optional[Progress] = None,
    *,
    reboot: bool = True,
    verify: bool = True,
    start: bool = True,
    settle_timeout: float = 5.0,
    busy_timeout: float = 5.0,
    address_range: Optional[Tuple[int, int]] = None,
    profile: "Optional[Profile]" = None,
) -> FlashResult:
    """Writes a HEX file's firmware into the instrument of a connected :class:`~tavix.Link`.

    Reboots into the bootloader (unless ``reboot`` is false, for an
    instrument already there), erases the application, programs every record
    of the file, checks the flash CRC over the range the file writes
    (unwritten bytes count as erased, 0xFF) and starts the new application,
    then reconnects so that the new firmware version is read.

    ``address_range`` (first, last), or else the ``flash`` range of an
    instrument ``profile``, bounds the addresses the image may write: an
    image outside it raises :class:`FirmwareRangeError` before anything is
    sent. ``progress(stage, done, total)`` is called as the update goes on,
    with stage "reboot", "erase", "program" (once per record), "verify" and
    "start". ``settle_timeout`` bounds each wait for the instrument to come
    back after a restart.

    The link is held for the whole update (:meth:`~tavix.Link.exclusive`):
    other threads' commands get ``TAVIXBusy`` until it returns, while their
    queue reads go on. Each step refused with ``TAVIXBusy`` (by a command
    another thread started before the update) is retried for up to
    ``busy_timeout`` seconds, 5 by default; such a command ends within its
    own read and write time-outs, so a link with longer time-outs wants a
    longer ``busy_timeout``. A step still refused then fails as any other.

    Raises :class:`FirmwareVerificationError` when the CRC differs and
    :class:`FirmwareUpdateError` when a step after the erase fails (in both
    cases the instrument stays in its bootloader, and flashing a good image
    recovers it), :class:`TAVIXError` when a step before it fails (for a
    link another thread holds: ``TAVIXBusy``, and nothing was sent). Warns
    with :class:`FirmwareVersionWarning` when the new application reports
    the version the instrument ran before.
    """
    records: List[hexfile.HexRecord] = (
        hexfile.read(source) if isinstance(source, (str, os.PathLike)) else list(source)
    )
    if address_range is None and profile is not None:
        address_range = profile.flash_range
    if address_range is not None:
        check_range(records, *address_range)
    image = hexfile.FlashImage(records)
    first, length = image.span()
    total = len(records)

    def report(stage: str, done: int, of: int = 1) -> None:
        if progress is not None:
            progress(stage, done, of)

    def step(call: Callable[[], T]) -> T:
        return _unrefused(call, busy_timeout)

    with link.exclusive():
        # An instrument already in its bootloader runs no application (and may give no answer to the query).
        version_before = _running_version(link, step) if reboot else ""
        if reboot:
            report("reboot", 0)
            step(link.reboot_to_bootloader)
            bootloader = _await_instrument(link, link.bootloader_version, settle_timeout)
            report("reboot", 1)
        else:
            bootloader = step(link.bootloader_version)

        report("erase", 0)
        step(link.erase_application)
        report("erase", 1)

        stage = "program"
        try:
            report("program", 0, total)
            for done, record in enumerate(records, start=1):
                step(lambda: link.program_record_text(record.text))
                report("program", done, total)

            crc: Optional[int] = None
            if verify and length:
                stage = "verify"
                report("verify", 0)
                expected = hexfile.crc16_xmodem(image.contents(first, length))
                crc = step(lambda: link.read_crc(first, length))
                if crc != expected:
                    raise FirmwareVerificationError(first, length, expected, crc)
                report("verify", 1)
        except TAVIXError as error:
            raise FirmwareUpdateError(stage, error) from error

        version_after: Optional[str] = None
        if start:
            report("start", 0)
            step(link.jump_to_application)
            _await_instrument(link, lambda: _reconnect(link), settle_timeout)
            version_after = step(lambda: link.firmware_version)
            report("start", 1)
            if version_before and version_after == version_before:
                warnings.warn(FirmwareVersionWarning(
                    "the instrument reports version %s after the update, the version it ran before" % version_after),
                    stacklevel=2)  # fmt: skip
    return FlashResult(total, image.data_bytes(), first, first + length - 1, crc, crc is not None,
                       address_range is not None, bootloader, version_before, version_after)  # fmt: skip


def _running_version(link: "Link", step: Callable[[Callable[[], str]], str]) -> str:
    """The application's version before the update; "" when the instrument runs none (it is in its bootloader)."""
    try:
        return step(lambda: link.firmware_version) if link.connected else ""
    except TAVIXBusy:
        raise  # the link stayed busy: nothing is known, and nothing was sent
    except TAVIXError:
        return ""


def _unrefused(call: Callable[[], T], patience: float) -> T:
    """Calls ``call`` again while it raises TAVIXBusy (nothing was sent), for up to ``patience`` seconds."""
    deadline = time.monotonic() + patience
    while True:
        try:
            return call()
        except TAVIXBusy:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.005)


def _reconnect(link: "Link") -> None:
    if link.connected:
        link.disconnect()
    link.connect()


def _await_instrument(link: "Link", attempt: Callable[[], T], timeout: float) -> T:
    """Repeats ``attempt`` until the restarted instrument answers it (at most ``timeout`` seconds).

    A restart may drop the connection: a link found disconnected is
    connected again before the next attempt.
    """
    deadline = time.monotonic() + timeout
    while True:
        try:
            if not link.connected:
                link.connect()
            return attempt()
        except LinkClosedError:
            raise
        except TAVIXError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.02)
