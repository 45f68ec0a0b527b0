"""The records the binding returns, and the enumerations of the public header.

Field names are those of the field table that every output of the tavix
tool uses (``docs/fields.md``): the neutral names of the public header
(``value1``..``value4``, ``flag1``, ``setting0``..``setting7``, ``out1``..``out9``,
``timeStamp``, ...). What a value means to the instrument is not the
library's to say; an instrument profile (:mod:`tavix.profile`) gives labels,
units and code names for the fields by their id, ``group.name``, where each
record's ``FIELD_GROUP`` is the group.
"""

import ctypes
import datetime
import enum
from dataclasses import dataclass, field, fields
from typing import Iterable, Iterator, List, Mapping, NamedTuple, Optional, Tuple, Type, Union

from . import _native
from .errors import check_status


class Unit(enum.IntEnum):
    """Unit of a calibrator length (TAVIXCalibratorUnit)."""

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
    """Kind of an instrument event (TAVIXEventType)."""

    SETTINGS = 0  # a setting changed: see Event.apply
    CLASS2_SUB0 = 1  # passed through: data is packet bytes 11..63
    CLASS2_SUB1 = 2
    CLASS3_SUB0 = 3
    CLASS3_SUB1 = 4
    PROBE_DETAILS = 5  # see Event.probe_details
    PROBE = 6  # data[0] is the probe number


def field_names(record: type) -> List[str]:
    """The field names of a record class, in order."""
    if hasattr(record, "_fields"):  # NamedTuple
        return list(record._fields)
    return [f.name for f in fields(record)]


# ---------------------------------------------------------------------------
# Versions
# ---------------------------------------------------------------------------


class LibraryVersion(NamedTuple):
    major: int
    minor: int
    build: int
    revision: int


class BootloaderVersion(NamedTuple):
    major: int
    minor: int


class _VersionTextFields(NamedTuple):
    text0: str
    text1: str
    text2: str
    text3: str


class VersionTexts(_VersionTextFields):
    """The instrument's four version texts; ``text2`` is the firmware version."""

    # A NamedTuple's own body holds only its fields, so the group is added here.
    __slots__ = ()
    FIELD_GROUP = "versions"


# ---------------------------------------------------------------------------
# Measurements and events
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Measurement:
    """One probe measurement (TAVIXProbeMeasurement), as the instrument sent it."""

    timeStamp: int
    flag1: bool
    flag2: bool
    value1: int
    value2: int
    value3: int
    value4: int

    FIELD_GROUP = "measurement"

    @property
    def timestamp(self) -> int:
        """The same as ``timeStamp``."""
        return self.timeStamp

    @classmethod
    def from_native(cls, record: _native.TAVIXProbeMeasurement) -> "Measurement":
        return cls(
            record.timeStamp, record.flag1, record.flag2, record.value1, record.value2, record.value3, record.value4
        )


# numpy's form of TAVIXProbeMeasurement: the same names, offsets and size, so
# that an array of it is filled by the library in place.
MEASUREMENT_DTYPE_SPEC = {
    "names": field_names(Measurement),
    "formats": ["<u8", "?", "?", "<i4", "<i4", "<i4", "<i4"],
    "offsets": [getattr(_native.TAVIXProbeMeasurement, name).offset for name in field_names(Measurement)],
    "itemsize": ctypes.sizeof(_native.TAVIXProbeMeasurement),
}


@dataclass(frozen=True)
class ProbeDetails:
    """What a probe event tells: the probe number and, for a probe details event, serial and three values."""

    probe: int
    serial: Optional[str] = None
    values: Optional[Tuple[int, int, int]] = None

    FIELD_GROUP = "event"


@dataclass(frozen=True)
class Event:
    """One instrument event (TAVIXEvent): its type, the instrument's time stamp and its 53-byte data area."""

    type: int
    timeStamp: int
    data: bytes

    FIELD_GROUP = "event"

    @property
    def timestamp(self) -> int:
        """The same as ``timeStamp``."""
        return self.timeStamp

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
        record.timeStamp = self.timeStamp
        ctypes.memmove(record.data, self.data, len(self.data))
        return record

    def probe_details(self) -> ProbeDetails:
        """Probe number (and for a probe details event serial and values) of a probe event.

        Raises ``TAVIXError`` (-35) for an event of another type.
        """
        lib = _native.load()
        probe = ctypes.c_uint8()
        serial = ctypes.create_string_buffer(16)
        values = [ctypes.c_int32() for _ in range(3)]
        name = "tavix_event_get_probe_details"
        check_status(lib.call(name, self.to_native(), ctypes.byref(probe), serial, len(serial),
                              *[ctypes.byref(v) for v in values]), name)  # fmt: skip
        if self.type == EventType.PROBE:
            return ProbeDetails(probe.value)
        value1, value2, value3 = [v.value for v in values]
        return ProbeDetails(probe.value, serial.value.decode("latin-1"), (value1, value2, value3))

    def apply(self, settings: Optional["Settings"] = None, positions: Optional["PositionSettings"] = None) -> None:
        """Applies a settings event to the records the host keeps current (either may be None).

        The records are updated in place. Raises ``TAVIXError`` (-35) when
        this is not a settings event or its content is inconsistent.
        """
        native_settings = settings.to_native() if settings is not None else None
        native_positions = positions.to_native() if positions is not None else None
        name = "tavix_event_settings_update"
        check_status(_native.load().call(
            name,
            self.to_native(),
            ctypes.byref(native_settings) if native_settings is not None else None,
            ctypes.byref(native_positions) if native_positions is not None else None,
        ), name)  # fmt: skip
        if settings is not None and native_settings is not None:
            settings.update_from_native(native_settings)
        if positions is not None and native_positions is not None:
            positions.update_from_native(native_positions)


