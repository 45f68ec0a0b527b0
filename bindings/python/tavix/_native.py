"""ctypes view of TAVIXConnect: the records, the prototypes of its functions, and loading it.

Every function is declared once, in :data:`PROTOTYPES`: its result type and,
per parameter, the name the header gives it and its :class:`Kind` (the ctypes
type and, for integers, the values the library can take without changing
them). The exports of the described queries that are not written out here
come from the generated table (:mod:`tavix._protocol`). The binding's tests hold the table to the public header: every
exported function, and no other, with the header's parameters. :meth:`Library.call` checks each argument against its kind before the
call and raises ``ValueError`` naming the valid range, where ctypes itself
would silently keep only the low bits (``2**40`` passed as an ``int`` is 0).
Where the library uses only the low 8 or 16 bits of an ``int`` (probe
numbers, position sets, motor steps, ...), the range is that of the narrow
value.

Loading, first hit wins:

1. the path given to :func:`load`;
2. the environment variable ``TAVIX_LIBRARY``;
3. the package's own folder;
4. the platform's usual library search.

A path may name the library file or a folder: a folder is searched for the
library itself, then, on Windows, for the distribution's layout, where the
DLL of each width has its own folder (``bin/x64`` and ``bin/x86``, or ``x64``
and ``x86``). A 64-bit Python can load only the x64 DLL and a 32-bit one only
the x86 DLL: the loader takes the one that matches the interpreter and, when
it finds only the other width, says so. On Windows the DLL is loaded with the
standard-call convention (``WinDLL``; on x64 there is only one convention);
elsewhere the shared library with the C convention (``CDLL``).
"""

import ctypes
import ctypes.util
import operator
import os
import struct
import sys
import threading
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from . import _protocol

ENV_VAR = "TAVIX_LIBRARY"

c_bool_p = ctypes.POINTER(ctypes.c_bool)
c_uint8_p = ctypes.POINTER(ctypes.c_uint8)
c_int32_p = ctypes.POINTER(ctypes.c_int32)
c_int16_p = ctypes.POINTER(ctypes.c_int16)
c_uint16_p = ctypes.POINTER(ctypes.c_uint16)
c_int_p = ctypes.POINTER(ctypes.c_int)
c_double_p = ctypes.POINTER(ctypes.c_double)
c_ushort_p = ctypes.POINTER(ctypes.c_ushort)
c_ulonglong_p = ctypes.POINTER(ctypes.c_ulonglong)

# An opaque TAVIXLink*, and the TAVIXLink** of open and close.
c_link = ctypes.c_void_p
c_link_p = ctypes.POINTER(ctypes.c_void_p)
# C enumerations cross the interface as int.
c_enum = ctypes.c_int


class TAVIXProbeMeasurement(ctypes.Structure):
    _fields_ = [
        ("timeStamp", ctypes.c_uint64),
        ("flag1", ctypes.c_bool),
        ("flag2", ctypes.c_bool),
        ("value1", ctypes.c_int32),
        ("value2", ctypes.c_int32),
        ("value3", ctypes.c_int32),
        ("value4", ctypes.c_int32),
    ]


class TAVIXEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int32),
        ("timeStamp", ctypes.c_uint64),
        ("data", ctypes.c_uint8 * 53),
    ]


class TAVIXSettings(ctypes.Structure):
    _fields_ = [
        ("setting0", ctypes.c_uint32),
        ("setting1", ctypes.c_uint8),
        ("setting2", ctypes.c_uint8 * 2),
        ("setting3", ctypes.c_uint8 * 2),
        ("setting4", ctypes.c_uint16 * 2),
        ("setting5", ctypes.c_uint8 * 2),
        ("setting6", ctypes.c_uint8),
        ("setting7", ctypes.c_uint8),
    ]


class TAVIXPositionSettings(ctypes.Structure):
    _fields_ = [
        ("positionSet4Steps", ctypes.c_uint16 * 4),
        ("positionSet5Steps", ctypes.c_uint16 * 5),
        ("positionSet6Steps", ctypes.c_uint16 * 6),
        ("selectedPositionSet", ctypes.c_uint8),
    ]


