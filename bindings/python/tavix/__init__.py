"""Python access to TAVIX instruments through the TAVIXConnect library.

    import tavix

    print(tavix.find_devices())                 # ['TVX00001']
    with tavix.Link("TVX00001") as link:        # connects; disconnects and closes on exit
        print(link.firmware_version, link.controller_serial())
        link.set_read_rate(50)
        for m in link.measurements(count=10, timeout=2.0):
            print(m.timestamp, m.value1)

Every failed call raises :class:`TAVIXError` with the library's status name
and number; :class:`TAVIXBusy` (status -28) means another command of the same
link was in progress and the call can simply be retried (see :func:`retry_busy`).

The library is found through :func:`load_library`: an explicit path, the
environment variable ``TAVIX_LIBRARY``, the package folder, then the system.
"""

import ctypes
import enum
import os
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, TypeVar, Union

from . import _native, hexfile
from .errors import STATUSES, Status, TAVIXBusy, TAVIXError, error_for, status_name

__all__ = [
    "ApplicationCheck",
    "BoreDiameter",
    "BootloaderVersion",
    "CalibrationInUse",
    "CalibratorBounds",
    "Event",
    "EventType",
    "FirmwareVerificationError",
    "FlashResult",
    "HeaterTemperature",
    "LibraryVersion",
    "Link",
    "Measurement",
    "PositionCalibration",
    "PositionSettings",
    "ProbeCount",
    "ProbeDetails",
    "Readiness",
    "STATUSES",
    "ServiceDate",
    "Setting",
    "Settings",
    "Status",
    "SystemStatus",
    "TAVIXBusy",
    "TAVIXError",
    "Unit",
    "find_devices",
    "library_version",
    "load_library",
    "num_attached",
    "retry_busy",
    "status_name",
]

__version__ = "0.1.39"

T = TypeVar("T")
PathLike = Union[str, "os.PathLike[str]"]


def load_library(path: Optional[PathLike] = None) -> _native.Library:
    """Loads TAVIXConnect (once per process) and returns the loaded library.

    ``path`` names the library file; without it ``TAVIX_LIBRARY`` is used, then
    the package folder, then the system's library search.
    """
    return _native.load(os.fspath(path) if path is not None else None)


def _check(status: int, operation: str) -> int:
    if status < 0:
        raise error_for(status, operation)
    return status


# ---------------------------------------------------------------------------
# Enumerations
# ---------------------------------------------------------------------------


class Unit(enum.IntEnum):
    """Unit of a calibrator length."""

    MILLIMETRE = 0  # 1/100 mm resolution
    INCH = 1  # 1/1000 in resolution
    CENTIMETRE = 2  # 1/1000 cm resolution


class Setting(enum.IntEnum):
    """A setting of the instrument by its identifier (the fields of :class:`Settings`)."""

    SETTING_0 = 0
    SETTING_1 = 1
    SETTING_2 = 2
    SETTING_3 = 3
    SETTING_4 = 4
    SETTING_5 = 5
    SETTING_6 = 6
    SETTING_7 = 7


class EventType(enum.IntEnum):
    """Kind of an instrument event."""

    SETTINGS = 0  # a setting changed: see Event.apply
    CLASS2_SUB0 = 1  # passed through: data is packet bytes 11..63
    CLASS2_SUB1 = 2
    CLASS3_SUB0 = 3
    CLASS3_SUB1 = 4
    PROBE_DETAILS = 5  # see Event.probe_details
    PROBE = 6  # data[0] is the probe number


# ---------------------------------------------------------------------------
# Records
# ---------------------------------------------------------------------------


class LibraryVersion(NamedTuple):
    major: int
    minor: int
    build: int
    revision: int


class BootloaderVersion(NamedTuple):
    major: int
    minor: int


@dataclass(frozen=True)
class Measurement:
    """One probe measurement, as the instrument sent it."""

    timestamp: int
    flag1: bool
    flag2: bool
    value1: int
    value2: int
    value3: int
    value4: int

    @classmethod
    def from_native(cls, record: _native.TAVIXProbeMeasurement) -> "Measurement":
        return cls(
            record.timeStamp, record.flag1, record.flag2, record.value1, record.value2, record.value3, record.value4
        )


@dataclass(frozen=True)
class ProbeDetails:
    """What a probe event tells: the probe number and, for a probe details event, serial and values."""

    probe: int
    serial: Optional[str] = None
    value1: Optional[int] = None
    value2: Optional[int] = None
    value3: Optional[int] = None


