"""Test helper: the simulated instrument's control API (libtavixsim) through ctypes.

The simulator library is loaded from the folder of the TAVIXConnect library
under test, with RTLD_GLOBAL, before TAVIXConnect itself: the system-library
stand-ins that TAVIXConnect loads from that folder then share this process's
simulator state, so what is configured here is what the library sees.

The library under test is ``TAVIX_LIBRARY`` or, failing that, the first
build folder of this repository that holds one.

``Instrument`` is the tests' fixture, shaped as the C++ tests' one: an
instrument with its serial, firmware text and stream rate, its wire log,
scripted answers and faults. ``Simulator`` holds the rest of the control API
(the bus, the instruments' configuration by id).
"""

import ctypes
import os
import sys
import time
from typing import Callable, Iterable, List, NamedTuple, Optional, Sequence

HERE = os.path.dirname(os.path.abspath(__file__))
BINDING_ROOT = os.path.dirname(HERE)
REPO_ROOT = os.path.dirname(os.path.dirname(BINDING_ROOT))
HEADER = os.path.join(REPO_ROOT, "include", "TAVIXConnect.h")

if BINDING_ROOT not in sys.path:
    sys.path.insert(0, BINDING_ROOT)

import tavix  # noqa: E402  (needs the path above)

SIM_FILE = "tavixsim.dll" if sys.platform == "win32" else "libtavixsim.so"
DEFAULT_SERIAL = "TVX00001"
FLASH_SIZE = 0x20000

FAULT_NO_ANSWER = 1
FAULT_LATE_ANSWER = 2
FAULT_STATUS = 3
FAULT_BAD_SYNC = 4
FAULT_BAD_ECHO = 5
FAULT_SHORT_ANSWER = 6
FAULT_WRITE_ERROR = 7

LOG_WRITE = 1
LOG_READ = 2
LOG_POLICY = 3
PIPE_TRANSFER_TIMEOUT = 0x03
LOG_INIT = 6
LOG_FREE = 7


def library_path() -> str:
    """Path of the TAVIXConnect library under test."""
    if os.environ.get(tavix._native.ENV_VAR):
        return os.path.abspath(os.environ[tavix._native.ENV_VAR])
    for build in ("build", "build-py", "build-found"):
        candidate = os.path.join(REPO_ROOT, build, "bin", tavix._native.library_file_name())
        if os.path.exists(candidate):
            return candidate
    raise RuntimeError("no TAVIXConnect library to test: build it and set %s" % tavix._native.ENV_VAR)


class LogEntry(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int),
        ("pipe", ctypes.c_int),
        ("length", ctypes.c_int),
        ("policy", ctypes.c_uint),
        ("value", ctypes.c_uint),
        ("data", ctypes.c_ubyte * 64),
    ]


class Logged(NamedTuple):
    kind: int
    pipe: int
    data: bytes
    policy: int
    value: int


_PROTOTYPES = {
    "tavixsim_reset": [],
    "tavixsim_reset_default": [],
    "tavixsim_attach": [ctypes.c_char_p],
    "tavixsim_unplug": [ctypes.c_int],
    "tavixsim_replug": [ctypes.c_int],
    "tavixsim_count": [],
    "tavixsim_device_path": [ctypes.c_int, ctypes.c_char_p, ctypes.c_int],
    "tavixsim_set_version_text": [ctypes.c_int, ctypes.c_int, ctypes.c_char_p],
    "tavixsim_get_mode": [ctypes.c_int],
    "tavixsim_set_mode": [ctypes.c_int, ctypes.c_int],
    "tavixsim_set_stream_rate": [ctypes.c_int, ctypes.c_uint],
    "tavixsim_flood_measurements": [ctypes.c_int, ctypes.c_int],
    "tavixsim_set_probe_count": [ctypes.c_int, ctypes.c_int],
    "tavixsim_set_plugin_serials": [ctypes.c_int, ctypes.c_char_p],
    "tavixsim_set_controller_serial": [ctypes.c_int, ctypes.c_char_p],
    "tavixsim_inject": [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int],
    "tavixsim_script_answer": [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_int],
    "tavixsim_clear_script": [ctypes.c_int],
    "tavixsim_set_fault": [ctypes.c_int] * 5,
    "tavixsim_set_fault_text": [ctypes.c_int, ctypes.c_char_p],
    "tavixsim_clear_faults": [ctypes.c_int],
    "tavixsim_log_count": [ctypes.c_int],
    "tavixsim_log_get": [ctypes.c_int, ctypes.c_int, ctypes.POINTER(LogEntry)],
    "tavixsim_log_clear": [ctypes.c_int],
    "tavixsim_writes": [ctypes.c_int],
    "tavixsim_flash_read": [ctypes.c_int, ctypes.c_uint, ctypes.c_char_p, ctypes.c_int],
    "tavixsim_set_bootloader_version": [ctypes.c_int, ctypes.c_int, ctypes.c_int],
    "tavixsim_set_updated_firmware_text": [ctypes.c_int, ctypes.c_char_p],
    "tavixsim_set_silent_bootloader": [ctypes.c_int, ctypes.c_int],
}


