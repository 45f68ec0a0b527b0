"""The ctypes layer against the public header, and the functions that need no link."""

import ctypes
import glob
import os
import re
import struct
import sys
import tempfile
import unittest
from unittest import mock

import simulator
from simulator import HEADER, REPO_ROOT, tavix
from tavix import _native, _protocol

# The reader of the header that the library's export table is written by.
sys.path.insert(0, os.path.join(REPO_ROOT, "src", "api"))
import exports  # noqa: E402

_LITERAL = r'"(?:[^"\\]|\\.)*"'


def tool_status_texts(source, windows):
    """The tool's status table (tools/tavix/Status.cpp) as {name: text}: each entry's string, or its text
    macro (TAVIX_BACKEND_...("file.dll")) expanded as the preprocessor would for the platform."""
    source = source.replace("\\\n", " ")  # the macros' continued lines
    macros = {name: (parameter, body) for name, parameter, body
              in re.findall(r"#define (TAVIX_BACKEND_\w+)\((\w+)\)(.*)", source)}  # fmt: skip

    def expand(macro, argument):
        parameter, body = macros[macro]
        inner = re.fullmatch(r"\s*TAVIX_SYSTEM_TEXT\((.*)\)\s*", body).group(1)
        tokens = re.findall(_LITERAL + r"|\w+|,", inner)
        comma = tokens.index(",")
        chosen = tokens[:comma] if windows else tokens[comma + 1 :]
        return "".join(argument if token == parameter else token[1:-1] for token in chosen)

    texts = {}
    for name, literal, macro, argument in re.findall(
        r"TAVIX_STATUS\((\w+),\s*(?:(%s)|(TAVIX_BACKEND_\w+)\(\"([^\"]*)\"\))\)" % _LITERAL, source
    ):
        texts[name] = literal[1:-1] if literal else expand(macro, argument)
    return texts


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
    # The other outputs a described query's export may have (protocol/queries.py: the header may spell
    # a 64-bit one uint64_t, which the description's table holds as unsigned long long).
    "uint32_t*": P(ctypes.c_uint32),
    "uint64_t*": P(ctypes.c_ulonglong),
}


def read_header():
    with open(HEADER, encoding="utf-8") as stream:
        return stream.read()


def header_functions():
    """name -> (result type, [(parameter name, type)]) as declared in the public header (and exported)."""
    return {name: (result, [(parameter, kind) for kind, parameter in params])
            for name, result, params in exports.functions(read_header())}


def header_statuses():
    text = read_header()
    return {name: int(value) for name, value in re.findall(r"\b(TAVIX_(?:OK|ERR_\w+))\s*=\s*(-?\d+)", text)}