# The records cross the binary interface: their layout must be the header's,
# the same on both widths.
assert ctypes.sizeof(ctypes.c_bool) == 1
assert ctypes.sizeof(TAVIXEvent) == 72 and TAVIXEvent.timeStamp.offset == 8 and TAVIXEvent.data.offset == 16
assert ctypes.sizeof(TAVIXProbeMeasurement) == 32
assert TAVIXProbeMeasurement.flag1.offset == 8 and TAVIXProbeMeasurement.value1.offset == 12
assert TAVIXProbeMeasurement.value4.offset == 24
assert ctypes.sizeof(TAVIXSettings) == 20
assert TAVIXSettings.setting4.offset == 10 and TAVIXSettings.setting7.offset == 17
assert ctypes.sizeof(TAVIXPositionSettings) == 32 and TAVIXPositionSettings.selectedPositionSet.offset == 30


# ---------------------------------------------------------------------------
# Parameter kinds
# ---------------------------------------------------------------------------

INT32_MIN, INT32_MAX, UINT32_MAX = -(2**31), 2**31 - 1, 2**32 - 1


class Kind(NamedTuple):
    """What a parameter takes: its ctypes type and what is checked before the call.

    ``low``..``high`` bound an integer argument; ``unsigned_in_int`` passes a
    value of 0..2**32-1 in an ``int`` slot as the same 32 bits (the library
    reads it back as unsigned); ``text`` marks a NUL-terminated input text,
    which must hold no NUL of its own; ``number`` a floating-point argument.
    """

    ctype: Any
    low: Optional[int] = None
    high: Optional[int] = None
    unsigned_in_int: bool = False
    text: bool = False
    number: bool = False

    @property
    def checked(self) -> bool:
        return self.low is not None or self.text or self.number


HANDLE = Kind(c_link)
INT = Kind(ctypes.c_int, INT32_MIN, INT32_MAX)
# int arguments that only make sense from 0: time-outs (the system reads them
# as unsigned, so a negative one would be a wait of weeks), an index.
INT_FROM_0 = Kind(ctypes.c_int, 0, INT32_MAX)
# int arguments of which the library uses the low 8 or 16 bits.
INT_U8 = Kind(ctypes.c_int, 0, 0xFF)
INT_U16 = Kind(ctypes.c_int, 0, 0xFFFF)
INT_AS_U32 = Kind(ctypes.c_int, 0, UINT32_MAX, unsigned_in_int=True)
U32 = Kind(ctypes.c_uint32, 0, UINT32_MAX)
UINT = Kind(ctypes.c_uint, 0, UINT32_MAX)
UNIT = Kind(c_enum, 0, 2)  # TAVIXCalibratorUnit
SETTING = Kind(c_enum, 0, 7)  # TAVIXSettingValue
DOUBLE = Kind(ctypes.c_double, number=True)
TEXT_IN = Kind(ctypes.c_char_p, text=True)
TEXT_OUT = Kind(ctypes.c_char_p)  # a buffer the library fills
BUFFER_LENGTH = Kind(ctypes.c_int, 0, INT32_MAX)
EVENT = Kind(TAVIXEvent)
RAW = Kind(ctypes.c_void_p)


def _out(ctype: Any) -> Kind:
    return Kind(ctypes.POINTER(ctype))


OUT_BOOL, OUT_U8, OUT_I16, OUT_U16, OUT_I32 = (_out(t) for t in (ctypes.c_bool, ctypes.c_uint8, ctypes.c_int16,
                                                                 ctypes.c_uint16, ctypes.c_int32))  # fmt: skip
OUT_INT, OUT_DOUBLE, OUT_USHORT, OUT_ULL = (_out(t) for t in (ctypes.c_int, ctypes.c_double, ctypes.c_ushort,
                                                              ctypes.c_ulonglong))  # fmt: skip
IN_U8_ARRAY = Kind(c_uint8_p)
MEASUREMENT_OUT = _out(TAVIXProbeMeasurement)
EVENT_OUT = _out(TAVIXEvent)
SETTINGS_INOUT = _out(TAVIXSettings)
POSITIONS_INOUT = _out(TAVIXPositionSettings)

_i32 = ctypes.c_int32
Param = Tuple[str, Kind]
H: Param = ("handle", HANDLE)

