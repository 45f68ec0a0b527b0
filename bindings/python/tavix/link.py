"""The link to an instrument, and the library calls that need no link.

Every library function is called through the prototype table of
:mod:`tavix._native`, which checks each argument against the C type the
library takes and raises ``ValueError`` naming the valid range before
anything is called.

A :class:`Link` may be used from several threads at once, as the library
allows: commands (one at a time per link; a second gets :class:`TAVIXBusy`),
queue reads and the management calls. :meth:`Link.close` may come from any
thread at any time: calls that start afterwards raise
:class:`LinkClosedError`; calls already in the library are let finish (a
command waiting for its answer is ended at once by disconnecting) before the
link is destroyed, so no call ever uses a destroyed link.

A sequence of commands that must not be interleaved with other threads'
(a firmware update) runs inside :meth:`Link.exclusive`: meanwhile the other
threads' commands raise :class:`TAVIXBusy` without reaching the instrument.
"""

import contextlib
import ctypes
import importlib
import os
import threading
import time
from dataclasses import dataclass
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Generic,
    Iterator,
    List,
    Optional,
    Sequence,
    Tuple,
    TypeVar,
    Union,
)

from . import _native, _protocol
from .errors import LinkClosedError, Status, TAVIXBusy, TAVIXError, check_status, error_for
from .records import (
    ApplicationCheck,
    BootloaderVersion,
    BoreDiameter,
    CalibrationInUse,
    CalibratorBounds,
    DeviceChange,
    Event,
    HeaterTemperature,
    LibraryVersion,
    MEASUREMENT_DTYPE_SPEC,
    Measurement,
    PositionCalibration,
    PositionSettings,
    ProbeCount,
    QueryResult,
    Readiness,
    ServiceDate,
    Setting,
    Settings,
    SystemStatus,
    Unit,
    VersionTexts,
)

if TYPE_CHECKING:  # imported when flashing: the firmware module uses Link
    from .firmware import FlashResult, Progress
    from .hexfile import HexRecord

T = TypeVar("T")
PathLike = Union[str, "os.PathLike[str]"]

_SERIAL_BUFFER = 64
_TEXT_BUFFER = 64


def load_library(path: Optional[PathLike] = None) -> _native.Library:
    """Loads TAVIXConnect (once per process) and returns the loaded library.

    ``path`` names the library file or a folder holding it (on Windows also
    a distribution folder with ``bin/x64`` and ``bin/x86``); without it
    ``TAVIX_LIBRARY`` is used, then the package folder, then the system's
    library search.
    """
    return _native.load(os.fspath(path) if path is not None else None)


def _text(buffer: "ctypes.Array[ctypes.c_char]") -> str:
    return buffer.value.decode("latin-1")


# ---------------------------------------------------------------------------
# numpy, when it is there
# ---------------------------------------------------------------------------

_numpy: Any = None
_numpy_checked = False


def numpy_module() -> Any:
    """numpy if it can be imported, else None (looked for once)."""
    global _numpy, _numpy_checked
    if not _numpy_checked:
        try:
            # Imported by name, so that the binding type-checks the same with numpy or without it.
            _numpy = importlib.import_module("numpy")
        except ImportError:
            _numpy = None
        _numpy_checked = True
    return _numpy


def measurement_dtype() -> Any:
    """The numpy dtype of a measurement: the fields of :class:`Measurement` at the header's offsets (32 bytes)."""
    numpy = numpy_module()
    if numpy is None:
        raise ImportError("numpy is not installed")
    return numpy.dtype(MEASUREMENT_DTYPE_SPEC)


# ---------------------------------------------------------------------------
# Functions without a link
# ---------------------------------------------------------------------------


def library_version() -> LibraryVersion:
    """The library's version (major, minor, build, revision)."""
    parts = [ctypes.c_int() for _ in range(4)]
    load_library().call("tavix_get_library_version", *[ctypes.byref(p) for p in parts])
    return LibraryVersion(*[p.value for p in parts])


def find_devices() -> List[str]:
    """Serial numbers of the attached instruments, in device-index order."""
    lib = load_library()
    size = 1024
    while True:
        buffer = ctypes.create_string_buffer(size)
        count = check_status(lib.call("tavix_find_devices", buffer, size), "tavix_find_devices")
        # Each serial takes at most 49 characters plus a separator.
        if count * 50 < size:
            text = _text(buffer)
            return text.split(",") if text else []
        size = count * 50 + 1