# ---------------------------------------------------------------------------
# Settings and stored positions
# ---------------------------------------------------------------------------


def _copy_fields(source: object, target: object, native: Type[ctypes.Structure]) -> None:
    """Copies every field of a header record between the ctypes form and ours (arrays as lists)."""
    for name, ctype, *_ in native._fields_:  # (name, type) or, for a bit field, (name, type, width)
        value = getattr(source, name)
        if issubclass(ctype, ctypes.Array):
            if isinstance(target, ctypes.Structure):
                getattr(target, name)[:] = value
            else:
                setattr(target, name, list(value))
        else:
            setattr(target, name, value)


@dataclass
class Settings:
    """The instrument's settings table (TAVIXSettings; see :meth:`Link.settings` and :meth:`Event.apply`)."""

    setting0: int = 0
    setting1: int = 0
    setting2: List[int] = field(default_factory=lambda: [0, 0])
    setting3: List[int] = field(default_factory=lambda: [0, 0])
    setting4: List[int] = field(default_factory=lambda: [0, 0])
    setting5: List[int] = field(default_factory=lambda: [0, 0])
    setting6: int = 0
    setting7: int = 0

    FIELD_GROUP = "settings"

    def to_native(self) -> _native.TAVIXSettings:
        record = _native.TAVIXSettings()
        _copy_fields(self, record, _native.TAVIXSettings)
        return record

    def update_from_native(self, record: _native.TAVIXSettings) -> None:
        _copy_fields(record, self, _native.TAVIXSettings)

    @classmethod
    def from_native(cls, record: _native.TAVIXSettings) -> "Settings":
        settings = cls()
        settings.update_from_native(record)
        return settings


@dataclass
class PositionSettings:
    """Stored calibrator positions of the three position sets, in motor steps, and the selected set."""

    positionSet4Steps: List[int] = field(default_factory=lambda: [0] * 4)
    positionSet5Steps: List[int] = field(default_factory=lambda: [0] * 5)
    positionSet6Steps: List[int] = field(default_factory=lambda: [0] * 6)
    selectedPositionSet: int = 0

    def steps(self, position_set: int) -> List[int]:
        """The step numbers of set 4, 5 or 6."""
        if position_set not in (4, 5, 6):
            raise ValueError("position_set must be 4, 5 or 6, got %r" % (position_set,))
        by_set = {4: self.positionSet4Steps, 5: self.positionSet5Steps, 6: self.positionSet6Steps}
        return by_set[position_set]

    def to_native(self) -> _native.TAVIXPositionSettings:
        record = _native.TAVIXPositionSettings()
        _copy_fields(self, record, _native.TAVIXPositionSettings)
        return record

    def update_from_native(self, record: _native.TAVIXPositionSettings) -> None:
        _copy_fields(record, self, _native.TAVIXPositionSettings)

    @classmethod
    def from_native(cls, record: _native.TAVIXPositionSettings) -> "PositionSettings":
        positions = cls()
        positions.update_from_native(record)
        return positions


# ---------------------------------------------------------------------------
# Query results (the output parameters of one function each, by their names)
# ---------------------------------------------------------------------------


QueryValue = Union[bool, int, float]


class QueryResult(Mapping[str, QueryValue]):
    """What one described query (:meth:`Link.query`) returned: its field-table group and, in the order the
    reply holds them, its fields' values by their field-table names (``bool`` for a flag, ``float`` for a
    scaled or decimal value, else ``int``).

    A read-only mapping: ``result["count"]``, ``dict(result)``, and equal to a mapping of the same items.
    Its ``FIELD_GROUP`` is the group, so that a profile describes it as it does a record (field ids are
    ``group.name``).
    """

    __slots__ = ("_group", "_values")

    def __init__(self, group: str, values: Iterable[Tuple[str, QueryValue]]) -> None:
        self._group = group
        self._values = dict(values)

    @property
    def group(self) -> str:
        return self._group

    @property
    def FIELD_GROUP(self) -> str:  # noqa: N802  (the name every record's group has)
        return self._group

    def identifiers(self) -> List[str]:
        """The fields' ids (``group.name``), in order: the keys of profiles and of the tool's field table."""
        return ["%s.%s" % (self._group, name) for name in self._values]

    def __getitem__(self, name: str) -> QueryValue:
        return self._values[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._values)

    def __len__(self) -> int:
        return len(self._values)

    def __repr__(self) -> str:
        return "QueryResult(%r, %r)" % (self._group, self._values)