# name -> (result type, [(parameter name, kind)]), in the header's order; the exports of the described
# queries that are not written out here are added after it (with_queries).
PROTOTYPES: Dict[str, Tuple[Any, Sequence[Param]]] = {
    # Link lifecycle, library version, last error text
    "tavix_open": (_i32, [("handle", Kind(c_link_p))]),
    "tavix_close": (_i32, [("handle", Kind(c_link_p))]),
    "tavix_get_library_version": (_i32, [("major", OUT_INT), ("minor", OUT_INT), ("build", OUT_INT),
                                         ("revision", OUT_INT)]),
    "tavix_get_last_err_desc": (_i32, [H, ("text", TEXT_OUT), ("length", BUFFER_LENGTH)]),
    # Discovery
    "tavix_find_devices": (_i32, [("text", TEXT_OUT), ("length", BUFFER_LENGTH)]),
    "tavix_get_num_attached": (_i32, []),
    # Selection and device-change notifications
    "tavix_select_index": (_i32, [H, ("index", INT_FROM_0)]),
    "tavix_select_serial": (_i32, [H, ("serial", TEXT_IN)]),
    "tavix_get_selected_serial": (_i32, [H, ("text", TEXT_OUT), ("length", BUFFER_LENGTH)]),
    "tavix_register_for_events": (_i32, [H, ("window", RAW)]),
    "tavix_unregister_for_events": (_i32, [H]),
    # Connection
    "tavix_connect": (_i32, [H]),
    "tavix_disconnect": (_i32, [H]),
    "tavix_is_connected": (_i32, [H]),
    "tavix_get_version": (_i32, [H, ("text0", TEXT_OUT), ("text1", TEXT_OUT), ("text2", TEXT_OUT),
                                 ("text3", TEXT_OUT)]),
    # Time-outs
    "tavix_set_write_timeout": (_i32, [H, ("milliseconds", INT_FROM_0)]),
    "tavix_set_read_timeout": (_i32, [H, ("milliseconds", INT_FROM_0)]),
    # Measurement and event queues
    "tavix_probe_get_queue_count": (_i32, [H]),
    "tavix_probe_dequeue_reading": (_i32, [H, ("measurement", MEASUREMENT_OUT)]),
    "tavix_probe_get_latest_reading": (_i32, [H, ("measurement", MEASUREMENT_OUT)]),
    "tavix_probe_flush_queue": (_i32, [H]),
    "tavix_probe_set_max_queue_length": (_i32, [H, ("length", U32)]),
    "tavix_event_get_queue_count": (_i32, [H]),
    "tavix_event_dequeue": (_i32, [H, ("event", EVENT_OUT)]),
    "tavix_event_get_latest": (_i32, [H, ("event", EVENT_OUT)]),
    "tavix_event_flush_queue": (_i32, [H]),
    "tavix_event_set_max_queue_length": (_i32, [H, ("length", U32)]),
    "tavix_event_settings_update": (_i32, [("event", EVENT), ("settings", SETTINGS_INOUT),
                                           ("positions", POSITIONS_INOUT)]),
    "tavix_event_get_probe_details": (_i32, [("event", EVENT), ("probe", OUT_U8), ("serial", TEXT_OUT),
                                             ("serialLength", BUFFER_LENGTH), ("value1", OUT_I32),
                                             ("value2", OUT_I32), ("value3", OUT_I32)]),
    # Calibrator motion and positions
    "tavix_abort_move": (_i32, [H]),
    "tavix_tune_calibrator": (_i32, [H]),
    "tavix_move_to_length": (_i32, [H, ("length", DOUBLE), ("unit", UNIT)]),
    "tavix_move_to_step": (_i32, [H, ("step", INT_U16)]),
    "tavix_move_to_position": (_i32, [H, ("position", INT_U8)]),
    "tavix_move_to_position_in_set": (_i32, [H, ("position", INT_U8), ("positionSet", INT_U8)]),
    "tavix_get_calibrator_bounds": (_i32, [H, ("unit0First", OUT_DOUBLE), ("unit0Second", OUT_DOUBLE),
                                           ("unit1First", OUT_DOUBLE), ("unit1Second", OUT_DOUBLE),
                                           ("unit2First", OUT_DOUBLE), ("unit2Second", OUT_DOUBLE),
                                           ("steps", OUT_U16)]),
    "tavix_get_position_set": (_i32, [H, ("positionSet", OUT_U8)]),
    "tavix_set_position_set": (_i32, [H, ("positionSet", INT_U8)]),
    "tavix_get_calibrator_positions": (_i32, [H, ("unit", UNIT), ("positionSet", INT_U8),
                                              ("positions", OUT_DOUBLE)]),
    "tavix_get_calibrator_positions_steps": (_i32, [H, ("positionSet", INT_U8), ("positions", OUT_U16)]),
    "tavix_set_calibrator_position": (_i32, [H, ("positionSet", INT_U8), ("position", INT_U8), ("value", DOUBLE),
                                             ("unit", UNIT)]),
    "tavix_set_calibrator_position_steps": (_i32, [H, ("positionSet", INT_U8), ("position", INT_U8),
                                                   ("steps", INT_U16)]),
    "tavix_get_calibrator_position_settings": (_i32, [H, ("settings", POSITIONS_INOUT)]),
    # Calibration records
    "tavix_abort_calibration": (_i32, [H]),
    "tavix_calibration_enable": (_i32, [H]),
    "tavix_calibration_start_auto_calibration": (_i32, [H, ("value", DOUBLE)]),
    "tavix_calibration_set_bore_diameter": (_i32, [H, ("diameter", DOUBLE)]),
    "tavix_calibration_set_to_factory_position_calibration": (_i32, [H]),
    "tavix_calibration_set_to_factory_bore_diameter": (_i32, [H]),
    "tavix_calibration_set_to_past_position_calibration": (_i32, [H, ("index", INT_U8)]),
    "tavix_calibration_set_to_past_bore_diameter": (_i32, [H, ("index", INT_U8)]),
    "tavix_get_calibrator_calibration": (_i32, [H, ("value1", OUT_I32), ("value2", OUT_DOUBLE), ("flag", OUT_BOOL),
                                                ("value4", OUT_I16), ("value5", OUT_DOUBLE)]),
    "tavix_get_user_position_calibration": (_i32, [H, ("flag1", OUT_BOOL), ("value2", OUT_I32), ("flag3", OUT_BOOL),
                                                   ("value4", OUT_I16), ("value5", OUT_DOUBLE)]),
    "tavix_get_factory_position_calibration": (_i32, [H, ("flag1", OUT_BOOL), ("value2", OUT_I32),
                                                      ("flag3", OUT_BOOL), ("value4", OUT_I16),
                                                      ("value5", OUT_DOUBLE)]),
    "tavix_get_past_position_calibration": (_i32, [H, ("index", INT_U8), ("flag1", OUT_BOOL), ("value2", OUT_I32),
                                                   ("flag3", OUT_BOOL), ("value4", OUT_I16),
                                                   ("value5", OUT_DOUBLE)]),
    "tavix_get_past_position_calibration_count": (_i32, [H, ("count", OUT_U8)]),
    "tavix_get_user_bore_diameter": (_i32, [H, ("flag1", OUT_BOOL), ("flag2", OUT_BOOL), ("diameter", OUT_DOUBLE)]),
    "tavix_get_factory_bore_diameter": (_i32, [H, ("flag1", OUT_BOOL), ("flag2", OUT_BOOL),
                                               ("diameter", OUT_DOUBLE)]),
    "tavix_get_past_bore_diameter": (_i32, [H, ("index", INT_U8), ("flag1", OUT_BOOL), ("flag2", OUT_BOOL),
                                            ("diameter", OUT_DOUBLE)]),
    "tavix_get_past_bore_diameter_count": (_i32, [H, ("count", OUT_U8)]),
    # Preamp and settings
    "tavix_set_gain": (_i32, [H, ("probe", INT_U8), ("gain", INT_U8)]),
    "tavix_get_gain": (_i32, [H, ("probe", INT_U8), ("gain", OUT_U8)]),
    "tavix_set_mic_response": (_i32, [H, ("probe", INT_U8), ("response", INT_U8)]),
    "tavix_reset_preamp": (_i32, [H]),
    "tavix_reset_defaults": (_i32, [H]),
    "tavix_reset_setting": (_i32, [H, ("setting", SETTING)]),
    "tavix_get_settings": (_i32, [H, ("settings", SETTINGS_INOUT)]),
    # System and probe information
    "tavix_get_plugin_serials": (_i32, [H, ("text", TEXT_OUT), ("length", BUFFER_LENGTH)]),
    "tavix_get_controller_serial": (_i32, [H, ("text", TEXT_OUT), ("length", BUFFER_LENGTH)]),
    "tavix_get_system_status": (_i32, [H, ("out1", OUT_BOOL), ("out2", OUT_DOUBLE), ("out3", OUT_DOUBLE),
                                       ("out4", OUT_DOUBLE), ("out5", OUT_INT), ("out6", OUT_U8), ("out7", OUT_BOOL),
                                       ("out8", OUT_U8), ("out9", OUT_U8)]),
    "tavix_is_system_ready": (_i32, [H, ("ready", OUT_BOOL), ("detail", OUT_U8)]),
    "tavix_get_current_timestamp": (_i32, [H, ("timeStamp", OUT_ULL)]),
    "tavix_get_number_of_probes": (_i32, [H, ("count", OUT_U8), ("flag1", OUT_BOOL), ("flag2", OUT_BOOL)]),
    "tavix_is_probe_present": (_i32, [H, ("probe", INT_U8)]),
    "tavix_get_probe_serial": (_i32, [H, ("probe", INT_U8), ("text", TEXT_OUT), ("length", BUFFER_LENGTH)]),
    "tavix_get_probe_service_date": (_i32, [H, ("probe", INT_U8), ("value1", OUT_INT), ("value2", OUT_INT),
                                            ("value3", OUT_INT)]),
    "tavix_set_heater_temperature": (_i32, [H, ("probe", INT_U8), ("temperature", DOUBLE)]),
    "tavix_get_heater_temperature": (_i32, [H, ("probe", INT_U8), ("temperature1", OUT_DOUBLE),
                                            ("temperature2", OUT_DOUBLE)]),
    "tavix_probe_set_read_rate": (_i32, [H, ("rate", INT_AS_U32)]),
    "tavix_reboot": (_i32, [H]),
    "tavix_reboot_to_bootloader": (_i32, [H]),
    # Bootloader
    "tavix_btldr_read_version": (_i32, [H, ("major", OUT_U8), ("minor", OUT_U8)]),
    "tavix_btldr_erase_app": (_i32, [H]),
    "tavix_btldr_program_app": (_i32, [H, ("record", IN_U8_ARRAY), ("length", UINT)]),
    "tavix_btldr_program_app_ascii": (_i32, [H, ("record", TEXT_IN), ("length", UINT)]),
    "tavix_btldr_read_crc": (_i32, [H, ("value1", UINT), ("value2", UINT), ("crc", OUT_USHORT)]),
    "tavix_btldr_jump_to_app": (_i32, [H]),
    "tavix_btldr_check_application": (_i32, [H, ("flag1", OUT_BOOL), ("flag2", OUT_BOOL), ("field1", OUT_U8),
                                             ("field2", OUT_U8)]),
}  # fmt: skip


