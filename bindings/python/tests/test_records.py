"""The records' field names: the tool's field table, the header's records and parameters."""

import json
import os
import re
import unittest

from simulator import REPO_ROOT, tavix
from tavix import _native, _protocol, records

FIELDS_JSON = os.path.join(REPO_ROOT, "docs", "fields.json")
FIELD_TABLE_SOURCE = os.path.join(REPO_ROOT, "tools", "tavix", "FieldTable.cpp")


def tool_fields():
    """[(group, name, unit)] of the tool's field table: docs/fields.json, else the table's source; None without either."""
    if os.path.exists(FIELDS_JSON):
        with open(FIELDS_JSON, encoding="utf-8") as stream:
            return [(f["group"], f["name"], f["unit"] or "") for f in json.load(stream)]
    if os.path.exists(FIELD_TABLE_SOURCE):
        with open(FIELD_TABLE_SOURCE, encoding="utf-8") as stream:
            text = stream.read()
        table = text[text.index("std::vector<FieldInfo> table"):]
        return re.findall(r'\{\s*"(\w+)",\s*"(\w+)",\s*"[^"]*",\s*"([^"]*)"', table)
    return None


# Groups whose every field (but the tool's own "record" key) a binding record carries.
COMPLETE = {
    "measurement": records.Measurement,
    "settings": records.Settings,
    "systemStatus": records.SystemStatus,
    "calibrationInUse": records.CalibrationInUse,
    "positionCalibration": records.PositionCalibration,
    "boreDiameter": records.BoreDiameter,
    "readiness": records.Readiness,
    "numberOfProbes": records.ProbeCount,
    "versions": records.VersionTexts,
    "bounds": records.CalibratorBounds,
}
WITH_GROUP = list(COMPLETE.values()) + [records.Event, records.ProbeDetails, records.HeaterTemperature,
                                        tavix.FlashResult]  # fmt: skip


class FieldTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.table = tool_fields()
        if cls.table is None:
            raise unittest.SkipTest("the tool's field table is not in this tree")

    def group(self, name):
        return [field for group, field, _ in self.table if group == name]

    def test_record_fields_are_the_tools(self):
        for record in WITH_GROUP:
            with self.subTest(record=record.__name__):
                names = records.field_names(record)
                self.assertLessEqual(set(names), set(self.group(record.FIELD_GROUP)))
        for group, record in COMPLETE.items():
            with self.subTest(group=group):
                self.assertEqual(records.field_names(record), [f for f in self.group(group) if f != "record"])

    def test_units_are_the_tools(self):
        units = {"%s.%s" % (group, name): unit for group, name, unit in self.table}
        for record in WITH_GROUP:
            for name in records.field_names(record):
                identifier = "%s.%s" % (record.FIELD_GROUP, name)
                with self.subTest(field=identifier):
                    self.assertEqual(records.FIELD_UNITS.get(identifier, ""), units[identifier])


class HeaderNamesTest(unittest.TestCase):
    def test_header_records_keep_the_header_names(self):
        for record, native in records.HEADER_RECORDS.items():
            with self.subTest(record=record.__name__):
                self.assertEqual(records.field_names(record), [name for name, _ in native._fields_])

    def test_query_results_are_named_as_the_output_parameters(self):
        for function, record in records.OUTPUT_RECORDS.items():
            with self.subTest(function=function):
                _, params = _native.PROTOTYPES[function]
                outputs = [name for name, kind in params if kind.ctype is not _native.c_link and not kind.checked]
                self.assertEqual(records.field_names(record), outputs)

    def test_numpy_form_of_a_measurement(self):
        numpy = tavix.link.numpy_module()
        if numpy is None:
            self.skipTest("numpy is not installed")
        dtype = tavix.measurement_dtype()
        self.assertEqual(dtype.itemsize, 32)
        for name, _ in _native.TAVIXProbeMeasurement._fields_:
            with self.subTest(field=name):
                self.assertEqual(dtype.fields[name][1], getattr(_native.TAVIXProbeMeasurement, name).offset)
        record = _native.TAVIXProbeMeasurement(2**64 - 1, True, False, -1, 2**31 - 1, -(2**31), 7)
        array = numpy.frombuffer(bytes(record), dtype=dtype)
        self.assertEqual(array[0].tolist(), (2**64 - 1, True, False, -1, 2**31 - 1, -(2**31), 7))



class EventTypeTest(unittest.TestCase):
    def test_event_types_are_the_descriptions(self):
        # EventType is written out, member by member, for the type checker; the description's table
        # (the header's TAVIXEventType) is the one it must hold.
        prefix = "TAVIX_EVENT_"
        self.assertTrue(all(name.startswith(prefix) for _, name in _protocol.EVENT_TYPES))
        described = {name[len(prefix):]: number for number, name in _protocol.EVENT_TYPES}
        ours = {name: int(member) for name, member in tavix.EventType.__members__.items()}  # aliases too
        missing = ["%s = %d" % (name, number) for name, number in described.items() if name not in ours]
        extra = [name for name in ours if name not in described]
        self.assertEqual(missing, [], "EventType lacks the described event types")
        self.assertEqual(extra, [], "EventType has members the description does not")
        self.assertEqual(ours, described)


if __name__ == "__main__":
    unittest.main()