def num_attached() -> int:
    """Number of attached instruments."""
    return check_status(load_library().call("tavix_get_num_attached"), "tavix_get_num_attached")


def watch_devices(
    interval: float = 0.25,
    *,
    duration: Optional[float] = None,
    stop: Optional[threading.Event] = None,
    initial: bool = True,
) -> Iterator[DeviceChange]:
    """Yields instruments as they arrive and are removed, by serial number.

    Polls the list of attached instruments every ``interval`` seconds and
    yields a :class:`DeviceChange` ("arrived" or "removed") for each serial
    that appeared in or left it. With ``initial`` the instruments attached
    at the start come first, as arrivals. It ends when ``duration`` seconds
    have passed, when ``stop`` is set (checked at every poll, and it cuts
    the wait short), or when the caller stops iterating; without either
    bound only the caller ends it. An instrument unplugged and plugged in
    again between two polls is not seen.
    """
    if interval <= 0:
        raise ValueError("interval must be more than 0 seconds, got %r" % (interval,))
    deadline = None if duration is None else time.monotonic() + duration
    known: List[str] = find_devices()
    if initial:
        for serial in known:
            yield DeviceChange(DeviceChange.ARRIVED, serial)
    while True:
        wait = interval
        if deadline is not None:
            wait = min(wait, deadline - time.monotonic())
            if wait <= 0:
                return
        if stop is not None:
            if stop.wait(wait):
                return
        else:
            time.sleep(wait)
        current = find_devices()
        for serial in known:
            if serial not in current:
                yield DeviceChange(DeviceChange.REMOVED, serial)
        for serial in current:
            if serial not in known:
                yield DeviceChange(DeviceChange.ARRIVED, serial)
        known = current


def retry_busy(function: Callable[..., T], *args: Any, attempts: int = 50, interval: float = 0.01, **kwargs: Any) -> T:
    """Calls ``function(*args, **kwargs)``, retrying while it raises :class:`TAVIXBusy`.

    At most ``attempts`` calls, ``interval`` seconds apart; the last
    ``TAVIXBusy`` is raised when all of them found the link busy.
    """
    if attempts < 1:
        raise ValueError("attempts must be at least 1, got %r" % (attempts,))
    for attempt in range(attempts):
        try:
            return function(*args, **kwargs)
        except TAVIXBusy:
            if attempt + 1 == attempts:
                raise
            time.sleep(interval)
    raise AssertionError("not reached")


# ---------------------------------------------------------------------------
# The link
# ---------------------------------------------------------------------------

_OPEN, _CLOSING, _CLOSED = range(3)

# The functions of a link that go on for other threads while one thread holds the link
# (Link.exclusive): the queues, the connection state, disconnecting, the time-outs, the
# device-change registration and the texts kept by the link. Everything else (the commands,
# connecting, selecting) is held back.
_ALONGSIDE = frozenset({
    "tavix_probe_get_queue_count", "tavix_probe_dequeue_reading", "tavix_probe_get_latest_reading",
    "tavix_probe_flush_queue", "tavix_probe_set_max_queue_length",
    "tavix_event_get_queue_count", "tavix_event_dequeue", "tavix_event_get_latest",
    "tavix_event_flush_queue", "tavix_event_set_max_queue_length",
    "tavix_is_connected", "tavix_disconnect", "tavix_set_read_timeout", "tavix_set_write_timeout",
    "tavix_register_for_events", "tavix_unregister_for_events", "tavix_get_selected_serial",
    "tavix_get_last_err_desc",
})  # fmt: skip
# The described queries by their field-table group (tavix._protocol, generated from the protocol's
# description): Link.query calls any of them by its group.
_QUERIES = {query[2]: query for query in _protocol.QUERIES}
_EMPTY_MEASUREMENTS = (Status.QUEUE_EMPTY, Status.NO_MEASUREMENT)
_EMPTY_EVENTS = (Status.QUEUE_EMPTY, Status.NO_EVENT)

R = TypeVar("R")


@dataclass(frozen=True)
class _Queue(Generic[R]):
    """One of the link's two record queues as the library exports it: the
    functions of its family, the native record, its conversion, and the
    statuses that mean "nothing there" (an empty queue, nothing received yet).
    The measurement and the event queue are served by the same methods."""

    count: str
    dequeue: str
    latest: str
    flush: str
    set_length: str
    record: Callable[[], Any]
    convert: Callable[[Any], R]
    empty: Tuple[int, ...]
    none_yet: int