@dataclass
class Settings:
    """The instrument's settings table (see :meth:`Link.settings` and :meth:`Event.apply`)."""

    setting0: int = 0
    setting1: int = 0
    setting2: List[int] = field(default_factory=lambda: [0, 0])
    setting3: List[int] = field(default_factory=lambda: [0, 0])
    setting4: List[int] = field(default_factory=lambda: [0, 0])
    setting5: List[int] = field(default_factory=lambda: [0, 0])
    setting6: int = 0
    setting7: int = 0

    _ARRAYS = ("setting2", "setting3", "setting4", "setting5")
    _SCALARS = ("setting0", "setting1", "setting6", "setting7")

    def to_native(self) -> _native.TAVIXSettings:
        record = _native.TAVIXSettings()
        for name in self._SCALARS:
            setattr(record, name, getattr(self, name))
        for name in self._ARRAYS:
            getattr(record, name)[:] = getattr(self, name)
        return record

    def update_from_native(self, record: _native.TAVIXSettings) -> None:
        for name in self._SCALARS:
            setattr(self, name, getattr(record, name))
        for name in self._ARRAYS:
            setattr(self, name, list(getattr(record, name)))

    @classmethod
    def from_native(cls, record: _native.TAVIXSettings) -> "Settings":
        settings = cls()
        settings.update_from_native(record)
        return settings


@dataclass
class PositionSettings:
    """Stored calibrator positions of the three position sets, in motor steps, and the selected set."""

    position_set4_steps: List[int] = field(default_factory=lambda: [0] * 4)
    position_set5_steps: List[int] = field(default_factory=lambda: [0] * 5)
    position_set6_steps: List[int] = field(default_factory=lambda: [0] * 6)
    selected_position_set: int = 0

    _FIELDS = (
        ("position_set4_steps", "positionSet4Steps"),
        ("position_set5_steps", "positionSet5Steps"),
        ("position_set6_steps", "positionSet6Steps"),
    )

    def steps(self, position_set: int) -> List[int]:
        """The step numbers of set 4, 5 or 6."""
        if position_set not in (4, 5, 6):
            raise ValueError("position sets are 4, 5 and 6")
        return getattr(self, "position_set%d_steps" % position_set)

    def to_native(self) -> _native.TAVIXPositionSettings:
        record = _native.TAVIXPositionSettings()
        for ours, theirs in self._FIELDS:
            getattr(record, theirs)[:] = getattr(self, ours)
        record.selectedPositionSet = self.selected_position_set
        return record

    def update_from_native(self, record: _native.TAVIXPositionSettings) -> None:
        for ours, theirs in self._FIELDS:
            setattr(self, ours, list(getattr(record, theirs)))
        self.selected_position_set = record.selectedPositionSet

    @classmethod
    def from_native(cls, record: _native.TAVIXPositionSettings) -> "PositionSettings":
        positions = cls()
        positions.update_from_native(record)
        return positions


@dataclass(frozen=True)
class Event:
    """One instrument event: its type, the instrument's time stamp and its 53-byte data area."""

    type: int
    timestamp: int
    data: bytes

    @classmethod
    def from_native(cls, record: _native.TAVIXEvent) -> "Event":
        kind = record.type
        try:
            kind = EventType(kind)
        except ValueError:
            pass
        return cls(kind, record.timeStamp, bytes(record.data))

    def to_native(self) -> _native.TAVIXEvent:
        if len(self.data) > 53:
            raise ValueError("an event carries at most 53 data bytes")
        record = _native.TAVIXEvent()
        record.type = int(self.type)
        record.timeStamp = self.timestamp
        ctypes.memmove(record.data, self.data, len(self.data))
        return record

    def probe_details(self) -> ProbeDetails:
        """Probe number (and for a probe details event serial and values) of a probe event.

        Raises ``TAVIXError`` (-35) for an event of another type.
        """
        lib = load_library()
        probe = ctypes.c_uint8()
        serial = ctypes.create_string_buffer(16)
        values = [ctypes.c_int32() for _ in range(3)]
        _check(
            lib.tavix_event_get_probe_details(
                self.to_native(), ctypes.byref(probe), serial, len(serial), *[ctypes.byref(v) for v in values]
            ),
            "tavix_event_get_probe_details",
        )
        if self.type == EventType.PROBE:
            return ProbeDetails(probe.value)
        return ProbeDetails(probe.value, _text(serial), *[v.value for v in values])

    def apply(self, settings: Optional[Settings] = None, positions: Optional[PositionSettings] = None) -> None:
        """Applies a settings event to the records the host keeps current (either may be None).

        The records are updated in place. Raises ``TAVIXError`` (-35) when
        this is not a settings event or its content is inconsistent.
        """
        lib = load_library()
        native_settings = settings.to_native() if settings is not None else None
        native_positions = positions.to_native() if positions is not None else None
        _check(
            lib.tavix_event_settings_update(
                self.to_native(),
                ctypes.byref(native_settings) if native_settings is not None else None,
                ctypes.byref(native_positions) if native_positions is not None else None,
            ),
            "tavix_event_settings_update",
        )
        if settings is not None and native_settings is not None:
            settings.update_from_native(native_settings)
        if positions is not None and native_positions is not None:
            positions.update_from_native(native_positions)