def packet(*data: int) -> bytes:
    """A 64-byte packet that starts with these bytes (the rest zero)."""
    return bytes(data) + bytes(64 - len(data))


def status_packet(code: int, text: str = "") -> bytes:
    """The instrument's status packet: A5 EC code, its text from byte 6."""
    return (bytes([0xA5, 0xEC, code, 0, 0, 0]) + text.encode("latin-1"))[:64].ljust(64, b"\0")


def bootloader_frame(content: bytes) -> bytes:
    """A bootloader answer frame tunnelled in 64-byte packets (as the instrument sends it)."""
    crc = tavix.hexfile.crc16_xmodem(content)
    body = bytearray([0x01])
    for byte in bytes(content) + bytes([crc & 0xFF, crc >> 8]):
        if byte in (0x01, 0x04, 0x10):
            body.append(0x10)
        body.append(byte)
    body.append(0x04)
    packets = b""
    for offset in range(0, len(body), 61):
        packets += (b"\xa5\xfe\xfe" + bytes(body[offset : offset + 61])).ljust(64, b"\0")
    return packets


class Simulator:
    """The simulator's control functions; every failing call raises RuntimeError."""

    def __init__(self, bin_dir: str) -> None:
        path = os.path.join(bin_dir, SIM_FILE)
        self.lib = ctypes.CDLL(path, mode=getattr(ctypes, "RTLD_GLOBAL", 0))
        for name, argtypes in _PROTOTYPES.items():
            function = getattr(self.lib, name)
            function.argtypes = argtypes
            function.restype = ctypes.c_int

    def call(self, name: str, *args) -> int:
        """Calls tavixsim_<name>; raises RuntimeError when it fails."""
        result = getattr(self.lib, "tavixsim_" + name)(*args)
        if result < 0:
            raise RuntimeError("tavixsim_%s%r failed" % (name, args))
        return result

    # bus
    def reset(self) -> None:
        self.call("reset")

    def reset_default(self) -> None:
        self.call("reset_default")

    def attach(self, serial: str, firmware: Optional[str] = "0.1.4") -> int:
        device = self.call("attach", serial.encode())
        if firmware is not None:
            self.set_version_text(device, 2, firmware)
        return device

    def unplug(self, device: int) -> None:
        self.call("unplug", device)

    def count(self) -> int:
        return self.call("count")

    # configuration
    def set_version_text(self, device: int, index: int, text: str) -> None:
        self.call("set_version_text", device, index, text.encode())

    def mode(self, device: int) -> int:
        return self.call("get_mode", device)

    def set_stream_rate(self, device: int, per_second: int) -> None:
        self.call("set_stream_rate", device, per_second)

    def flood(self, device: int, count: int) -> None:
        self.call("flood_measurements", device, count)

    def set_probe_count(self, device: int, count: int) -> None:
        self.call("set_probe_count", device, count)

    def set_controller_serial(self, device: int, serial: str) -> None:
        self.call("set_controller_serial", device, serial.encode())

    def set_plugin_serials(self, device: int, serials: str) -> None:
        self.call("set_plugin_serials", device, serials.encode())

    # traffic
    def inject(self, device: int, pipe: int, data: bytes) -> None:
        self.call("inject", device, pipe, bytes(data), len(data))

    def device_path(self, device: int) -> str:
        buffer = ctypes.create_string_buffer(1024)
        self.call("device_path", device, buffer, len(buffer))
        return buffer.value.decode()

    # firmware image
    def flash(self, device: int, address: int, length: int) -> bytes:
        buffer = ctypes.create_string_buffer(length)
        self.call("flash_read", device, address, buffer, length)
        return buffer.raw

    def set_bootloader_version(self, device: int, major: int, minor: int) -> None:
        self.call("set_bootloader_version", device, major, minor)

    def set_updated_firmware_text(self, device: int, text: str) -> None:
        self.call("set_updated_firmware_text", device, text.encode())

    def set_silent_bootloader(self, device: int, silent: bool) -> None:
        """Whether the bootloader ignores the application's packets (no answer) or refuses them (a status)."""
        self.call("set_silent_bootloader", device, int(silent))