_MEASUREMENTS: "_Queue[Measurement]" = _Queue(
    "tavix_probe_get_queue_count",
    "tavix_probe_dequeue_reading",
    "tavix_probe_get_latest_reading",
    "tavix_probe_flush_queue",
    "tavix_probe_set_max_queue_length",
    _native.TAVIXProbeMeasurement,
    Measurement.from_native,
    _EMPTY_MEASUREMENTS,
    Status.NO_MEASUREMENT,
)
_EVENTS: "_Queue[Event]" = _Queue(
    "tavix_event_get_queue_count",
    "tavix_event_dequeue",
    "tavix_event_get_latest",
    "tavix_event_flush_queue",
    "tavix_event_set_max_queue_length",
    _native.TAVIXEvent,
    Event.from_native,
    _EMPTY_EVENTS,
    Status.NO_EVENT,
)


class RecordStream(Iterator[T]):
    """The records of :meth:`Link.measurements` or :meth:`Link.events` as they arrive, oldest first: an
    iterator that says how it ended.

    Attributes:
        received: how many records it has yielded.
        ended: ``None`` while it runs (and after the caller stopped iterating early or a call raised),
            ``"count"`` once it has yielded ``count`` records, ``"timeout"`` once none came for
            ``timeout`` seconds.
        timed_out: ``ended == "timeout"``: it ended because nothing came in time, maybe
            before ``count`` records.

    An error of the link (it was closed, the queue could not be read) is raised from the iteration,
    as from the call it comes from.
    """

    COUNT = "count"
    TIMEOUT = "timeout"

    def __init__(
        self, take: Callable[[], Optional[T]], count: Optional[int], timeout: Optional[float], poll_interval: float
    ) -> None:
        self._take = take
        self._count = count
        self._timeout = timeout
        self._poll_interval = poll_interval
        self._idle_since: Optional[float] = None  # from the first request for a record
        self.received = 0
        self.ended: Optional[str] = None
        if count is not None and count <= 0:
            self.ended = self.COUNT

    @property
    def timed_out(self) -> bool:
        return self.ended == self.TIMEOUT

    def __iter__(self) -> "RecordStream[T]":
        return self

    def __next__(self) -> T:
        if self.ended is not None:
            raise StopIteration
        if self._idle_since is None:
            self._idle_since = time.monotonic()
        while True:
            item = self._take()
            if item is not None:
                self.received += 1
                self._idle_since = time.monotonic()
                if self._count is not None and self.received >= self._count:
                    self.ended = self.COUNT
                return item
            if self._timeout is not None and time.monotonic() - self._idle_since >= self._timeout:
                self.ended = self.TIMEOUT
                raise StopIteration
            time.sleep(self._poll_interval)