@dataclass(frozen=True)
class CalibratorBounds:
    """Bounds of the calibrator's range: a (first, second) pair per length unit, and one bound in motor steps."""

    millimetre: Tuple[float, float]
    inch: Tuple[float, float]
    centimetre: Tuple[float, float]
    steps: int

    def in_unit(self, unit: Unit) -> Tuple[float, float]:
        return (self.millimetre, self.inch, self.centimetre)[Unit(unit)]


@dataclass(frozen=True)
class CalibrationInUse:
    value1: int
    value2: float
    flag: bool
    value4: int
    value5: float


@dataclass(frozen=True)
class PositionCalibration:
    flag1: bool
    value2: int
    flag3: bool
    value4: int
    value5: float


@dataclass(frozen=True)
class BoreDiameter:
    flag1: bool
    flag2: bool
    diameter: float


@dataclass(frozen=True)
class SystemStatus:
    """The nine values of the instrument's system status, in the order it reports them."""

    flag1: bool
    value2: float
    value3: float
    value4: float
    value5: int
    value6: int
    flag7: bool
    value8: int
    value9: int


@dataclass(frozen=True)
class Readiness:
    ready: bool
    detail: int


@dataclass(frozen=True)
class ProbeCount:
    count: int
    flag1: bool
    flag2: bool


@dataclass(frozen=True)
class ServiceDate:
    value1: int
    value2: int
    value3: int


@dataclass(frozen=True)
class HeaterTemperature:
    temperature1: float
    temperature2: float


@dataclass(frozen=True)
class ApplicationCheck:
    """The bootloader's report on the application: two flags and two 16-byte fields, uninterpreted."""

    flag1: bool
    flag2: bool
    field1: bytes
    field2: bytes


@dataclass(frozen=True)
class FlashResult:
    """What a firmware update wrote: record count, the verified flash range and its CRC."""

    records: int
    start: int
    length: int
    crc: Optional[int]
    bootloader: BootloaderVersion


class FirmwareVerificationError(Exception):
    """The CRC the bootloader computed over the written range differs from the HEX file's."""

    def __init__(self, start: int, length: int, expected: int, actual: int) -> None:
        self.start, self.length, self.expected, self.actual = start, length, expected, actual
        super().__init__(
            "flash CRC over 0x%X..0x%X is 0x%04X, the file's is 0x%04X" % (start, start + length, actual, expected)
        )


# Progress callback of a firmware update: (stage, done, total), stage one of
# "reboot", "erase", "program", "verify", "start".
Progress = Callable[[str, int, int], None]


# ---------------------------------------------------------------------------
# Functions without a link
# ---------------------------------------------------------------------------


def _text(buffer: Any) -> str:
    return buffer.value.decode("latin-1")


def library_version() -> LibraryVersion:
    """The library's version (major, minor, build, revision)."""
    lib = load_library()
    parts = [ctypes.c_int() for _ in range(4)]
    lib.tavix_get_library_version(*[ctypes.byref(p) for p in parts])
    return LibraryVersion(*[p.value for p in parts])


def find_devices() -> List[str]:
    """Serial numbers of the attached instruments, in device-index order."""
    lib = load_library()
    size = 1024
    while True:
        buffer = ctypes.create_string_buffer(size)
        count = _check(lib.tavix_find_devices(buffer, size), "tavix_find_devices")
        # Each serial takes at most 49 characters plus a separator.
        if count * 50 < size:
            text = _text(buffer)
            return text.split(",") if text else []
        size = count * 50 + 1


def num_attached() -> int:
    """Number of attached instruments."""
    return _check(load_library().tavix_get_num_attached(), "tavix_get_num_attached")


def retry_busy(function: Callable[..., T], *args: Any, attempts: int = 50, interval: float = 0.01, **kwargs: Any) -> T:
    """Calls ``function(*args, **kwargs)``, retrying while it raises :class:`TAVIXBusy`.

    At most ``attempts`` calls, ``interval`` seconds apart; the last
    ``TAVIXBusy`` is raised when all of them found the link busy.
    """
    for attempt in range(attempts):
        try:
            return function(*args, **kwargs)
        except TAVIXBusy:
            if attempt + 1 == attempts:
                raise
            time.sleep(interval)
    raise ValueError("attempts must be at least 1")


# ---------------------------------------------------------------------------
# The link
# ---------------------------------------------------------------------------

_SERIAL_BUFFER = 64