def with_queries(prototypes: Dict[str, Tuple[Any, Sequence[Param]]],
                 queries: Sequence[_protocol.Query]) -> Dict[str, Tuple[Any, Sequence[Param]]]:
    """The table with the exports of the described queries that it does not declare (those whose body the
    description writes) added as the description gives them: the handle, then a pointer per reply field
    of the field's type, named after the field (the description holds the header's names equal to the
    fields' for those exports). So a query added to the description is callable with no edit here."""
    table = dict(prototypes)
    for _, export, _, fields in queries:
        if export not in table:
            table[export] = (_i32, [H] + [(name, _out(getattr(ctypes, ctype))) for name, _, ctype in fields])
    return table


PROTOTYPES = with_queries(PROTOTYPES, _protocol.QUERIES)


def _checker(function_name: str, params: Sequence[Param]) -> Any:
    """A function that checks and converts the arguments of one C function, or None when none needs it."""
    checks = [(index, name, kind) for index, (name, kind) in enumerate(params) if kind.checked]
    if not checks:
        return None

    def check(args: Sequence[Any]) -> List[Any]:
        if len(args) != len(params):
            raise TypeError("%s takes %d arguments (%d given)" % (function_name, len(params), len(args)))
        converted = list(args)
        for index, name, kind in checks:
            converted[index] = _convert(function_name, name, kind, args[index])
        return converted

    return check