_simulator: Optional[Simulator] = None


def simulator() -> Simulator:
    """The simulator, loaded once, and TAVIXConnect loaded beside it."""
    global _simulator
    if _simulator is None:
        path = library_path()
        _simulator = Simulator(os.path.dirname(path))
        tavix.load_library(path)
    return _simulator


class Instrument:
    """One simulated instrument, the fixture of the C++ tests (tavixtest::SimInstrument) in Python.

    Attached with a serial and firmware version text (text 2), its measurement
    stream at ``stream_rate`` per second (0: nothing arrives on IN 0x82 unless
    a test puts it there), alone on a fresh bus unless ``fresh_bus`` is False.
    ``close()``, or the end of a ``with`` block, disarms the faults left armed;
    the instrument stays attached until the next fresh bus.
    """

    def __init__(
        self, serial: str = "TST0001", firmware: str = "0.1.4", stream_rate: int = 0, fresh_bus: bool = True
    ) -> None:
        self.sim = simulator()
        if fresh_bus:
            self.sim.reset()
        self.id = self.sim.attach(serial, firmware)
        self.sim.set_stream_rate(self.id, stream_rate)
        self.path = self.sim.device_path(self.id)

    def __enter__(self) -> "Instrument":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        self.clear_faults()

    # wire log
    def log(self, kind: int = 0, pipe: int = 0) -> List[Logged]:
        """Entries of one kind (0: all) and pipe (0: all) since attaching or the last clear_log()."""
        entries = []
        for index in range(self.sim.call("log_count", self.id)):
            entry = LogEntry()
            self.sim.call("log_get", self.id, index, ctypes.byref(entry))
            if kind in (0, entry.kind) and pipe in (0, entry.pipe):
                data = bytes(entry.data[: max(entry.length, 0)])
                entries.append(Logged(entry.kind, entry.pipe, data, entry.policy, entry.value))
        return entries

    def writes(self) -> List[bytes]:
        """The packets the host wrote on OUT 0x01, in order."""
        return [e.data for e in self.log(LOG_WRITE, 0x01)]

    def write_count(self) -> int:
        """How many packets the host wrote on OUT 0x01."""
        return self.sim.call("writes", self.id)

    def clear_log(self) -> None:
        self.sim.call("log_clear", self.id)

    # scripted answers
    def script_answer(self, packets: Iterable[bytes], also_execute: bool = False) -> None:
        """The next request is answered with these 64-byte packets (none: no answer at all)."""
        data = b"".join(packets)
        assert len(data) % 64 == 0
        self.sim.call("script_answer", self.id, data, len(data) // 64, int(also_execute))

    def clear_script(self) -> None:
        """Drops the scripted answers not used yet."""
        self.sim.call("clear_script", self.id)

    # faults
    def arm_fault(self, kind: int, value: int = 0, extra: int = 0, count: int = 1) -> None:
        """Arms a FAULT_* for the next ``count`` requests (write errors: ``count`` packets from the ``value``-th)."""
        self.sim.call("set_fault", self.id, kind, value, extra, count)

    def set_fault_text(self, text: str) -> None:
        self.sim.call("set_fault_text", self.id, text.encode())

    def clear_faults(self) -> None:
        self.sim.call("clear_faults", self.id)


def wait_until(condition: Callable[[], bool], attempts: int = 400, interval: float = 0.005) -> bool:
    """Polls a condition a bounded number of times; True as soon as it holds."""
    for _ in range(attempts):
        if condition():
            return True
        time.sleep(interval)
    return condition()


def measurement_packet(timestamp: int, flag1: bool, flag2: bool, values: Sequence[int]) -> bytes:
    """A measurement packet as the instrument sends it on IN 0x82."""
    body = bytes([0xA5, 0x00, 0x00]) + timestamp.to_bytes(8, "big") + bytes([int(flag1), int(flag2)])
    body += b"".join((v & 0xFFFFFFFF).to_bytes(4, "big") for v in values)
    return body.ljust(64, b"\0")


def event_packet(kind: int, sub: int, timestamp: int, payload: Iterable[int]) -> bytes:
    """An event packet: class, sub-class, time stamp, payload from byte 11."""
    body = bytes([0xA5, kind, sub]) + timestamp.to_bytes(8, "big") + bytes(payload)
    return body[:64].ljust(64, b"\0")