@dataclass(frozen=True)
class CalibratorBounds:
    """Bounds of the calibrator's range: a first and second bound per length unit, and one in motor steps."""

    unit0First: float
    unit0Second: float
    unit1First: float
    unit1Second: float
    unit2First: float
    unit2Second: float
    steps: int

    FIELD_GROUP = "bounds"

    def in_unit(self, unit: Unit) -> Tuple[float, float]:
        """The (first, second) bounds in one unit."""
        index = int(Unit(unit))
        return getattr(self, "unit%dFirst" % index), getattr(self, "unit%dSecond" % index)


@dataclass(frozen=True)
class CalibrationInUse:
    value1: int
    value2: float
    flag: bool
    value4: int
    value5: float

    FIELD_GROUP = "calibrationInUse"


@dataclass(frozen=True)
class PositionCalibration:
    flag1: bool
    value2: int
    flag3: bool
    value4: int
    value5: float

    FIELD_GROUP = "positionCalibration"


@dataclass(frozen=True)
class BoreDiameter:
    flag1: bool
    flag2: bool
    diameter: float

    FIELD_GROUP = "boreDiameter"


@dataclass(frozen=True)
class SystemStatus:
    """The nine outputs of the instrument's system status, in the order it reports them."""

    out1: bool
    out2: float
    out3: float
    out4: float
    out5: int
    out6: int
    out7: bool
    out8: int
    out9: int

    FIELD_GROUP = "systemStatus"


@dataclass(frozen=True)
class Readiness:
    ready: bool
    detail: int

    FIELD_GROUP = "readiness"


@dataclass(frozen=True)
class ProbeCount:
    count: int
    flag1: bool
    flag2: bool

    FIELD_GROUP = "numberOfProbes"


@dataclass(frozen=True)
class ServiceDate:
    """The three numbers of a probe's service date, in the order the library gives them."""

    value1: int
    value2: int
    value3: int

    def date(self) -> Optional[datetime.date]:
        """The date they form (value1 year, value2 month, value3 day); None when they form none."""
        try:
            return datetime.date(self.value1, self.value2, self.value3)
        except (ValueError, OverflowError):
            return None

    def isoformat(self) -> Optional[str]:
        """The date as the tool writes it ("2024-03-11"); None when they form none."""
        day = self.date()
        return day.isoformat() if day else None


@dataclass(frozen=True)
class HeaterTemperature:
    temperature1: float
    temperature2: float

    FIELD_GROUP = "probe"


@dataclass(frozen=True)
class ApplicationCheck:
    """The bootloader's report on the application: two flags and two 16-byte fields, uninterpreted."""

    flag1: bool
    flag2: bool
    field1: bytes
    field2: bytes


@dataclass(frozen=True)
class DeviceChange:
    """An instrument that arrived or was removed (see :func:`tavix.watch_devices`)."""

    kind: str  # "arrived" or "removed"
    serial: str

    ARRIVED = "arrived"
    REMOVED = "removed"


# Records whose fields are the output parameters of one library function,
# named as the header names them.
OUTPUT_RECORDS = {
    "tavix_get_library_version": LibraryVersion,
    "tavix_btldr_read_version": BootloaderVersion,
    "tavix_get_version": VersionTexts,
    "tavix_get_calibrator_bounds": CalibratorBounds,
    "tavix_get_calibrator_calibration": CalibrationInUse,
    "tavix_get_user_position_calibration": PositionCalibration,
    "tavix_get_user_bore_diameter": BoreDiameter,
    "tavix_get_system_status": SystemStatus,
    "tavix_is_system_ready": Readiness,
    "tavix_get_number_of_probes": ProbeCount,
    "tavix_get_probe_service_date": ServiceDate,
    "tavix_get_heater_temperature": HeaterTemperature,
    "tavix_btldr_check_application": ApplicationCheck,
}

# Records that mirror a record of the header field for field.
HEADER_RECORDS = {
    Measurement: _native.TAVIXProbeMeasurement,
    Event: _native.TAVIXEvent,
    Settings: _native.TAVIXSettings,
    PositionSettings: _native.TAVIXPositionSettings,
}

# Units the library's interface itself gives a field (the rest are the
# instrument's to say, through a profile).
FIELD_UNITS = {
    "systemStatus.out2": "mm",
    "systemStatus.out3": "in",
    "systemStatus.out4": "cm",
    "bounds.unit0First": "mm",
    "bounds.unit0Second": "mm",
    "bounds.unit1First": "in",
    "bounds.unit1Second": "in",
    "bounds.unit2First": "cm",
    "bounds.unit2Second": "cm",
    "bounds.steps": "steps",
    "image.dataBytes": "bytes",
}