def _convert(function_name: str, name: str, kind: Kind, value: Any) -> Any:
    where = "%s: %s" % (function_name, name)
    if kind.text:
        if value is None:
            return None
        if not isinstance(value, (bytes, bytearray)):
            raise TypeError("%s must be bytes, not %s" % (where, type(value).__name__))
        if b"\0" in value:
            raise ValueError("%s must not contain a NUL character" % where)
        return bytes(value)
    if kind.number:
        if isinstance(value, bool) or not isinstance(value, (int, float)) and not hasattr(value, "__float__"):
            raise TypeError("%s must be a number, not %s" % (where, type(value).__name__))
        return float(value)
    if isinstance(value, bool):
        raise TypeError("%s must be an integer, not bool" % where)
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an integer, not %s" % (where, type(value).__name__)) from None
    low, high = kind.low, kind.high
    assert low is not None and high is not None  # a checked integer kind has both bounds
    if not low <= number <= high:
        raise ValueError("%s must be an integer from %d to %d, got %d" % (where, low, high, number))
    if kind.unsigned_in_int and number > INT32_MAX:
        number -= 2**32
    return number


# ---------------------------------------------------------------------------
# Finding and loading the library
# ---------------------------------------------------------------------------

WIDTH_FOLDERS = {64: "x64", 32: "x86"}
# IMAGE_FILE_HEADER.Machine of a PE file.
PE_MACHINES = {0x8664: 64, 0x014C: 32, 0xAA64: 64}


