"""Python access to TAVIX instruments through the TAVIXConnect library.

    import tavix

    print(tavix.find_devices())                 # ['TVX00001']
    with tavix.Link("TVX00001") as link:        # connects; disconnects and closes on exit
        print(link.firmware_version, link.controller_serial())
        link.set_read_rate(50)
        for m in link.measurements(count=10, timeout=2.0):
            print(m.timeStamp, m.value1)

Every failed call raises :class:`TAVIXError` with the library's status name
and number, worded as the tavix tool words it; :class:`TAVIXBusy` (status
-28) means another command of the same link was in progress and the call
can simply be retried (see :func:`retry_busy`); :class:`TAVIXTimeout` (no
answer in time) is also a ``TimeoutError``, :class:`TAVIXNotFound` (no such
instrument) also a ``LookupError``. An argument the C function
cannot take unchanged raises ``ValueError`` with the valid range before
anything is called.

The records use the field names of the tool's field table (``docs/fields.md``);
an instrument profile (:class:`Profile`) gives their labels and units.

Modules: :mod:`tavix.link` (the link and the calls without one),
:mod:`tavix.records` (records and enumerations), :mod:`tavix.firmware`
(firmware update), :mod:`tavix.profile` (instrument profiles),
:mod:`tavix.hexfile` (Intel HEX files), :mod:`tavix.errors` (statuses).
"""

from . import hexfile
from .errors import (
    STATUSES,
    LinkClosedError,
    Status,
    TAVIXBusy,
    TAVIXError,
    TAVIXNotFound,
    TAVIXTimeout,
    describe_status,
    status_name,
)
from .firmware import (
    FirmwareRangeError,
    FirmwareUpdateError,
    FirmwareVerificationError,
    FirmwareVersionWarning,
    FlashResult,
    flash_firmware,
)
from .link import (
    Link,
    RecordStream,
    find_devices,
    library_version,
    load_library,
    measurement_dtype,
    num_attached,
    retry_busy,
    watch_devices,
)
from .profile import Profile, load_profile
from .records import (
    ApplicationCheck,
    BootloaderVersion,
    BoreDiameter,
    CalibrationInUse,
    CalibratorBounds,
    DeviceChange,
    Event,
    EventType,
    HeaterTemperature,
    LibraryVersion,
    Measurement,
    PositionCalibration,
    PositionSettings,
    ProbeCount,
    ProbeDetails,
    QueryResult,
    Readiness,
    ServiceDate,
    Setting,
    Settings,
    SystemStatus,
    Unit,
    VersionTexts,
)

__all__ = [
    "ApplicationCheck",
    "BoreDiameter",
    "BootloaderVersion",
    "CalibrationInUse",
    "CalibratorBounds",
    "DeviceChange",
    "Event",
    "EventType",
    "FirmwareRangeError",
    "FirmwareUpdateError",
    "FirmwareVerificationError",
    "FirmwareVersionWarning",
    "FlashResult",
    "HeaterTemperature",
    "LibraryVersion",
    "Link",
    "LinkClosedError",
    "Measurement",
    "PositionCalibration",
    "PositionSettings",
    "ProbeCount",
    "ProbeDetails",
    "Profile",
    "QueryResult",
    "Readiness",
    "RecordStream",
    "STATUSES",
    "ServiceDate",
    "Setting",
    "Settings",
    "Status",
    "SystemStatus",
    "TAVIXBusy",
    "TAVIXError",
    "TAVIXNotFound",
    "TAVIXTimeout",
    "Unit",
    "VersionTexts",
    "describe_status",
    "find_devices",
    "flash_firmware",
    "hexfile",
    "library_version",
    "load_library",
    "load_profile",
    "measurement_dtype",
    "num_attached",
    "retry_busy",
    "status_name",
    "watch_devices",
]

__version__ = "0.1.39"