class HeaderMirrorTest(unittest.TestCase):
    def test_every_prototype_matches_the_header(self):
        declared = header_functions()
        self.assertIn("tavix_btldr_check_application", declared)  # the reader found the header's functions
        self.assertEqual(sorted(declared), sorted(_native.PROTOTYPES))
        for name, (result, params) in declared.items():
            with self.subTest(function=name):
                restype, ours = _native.PROTOTYPES[name]
                self.assertIs(restype, C_TYPES[result])
                self.assertEqual([(p, C_TYPES[t]) for p, t in params], [(p, kind.ctype) for p, kind in ours])

    def test_a_described_query_without_a_written_prototype_is_declared_as_described(self):
        export = "tavix_get_value_of_this_test"
        self.assertNotIn(export, _native.PROTOTYPES)
        scratch = ("getValueOfThisTest", export, "valueOfThisTest",
                   (("value", "valueOfThisTest.value", "c_uint16"), ("scaled", "valueOfThisTest.scaled", "c_double")))
        table = _native.with_queries(_native.PROTOTYPES, _protocol.QUERIES + (scratch,))
        restype, params = table[export]
        self.assertIs(restype, ctypes.c_int32)
        self.assertEqual([(name, kind.ctype) for name, kind in params],
                         [("handle", ctypes.c_void_p), ("value", P(ctypes.c_uint16)), ("scaled", P(ctypes.c_double))])
        self.assertFalse(any(kind.checked for _, kind in params))
        # A written prototype stays: its names are the header's (unit0First, ...), not the reply's (out1, ...).
        self.assertIs(table["tavix_get_calibrator_bounds"], _native.PROTOTYPES["tavix_get_calibrator_bounds"])
        self.assertEqual(sorted(table), sorted(list(_native.PROTOTYPES) + [export]))

    def test_every_export_is_reached_by_the_package(self):
        # A prototype that no module of the package calls is an export the binding does not offer.
        package = os.path.dirname(os.path.abspath(tavix.__file__))
        text = ""
        for path in sorted(glob.glob(os.path.join(package, "*.py"))):
            if os.path.basename(path) != "_native.py":
                with open(path, encoding="utf-8") as stream:
                    text += stream.read()
        called = set(re.findall(r"[\"'](tavix_\w+)[\"']", text))
        self.assertEqual(sorted(set(_native.PROTOTYPES) - called), [])

    def test_status_table_matches_the_header(self):
        ours = {name: number for number, name, _ in tavix.STATUSES}
        self.assertEqual(ours, header_statuses())
        for name, number in ours.items():
            with self.subTest(status=name):
                self.assertEqual(tavix.status_name(number), name)
                self.assertEqual(int(getattr(tavix.Status, name.replace("TAVIX_ERR_", "").replace("TAVIX_", ""))), number)
        # Status is written out member by member: no member more, none an alias of another's number.
        members = {member: int(value) for member, value in tavix.Status.__members__.items()}
        self.assertEqual(members, {name.replace("TAVIX_ERR_", "").replace("TAVIX_", ""): n for name, n in ours.items()})
        self.assertEqual(len(tavix.Status), len(ours))

    def test_errors_are_worded_as_the_tool_words_them(self):
        with open(os.path.join(REPO_ROOT, "tools", "tavix", "Status.cpp"), encoding="utf-8") as stream:
            tool = tool_status_texts(stream.read(), windows=sys.platform == "win32")
        self.assertEqual(len(tool), len(tavix.STATUSES))
        self.assertEqual({name: meaning for _, name, meaning in tavix.STATUSES}, tool)
        cases = [
            (-52, None, "TAVIX_ERR_INVALID_PARAMETER (-52): a value is out of range"),
            (-305, "heater open", 'TAVIX_ERR_DEVICE_MESSAGE (-305): the instrument reported an error: "heater open"'),
            (-305, "", "TAVIX_ERR_DEVICE_MESSAGE (-305): the instrument reported an error (no text given)"),
            (-77, None, "unknown status (-77): the library returned a status this binding does not know"),
        ]
        for status, text, expected in cases:
            with self.subTest(status=status, text=text):
                self.assertEqual(tavix.describe_status(status, text), expected)
                self.assertEqual(str(tavix.TAVIXError(status, "tavix_set_gain", text)), "tavix_set_gain: " + expected)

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
        T = tavix
        cases = [  # status, class, what a Python caller may catch it as
            (-28, T.TAVIXBusy, ()),
            (-22, T.TAVIXTimeout, (TimeoutError, OSError)),
            (-21, T.TAVIXTimeout, (TimeoutError,)),
            (-1, T.TAVIXNotFound, (LookupError,)),
            (-20, T.TAVIXError, ()),
            (-33, T.TAVIXError, ()),
        ]
        for status, kind, builtins in cases:
            with self.subTest(status=status):
                error = tavix.errors.error_for(status, "tavix_get_gain")
                self.assertIs(type(error), kind)
                for builtin in (TimeoutError, LookupError):
                    self.assertEqual(isinstance(error, builtin), builtin in builtins)
                self.assertEqual((error.status, error.name, error.operation),
                                 (status, tavix.status_name(status), "tavix_get_gain"))  # fmt: skip
                self.assertEqual(str(error), "tavix_get_gain: " + tavix.describe_status(status))
        message = tavix.errors.error_for(-305, "tavix_set_gain", "probe 3 absent")
        self.assertNotIsInstance(message, tavix.TAVIXBusy)
        self.assertEqual(message.device_text, "probe 3 absent")
        self.assertIn("TAVIX_ERR_DEVICE_MESSAGE (-305)", str(message))
        self.assertIn("probe 3 absent", str(message))
        self.assertEqual(tavix.status_name(-77), "TAVIX_STATUS_-77")


def narrowed_arguments():
    """(function, parameter) -> (lowest, highest) for the int arguments of which the library keeps fewer bits."""
    widths = {"low8": (0, 0xFF), "low16": (0, 0xFFFF), "static_cast<unsigned int>": (0, 2**32 - 1)}
    narrowed = {}
    for path in glob.glob(os.path.join(REPO_ROOT, "src", "api", "*.cpp")):
        with open(path, encoding="utf-8") as stream:
            text = stream.read()
        for match in re.finditer(r"TAVIX_CALL\s+(\w+)\s*\([^)]*\)\s*\{(.*?)\n\}", text, re.S):
            for kind, parameter in re.findall(r"(low8|low16|static_cast<unsigned int>)\((\w+)\)", match.group(2)):
                narrowed[(match.group(1), parameter)] = widths[kind]
    return narrowed


