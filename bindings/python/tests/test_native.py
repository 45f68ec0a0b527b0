"""The ctypes layer against the public header, and the functions that need no link."""

import ctypes
import re
import unittest

import simulator
from simulator import HEADER, tavix
from tavix import _native

P = ctypes.POINTER
# C type in the header -> ctypes type the binding must declare.
C_TYPES = {
    "int32_t": ctypes.c_int32,
    "int": ctypes.c_int,
    "uint32_t": ctypes.c_uint32,
    "unsigned int": ctypes.c_uint,
    "double": ctypes.c_double,
    "char*": ctypes.c_char_p,
    "void*": ctypes.c_void_p,
    "TAVIXLink*": ctypes.c_void_p,
    "TAVIXLink**": P(ctypes.c_void_p),
    "TAVIXCalibratorUnit": ctypes.c_int,
    "TAVIXSettingValue": ctypes.c_int,
    "TAVIXEvent": _native.TAVIXEvent,
    "TAVIXEvent*": P(_native.TAVIXEvent),
    "TAVIXProbeMeasurement*": P(_native.TAVIXProbeMeasurement),
    "TAVIXSettings*": P(_native.TAVIXSettings),
    "TAVIXPositionSettings*": P(_native.TAVIXPositionSettings),
    "int*": P(ctypes.c_int),
    "bool*": P(ctypes.c_bool),
    "double*": P(ctypes.c_double),
    "uint8_t*": P(ctypes.c_uint8),
    "int16_t*": P(ctypes.c_int16),
    "uint16_t*": P(ctypes.c_uint16),
    "int32_t*": P(ctypes.c_int32),
    "unsigned short*": P(ctypes.c_ushort),
    "unsigned long long*": P(ctypes.c_ulonglong),
}


def read_header():
    with open(HEADER, encoding="utf-8") as stream:
        return stream.read()


def header_functions():
    """name -> (result type, [(parameter name, type)]) as declared in the public header."""
    text = read_header()
    functions = {}
    for result, name, params in re.findall(r"TAVIX_API\s+(\w+)\s+TAVIX_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", text):
        declared = []
        for param in params.split(","):
            param = " ".join(param.split())
            if param in ("", "void"):
                continue
            kind, parameter = re.match(r"^(.*?)\s*(\w+)$", param).groups()
            declared.append((parameter, kind.replace(" *", "*").strip()))
        functions[name] = (result, declared)
    return functions


def header_statuses():
    text = read_header()
    return {name: int(value) for name, value in re.findall(r"\b(TAVIX_(?:OK|ERR_\w+))\s*=\s*(-?\d+)", text)}


class HeaderMirrorTest(unittest.TestCase):
    def test_every_prototype_matches_the_header(self):
        declared = header_functions()
        self.assertEqual(len(declared), 88)
        self.assertEqual(sorted(declared), sorted(_native.PROTOTYPES))
        for name, (result, params) in declared.items():
            with self.subTest(function=name):
                restype, ours = _native.PROTOTYPES[name]
                self.assertIs(restype, C_TYPES[result])
                self.assertEqual([(p, C_TYPES[t]) for p, t in params], [(p, kind.ctype) for p, kind in ours])

    def test_status_table_matches_the_header(self):
        ours = {name: number for number, name, _ in tavix.STATUSES}
        self.assertEqual(ours, header_statuses())
        for name, number in ours.items():
            with self.subTest(status=name):
                self.assertEqual(tavix.status_name(number), name)
                self.assertEqual(int(getattr(tavix.Status, name.replace("TAVIX_ERR_", "").replace("TAVIX_", ""))), number)

    def test_record_layouts(self):
        cases = [
            (_native.TAVIXEvent, 72, {"timeStamp": 8, "data": 16}),
            (_native.TAVIXProbeMeasurement, 32, {"flag1": 8, "flag2": 9, "value1": 12, "value4": 24}),
            (_native.TAVIXSettings, 20, {"setting4": 10, "setting5": 14, "setting7": 17}),
            (_native.TAVIXPositionSettings, 32, {"positionSet5Steps": 8, "selectedPositionSet": 30}),
        ]
        for record, size, offsets in cases:
            with self.subTest(record=record.__name__):
                self.assertEqual(ctypes.sizeof(record), size)
                for name, offset in offsets.items():
                    self.assertEqual(getattr(record, name).offset, offset, name)

    def test_errors_carry_name_number_and_kind(self):
        busy = tavix.errors.error_for(-28, "tavix_get_gain")
        self.assertIsInstance(busy, tavix.TAVIXBusy)
        self.assertEqual((busy.status, busy.name, busy.operation), (-28, "TAVIX_ERR_BUSY", "tavix_get_gain"))
        message = tavix.errors.error_for(-305, "tavix_set_gain", "probe 3 absent")
        self.assertNotIsInstance(message, tavix.TAVIXBusy)
        self.assertEqual(message.device_text, "probe 3 absent")
        self.assertIn("TAVIX_ERR_DEVICE_MESSAGE (-305)", str(message))
        self.assertIn("probe 3 absent", str(message))
        self.assertEqual(tavix.status_name(-77), "TAVIX_STATUS_-77")


class LibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        simulator.simulator()

    def test_library_version(self):
        self.assertEqual(tavix.library_version(), (0, 1, 39, 0))

    def test_loading_another_file_is_refused(self):
        with self.assertRaises(RuntimeError):
            tavix.load_library("/nonexistent/libTAVIXConnect.so")

    def test_retry_busy_is_bounded(self):
        calls = []

        def always_busy():
            calls.append(1)
            raise tavix.TAVIXBusy(-28, "tavix_get_gain")

        with self.assertRaises(tavix.TAVIXBusy):
            tavix.retry_busy(always_busy, attempts=3, interval=0)
        self.assertEqual(len(calls), 3)
        answers = iter([tavix.TAVIXBusy(-28), tavix.TAVIXBusy(-28), 7])

        def busy_twice():
            answer = next(answers)
            if isinstance(answer, Exception):
                raise answer
            return answer

        self.assertEqual(tavix.retry_busy(busy_twice, attempts=3, interval=0), 7)


def event(kind, data, timestamp=0):
    return tavix.Event(kind, timestamp, bytes(data).ljust(53, b"\0"))


class EventInterpretationTest(unittest.TestCase):
    """Events passed by value to the library's interpretation functions."""

    @classmethod
    def setUpClass(cls):
        simulator.simulator()

    def test_probe_details(self):
        details = event(
            tavix.EventType.PROBE_DETAILS,
            [3] + list(b"PRB42\0\0\0\0") + list((258).to_bytes(4, "little")) + list((5).to_bytes(4, "little"))
            + [0xFF] * 4,
        )  # fmt: skip
        self.assertEqual(details.probe_details(), tavix.ProbeDetails(3, "PRB42", (258, 5, -1)))
        self.assertEqual(event(tavix.EventType.PROBE, [2]).probe_details(), tavix.ProbeDetails(2))
        with self.assertRaises(tavix.TAVIXError) as caught:
            event(tavix.EventType.SETTINGS, [0, 0, 0, 4]).probe_details()
        self.assertEqual(caught.exception.status, -35)

    def test_settings_events_update_the_records_in_place(self):
        cases = [
            ("one element of setting2", [0x02, 1, 1, 1, 7], "setting2", [9, 7]),
            ("setting4 in host order", [0x04, 0, 1, 2, 0xAC, 0x0D, 0x10, 0x0E], "setting4", [0x0DAC, 0x0E10]),
            ("setting0", [0x00, 0, 0, 4] + list((123456).to_bytes(4, "little")), "setting0", 123456),
            ("selected set", [0xF0, 0, 0, 1, 6], "selectedPositionSet", 6),
            ("set 4, indexes past its end ignored", [0xF4, 2, 5, 2, 1, 0, 2, 0, 3, 0, 4, 0], "positionSet4Steps",
             [11, 12, 1, 2]),
        ]  # fmt: skip
        for label, data, name, expected in cases:
            with self.subTest(label):
                settings = tavix.Settings(setting2=[9, 9])
                positions = tavix.PositionSettings(positionSet4Steps=[11, 12, 13, 14])
                event(tavix.EventType.SETTINGS, data).apply(settings, positions)
                record = positions if name.startswith(("positionSet", "selected")) else settings
                self.assertEqual(getattr(record, name), expected)

    def test_settings_event_rejections(self):
        cases = [
            ("not a settings event", tavix.EventType.PROBE, [0x02, 0, 0, 1, 1]),
            ("unknown setting", tavix.EventType.SETTINGS, [0x08, 0, 0, 1, 1]),
            ("first after last", tavix.EventType.SETTINGS, [0x02, 1, 0, 1, 1]),
        ]
        for label, kind, data in cases:
            with self.subTest(label):
                settings = tavix.Settings(setting2=[4, 5])
                with self.assertRaises(tavix.TAVIXError) as caught:
                    event(kind, data).apply(settings)
                self.assertEqual(caught.exception.status, -35)
                self.assertEqual(settings.setting2, [4, 5])
        # A record the event does not address may be omitted.
        event(tavix.EventType.SETTINGS, [0x06, 0, 0, 1, 1]).apply(None, tavix.PositionSettings())


if __name__ == "__main__":
    unittest.main()
