"""ctypes view of TAVIXConnect: the records and the prototypes of its 88 functions.

The argument and result types follow ``TAVIXConnect.h`` one for one. On
Windows the DLL is loaded with the standard-call convention (``WinDLL``);
elsewhere the shared library with the C convention (``CDLL``).

Where the library is looked for, first hit wins:

1. the path given to :func:`load`;
2. the environment variable ``TAVIX_LIBRARY``;
3. the package's own folder (``TAVIXConnect.dll`` / ``libTAVIXConnect.so``);
4. the platform's usual library search.
"""

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple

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


# The records cross the binary interface: their layout must be the header's.
assert ctypes.sizeof(ctypes.c_bool) == 1
assert ctypes.sizeof(TAVIXEvent) == 72 and TAVIXEvent.timeStamp.offset == 8 and TAVIXEvent.data.offset == 16
assert ctypes.sizeof(TAVIXProbeMeasurement) == 32
assert TAVIXProbeMeasurement.flag1.offset == 8 and TAVIXProbeMeasurement.value1.offset == 12
assert TAVIXProbeMeasurement.value4.offset == 24
assert ctypes.sizeof(TAVIXSettings) == 20
assert TAVIXSettings.setting4.offset == 10 and TAVIXSettings.setting7.offset == 17
assert ctypes.sizeof(TAVIXPositionSettings) == 32 and TAVIXPositionSettings.selectedPositionSet.offset == 30

_i32 = ctypes.c_int32
_int = ctypes.c_int
_uint = ctypes.c_uint
_dbl = ctypes.c_double
_str = ctypes.c_char_p