class Link:
    """One link to an instrument.

    Creating a ``Link`` opens it, selects an instrument (by serial number, by
    position in :func:`find_devices`, or the first one) and connects to it,
    or raises: :class:`TAVIXNotFound` (also a ``LookupError``) when no such
    instrument is attached, :class:`TAVIXTimeout` (also a ``TimeoutError``)
    when it does not answer, :class:`TAVIXError` for the other failures; a
    link that could not be connected is closed again. Used as a context
    manager it disconnects and closes on exit::

        with Link("TVX00001", read_timeout_ms=500) as link:
            link.move_to_step(1200)

    Without ``with``, call :meth:`close` when done. ``connect=False`` opens
    and selects without connecting (call :meth:`connect` later, or enter a
    ``with`` block, which connects a link that is not connected).
    """

    def __init__(
        self,
        serial: Optional[str] = None,
        index: Optional[int] = None,
        *,
        read_timeout_ms: Optional[int] = None,
        write_timeout_ms: Optional[int] = None,
        library: Optional[PathLike] = None,
        connect: bool = True,
    ) -> None:
        if serial is not None and index is not None:
            raise ValueError("select an instrument by serial or by index, not both")
        self._state = _CLOSED  # until opened, for __del__ and close
        self._lib = load_library(library)
        self._cond = threading.Condition(threading.Lock())
        self._in_flight = 0
        self._holder: Optional[int] = None  # the thread that holds the link (exclusive), by its ident
        self._dequeue_into = self._lib.address_function(_MEASUREMENTS.dequeue)
        self._handle_ref = ctypes.c_void_p()
        check_status(self._lib.call("tavix_open", ctypes.byref(self._handle_ref)), "tavix_open")
        self._handle: Optional[int] = self._handle_ref.value
        self._state = _OPEN
        try:
            if serial is not None:
                self.select_serial(serial)
            elif index is not None:
                self.select_index(index)
            if read_timeout_ms is not None:
                self.set_read_timeout(read_timeout_ms)
            if write_timeout_ms is not None:
                self.set_write_timeout(write_timeout_ms)
            if connect:
                self.connect()
        except BaseException:
            self.close()
            raise

    # -- calling the library -------------------------------------------------

    def _begin(self, operation: str) -> Optional[int]:
        """Counts a call in and gives the handle (as ctypes reads a TAVIXLink*: None for a null one);
        raises LinkClosedError once the link is closing or closed, TAVIXBusy for a command while
        another thread holds the link."""
        with self._cond:
            if self._state != _OPEN:
                raise LinkClosedError(operation)
            if self._holder is not None and operation not in _ALONGSIDE and self._holder != threading.get_ident():
                raise TAVIXBusy(Status.BUSY, operation)
            self._in_flight += 1
            return self._handle

    def _end(self) -> None:
        with self._cond:
            self._in_flight -= 1
            if self._in_flight == 0 and self._state == _CLOSING:
                self._cond.notify_all()

    def _status(self, name: str, *args: Any) -> int:
        """Calls a function of the link and returns its status as it is."""
        handle = self._begin(name)
        try:
            return self._lib.call(name, handle, *args)
        finally:
            self._end()

    def _call(self, name: str, *args: Any) -> int:
        """Calls a function of the link; raises the error of a failed status."""
        handle = self._begin(name)
        try:
            status = self._lib.call(name, handle, *args)
            if status < 0:
                text = self._device_text(handle) if status == Status.DEVICE_MESSAGE else None
                raise error_for(status, name, text)
            return status
        finally:
            self._end()

    def _device_text(self, handle: Optional[int]) -> str:
        buffer = ctypes.create_string_buffer(_TEXT_BUFFER)
        self._lib.call("tavix_get_last_err_desc", handle, buffer, len(buffer))
        return _text(buffer)

    # -- lifetime ------------------------------------------------------------

    @property
    def handle(self) -> Optional[int]:
        """The raw TAVIXLink* (None once closed), for calling the library directly.

        A call made with it does not keep :meth:`close` from destroying the link.
        """
        return self._handle if self._state == _OPEN else None

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has begun."""
        return self._state != _OPEN

    def close(self) -> None:
        """Destroys the link (disconnecting it first); calling it again does nothing.

        Safe from any thread while others call the link: new calls raise
        :class:`LinkClosedError` from now on; a command waiting for its answer
        is ended by disconnecting (it fails with TAVIX_ERR_LINK_CLOSED or
        TAVIX_ERR_NOT_CONNECTED), and close returns once every call in the
        library has returned and the link is destroyed. A second thread that
        closes meanwhile waits for the first.
        """
        with self._cond:
            if self._state == _CLOSED:
                return
            if self._state == _CLOSING:
                while self._state != _CLOSED:
                    self._cond.wait()
                return
            self._state = _CLOSING
            busy = self._in_flight > 0
        try:
            if busy:
                self._lib.call("tavix_disconnect", self._handle)
            with self._cond:
                while self._in_flight:
                    self._cond.wait()
            status = self._lib.call("tavix_close", ctypes.byref(self._handle_ref))
        finally:
            with self._cond:
                self._state = _CLOSED
                self._handle = None
                self._cond.notify_all()
        check_status(status, "tavix_close")

    @contextlib.contextmanager
    def exclusive(self) -> Iterator["Link"]:
        """Holds the link for this thread for the length of a ``with`` block.

        Meanwhile a command, :meth:`connect` or a selection from another
        thread raises :class:`TAVIXBusy` at once, without reaching the
        library or the instrument, as when a command of this link is running;
        the queues, :attr:`connected`, :meth:`disconnect`, the time-outs and
        :meth:`close` go on as usual. A command another thread started
        before the block runs to its end (a command of the block meanwhile
        gets ``TAVIXBusy``: retry it). A block inside a block of the same
        thread is part of it; one while another thread holds the link raises
        ``TAVIXBusy``. Calls made with the raw :attr:`handle` are not held::

            with link.exclusive():
                link.set_position_set(5)
                link.move_to_position(2)
        """
        me = threading.get_ident()
        with self._cond:
            if self._state != _OPEN:
                raise LinkClosedError("Link.exclusive")
            if self._holder is not None and self._holder != me:
                raise TAVIXBusy(Status.BUSY, "Link.exclusive")
            outermost = self._holder is None
            self._holder = me
        try:
            yield self
        finally:
            if outermost:
                with self._cond:
                    self._holder = None

    def __del__(self) -> None:
        # No call can be in flight: every call holds a reference to the link.
        try:
            if getattr(self, "_state", _CLOSED) == _OPEN and self._handle_ref.value is not None:
                self._state = _CLOSED
                self._lib.call("tavix_close", ctypes.byref(self._handle_ref))
        except Exception:
            pass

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

    def __repr__(self) -> str:
        if self.closed:
            return "<tavix.Link closed>"
        try:
            return "<tavix.Link %s>" % ("connected" if self.connected else "not connected")
        except TAVIXError:
            return "<tavix.Link closed>"

    def last_error_text(self) -> str:
        """The text the instrument sent with its last error (after status -305)."""
        handle = self._begin("tavix_get_last_err_desc")
        try:
            return self._device_text(handle)
        finally:
            self._end()

    # -- selection and notifications ---------------------------------------

    def select_index(self, index: int) -> None:
        """Selects the instrument at this position of :func:`find_devices` (resolved at connection)."""
        self._call("tavix_select_index", index)

    def select_serial(self, serial: str) -> None:
        """Selects the instrument with this serial number (compared in upper case)."""
        try:
            text = serial.upper().encode("latin-1")
        except UnicodeEncodeError:
            raise ValueError("a serial number is Latin-1 text, got %r" % (serial,)) from None
        self._call("tavix_select_serial", text)

    def selected_serial(self) -> str:
        """Serial number of the selected instrument; ``TAVIXError`` (-1) when it is not attached."""
        buffer = ctypes.create_string_buffer(_SERIAL_BUFFER)
        self._call("tavix_get_selected_serial", buffer, len(buffer))
        return _text(buffer)

    def register_for_events(self, window: int) -> None:
        """Has the system send device-change messages to this window handle."""
        limit = 2 ** _native.interpreter_bits() - 1
        if isinstance(window, bool) or not isinstance(window, int) or not 0 <= window <= limit:
            raise ValueError("window must be a window handle from 0 to %d, got %r" % (limit, window))
        self._call("tavix_register_for_events", ctypes.c_void_p(window))

    def unregister_for_events(self) -> None:
        self._call("tavix_unregister_for_events")

    # -- connection ----------------------------------------------------------

    def connect(self) -> None:
        """Connects to the selected instrument and reads its firmware version (again, on a connected link).

        Raises :class:`TAVIXNotFound` when the selected instrument is not
        attached, :class:`TAVIXTimeout` when it does not answer the version
        query, :class:`TAVIXError` for the other failures (-5: another link
        or program has it open).
        """
        self._call("tavix_connect")

    def disconnect(self) -> None:
        self._call("tavix_disconnect")

    @property
    def connected(self) -> bool:
        status = self._status("tavix_is_connected")
        if status == Status.NOT_CONNECTED:
            return False
        check_status(status, "tavix_is_connected")
        return True

    def version_texts(self) -> VersionTexts:
        """The instrument's four version texts (text2 is the firmware version)."""
        buffers = [ctypes.create_string_buffer(_TEXT_BUFFER) for _ in range(4)]
        self._call("tavix_get_version", *buffers)
        return VersionTexts(*[_text(b) for b in buffers])

    @property
    def firmware_version(self) -> str:
        """The firmware version text, e.g. "0.1.4"."""
        buffer = ctypes.create_string_buffer(_TEXT_BUFFER)
        self._call("tavix_get_version", None, None, buffer, None)
        return _text(buffer)

    def set_write_timeout(self, milliseconds: int) -> None:
        """Transfer time-out of the OUT pipes, 0 to 2147483647 ms."""
        self._call("tavix_set_write_timeout", milliseconds)

    def set_read_timeout(self, milliseconds: int) -> None:
        """How long a command waits for its response, 0 to 2147483647 ms."""
        self._call("tavix_set_read_timeout", milliseconds)

    # -- measurements --------------------------------------------------------

    def measurement_count(self) -> int:
        return self._call(_MEASUREMENTS.count)

    def next_measurement(self) -> Optional[Measurement]:
        """The oldest queued measurement, removed from the queue; None when the queue is empty."""
        return self._take(_MEASUREMENTS, _MEASUREMENTS.dequeue, _MEASUREMENTS.empty)

    def read_measurements(self, count: int, *, as_array: Optional[bool] = None) -> Any:
        """Takes up to ``count`` queued measurements from the queue, oldest first, without waiting.

        Returns a numpy structured array (dtype :func:`measurement_dtype`:
        fields ``timeStamp``, ``flag1``, ``flag2``, ``value1``..``value4``)
        when numpy is installed, else a list of :class:`Measurement`; fewer
        than ``count`` (maybe none) when the queue holds fewer.
        ``as_array=True`` insists on the array (ImportError without numpy),
        ``False`` asks for the list.

        A failure after some measurements were taken returns those; the
        next call reports it.
        """
        if isinstance(count, bool) or not isinstance(count, int) or not 0 <= count <= _native.INT32_MAX:
            raise ValueError("count must be an integer from 0 to %d, got %r" % (_native.INT32_MAX, count))
        numpy = numpy_module() if as_array is not False else None
        if as_array and numpy is None:
            raise ImportError("read_measurements(as_array=True) needs numpy")
        size = ctypes.sizeof(_native.TAVIXProbeMeasurement)
        if numpy is not None:
            array = numpy.empty(count, dtype=measurement_dtype())
            base = array.ctypes.data
        else:
            records = (_native.TAVIXProbeMeasurement * count)()
            base = ctypes.addressof(records)
        dequeue = self._dequeue_into
        taken = 0
        status = 0
        handle = self._begin(_MEASUREMENTS.dequeue)
        try:
            while taken < count:
                status = dequeue(handle, base + taken * size)
                if status < 0:
                    break
                taken += 1
        finally:
            self._end()
        if status < 0 and status not in _EMPTY_MEASUREMENTS and taken == 0:
            check_status(status, _MEASUREMENTS.dequeue)
        if numpy is not None:
            return array[:taken].copy() if taken < count else array
        return [Measurement.from_native(records[i]) for i in range(taken)]

    def latest_measurement(self) -> Optional[Measurement]:
        """The newest measurement received (it stays queued); None before the first one."""
        return self._take(_MEASUREMENTS, _MEASUREMENTS.latest, (_MEASUREMENTS.none_yet,))

    def flush_measurements(self) -> None:
        self._call(_MEASUREMENTS.flush)

    def set_measurement_queue_length(self, length: int) -> None:
        """How many measurements are kept before the oldest is dropped (60 on a new link; 0 to 4294967295)."""
        self._call(_MEASUREMENTS.set_length, length)

    def drain_measurements(self) -> List[Measurement]:
        """Every measurement queued now, oldest first."""
        return list(iter(self.next_measurement, None))

    def measurements(
        self, count: Optional[int] = None, timeout: Optional[float] = 1.0, poll_interval: float = 0.005
    ) -> "RecordStream[Measurement]":
        """Yields measurements as they arrive, oldest first.

        Stops after ``count`` measurements, or when none has arrived for
        ``timeout`` seconds (``None``: only ``count`` or the caller's
        ``break`` ends it). The iterator returned says which of the two
        ended it (:class:`RecordStream`: ``ended``, ``timed_out``,
        ``received``)::

            stream = link.measurements(count=100, timeout=2.0)
            values = [m.value1 for m in stream]
            if stream.timed_out:
                print("only %d measurements came" % stream.received)
        """
        return RecordStream(self.next_measurement, count, timeout, poll_interval)

    # -- events ----------------------------------------------------------------

    def event_count(self) -> int:
        return self._call(_EVENTS.count)

    def next_event(self) -> Optional[Event]:
        """The oldest queued event, removed from the queue; None when the queue is empty."""
        return self._take(_EVENTS, _EVENTS.dequeue, _EVENTS.empty)

    def latest_event(self) -> Optional[Event]:
        """The newest event received (it stays queued); None before the first one."""
        return self._take(_EVENTS, _EVENTS.latest, (_EVENTS.none_yet,))

    def flush_events(self) -> None:
        self._call(_EVENTS.flush)

    def set_event_queue_length(self, length: int) -> None:
        """How many events are kept before the oldest is dropped (60 on a new link; 0 to 4294967295)."""
        self._call(_EVENTS.set_length, length)

    def drain_events(self) -> List[Event]:
        """Every event queued now, oldest first."""
        return list(iter(self.next_event, None))

    def events(
        self, count: Optional[int] = None, timeout: Optional[float] = 1.0, poll_interval: float = 0.005
    ) -> "RecordStream[Event]":
        """Yields events as they arrive; stops, and says why, as :meth:`measurements` does."""
        return RecordStream(self.next_event, count, timeout, poll_interval)

    def _take(self, queue: "_Queue[R]", function: str, nothing: Tuple[int, ...]) -> Optional[R]:
        """One record read from a queue by `function` (its dequeue or its
        latest): None for the statuses in `nothing`, an error for the others."""
        record = queue.record()
        status = self._status(function, ctypes.byref(record))
        if status in nothing:
            return None
        check_status(status, function)
        return queue.convert(record)

    # -- calibrator motion and positions ---------------------------------------

    def abort_move(self) -> None:
        self._call("tavix_abort_move")

    def tune_calibrator(self) -> None:
        self._call("tavix_tune_calibrator")

    def move_to_length(self, length: float, unit: Unit = Unit.MILLIMETRE) -> None:
        """Starts a move to a length; returns when the instrument has accepted it."""
        self._call("tavix_move_to_length", length, int(Unit(unit)))

    def move_to_step(self, step: int) -> None:
        """Starts a move to a motor step (0 to 65535)."""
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
        first0, second0, first1, second1, first2, second2 = [v.value for v in values]
        return CalibratorBounds(first0, second0, first1, second1, first2, second2, steps.value)

    def position_set(self) -> int:
        """Number of the selected position set (4, 5 or 6)."""
        value = ctypes.c_uint8()
        self._call("tavix_get_position_set", ctypes.byref(value))
        return value.value

    def set_position_set(self, position_set: int) -> None:
        self._call("tavix_set_position_set", position_set)

    def calibrator_positions(self, position_set: int, unit: Unit = Unit.MILLIMETRE) -> List[float]:
        """The stored positions of set 4, 5 or 6 as lengths (set n holds n positions)."""
        values = (ctypes.c_double * max(6, _small(position_set)))()
        self._call("tavix_get_calibrator_positions", int(Unit(unit)), position_set, values)
        return list(values[:position_set])

    def calibrator_positions_steps(self, position_set: int) -> List[int]:
        """The stored positions of set 4, 5 or 6 as motor steps."""
        values = (ctypes.c_uint16 * max(6, _small(position_set)))()
        self._call("tavix_get_calibrator_positions_steps", position_set, values)
        return list(values[:position_set])

    def set_calibrator_position(
        self, position_set: int, position: int, value: float, unit: Unit = Unit.MILLIMETRE
    ) -> None:
        self._call("tavix_set_calibrator_position", position_set, position, value, int(Unit(unit)))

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
        self._call("tavix_calibration_start_auto_calibration", value)

    def set_bore_diameter(self, diameter: float) -> None:
        self._call("tavix_calibration_set_bore_diameter", diameter)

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
        self._call("tavix_get_calibrator_calibration",
                   ctypes.byref(v1), ctypes.byref(v2), ctypes.byref(flag), ctypes.byref(v4), ctypes.byref(v5))
        return CalibrationInUse(v1.value, v2.value, flag.value, v4.value, v5.value)

    def _position_calibration(self, name: str, *index: int) -> PositionCalibration:
        f1, v2, f3, v4, v5 = (ctypes.c_bool(), ctypes.c_int32(), ctypes.c_bool(), ctypes.c_int16(), ctypes.c_double())
        self._call(name, *index,
                   ctypes.byref(f1), ctypes.byref(v2), ctypes.byref(f3), ctypes.byref(v4), ctypes.byref(v5))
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
        """Selects the microphone-response code of a probe."""
        self._call("tavix_set_mic_response", probe, response)

    def reset_preamp(self) -> None:
        self._call("tavix_reset_preamp")

    def reset_defaults(self) -> None:
        """Resets every setting of the instrument to its default."""
        self._call("tavix_reset_defaults")

    def reset_setting(self, setting: Setting) -> None:
        """Resets one setting to its default."""
        self._call("tavix_reset_setting", int(Setting(setting)))

    def settings(self) -> Settings:
        record = _native.TAVIXSettings()
        self._call("tavix_get_settings", ctypes.byref(record))
        return Settings.from_native(record)

    # -- system and probe information ------------------------------------------------

    def plugin_serials(self) -> List[str]:
        """The plug-ins' serial numbers, as the instrument lists them (split at commas)."""
        buffer = ctypes.create_string_buffer(1024)
        self._call("tavix_get_plugin_serials", buffer, len(buffer))
        text = _text(buffer)
        return text.split(",") if text else []

    def controller_serial(self) -> str:
        buffer = ctypes.create_string_buffer(_SERIAL_BUFFER)
        self._call("tavix_get_controller_serial", buffer, len(buffer))
        return _text(buffer)

    def system_status(self) -> SystemStatus:
        out1, out7 = ctypes.c_bool(), ctypes.c_bool()
        out2, out3, out4 = ctypes.c_double(), ctypes.c_double(), ctypes.c_double()
        out5 = ctypes.c_int()
        out6, out8, out9 = ctypes.c_uint8(), ctypes.c_uint8(), ctypes.c_uint8()
        self._call("tavix_get_system_status", ctypes.byref(out1), ctypes.byref(out2), ctypes.byref(out3),
                   ctypes.byref(out4), ctypes.byref(out5), ctypes.byref(out6), ctypes.byref(out7),
                   ctypes.byref(out8), ctypes.byref(out9))
        return SystemStatus(out1.value, out2.value, out3.value, out4.value, out5.value, out6.value, out7.value,
                            out8.value, out9.value)

    @staticmethod
    def query_groups() -> List[str]:
        """The field-table groups of the protocol's data queries, in the description's order: what
        :meth:`query` takes."""
        return list(_QUERIES)

    def query(self, group: str) -> QueryResult:
        """Asks the instrument one of the protocol's data queries, named by its field-table group
        (:meth:`query_groups`: ``"systemStatus"``, ``"numberOfProbes"``, ``"bounds"``, ...), and returns its
        fields' values by their field-table names, as a :class:`QueryResult` (a mapping).

        The values are those of the typed method where there is one (``link.query("numberOfProbes")``
        holds the fields of :meth:`number_of_probes`); a query the description gains later is asked the
        same way. An unknown group raises ``ValueError`` naming the groups, before anything is sent; a
        failed query raises the :class:`TAVIXError` of its status, as the typed methods do.
        """
        query = _QUERIES.get(group) if isinstance(group, str) else None
        if query is None:
            raise ValueError("no query of group %r; the groups are %s" % (group, ", ".join(_QUERIES)))
        _, export, _, fields = query
        cells = [getattr(ctypes, ctype)() for _, _, ctype in fields]
        self._call(export, *[ctypes.byref(cell) for cell in cells])
        # The field-table name is the part of the field's id after its group.
        return QueryResult(group, [(identifier.partition(".")[2], cell.value)
                                   for (_, identifier, _), cell in zip(fields, cells)])  # fmt: skip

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
        self._call("tavix_set_heater_temperature", probe, temperature)

    def heater_temperature(self, probe: int) -> HeaterTemperature:
        t1, t2 = ctypes.c_double(), ctypes.c_double()
        self._call("tavix_get_heater_temperature", probe, ctypes.byref(t1), ctypes.byref(t2))
        return HeaterTemperature(t1.value, t2.value)

    def set_read_rate(self, rate: int) -> None:
        """Measurement rate of the instrument's stream, 0 to 4294967295 (0 stops it)."""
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
        data = bytes(record)
        buffer = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")
        self._call("tavix_btldr_program_app", buffer, len(data))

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
        self, source: "Union[PathLike, Sequence[HexRecord]]", progress: "Optional[Progress]" = None, **options: Any
    ) -> "FlashResult":
        """Writes a HEX file's firmware into the instrument: see :func:`tavix.firmware.flash_firmware`."""
        from .firmware import flash_firmware

        return flash_firmware(self, source, progress, **options)


def _small(value: Any) -> int:
    """A buffer length for a set number, whatever was passed (the call checks the value itself)."""
    return value if isinstance(value, int) and 0 <= value <= 0xFF else 0
