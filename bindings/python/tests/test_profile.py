"""Instrument profiles: reading them, and the labels, units and codes they give the binding's records."""

import json
import os
import tempfile
import unittest
from unittest import mock

import simulator
from simulator import REPO_ROOT, tavix
from tavix import profile as profiles

SIMULATOR_PROFILE = os.path.join(REPO_ROOT, "sim", "profiles", "simulator.json")

FIXTURE = {
    "name": "fixture",
    "description": "a small profile for the tests",
    "fields": {
        "measurement.value1": {"label": "signal A", "unit": "Pa", "scale": 0.001, "decimals": 3},
        "measurement.flag1": {"label": "busy", "codes": {"false": "idle", "true": "busy"}},
        "systemStatus.out9": {"codes": {"2": "state two"}},
        "settings.setting4": {"label": "two values", "scale": 0.01, "decimals": 2, "elements": ["a", "b"]},
        "calibrationInUse.value1": {"label": "when", "format": "date-yyyymmdd"},
        "probe.gain": {"range": [0, 7]},
    },
    "roles": {"sequence": "measurement.value4"},
    "flash": {"application": {"first": 256, "last": "0x1FFFF"}},
}


class ProfileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        simulator.simulator()

    def setUp(self):
        self.profile = tavix.Profile.parse(json.dumps(FIXTURE), "fixture.json")

    def test_records_described_with_the_profiles_words(self):
        T = tavix
        measurement = T.Measurement(1, True, False, 12345, -7, 0, 3)
        status = T.SystemStatus(False, 2.5, 0.098, 0.25, 0, 4, False, 2, 2)
        cases = [
            (measurement, "value1", ("measurement.value1", "signal A", 12345, 12.345, "Pa", None)),
            (measurement, "flag1", ("measurement.flag1", "busy", True, True, "", "busy")),
            (measurement, "value2", ("measurement.value2", "value2", -7, -7, "", None)),  # not in the profile
            (status, "out2", ("systemStatus.out2", "out2", 2.5, 2.5, "mm", None)),  # the library's own unit
            (status, "out9", ("systemStatus.out9", "out9", 2, 2, "", "state two")),
            (T.Settings(setting4=[2550, 3712]), "setting4",
             ("settings.setting4", "two values", [2550, 3712], [25.5, 37.12], "", None)),
            (T.CalibrationInUse(20240115, 1.0, True, 0, 2.0), "value1",
             ("calibrationInUse.value1", "when", 20240115, "2024-01-15", "", None)),
        ]  # fmt: skip
        for record, name, expected in cases:
            with self.subTest(record=type(record).__name__, field=name):
                described = {d.name: d for d in self.profile.describe(record)}
                d = described[name]
                self.assertEqual((d.id, d.label, d.value, d.shown, d.unit, d.code), expected)
        self.assertEqual([d.name for d in self.profile.describe(measurement)], tavix.records.field_names(T.Measurement))
        neutral = tavix.Profile()
        self.assertFalse(neutral)
        self.assertEqual([(d.label, d.shown) for d in neutral.describe(measurement)][3], ("value1", 12345))
        with self.assertRaises(TypeError):
            self.profile.describe(tavix.ServiceDate(2024, 1, 15))  # no field group

    def test_what_the_profile_declares(self):
        self.assertEqual((self.profile.name, self.profile.file), ("fixture", "fixture.json"))
        self.assertEqual(self.profile.flash_range, (256, 0x1FFFF))
        self.assertEqual(self.profile.roles, {"sequence": "measurement.value4"})
        self.assertEqual(self.profile.field("probe.gain").range, (0.0, 7.0))
        self.assertEqual(self.profile.field("settings.setting4").elements, ["a", "b"])
        self.assertIsNone(self.profile.field("probe.serial"))

    def test_bad_profiles_are_refused_with_the_place(self):
        cases = [
            ("not JSON", '{"name": "x",', "line 1, column 14"),
            ("no name", '{"fields": {}}', '"name" is missing'),
            ("unknown key", '{"name": "x", "feilds": {}}', 'unknown key "feilds" (did you mean "fields"?)'),
            ("unknown field key", '{"name": "x", "fields": {"probe.gain": {"lable": "g"}}}',
             'fields.probe.gain: unknown key "lable" (did you mean "label"?)'),
            ("not a field id", '{"name": "x", "fields": {"gain": {}}}', '"gain" is no field id'),
            ("range upside down", '{"name": "x", "fields": {"probe.gain": {"range": [7, 0]}}}', "range must be"),
            ("scale as text", '{"name": "x", "fields": {"probe.gain": {"scale": "2"}}}', "scale must be a number"),
            ("unknown format", '{"name": "x", "fields": {"probe.gain": {"format": "date"}}}', "known format"),
            ("unknown role", '{"name": "x", "roles": {"movin": "systemStatus.out1"}}', 'did you mean "moving"?'),
            ("bad address", '{"name": "x", "flash": {"application": {"first": "low", "last": 1}}}',
             "flash.application.first must be an address"),
            ("range reversed", '{"name": "x", "flash": {"application": {"first": 9, "last": 1}}}', "first lies above last"),
        ]  # fmt: skip
        for label, text, fragment in cases:
            with self.subTest(label):
                with self.assertRaises(profiles.ProfileError) as caught:
                    tavix.Profile.parse(text, "bad.json")
                self.assertIn("profile bad.json: ", str(caught.exception))
                self.assertIn(fragment, str(caught.exception))

    def test_choosing_a_profile(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "p.json")
        with open(path, "w", encoding="utf-8") as stream:
            json.dump(FIXTURE, stream)
        with mock.patch.dict(os.environ, {profiles.ENV_VAR: path}):
            self.assertEqual(tavix.load_profile().name, "fixture")
            self.assertFalse(tavix.load_profile("none"))
        with mock.patch.dict(os.environ, {profiles.ENV_VAR: "none"}):
            self.assertFalse(tavix.load_profile(simulator=True))
        with mock.patch.dict(os.environ, {profiles.ENV_VAR: ""}):
            self.assertFalse(tavix.load_profile())
            beside = os.path.join(os.path.dirname(simulator.library_path()), "profiles", "simulator.json")
            if os.path.exists(beside):  # the build puts the simulator's profile beside the library
                self.assertEqual(tavix.load_profile(simulator=True).file, beside)
        with self.assertRaises(FileNotFoundError):
            tavix.load_profile(os.path.join(folder.name, "missing.json"))

    def test_the_simulators_profile(self):
        if not os.path.exists(SIMULATOR_PROFILE):
            self.skipTest("no simulator profile in this tree")
        simulated = tavix.Profile.load(SIMULATOR_PROFILE)
        self.assertEqual(simulated.name, "simulator")
        self.assertIsNotNone(simulated.flash_range)
        # Each field it labels of a group the binding's records mirror whole is a field of that record.
        records = {r.FIELD_GROUP: r for r in (tavix.Measurement, tavix.Settings, tavix.SystemStatus,
                                              tavix.CalibrationInUse, tavix.PositionCalibration, tavix.BoreDiameter,
                                              tavix.Readiness, tavix.ProbeCount, tavix.CalibratorBounds)}  # fmt: skip
        checked = 0
        for identifier in simulated.fields:
            group, name = identifier.split(".")
            if group in records:
                checked += 1
                with self.subTest(field=identifier):
                    self.assertIn(name, tavix.records.field_names(records[group]))
        self.assertGreater(checked, 10)

if __name__ == "__main__":
    unittest.main()