# name -> (result type, argument types), in the header's order.
PROTOTYPES: Dict[str, Tuple[Any, Sequence[Any]]] = {
    # Link lifecycle, library version, last error text
    "tavix_open": (_i32, [c_link_p]),
    "tavix_close": (_i32, [c_link_p]),
    "tavix_get_library_version": (_i32, [c_int_p, c_int_p, c_int_p, c_int_p]),
    "tavix_get_last_err_desc": (_i32, [c_link, _str, _int]),
    # Discovery
    "tavix_find_devices": (_i32, [_str, _int]),
    "tavix_get_num_attached": (_i32, []),
    # Selection and device-change notifications
    "tavix_select_index": (_i32, [c_link, _int]),
    "tavix_select_serial": (_i32, [c_link, _str]),
    "tavix_get_selected_serial": (_i32, [c_link, _str, _int]),
    "tavix_register_for_events": (_i32, [c_link, ctypes.c_void_p]),
    "tavix_unregister_for_events": (_i32, [c_link]),
    # Connection
    "tavix_connect": (_i32, [c_link]),
    "tavix_disconnect": (_i32, [c_link]),
    "tavix_is_connected": (_i32, [c_link]),
    "tavix_get_version": (_i32, [c_link, _str, _str, _str, _str]),
    # Time-outs
    "tavix_set_write_timeout": (_i32, [c_link, _int]),
    "tavix_set_read_timeout": (_i32, [c_link, _int]),
    # Measurement and event queues
    "tavix_probe_get_queue_count": (_i32, [c_link]),
    "tavix_probe_dequeue_reading": (_i32, [c_link, ctypes.POINTER(TAVIXProbeMeasurement)]),
    "tavix_probe_get_latest_reading": (_i32, [c_link, ctypes.POINTER(TAVIXProbeMeasurement)]),
    "tavix_probe_flush_queue": (_i32, [c_link]),
    "tavix_probe_set_max_queue_length": (_i32, [c_link, ctypes.c_uint32]),
    "tavix_event_get_queue_count": (_i32, [c_link]),
    "tavix_event_dequeue": (_i32, [c_link, ctypes.POINTER(TAVIXEvent)]),
    "tavix_event_get_latest": (_i32, [c_link, ctypes.POINTER(TAVIXEvent)]),
    "tavix_event_flush_queue": (_i32, [c_link]),
    "tavix_event_set_max_queue_length": (_i32, [c_link, ctypes.c_uint32]),
    "tavix_event_settings_update": (
        _i32,
        [TAVIXEvent, ctypes.POINTER(TAVIXSettings), ctypes.POINTER(TAVIXPositionSettings)],
    ),
    "tavix_event_get_probe_details": (
        _i32,
        [TAVIXEvent, c_uint8_p, _str, _int, c_int32_p, c_int32_p, c_int32_p],
    ),
    # Calibrator motion and positions
    "tavix_abort_move": (_i32, [c_link]),
    "tavix_tune_calibrator": (_i32, [c_link]),
    "tavix_move_to_length": (_i32, [c_link, _dbl, c_enum]),
    "tavix_move_to_step": (_i32, [c_link, _int]),
    "tavix_move_to_position": (_i32, [c_link, _int]),
    "tavix_move_to_position_in_set": (_i32, [c_link, _int, _int]),
    "tavix_get_calibrator_bounds": (
        _i32,
        [c_link, c_double_p, c_double_p, c_double_p, c_double_p, c_double_p, c_double_p, c_uint16_p],
    ),
    "tavix_get_position_set": (_i32, [c_link, c_uint8_p]),
    "tavix_set_position_set": (_i32, [c_link, _int]),
    "tavix_get_calibrator_positions": (_i32, [c_link, c_enum, _int, c_double_p]),
    "tavix_get_calibrator_positions_steps": (_i32, [c_link, _int, c_uint16_p]),
    "tavix_set_calibrator_position": (_i32, [c_link, _int, _int, _dbl, c_enum]),
    "tavix_set_calibrator_position_steps": (_i32, [c_link, _int, _int, _int]),
    "tavix_get_calibrator_position_settings": (_i32, [c_link, ctypes.POINTER(TAVIXPositionSettings)]),
    # Calibration records
    "tavix_abort_calibration": (_i32, [c_link]),
    "tavix_calibration_enable": (_i32, [c_link]),
    "tavix_calibration_start_auto_calibration": (_i32, [c_link, _dbl]),
    "tavix_calibration_set_bore_diameter": (_i32, [c_link, _dbl]),
    "tavix_calibration_set_to_factory_position_calibration": (_i32, [c_link]),
    "tavix_calibration_set_to_factory_bore_diameter": (_i32, [c_link]),
    "tavix_calibration_set_to_past_position_calibration": (_i32, [c_link, _int]),
    "tavix_calibration_set_to_past_bore_diameter": (_i32, [c_link, _int]),
    "tavix_get_calibrator_calibration": (_i32, [c_link, c_int32_p, c_double_p, c_bool_p, c_int16_p, c_double_p]),
    "tavix_get_user_position_calibration": (_i32, [c_link, c_bool_p, c_int32_p, c_bool_p, c_int16_p, c_double_p]),
    "tavix_get_factory_position_calibration": (
        _i32,
        [c_link, c_bool_p, c_int32_p, c_bool_p, c_int16_p, c_double_p],
    ),
    "tavix_get_past_position_calibration": (
        _i32,
        [c_link, _int, c_bool_p, c_int32_p, c_bool_p, c_int16_p, c_double_p],
    ),
    "tavix_get_past_position_calibration_count": (_i32, [c_link, c_uint8_p]),
    "tavix_get_user_bore_diameter": (_i32, [c_link, c_bool_p, c_bool_p, c_double_p]),
    "tavix_get_factory_bore_diameter": (_i32, [c_link, c_bool_p, c_bool_p, c_double_p]),
    "tavix_get_past_bore_diameter": (_i32, [c_link, _int, c_bool_p, c_bool_p, c_double_p]),
    "tavix_get_past_bore_diameter_count": (_i32, [c_link, c_uint8_p]),
    # Preamp and settings
    "tavix_set_gain": (_i32, [c_link, _int, _int]),
    "tavix_get_gain": (_i32, [c_link, _int, c_uint8_p]),
    "tavix_set_mic_response": (_i32, [c_link, _int, _int]),
    "tavix_reset_preamp": (_i32, [c_link]),
    "tavix_reset_defaults": (_i32, [c_link]),
    "tavix_reset_setting": (_i32, [c_link, c_enum]),
    "tavix_get_settings": (_i32, [c_link, ctypes.POINTER(TAVIXSettings)]),
    # System and probe information
    "tavix_get_plugin_serials": (_i32, [c_link, _str, _int]),
    "tavix_get_controller_serial": (_i32, [c_link, _str, _int]),
    "tavix_get_system_status": (
        _i32,
        [c_link, c_bool_p, c_double_p, c_double_p, c_double_p, c_int_p, c_uint8_p, c_bool_p, c_uint8_p, c_uint8_p],
    ),
    "tavix_is_system_ready": (_i32, [c_link, c_bool_p, c_uint8_p]),
    "tavix_get_current_timestamp": (_i32, [c_link, c_ulonglong_p]),
    "tavix_get_number_of_probes": (_i32, [c_link, c_uint8_p, c_bool_p, c_bool_p]),
    "tavix_is_probe_present": (_i32, [c_link, _int]),
    "tavix_get_probe_serial": (_i32, [c_link, _int, _str, _int]),
    "tavix_get_probe_service_date": (_i32, [c_link, _int, c_int_p, c_int_p, c_int_p]),
    "tavix_set_heater_temperature": (_i32, [c_link, _int, _dbl]),
    "tavix_get_heater_temperature": (_i32, [c_link, _int, c_double_p, c_double_p]),
    "tavix_probe_set_read_rate": (_i32, [c_link, _int]),
    "tavix_reboot": (_i32, [c_link]),
    "tavix_reboot_to_bootloader": (_i32, [c_link]),
    # Bootloader
    "tavix_btldr_read_version": (_i32, [c_link, c_uint8_p, c_uint8_p]),
    "tavix_btldr_erase_app": (_i32, [c_link]),
    "tavix_btldr_program_app": (_i32, [c_link, c_uint8_p, _uint]),
    "tavix_btldr_program_app_ascii": (_i32, [c_link, _str, _uint]),
    "tavix_btldr_read_crc": (_i32, [c_link, _uint, _uint, c_ushort_p]),
    "tavix_btldr_jump_to_app": (_i32, [c_link]),
    "tavix_btldr_check_application": (_i32, [c_link, c_bool_p, c_bool_p, c_uint8_p, c_uint8_p]),
}