def interpreter_bits() -> int:
    """Pointer width of this Python: 64 or 32."""
    return struct.calcsize("P") * 8


def library_file_name(platform: Optional[str] = None) -> str:
    """File name of the library on this platform."""
    return "TAVIXConnect.dll" if (platform or sys.platform) == "win32" else "libTAVIXConnect.so"


def pe_bits(path: str) -> Optional[int]:
    """The width a Windows DLL was built for (64 or 32), or None when the file is not a PE image."""
    try:
        with open(path, "rb") as stream:
            head = stream.read(64)
            if len(head) < 64 or head[:2] != b"MZ":
                return None
            stream.seek(struct.unpack_from("<I", head, 0x3C)[0])
            header = stream.read(6)
    except OSError:
        return None
    if len(header) < 6 or header[:4] != b"PE\0\0":
        return None
    return PE_MACHINES.get(struct.unpack_from("<H", header, 4)[0])


def folder_candidates(folder: str, platform: Optional[str] = None, bits: Optional[int] = None) -> List[str]:
    """Where a library folder may hold the library: beside, then (Windows) in the width folders.

    The folder for this interpreter's width comes before the other width's,
    which is listed only so that finding nothing else can be reported as
    finding the wrong width.
    """
    platform = platform or sys.platform
    name = library_file_name(platform)
    paths = [os.path.join(folder, name)]
    if platform == "win32":
        bits = bits or interpreter_bits()
        for width in (bits, 96 - bits):
            for parent in ("bin", ""):
                paths.append(os.path.join(folder, parent, WIDTH_FOLDERS[width], name))
    return paths


def candidate_paths(path: Optional[str] = None, platform: Optional[str] = None,
                    bits: Optional[int] = None) -> List[str]:  # fmt: skip
    """The places :func:`load` tries, in order.

    A path given (the argument, else ``TAVIX_LIBRARY``) stands alone: the
    file it names, or the places in the folder it names. Without one: the
    package folder, then the system's search (the last entry may be a bare
    name for it).
    """
    platform = platform or sys.platform
    given = path or os.environ.get(ENV_VAR)
    if given:
        given = os.fspath(given)
        return folder_candidates(given, platform, bits) if os.path.isdir(given) else [given]
    here = os.path.dirname(os.path.abspath(__file__))
    found = ctypes.util.find_library("TAVIXConnect")
    # The installed runtime library is found by its SONAME (the unversioned
    # name comes only with the development files).
    system = "libTAVIXConnect.so.0" if platform.startswith("linux") else library_file_name(platform)
    return folder_candidates(here, platform, bits) + [found or system]


class WrongWidthError(OSError):
    """Only a library for the other pointer width was found (a 64-bit Python needs the x64 DLL)."""


def _width_message(path: str, found: int, needed: int) -> str:
    return ("%s is the %d-bit TAVIXConnect library, but this Python is %d-bit and can load only the %d-bit one "
            "(the %s folder of the distribution); point %s at that DLL or folder, or use a %d-bit Python"
            % (path, found, needed, needed, WIDTH_FOLDERS[needed], ENV_VAR, found))  # fmt: skip


