"""The C# declarations held to the header (check_declarations.py): the shipped
TAVIXConnect.cs passes, and each way a declaration can drift from the header
is reported for the function it concerns."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import check_declarations  # noqa: E402
from check_declarations import exports  # noqa: E402


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Declarations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.header = exports.read_header()
        cls.cs = read(check_declarations.DECLARATIONS)

    def test_every_export_is_declared_as_the_header_declares_it(self):
        self.assertEqual(check_declarations.problems(self.header, self.cs), [])
        declared, _ = check_declarations.declarations(self.cs)
        self.assertEqual(sorted(declared), sorted(name for name, _ in exports.table()))

    def test_drift_is_reported(self):
        drop = ("        [DllImport(Library, CallingConvention = Convention)]\n"
                "        public static extern int tavix_btldr_jump_to_app(IntPtr handle);\n")
        cases = [  # what changes in the .cs file (or, for a new export, the header), what is reported
            ("a function left out", self.cs.replace(drop, ""), None, "tavix_btldr_jump_to_app: not declared"),
            ("a parameter left out", "tavix_set_gain(IntPtr handle, int probe, int gain)",
             "tavix_set_gain(IntPtr handle, int probe)", "tavix_set_gain: 2 parameters, the header 3"),
            ("a narrower output", "out double unit0First", "out float unit0First",
             "tavix_get_calibrator_bounds: unit0First: declared as 'out float'"),
            ("a bool without its one-byte marshalling", "IntPtr handle, [MarshalAs(UnmanagedType.U1)] out bool ready",
             "IntPtr handle, out bool ready", "tavix_is_system_ready: ready: declared as 'out bool'"),
            ("a record by reference where the header passes it by value",
             "TAVIXEvent @event, ref TAVIXSettings", "ref TAVIXEvent @event, ref TAVIXSettings",
             "tavix_event_settings_update: event: declared as 'ref TAVIXEvent'"),
            ("signed for unsigned", "tavix_btldr_read_crc(IntPtr handle, uint value1",
             "tavix_btldr_read_crc(IntPtr handle, int value1", "tavix_btldr_read_crc: value1: declared as 'int'"),
            ("the C convention", "CallingConvention = Convention)]\n        public static extern int tavix_reboot(",
             "CallingConvention = CallingConvention.Cdecl)]\n        public static extern int tavix_reboot(",
             "tavix_reboot: not declared with CallingConvention = Convention"),
            ("a parameter renamed", "tavix_move_to_step(IntPtr handle, int step)",
             "tavix_move_to_step(IntPtr handle, int steps)", "tavix_move_to_step: parameter steps"),
            ("a function the header does not export", "tavix_reboot(IntPtr handle)", "tavix_restart(IntPtr handle)",
             "tavix_restart: declared but not exported"),
        ]
        for label, old, new, message in cases:
            with self.subTest(label):
                if new is None:
                    changed = old
                else:
                    self.assertEqual(self.cs.count(old), 1, old)
                    changed = self.cs.replace(old, new)
                found = check_declarations.problems(self.header, changed)
                self.assertTrue(any(problem.startswith(message) for problem in found), found)

    def test_an_export_new_to_the_header_must_be_declared(self):
        header = self.header.replace(
            "TAVIX_API int32_t TAVIX_CALL tavix_reboot(TAVIXLink* handle);",
            "TAVIX_API int32_t TAVIX_CALL tavix_reboot(TAVIXLink* handle);\n"
            "/* Returns: 0. */\nTAVIX_API int32_t TAVIX_CALL tavix_get_fan_speed(TAVIXLink* handle, uint16_t* rpm);")
        self.assertEqual(check_declarations.problems(header, self.cs), ["tavix_get_fan_speed: not declared"])


if __name__ == "__main__":
    unittest.main()