class ArgumentKindTest(unittest.TestCase):
    INTEGER_TYPES = {ctypes.c_int: (-(2**31), 2**31 - 1), ctypes.c_uint: (0, 2**32 - 1), ctypes.c_uint32: (0, 2**32 - 1)}

    def test_every_integer_argument_is_checked_within_what_the_library_keeps(self):
        narrowed = narrowed_arguments()
        self.assertIn(("tavix_move_to_step", "step"), narrowed)  # the scan found the narrowing
        for name, (_, params) in _native.PROTOTYPES.items():
            for parameter, kind in params:
                if kind.ctype not in self.INTEGER_TYPES:
                    continue
                with self.subTest(function=name, parameter=parameter):
                    self.assertTrue(kind.checked)
                    low, high = narrowed.get((name, parameter), self.INTEGER_TYPES[kind.ctype])
                    self.assertGreaterEqual(kind.low, low)
                    self.assertLessEqual(kind.high, high)
                    # a value passed as unsigned in an int slot, and only that, is converted
                    self.assertEqual(kind.unsigned_in_int, kind.ctype is ctypes.c_int and high > 2**31 - 1)

    def test_conversion(self):
        simulator.simulator()
        lib = tavix.load_library()
        self.assertIsNone(lib._checks["tavix_connect"])  # nothing to check: no overhead
        check = lib._checks["tavix_probe_set_read_rate"]
        self.assertEqual(check([None, 2**32 - 1]), [None, -1])
        self.assertEqual(check([None, 7]), [None, 7])
        with self.assertRaises(TypeError):
            check([None])


class LibraryChoiceTest(unittest.TestCase):
    """Which file the binding loads: the interpreter's width on Windows, any given file or folder first."""

    @staticmethod
    def pe_file(path, machine):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        head = bytearray(0x80)
        head[:2] = b"MZ"
        struct.pack_into("<I", head, 0x3C, 0x40)
        head[0x40:0x46] = b"PE\0\0" + struct.pack("<H", machine)
        with open(path, "wb") as stream:
            stream.write(bytes(head))
        return path

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.root = folder.name

    def layout(self, *files):
        machines = {"x64": 0x8664, "x86": 0x014C}
        for relative, width in files:
            self.pe_file(os.path.join(self.root, relative), machines[width])

    def test_choice_by_width(self):
        dll = "TAVIXConnect.dll"
        x64, x86 = os.path.join("bin", "x64", dll), os.path.join("bin", "x86", dll)
        cases = [
            ("64-bit Python, both widths", [(x64, "x64"), (x86, "x86")], 64, x64),
            ("32-bit Python, both widths", [(x64, "x64"), (x86, "x86")], 32, x86),
            ("a DLL of the other width beside", [(dll, "x86"), (x64, "x64")], 64, x64),
            ("the right width beside", [(dll, "x64"), (x86, "x86")], 64, dll),
            ("width folders without bin", [(os.path.join("x86", dll), "x86")], 32, os.path.join("x86", dll)),
        ]
        for label, files, bits, expected in cases:
            with self.subTest(label):
                self.setUp()
                self.layout(*files)
                self.assertEqual(_native.choose(self.root, "win32", bits), os.path.join(self.root, expected))

    def test_only_the_other_width_is_named_in_the_error(self):
        cases = [
            ("64-bit Python, x86 only", [(os.path.join("bin", "x86", "TAVIXConnect.dll"), "x86")], 64, "x64"),
            ("32-bit Python, x64 only", [(os.path.join("bin", "x64", "TAVIXConnect.dll"), "x64")], 32, "x86"),
        ]
        for label, files, bits, needed in cases:
            with self.subTest(label):
                self.setUp()
                self.layout(*files)
                with self.assertRaises(_native.WrongWidthError) as caught:
                    _native.choose(self.root, "win32", bits)
                message = str(caught.exception)
                self.assertIn("this Python is %d-bit" % bits, message)
                self.assertIn("the %s folder" % needed, message)
        path = self.pe_file(os.path.join(self.root, "one.dll"), 0x014C)
        with self.assertRaises(_native.WrongWidthError):
            _native.choose(path, "win32", 64)  # a file named outright is checked as well

    def test_given_places_come_first_and_stand_alone(self):
        library = os.path.join(self.root, "libTAVIXConnect.so")
        open(library, "wb").close()
        elsewhere = os.path.join(self.root, "other")
        os.makedirs(elsewhere)
        with mock.patch.dict(os.environ, {_native.ENV_VAR: library}):
            self.assertEqual(_native.choose(None, "linux"), library)
            self.assertEqual(_native.choose(self.root, "linux"), library)  # a folder holding it
            with self.assertRaises(OSError) as caught:
                _native.choose(elsewhere, "linux")  # given, so no fall-back to the environment
            self.assertIn("not found at " + elsewhere, str(caught.exception))
        with mock.patch.dict(os.environ, {_native.ENV_VAR: os.path.join(self.root, "missing.so")}):
            with self.assertRaises(OSError):
                _native.choose(None, "linux")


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