def choose(path: Optional[str] = None, platform: Optional[str] = None, bits: Optional[int] = None) -> str:
    """The file :func:`load` loads: the first existing candidate of this interpreter's width.

    Raises ``OSError`` when nothing is found, and :class:`WrongWidthError`
    when the only library there is of the other width. A bare name (the
    system's search) is returned as it is.
    """
    platform = platform or sys.platform
    bits = bits or interpreter_bits()
    candidates = candidate_paths(path, platform, bits)
    other_width: Optional[Tuple[str, int]] = None
    for candidate in candidates:
        if os.path.dirname(candidate) == "":
            if other_width is None:
                return candidate  # the system's search
            break
        if not os.path.isfile(candidate):
            continue
        width = pe_bits(candidate) if platform == "win32" else None
        if width is not None and width != bits:
            other_width = other_width or (candidate, width)
            continue
        return candidate
    if other_width:
        raise WrongWidthError(_width_message(other_width[0], other_width[1], bits))
    given = path or os.environ.get(ENV_VAR)
    if given:
        raise OSError("TAVIXConnect library not found at %s (tried: %s)" % (given, ", ".join(candidates)))
    raise OSError("TAVIXConnect library not found; pass its path (or its distribution folder) to "
                  "tavix.load_library() or set %s (tried: %s)" % (ENV_VAR, ", ".join(candidates)))


def _is_pointer(ctype: Any) -> bool:
    return ctype in (ctypes.c_void_p, ctypes.c_char_p) or isinstance(ctype, type(ctypes.POINTER(ctypes.c_int)))


class Library:
    """The loaded library.

    ``call(name, *args)`` checks the arguments against the prototype and
    calls the function; ``function(name)`` gives the ctypes function itself,
    for loops whose arguments the binding makes (no checks).
    """

    def __init__(self, path: str) -> None:
        if sys.platform == "win32":
            handle: ctypes.CDLL = ctypes.WinDLL(path)
        else:
            handle = ctypes.CDLL(path)
        self.path = path
        self.handle = handle
        self._functions: Dict[str, Any] = {}
        self._checks: Dict[str, Any] = {}
        self._address_functions: Dict[str, Any] = {}
        for name, (restype, params) in PROTOTYPES.items():
            function = getattr(handle, name)
            function.restype = restype
            function.argtypes = [kind.ctype for _, kind in params]
            self._functions[name] = function
            self._checks[name] = _checker(name, params)

    def function(self, name: str) -> Any:
        try:
            return self._functions[name]
        except KeyError:
            raise AttributeError("TAVIXConnect has no function %r" % name) from None

    def address_function(self, name: str) -> Any:
        """The function with every pointer parameter taking a plain address (an int), for loops that
        fill memory the binding owns (an array of records) and make their arguments themselves."""
        cached = self._address_functions.get(name)
        if cached is not None:
            return cached
        restype, params = PROTOTYPES[name]
        function = self.handle[name]  # a function object of its own, apart from the checked one
        function.restype = restype
        function.argtypes = [ctypes.c_void_p if _is_pointer(kind.ctype) else kind.ctype for _, kind in params]
        self._address_functions[name] = function
        return function

    def call(self, name: str, *args: Any) -> int:
        function = self.function(name)
        check = self._checks[name]
        if check is not None:
            args = tuple(check(args))
        status: int = function(*args)  # every function returns an int32 status
        return status

    def __getattr__(self, name: str) -> Any:  # only reached for names not set in __init__
        if name.startswith("tavix_") and "_functions" in self.__dict__:
            return self.function(name)
        raise AttributeError(name)


_lock = threading.Lock()
_library: Optional[Library] = None


def load(path: Optional[str] = None) -> Library:
    """Loads the library once and returns it.

    Later calls return the library already loaded; asking for another file
    once one is loaded raises ``RuntimeError``.
    """
    global _library
    with _lock:
        if _library is not None:
            if path and os.path.isfile(path) and os.path.realpath(path) != os.path.realpath(_library.path):
                raise RuntimeError("TAVIXConnect is already loaded from %s" % _library.path)
            if path and not os.path.exists(path):
                raise RuntimeError("TAVIXConnect is already loaded from %s (not %s)" % (_library.path, path))
            return _library
        chosen = choose(path)
        try:
            _library = Library(chosen)
        except OSError as error:
            hint = "" if path or os.environ.get(ENV_VAR) else (
                "; install the TAVIXConnect library or set %s to its path" % ENV_VAR)
            raise OSError("TAVIXConnect library %s could not be loaded: %s%s" % (chosen, error, hint)) from error
        return _library


def loaded() -> Optional[Library]:
    """The library if it has been loaded, else None."""
    return _library