assert len(PROTOTYPES) == 88


def library_file_name() -> str:
    """File name of the library on this platform."""
    return "TAVIXConnect.dll" if sys.platform == "win32" else "libTAVIXConnect.so"


def candidate_paths(path: Optional[str] = None) -> List[str]:
    """The places :func:`load` tries, in order (the last may be a bare name for the system's search)."""
    candidates = []
    if path:
        candidates.append(os.fspath(path))
    if os.environ.get(ENV_VAR):
        candidates.append(os.environ[ENV_VAR])
    candidates.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), library_file_name()))
    found = ctypes.util.find_library("TAVIXConnect")
    candidates.append(found or library_file_name())
    return candidates


class Library:
    """The loaded library: every function as an attribute with its prototype applied."""

    def __init__(self, path: str) -> None:
        if sys.platform == "win32":
            loader: Any = ctypes.WinDLL  # type: ignore[attr-defined]
            handle = loader(path)
        else:
            handle = ctypes.CDLL(path)
        self.path = path
        self.handle = handle
        for name, (restype, argtypes) in PROTOTYPES.items():
            function = getattr(handle, name)
            function.restype = restype
            function.argtypes = list(argtypes)
            setattr(self, name, function)

    def __getattr__(self, name: str) -> Any:  # only reached for names not set above
        raise AttributeError("TAVIXConnect has no function %r" % name)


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
            if path and os.path.abspath(os.fspath(path)) != os.path.abspath(_library.path):
                raise RuntimeError("TAVIXConnect is already loaded from %s" % _library.path)
            return _library
        errors = []
        for candidate in candidate_paths(path):
            # An explicit path or the environment variable names a file: no fall-back past it.
            explicit = candidate in (path, os.environ.get(ENV_VAR))
            if os.path.sep in candidate and not os.path.exists(candidate):
                if explicit:
                    raise OSError("TAVIXConnect library not found at %s" % candidate)
                continue
            try:
                _library = Library(candidate)
                return _library
            except OSError as error:
                if explicit:
                    raise
                errors.append("%s: %s" % (candidate, error))
        raise OSError(
            "TAVIXConnect library not found; pass its path to tavix.load_library() or set %s (tried: %s)"
            % (ENV_VAR, "; ".join(errors) or ", ".join(candidate_paths(path)))
        )


def loaded() -> Optional[Library]:
    """The library if it has been loaded, else None."""
    return _library