class Link:
    """One link to an instrument.

    Creating a ``Link`` opens it and selects an instrument (by serial number,
    by position in :func:`find_devices`, or the first one). Used as a context
    manager it connects on entry and disconnects and closes on exit::

        with Link("TVX00001", read_timeout_ms=500) as link:
            link.move_to_step(1200)

    Without ``with``, call :meth:`connect`, and :meth:`close` when done.
    """

    def __init__(
        self,
        serial: Optional[str] = None,
        index: Optional[int] = None,
        *,
        read_timeout_ms: Optional[int] = None,
        write_timeout_ms: Optional[int] = None,
        library: Optional[PathLike] = None,
    ) -> None:
        if serial is not None and index is not None:
            raise ValueError("select an instrument by serial or by index, not both")
        self._lib = load_library(library)
        self._handle = ctypes.c_void_p()
        _check(self._lib.tavix_open(ctypes.byref(self._handle)), "tavix_open")
        try:
            if serial is not None:
                self.select_serial(serial)
            elif index is not None:
                self.select_index(index)
            if read_timeout_ms is not None:
                self.set_read_timeout(read_timeout_ms)
            if write_timeout_ms is not None:
                self.set_write_timeout(write_timeout_ms)
        except BaseException:
            self.close()
            raise

    # -- plumbing ----------------------------------------------------------

    def _call(self, name: str, *args: Any) -> int:
        status = getattr(self._lib, name)(self._handle, *args)
        if status < 0:
            text = self.last_error_text() if status == Status.DEVICE_MESSAGE else None
            raise error_for(status, name, text)
        return status

    @property
    def handle(self) -> Optional[int]:
        """The raw TAVIXLink* (None once closed), for calling the library directly."""
        return self._handle.value

    @property
    def closed(self) -> bool:
        return self._handle.value is None

    def __enter__(self) -> "Link":
        try:
            if not self.connected:
                self.connect()
        except BaseException:
            self.close()  # __exit__ does not run when entering fails
            raise
        return self

    def __exit__(self, exc_type: Any, exc: Any, traceback: Any) -> None:
        try:
            try:
                if not self.closed and self.connected:
                    self.disconnect()
            finally:
                self.close()
        except TAVIXError:
            if exc_type is None:
                raise
            # otherwise the with-block's own exception is the one to report

    def close(self) -> None:
        """Destroys the link (disconnecting it first); calling it again does nothing."""
        if self._handle.value is not None:
            _check(self._lib.tavix_close(ctypes.byref(self._handle)), "tavix_close")

    def __del__(self) -> None:
        try:
            if getattr(self, "_handle", None) is not None and self._handle.value is not None:
                self._lib.tavix_close(ctypes.byref(self._handle))
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else ("connected" if self.connected else "not connected")
        return "<tavix.Link %s>" % state

    def last_error_text(self) -> str:
        """The text the instrument sent with its last error (after status -305)."""
        buffer = ctypes.create_string_buffer(64)
        self._lib.tavix_get_last_err_desc(self._handle, buffer, len(buffer))
        return _text(buffer)

    # -- selection and notifications ---------------------------------------

    def select_index(self, index: int) -> None:
        """Selects the instrument at this position of :func:`find_devices` (resolved at connection)."""
        self._call("tavix_select_index", index)

    def select_serial(self, serial: str) -> None:
        """Selects the instrument with this serial number (compared in upper case)."""
        self._call("tavix_select_serial", serial.upper().encode("latin-1"))

    def selected_serial(self) -> str:
        """Serial number of the selected instrument; ``TAVIXError`` (-1) when it is not attached."""
        buffer = ctypes.create_string_buffer(_SERIAL_BUFFER)
        self._call("tavix_get_selected_serial", buffer, len(buffer))
        return _text(buffer)

    def register_for_events(self, window: int) -> None:
        """Has the system send device-change messages to this window handle."""
        self._call("tavix_register_for_events", ctypes.c_void_p(window))

    def unregister_for_events(self) -> None:
        self._call("tavix_unregister_for_events")

    # -- connection ----------------------------------------------------------

    def connect(self) -> None:
        """Connects to the selected instrument and reads its firmware version."""
        self._call("tavix_connect")

    def disconnect(self) -> None:
        self._call("tavix_disconnect")

    @property
    def connected(self) -> bool:
        status = self._lib.tavix_is_connected(self._handle)
        if status == Status.NOT_CONNECTED:
            return False
        _check(status, "tavix_is_connected")
        return True

    def version_texts(self) -> Tuple[str, str, str, str]:
        """The instrument's four version texts (text 2 is the firmware version)."""
        buffers = [ctypes.create_string_buffer(64) for _ in range(4)]
        self._call("tavix_get_version", *buffers)
        return tuple(_text(b) for b in buffers)  # type: ignore[return-value]

    @property
    def firmware_version(self) -> str:
        """The firmware version text, e.g. "0.1.4"."""
        buffer = ctypes.create_string_buffer(64)
        self._call("tavix_get_version", None, None, buffer, None)
        return _text(buffer)

    def set_write_timeout(self, milliseconds: int) -> None:
        """Transfer time-out of the OUT pipes."""
        self._call("tavix_set_write_timeout", milliseconds)

    def set_read_timeout(self, milliseconds: int) -> None:
        """How long a command waits for its response."""
        self._call("tavix_set_read_timeout", milliseconds)

    # -- measurements --------------------------------------------------------

    def measurement_count(self) -> int:
        return self._call("tavix_probe_get_queue_count")

    def next_measurement(self) -> Optional[Measurement]:
        """The oldest queued measurement, removed from the queue; None when the queue is empty."""
        record = _native.TAVIXProbeMeasurement()
        status = self._lib.tavix_probe_dequeue_reading(self._handle, ctypes.byref(record))
        if status in (Status.QUEUE_EMPTY, Status.NO_MEASUREMENT):
            return None
        _check(status, "tavix_probe_dequeue_reading")
        return Measurement.from_native(record)

    def latest_measurement(self) -> Optional[Measurement]:
        """The newest measurement received (it stays queued); None before the first one."""
        record = _native.TAVIXProbeMeasurement()
        status = self._lib.tavix_probe_get_latest_reading(self._handle, ctypes.byref(record))
        if status == Status.NO_MEASUREMENT:
            return None
        _check(status, "tavix_probe_get_latest_reading")
        return Measurement.from_native(record)

    def flush_measurements(self) -> None:
        self._call("tavix_probe_flush_queue")

    def set_measurement_queue_length(self, length: int) -> None:
        """How many measurements are kept before the oldest is dropped (60 on a new link)."""
        self._call("tavix_probe_set_max_queue_length", length)

    def drain_measurements(self) -> List[Measurement]:
        """Every measurement queued now, oldest first."""
        return list(iter(self.next_measurement, None))

    def measurements(
        self, count: Optional[int] = None, timeout: Optional[float] = 1.0, poll_interval: float = 0.005
    ) -> Iterator[Measurement]:
        """Yields measurements as they arrive, oldest first.

        Stops after ``count`` measurements, or when none has arrived for
        ``timeout`` seconds (``None``: only ``count`` or the caller's
        ``break`` ends it).
        """
        yield from self._stream(self.next_measurement, count, timeout, poll_interval)

    # -- events ----------------------------------------------------------------

    def event_count(self) -> int:
        return self._call("tavix_event_get_queue_count")

    def next_event(self) -> Optional[Event]:
        """The oldest queued event, removed from the queue; None when the queue is empty."""
        record = _native.TAVIXEvent()
        status = self._lib.tavix_event_dequeue(self._handle, ctypes.byref(record))
        if status in (Status.QUEUE_EMPTY, Status.NO_EVENT):
            return None
        _check(status, "tavix_event_dequeue")
        return Event.from_native(record)

    def latest_event(self) -> Optional[Event]:
        """The newest event received (it stays queued); None before the first one."""
        record = _native.TAVIXEvent()
        status = self._lib.tavix_event_get_latest(self._handle, ctypes.byref(record))
        if status == Status.NO_EVENT:
            return None
        _check(status, "tavix_event_get_latest")
        return Event.from_native(record)

    def flush_events(self) -> None:
        self._call("tavix_event_flush_queue")

    def set_event_queue_length(self, length: int) -> None:
        """How many events are kept before the oldest is dropped (60 on a new link)."""
        self._call("tavix_event_set_max_queue_length", length)

    def drain_events(self) -> List[Event]:
        """Every event queued now, oldest first."""
        return list(iter(self.next_event, None))

    def events(
        self, count: Optional[int] = None, timeout: Optional[float] = 1.0, poll_interval: float = 0.005
    ) -> Iterator[Event]:
        """Yields events as they arrive; stops as :meth:`measurements` does."""
        yield from self._stream(self.next_event, count, timeout, poll_interval)

    @staticmethod
    def _stream(
        take: Callable[[], Optional[T]], count: Optional[int], timeout: Optional[float], poll_interval: float
    ) -> Iterator[T]:
        delivered = 0
        idle_since = time.monotonic()
        while count is None or delivered < count:
            item = take()
            if item is not None:
                delivered += 1
                idle_since = time.monotonic()
                yield item
            elif timeout is not None and time.monotonic() - idle_since >= timeout:
                return
            else:
                time.sleep(poll_interval)

    # -- calibrator motion and positions ---------------------------------------

    def abort_move(self) -> None:
        self._call("tavix_abort_move")

    def tune_calibrator(self) -> None:
        self._call("tavix_tune_calibrator")

    def move_to_length(self, length: float, unit: Unit = Unit.MILLIMETRE) -> None:
        """Starts a move to a length; returns when the instrument has accepted it."""
        self._call("tavix_move_to_length", float(length), int(unit))

    def move_to_step(self, step: int) -> None:
        """Starts a move to a motor step (0..65535)."""
        self._call("tavix_move_to_step", step)

    def move_to_position(self, position: int, position_set: Optional[int] = None) -> None:
        """Starts a move to a stored position of the given set, or of the selected set."""
        if position_set is None:
            self._call("tavix_move_to_position", position)
        else:
            self._call("tavix_move_to_position_in_set", position, position_set)

    def calibrator_bounds(self) -> CalibratorBounds:
        values = [ctypes.c_double() for _ in range(6)]
        steps = ctypes.c_uint16()
        self._call("tavix_get_calibrator_bounds", *[ctypes.byref(v) for v in values], ctypes.byref(steps))
        v = [x.value for x in values]
        return CalibratorBounds((v[0], v[1]), (v[2], v[3]), (v[4], v[5]), steps.value)

    def position_set(self) -> int:
        """Number of the selected position set (4, 5 or 6)."""
        value = ctypes.c_uint8()
        self._call("tavix_get_position_set", ctypes.byref(value))
        return value.value

    def set_position_set(self, position_set: int) -> None:
        self._call("tavix_set_position_set", position_set)

    def calibrator_positions(self, position_set: int, unit: Unit = Unit.MILLIMETRE) -> List[float]:
        """The stored positions of set 4, 5 or 6 as lengths (set n holds n positions)."""
        values = (ctypes.c_double * 6)()
        self._call("tavix_get_calibrator_positions", int(unit), position_set, values)
        return list(values[:position_set])

    def calibrator_positions_steps(self, position_set: int) -> List[int]:
        """The stored positions of set 4, 5 or 6 as motor steps."""
        values = (ctypes.c_uint16 * 6)()
        self._call("tavix_get_calibrator_positions_steps", position_set, values)
        return list(values[:position_set])

    def set_calibrator_position(
        self, position_set: int, position: int, value: float, unit: Unit = Unit.MILLIMETRE
    ) -> None:
        self._call("tavix_set_calibrator_position", position_set, position, float(value), int(unit))

    def set_calibrator_position_steps(self, position_set: int, position: int, steps: int) -> None:
        self._call("tavix_set_calibrator_position_steps", position_set, position, steps)

    def position_settings(self) -> PositionSettings:
        """All stored positions in steps and the selected set."""
        record = _native.TAVIXPositionSettings()
        self._call("tavix_get_calibrator_position_settings", ctypes.byref(record))
        return PositionSettings.from_native(record)

    # -- calibration records -----------------------------------------------------

    def abort_calibration(self) -> None:
        self._call("tavix_abort_calibration")

    def enable_calibration(self) -> None:
        self._call("tavix_calibration_enable")

    def start_auto_calibration(self, value: float) -> None:
        self._call("tavix_calibration_start_auto_calibration", float(value))

    def set_bore_diameter(self, diameter: float) -> None:
        self._call("tavix_calibration_set_bore_diameter", float(diameter))

    def restore_factory_position_calibration(self) -> None:
        self._call("tavix_calibration_set_to_factory_position_calibration")

    def restore_factory_bore_diameter(self) -> None:
        self._call("tavix_calibration_set_to_factory_bore_diameter")

    def restore_past_position_calibration(self, index: int) -> None:
        self._call("tavix_calibration_set_to_past_position_calibration", index)

    def restore_past_bore_diameter(self, index: int) -> None:
        self._call("tavix_calibration_set_to_past_bore_diameter", index)

    def calibration_in_use(self) -> CalibrationInUse:
        v1, v2, flag, v4, v5 = (ctypes.c_int32(), ctypes.c_double(), ctypes.c_bool(), ctypes.c_int16(), ctypes.c_double())
        self._call("tavix_get_calibrator_calibration", *[ctypes.byref(x) for x in (v1, v2, flag, v4, v5)])
        return CalibrationInUse(v1.value, v2.value, flag.value, v4.value, v5.value)

    def _position_calibration(self, name: str, *index: int) -> PositionCalibration:
        f1, v2, f3, v4, v5 = (ctypes.c_bool(), ctypes.c_int32(), ctypes.c_bool(), ctypes.c_int16(), ctypes.c_double())
        self._call(name, *index, *[ctypes.byref(x) for x in (f1, v2, f3, v4, v5)])
        return PositionCalibration(f1.value, v2.value, f3.value, v4.value, v5.value)

    def user_position_calibration(self) -> PositionCalibration:
        return self._position_calibration("tavix_get_user_position_calibration")

    def factory_position_calibration(self) -> PositionCalibration:
        return self._position_calibration("tavix_get_factory_position_calibration")

    def past_position_calibration(self, index: int) -> PositionCalibration:
        return self._position_calibration("tavix_get_past_position_calibration", index)

    def past_position_calibration_count(self) -> int:
        count = ctypes.c_uint8()
        self._call("tavix_get_past_position_calibration_count", ctypes.byref(count))
        return count.value

    def _bore_diameter(self, name: str, *index: int) -> BoreDiameter:
        f1, f2, d = ctypes.c_bool(), ctypes.c_bool(), ctypes.c_double()
        self._call(name, *index, ctypes.byref(f1), ctypes.byref(f2), ctypes.byref(d))
        return BoreDiameter(f1.value, f2.value, d.value)

    def user_bore_diameter(self) -> BoreDiameter:
        return self._bore_diameter("tavix_get_user_bore_diameter")

    def factory_bore_diameter(self) -> BoreDiameter:
        return self._bore_diameter("tavix_get_factory_bore_diameter")

    def past_bore_diameter(self, index: int) -> BoreDiameter:
        return self._bore_diameter("tavix_get_past_bore_diameter", index)

    def past_bore_diameter_count(self) -> int:
        count = ctypes.c_uint8()
        self._call("tavix_get_past_bore_diameter_count", ctypes.byref(count))
        return count.value

    # -- preamp and settings -------------------------------------------------------

    def set_gain(self, probe: int, gain: int) -> None:
        self._call("tavix_set_gain", probe, gain)

    def gain(self, probe: int) -> int:
        value = ctypes.c_uint8()
        self._call("tavix_get_gain", probe, ctypes.byref(value))
        return value.value

    def set_mic_response(self, probe: int, response: int) -> None:
        """Selects the microphone's low-frequency response of a probe."""
        self._call("tavix_set_mic_response", probe, response)

    def reset_preamp(self) -> None:
        self._call("tavix_reset_preamp")

    def reset_defaults(self) -> None:
        """Resets every setting of the instrument to its default."""
        self._call("tavix_reset_defaults")

    def reset_setting(self, setting: Setting) -> None:
        """Resets one setting to its default."""
        self._call("tavix_reset_setting", int(setting))

    def settings(self) -> Settings:
        record = _native.TAVIXSettings()
        self._call("tavix_get_settings", ctypes.byref(record))
        return Settings.from_native(record)

    # -- system and probe information ------------------------------------------------

    def plugin_serials(self) -> str:
        """The plug-ins' serial numbers as the instrument lists them."""
        buffer = ctypes.create_string_buffer(1024)
        self._call("tavix_get_plugin_serials", buffer, len(buffer))
        return _text(buffer)

    def controller_serial(self) -> str:
        buffer = ctypes.create_string_buffer(_SERIAL_BUFFER)
        self._call("tavix_get_controller_serial", buffer, len(buffer))
        return _text(buffer)

    def system_status(self) -> SystemStatus:
        kinds = (
            ctypes.c_bool, ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_int,
            ctypes.c_uint8, ctypes.c_bool, ctypes.c_uint8, ctypes.c_uint8,
        )  # fmt: skip
        values = [kind() for kind in kinds]
        self._call("tavix_get_system_status", *[ctypes.byref(v) for v in values])
        return SystemStatus(*[v.value for v in values])

    def system_ready(self) -> Readiness:
        ready, detail = ctypes.c_bool(), ctypes.c_uint8()
        self._call("tavix_is_system_ready", ctypes.byref(ready), ctypes.byref(detail))
        return Readiness(ready.value, detail.value)

    def timestamp(self) -> int:
        """The instrument's current time stamp (the clock of measurements and events)."""
        value = ctypes.c_ulonglong()
        self._call("tavix_get_current_timestamp", ctypes.byref(value))
        return value.value

    def number_of_probes(self) -> ProbeCount:
        count, f1, f2 = ctypes.c_uint8(), ctypes.c_bool(), ctypes.c_bool()
        self._call("tavix_get_number_of_probes", ctypes.byref(count), ctypes.byref(f1), ctypes.byref(f2))
        return ProbeCount(count.value, f1.value, f2.value)

    def is_probe_present(self, probe: int) -> bool:
        """Whether the instrument acknowledges the probe as present.

        A refusal with a device code (-52..-57) means not present; other
        failures raise.
        """
        try:
            self._call("tavix_is_probe_present", probe)
        except TAVIXError as error:
            if Status.DEVICE_CODE_7 <= error.status <= Status.INVALID_PARAMETER:
                return False
            raise
        return True

    def probe_serial(self, probe: int) -> str:
        buffer = ctypes.create_string_buffer(_SERIAL_BUFFER)
        self._call("tavix_get_probe_serial", probe, buffer, len(buffer))
        return _text(buffer)

    def probe_service_date(self, probe: int) -> ServiceDate:
        values = [ctypes.c_int() for _ in range(3)]
        self._call("tavix_get_probe_service_date", probe, *[ctypes.byref(v) for v in values])
        return ServiceDate(*[v.value for v in values])

    def set_heater_temperature(self, probe: int, temperature: float) -> None:
        self._call("tavix_set_heater_temperature", probe, float(temperature))

    def heater_temperature(self, probe: int) -> HeaterTemperature:
        t1, t2 = ctypes.c_double(), ctypes.c_double()
        self._call("tavix_get_heater_temperature", probe, ctypes.byref(t1), ctypes.byref(t2))
        return HeaterTemperature(t1.value, t2.value)

    def set_read_rate(self, rate: int) -> None:
        """Measurement rate of the instrument's stream (0 stops it)."""
        self._call("tavix_probe_set_read_rate", rate)

    def reboot(self) -> None:
        """Restarts the instrument's application firmware."""
        self._call("tavix_reboot")

    def reboot_to_bootloader(self) -> None:
        """Restarts the instrument into its bootloader (for a firmware update)."""
        self._call("tavix_reboot_to_bootloader")

    # -- bootloader -------------------------------------------------------------------

    def bootloader_version(self) -> BootloaderVersion:
        major, minor = ctypes.c_uint8(), ctypes.c_uint8()
        self._call("tavix_btldr_read_version", ctypes.byref(major), ctypes.byref(minor))
        return BootloaderVersion(major.value, minor.value)

    def erase_application(self) -> None:
        self._call("tavix_btldr_erase_app")

    def program_record(self, record: bytes) -> None:
        """Programs one binary Intel HEX record (count, address, type, data, checksum)."""
        buffer = (ctypes.c_uint8 * max(len(record), 1)).from_buffer_copy(bytes(record) or b"\0")
        self._call("tavix_btldr_program_app", buffer, len(record))

    def program_record_text(self, record: str) -> None:
        """Programs one Intel HEX record given as its text line (":10000000...")."""
        data = record.encode("ascii")
        self._call("tavix_btldr_program_app_ascii", data, len(data))

    def read_crc(self, start: int, length: int) -> int:
        """CRC-16/XMODEM the bootloader computes over ``length`` flash bytes from ``start``."""
        crc = ctypes.c_ushort()
        self._call("tavix_btldr_read_crc", start, length, ctypes.byref(crc))
        return crc.value

    def jump_to_application(self) -> None:
        """Has the bootloader start the application (no answer is awaited)."""
        self._call("tavix_btldr_jump_to_app")

    def check_application(self) -> ApplicationCheck:
        f1, f2 = ctypes.c_bool(), ctypes.c_bool()
        field1, field2 = (ctypes.c_uint8 * 16)(), (ctypes.c_uint8 * 16)()
        self._call("tavix_btldr_check_application", ctypes.byref(f1), ctypes.byref(f2), field1, field2)
        return ApplicationCheck(f1.value, f2.value, bytes(field1), bytes(field2))

    def flash_firmware(
        self,
        source: Union[PathLike, Sequence[hexfile.HexRecord]],
        progress: Optional[Progress] = None,
        *,
        reboot: bool = True,
        verify: bool = True,
        start: bool = True,
        settle_timeout: float = 5.0,
    ) -> FlashResult:
        """Writes a HEX file's firmware into the instrument.

        Reboots into the bootloader (unless ``reboot`` is false, for an
        instrument already there), erases the application, programs every
        record of the file, checks the flash CRC over the range the file
        writes (unwritten bytes count as erased, 0xFF) and starts the new
        application, then reconnects so that the new firmware version is read.

        ``progress(stage, done, total)`` is called as the update goes on, with
        stage "reboot", "erase", "program" (once per record), "verify" and
        "start". ``settle_timeout`` bounds each wait for the instrument to
        come back after a restart. Raises :class:`FirmwareVerificationError`
        when the CRC differs (the application is then not started), and
        :class:`TAVIXError` when a step fails.
        """
        records = list(source) if not isinstance(source, (str, os.PathLike)) else hexfile.read(source)
        total = len(records)

        def report(stage: str, done: int, of: int = 1) -> None:
            if progress is not None:
                progress(stage, done, of)

        if reboot:
            report("reboot", 0)
            self.reboot_to_bootloader()
            bootloader = self._await_instrument(self.bootloader_version, settle_timeout)
            report("reboot", 1)
        else:
            bootloader = self.bootloader_version()

        report("erase", 0)
        self.erase_application()
        report("erase", 1)

        report("program", 0, total)
        for done, record in enumerate(records, start=1):
            self.program_record_text(record.text)
            report("program", done, total)

        first, length = hexfile.FlashImage(records).span()
        crc: Optional[int] = None
        if verify and length:
            report("verify", 0)
            expected = hexfile.crc16_xmodem(hexfile.FlashImage(records).contents(first, length))
            crc = self.read_crc(first, length)
            if crc != expected:
                raise FirmwareVerificationError(first, length, expected, crc)
            report("verify", 1)

        if start:
            report("start", 0)
            self.jump_to_application()
            self._await_instrument(self._reconnect, settle_timeout)
            report("start", 1)
        return FlashResult(total, first, length, crc, bootloader)

    def _reconnect(self) -> None:
        if self.connected:
            self.disconnect()
        self.connect()

    def _await_instrument(self, attempt: Callable[[], T], timeout: float) -> T:
        """Repeats ``attempt`` until the restarted instrument answers it (at most ``timeout`` seconds).

        A restart may drop the connection: a link found disconnected is
        connected again before the next attempt.
        """
        deadline = time.monotonic() + timeout
        while True:
            try:
                if not self.connected:
                    self.connect()
                return attempt()
            except TAVIXError:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.02)
