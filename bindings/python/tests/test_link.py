"""The Link class against the simulated instrument.

Most cases script the instrument's answer, so that they check what the
binding sends and how it decodes what comes back, independently of the
simulated firmware's model.
"""

import dataclasses
import struct
import threading
import unittest

import simulator
from simulator import measurement_packet, event_packet, packet, status_packet, tavix, wait_until
from tavix import _protocol

SERIAL = "PY0001"


def setUpModule():
    global sim
    sim = simulator.simulator()


def u32(value):
    return list(struct.pack(">I", value))


def text_field(text, size=16):
    return list(text.encode().ljust(size, b"\0"))


class ConnectedCase(unittest.TestCase):
    """One instrument, one link connected to it for the whole class."""

    firmware = "0.1.4"

    @classmethod
    def setUpClass(cls):
        cls.instrument = simulator.Instrument(SERIAL, cls.firmware)
        cls.link = tavix.Link(SERIAL, read_timeout_ms=300)

    @classmethod
    def tearDownClass(cls):
        cls.link.close()

    def setUp(self):
        self.instrument.clear_faults()
        self.instrument.clear_script()
        self.settle()
        self.link.flush_measurements()
        self.link.flush_events()
        self.instrument.clear_log()

    def settle(self):
        """After a command that got no answer the link's next command first puts it in step with the
        instrument (an extra query whose answer names itself); one command answered by the instrument's
        model does that here, so that an answer the test scripts goes to the command it is meant for."""
        self.link.timestamp()

    def answer(self, *packets):
        self.instrument.script_answer(packets)

    def last_request(self):
        return self.instrument.writes()[-1]


class DiscoveryAndLifecycleTest(unittest.TestCase):
    def test_find_devices(self):
        cases = [
            ("empty bus", [], []),
            ("lower-case serials are listed upper case", ["ab12", "CD34"], ["AB12", "CD34"]),
        ]
        for label, attached, listed in cases:
            with self.subTest(label):
                sim.reset()
                for serial in attached:
                    sim.attach(serial)
                self.assertEqual(tavix.find_devices(), listed)
                self.assertEqual(tavix.num_attached(), len(listed))
        sim.reset_default()
        self.assertEqual(tavix.find_devices(), [simulator.DEFAULT_SERIAL])

    def test_context_manager_connects_then_disconnects_and_closes(self):
        simulator.Instrument("OTHER1", "0.1.1")
        instrument = simulator.Instrument("LIFE01", "0.1.7", fresh_bus=False)

        def write_timeouts():
            return [(e.pipe, e.value) for e in instrument.log(simulator.LOG_POLICY)
                    if e.policy == simulator.PIPE_TRANSFER_TIMEOUT and e.pipe < 0x80]  # fmt: skip

        with tavix.Link("life01", write_timeout_ms=2345) as link:
            self.assertTrue(link.connected)
            self.assertEqual(link.selected_serial(), "LIFE01")
            self.assertEqual(link.firmware_version, "0.1.7")
            self.assertEqual(link.version_texts()[2], "0.1.7")
            self.assertEqual(write_timeouts(), [(0x01, 2345), (0x02, 2345)])
            link.set_write_timeout(777)
            self.assertEqual(write_timeouts()[2:], [(0x01, 777), (0x02, 777)])
        self.assertTrue(link.closed)
        self.assertEqual(instrument.log()[-1].kind, simulator.LOG_FREE)
        with self.assertRaises(tavix.TAVIXError) as caught:
            link.gain(1)
        self.assertEqual(caught.exception.name, "TAVIX_ERR_INVALID_HANDLE")
        with tavix.Link(index=0) as first:
            self.assertEqual(first.firmware_version, "0.1.1")

    def test_failures_still_close_the_link(self):
        simulator.Instrument("LIFE02")
        with self.assertRaises(KeyError):
            with tavix.Link("LIFE02") as link:
                raise KeyError("from the block")
        self.assertTrue(link.closed)
        absent = tavix.Link("ABSENT", connect=False)
        self.assertFalse(absent.connected)
        with self.assertRaises(tavix.TAVIXNotFound) as caught:
            with absent:
                self.fail("entered without an instrument")
        self.assertEqual((caught.exception.status, caught.exception.operation), (-1, "tavix_connect"))
        self.assertTrue(absent.closed)

    def test_a_link_made_outside_with_is_connected_or_raises(self):
        instrument = simulator.Instrument("LIFE03", "0.1.6")
        link = tavix.Link("life03")
        self.addCleanup(link.close)
        self.assertTrue(link.connected)
        self.assertEqual(link.firmware_version, "0.1.6")
        link.close()
        sim.unplug(instrument.id)
        for label, selection in [("serial not attached", {"serial": "NOPE"}), ("unplugged", {"serial": "LIFE03"}),
                                 ("index past the end", {"index": 3})]:  # fmt: skip
            with self.subTest(label):
                with self.assertRaises(LookupError) as caught:
                    tavix.Link(**selection)
                self.assertIsInstance(caught.exception, tavix.TAVIXNotFound)
                self.assertEqual((caught.exception.status, caught.exception.operation), (-1, "tavix_connect"))


class CommandEncodingTest(ConnectedCase):
    """Each command's arguments arrive in the request bytes."""

    def test_requests(self):
        L = tavix
        cases = [
            ("set_gain", lambda k: k.set_gain(1, 3), [0x01, 0x00, 0x01, 0x03]),
            ("set_mic_response", lambda k: k.set_mic_response(1, 2), [0x08, 0x02, 0x01]),
            ("reset_preamp", lambda k: k.reset_preamp(), [0x09, 0x00, 0x00]),
            ("reset_defaults", lambda k: k.reset_defaults(), [0x0A, 0x00, 0x00]),
            ("reset_setting", lambda k: k.reset_setting(L.Setting.SETTING_4), [0x0A, 0x01, 0x04, 0x00, 0xFF]),
            ("abort_move", lambda k: k.abort_move(), [0x03, 0x00]),
            ("abort_calibration", lambda k: k.abort_calibration(), [0x03, 0x01]),
            ("tune_calibrator", lambda k: k.tune_calibrator(), [0x04, 0x00]),
            ("move_to_length inch", lambda k: k.move_to_length(12.345, L.Unit.INCH), [0x05, 0x01] + u32(12345)),
            ("move_to_length mm", lambda k: k.move_to_length(1.5), [0x05, 0x00] + u32(150)),
            ("move_to_step", lambda k: k.move_to_step(0x1234), [0x05, 0x03, 0x12, 0x34]),
            ("move_to_position", lambda k: k.move_to_position(2), [0x13, 0x00, 0x02]),
            ("move_to_position in set", lambda k: k.move_to_position(1, 5), [0x13, 0x01, 0x01, 0x05]),
            ("set_position_set", lambda k: k.set_position_set(5), [0x11, 0xFF, 0x05]),
            ("set_calibrator_position", lambda k: k.set_calibrator_position(6, 2, 2.5, L.Unit.CENTIMETRE),
             [0x11, 0x62, 0x02] + u32(2500)),
            ("set_calibrator_position_steps", lambda k: k.set_calibrator_position_steps(4, 1, 0x0102),
             [0x11, 0x43, 0x01, 0x01, 0x02]),
            ("enable_calibration", lambda k: k.enable_calibration(), [0xEE, 0x00]),
            ("set_bore_diameter", lambda k: k.set_bore_diameter(7.5), [0xEE, 0x03] + text_field("7.500000", 9)),
            ("start_auto_calibration", lambda k: k.start_auto_calibration(-0.25),
             [0xEE, 0x02] + text_field("-0.250000", 10)),
            ("restore past position calibration", lambda k: k.restore_past_position_calibration(3), [0xEE, 0xE1, 3]),
            ("restore past bore diameter", lambda k: k.restore_past_bore_diameter(4), [0xEE, 0xE2, 4]),
            ("restore factory position calibration", lambda k: k.restore_factory_position_calibration(), [0xEE, 0xF1]),
            ("restore factory bore diameter", lambda k: k.restore_factory_bore_diameter(), [0xEE, 0xF2]),
            ("set_heater_temperature", lambda k: k.set_heater_temperature(2, 37.256), [0x0D, 0x00, 0x02, 0x0E, 0x8E]),
            ("set_read_rate", lambda k: k.set_read_rate(50), [0x10, 0x00] + u32(50)),
            ("is_probe_present", lambda k: self.assertTrue(k.is_probe_present(3)), [0xE2, 0x01, 0x03]),
            ("reboot", lambda k: k.reboot(), [0xFF] * 63),
            ("reboot_to_bootloader", lambda k: k.reboot_to_bootloader(), [0xFF, 0x00] + [0xFF] * 61),
        ]  # fmt: skip
        for label, call, expected in cases:
            with self.subTest(label):
                self.instrument.clear_log()
                self.answer(status_packet(0))
                self.assertIsNone(call(self.link))
                self.assertEqual(list(self.last_request()[1 : 1 + len(expected)]), expected)


class QueryDecodingTest(ConnectedCase):
    """Each query's answer becomes the documented value."""

    def test_answers(self):
        T = tavix
        cases = [
            ("gain", lambda k: k.gain(1), [packet(0xA5, 0x02, 0x00, 0x01, 0x05)], 5),
            ("settings", lambda k: k.settings(),
             [packet(0xA5, 0x0B, 0, 0, 0, 3, 0xE8, 1, 2, 3, 4, 5, 0x0B, 0xB8, 0x0C, 0x1C, 6, 7, 8, 9)],
             T.Settings(1000, 1, [2, 3], [4, 5], [3000, 3100], [6, 7], 8, 9)),
            ("heater_temperature", lambda k: k.heater_temperature(2),
             [packet(0xA5, 0x0E, 0, 2, 0x0E, 0x8E, 0x00, 0x64)], T.HeaterTemperature(37.26, 1.0)),
            ("system_status", lambda k: k.system_status(),
             [packet(0xA5, 0xE1, 0, 1, *u32(12345), *u32(1234), *u32(7), 0xFF, 0xFF, 0xFF, 0xFE, 6, 1, 8, 9)],
             T.SystemStatus(True, 123.45, 1.234, 0.007, -2, 6, True, 8, 9)),
            ("timestamp", lambda k: k.timestamp(), [packet(0xA5, 0xE0, 0, *range(1, 9))], 0x0102030405060708),
            ("number_of_probes", lambda k: k.number_of_probes(), [packet(0xA5, 0xE2, 0, 3, 1, 0)],
             T.ProbeCount(3, True, False)),
            ("probe_service_date", lambda k: k.probe_service_date(1),
             [packet(0xA5, 0xE3, 1, 1, *u32(2024), *u32(6), *u32(30))], T.ServiceDate(2024, 6, 30)),
            ("probe_serial", lambda k: k.probe_serial(2), [packet(0xA5, 0xE3, 0, 2, *b"PRB-77")], "PRB-77"),
            ("controller_serial", lambda k: k.controller_serial(), [packet(0xA5, 0xE5, 0, *b"CTRL-9")], "CTRL-9"),
            ("plugin_serials over two packets", lambda k: k.plugin_serials(),
             [packet(0xA5, 0xE6, 0, *b"A" * 30 + b"," + b"A" * 30), packet(0xA5, 0xE6, 1, *b"BBB")], ["A" * 30, "A" * 30 + "BBB"]),
            ("system ready", lambda k: k.system_ready(), [packet(0xA5, 0xED, 7)], T.Readiness(True, 7)),
            ("system not ready", lambda k: k.system_ready(), [status_packet(4)], T.Readiness(False, 0)),
            ("position_set", lambda k: k.position_set(), [packet(0xA5, 0x12, 0xFF, 5)], 5),
            ("positions in steps", lambda k: k.calibrator_positions_steps(5),
             [packet(0xA5, 0x12, 0x53, 0, 1, 0, 2, 0, 3, 1, 0, 0xFF, 0xFF)], [1, 2, 3, 256, 65535]),
            ("positions in inches", lambda k: k.calibrator_positions(4, T.Unit.INCH),
             [packet(0xA5, 0x12, 0x41, *u32(1000), *u32(2500), *u32(0), *u32(12345))], [1.0, 2.5, 0.0, 12.345]),
            ("calibrator_bounds", lambda k: k.calibrator_bounds(),
             [packet(0xA5, 0x06, 0, *u32(20000), *u32(1000), *u32(7874), *u32(394), *u32(20000), *u32(1000), 0x12, 0x34)],
             T.CalibratorBounds(10.0, 200.0, 0.394, 7.874, 1.0, 20.0, 0x1234)),
            ("calibration_in_use", lambda k: k.calibration_in_use(),
             [packet(0xA5, 0x0F, 0, *u32(42), *text_field("3.5"), 1, 0xFF, 0xFE, *text_field("-1.25"))],
             T.CalibrationInUse(42, 3.5, True, -2, -1.25)),
            ("past_position_calibration", lambda k: k.past_position_calibration(2),
             [packet(0xA5, 0x0F, 0xE1, 2, 1, 0, 0, 1, 0, 0, 0xFF, 0xFE, *text_field("12.5"))],
             T.PositionCalibration(True, 256, False, -2, 12.5)),
            ("factory_position_calibration", lambda k: k.factory_position_calibration(),
             [packet(0xA5, 0x0F, 0xF1, 0, 0, 0, 0, 9, 1, 0, 3, *text_field("0.5"))],
             T.PositionCalibration(False, 9, True, 3, 0.5)),
            ("user_bore_diameter", lambda k: k.user_bore_diameter(),
             [packet(0xA5, 0x0F, 0xC2, 1, 0, *text_field("20.5"))], T.BoreDiameter(True, False, 20.5)),
            ("past_bore_diameter", lambda k: k.past_bore_diameter(1),
             [packet(0xA5, 0x0F, 0xE2, 1, 0, 1, *text_field("19.75"))], T.BoreDiameter(False, True, 19.75)),
            ("past position calibration count", lambda k: k.past_position_calibration_count(),
             [packet(0xA5, 0x0F, 0xD1, 4)], 4),
            ("past bore diameter count", lambda k: k.past_bore_diameter_count(), [packet(0xA5, 0x0F, 0xD2, 2)], 2),
            ("check_application", lambda k: k.check_application(),
             [packet(0xA5, 0xFE, 0x00, 1, 0, *range(16), *range(100, 116))],
             T.ApplicationCheck(True, False, bytes(range(16)), bytes(range(100, 116)))),
            ("bootloader_version", lambda k: k.bootloader_version(), [simulator.bootloader_frame(b"\x01\x02\x07")],
             T.BootloaderVersion(2, 7)),
            ("read_crc", lambda k: k.read_crc(16, 256), [simulator.bootloader_frame(b"\x04\x34\x12")], 0x1234),
        ]  # fmt: skip
        for label, call, answers, expected in cases:
            with self.subTest(label):
                self.answer(*answers)
                self.assertEqual(call(self.link), expected)

    def test_position_settings_combine_four_answers(self):
        steps = {n: [n * 100 + i for i in range(n)] for n in (4, 5, 6)}
        answers = [packet(0xA5, 0x12, 0xFF, 6)]
        for n in (4, 5, 6):
            answers.append(packet(0xA5, 0x12, n * 16 + 3, *b"".join(struct.pack(">H", s) for s in steps[n])))
        for answer in answers:
            self.answer(answer)
        self.assertEqual(self.link.position_settings(), tavix.PositionSettings(steps[4], steps[5], steps[6], 6))


class DescribedQueryTest(ConnectedCase):
    """Link.query asks any data query of the protocol's description by its field-table group."""

    # The groups with a typed method: the method's record as a mapping, and an answer to decode.
    TYPED = {
        "bounds": (lambda k: dataclasses.asdict(k.calibrator_bounds()),
                   packet(0xA5, 0x06, 0, *u32(20000), *u32(1000), *u32(7874), *u32(394), *u32(20000), *u32(1000),
                          0x12, 0x34)),
        "calibrationInUse": (lambda k: dataclasses.asdict(k.calibration_in_use()),
                             packet(0xA5, 0x0F, 0, *u32(42), *text_field("3.5"), 1, 0xFF, 0xFE, *text_field("-1.25"))),
        "clock": (lambda k: {"timeStamp": k.timestamp()}, packet(0xA5, 0xE0, 0, *range(0xF1, 0xF9))),
        "systemStatus": (lambda k: dataclasses.asdict(k.system_status()),
                         packet(0xA5, 0xE1, 0, 1, *u32(12345), *u32(1234), *u32(7), 0xFF, 0xFF, 0xFF, 0xFE, 6, 1, 8,
                                9)),
        "numberOfProbes": (lambda k: dataclasses.asdict(k.number_of_probes()), packet(0xA5, 0xE2, 0, 3, 1, 0)),
    }  # fmt: skip
    PYTHON_TYPES = {"c_bool": bool, "c_double": float}  # the integer types give int

    def test_every_group_is_listed_and_answers(self):
        groups = tavix.Link.query_groups()
        self.assertEqual(groups, [group for _, _, group, _ in _protocol.QUERIES])
        self.assertLessEqual(set(self.TYPED), set(groups))  # no stale row
        for _, export, group, fields in _protocol.QUERIES:
            with self.subTest(group=group):
                names = [identifier.partition(".")[2] for _, identifier, _ in fields]
                if group in self.TYPED:
                    typed, answer = self.TYPED[group]
                    self.answer(answer)
                    expected = typed(self.link)
                    request = self.last_request()
                    self.answer(answer)
                    result = self.link.query(group)
                    self.assertEqual(self.last_request(), request)  # the same command
                    self.assertEqual(dict(result), expected)
                else:  # a query with no typed method: the simulated instrument's model answers it
                    result = self.link.query(group)
                self.assertEqual((result.group, result.FIELD_GROUP), (group, group))
                self.assertEqual(list(result), names)
                self.assertEqual(result.identifiers(), [identifier for _, identifier, _ in fields])
                self.assertEqual([type(result[name]) for name in names],
                                 [self.PYTHON_TYPES.get(ctype, int) for _, _, ctype in fields])  # fmt: skip

    def test_unknown_groups_are_refused_before_sending(self):
        writes = self.instrument.write_count()
        for group in ["noSuchGroup", "SystemStatus", "systemStatus.out1", "", "tavix_get_system_status", None]:
            with self.subTest(group=group):
                with self.assertRaises(ValueError) as caught:
                    self.link.query(group)
                message = str(caught.exception)
                self.assertIn(repr(group), message)
                self.assertIn(", ".join(tavix.Link.query_groups()), message)
        self.assertEqual(self.instrument.write_count(), writes)

    def test_a_failed_query_raises_its_status(self):
        for _, export, group, _ in _protocol.QUERIES:
            with self.subTest(group=group, answer="refused"):
                self.answer(status_packet(2))
                with self.assertRaises(tavix.TAVIXError) as caught:
                    self.link.query(group)
                self.assertEqual((caught.exception.status, caught.exception.operation), (-52, export))
        self.answer(status_packet(0xFF, "probe absent"))
        with self.assertRaises(tavix.TAVIXError) as caught:
            self.link.query("numberOfProbes")
        self.assertEqual(caught.exception.device_text, "probe absent")
        self.instrument.arm_fault(simulator.FAULT_SHORT_ANSWER)  # the reply ends before its fields
        with self.assertRaises(tavix.TAVIXError) as caught:
            self.link.query("systemStatus")
        self.assertEqual(caught.exception.name, "TAVIX_ERR_BAD_RESPONSE")
        self.answer(b"")
        with self.assertRaises(tavix.TAVIXTimeout) as caught:
            self.link.query("systemStatus")
        self.assertEqual(caught.exception.operation, "tavix_get_system_status")

    def test_queries_from_several_threads(self):
        expected = dataclasses.asdict(self.link.calibrator_bounds())  # the model's, the same for every call
        results, errors = [], []

        def asker():
            try:
                for _ in range(10):
                    results.append(dict(tavix.retry_busy(self.link.query, "bounds", attempts=5000, interval=0.001)))
            except Exception as error:  # reported below, not lost in the thread
                errors.append(error)

        threads = [threading.Thread(target=asker) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
            self.assertFalse(thread.is_alive())
        self.assertEqual(errors, [])
        self.assertEqual(results, [expected] * 40)

    def test_a_profile_describes_a_query_result(self):
        profile = tavix.load_profile(simulator=True)
        self.answer(self.TYPED["systemStatus"][1])
        record = self.link.system_status()
        self.answer(self.TYPED["systemStatus"][1])
        self.assertEqual(profile.describe(self.link.query("systemStatus")), profile.describe(record))


class ErrorTest(ConnectedCase):
    def test_failures_raise_with_status(self):
        E = tavix
        cases = [
            ("instrument message", status_packet(0xFF, "heater open circuit"), -305, "heater open circuit", E.TAVIXError),
            ("invalid parameter", status_packet(2), -52, None, E.TAVIXError),
            ("device code 5", status_packet(5), -55, None, E.TAVIXError),
            ("unknown device code", status_packet(9), -32, None, E.TAVIXError),
            ("no sync byte", packet(0x5A, 0xEC, 0), -31, None, E.TAVIXError),
            ("no answer", b"", -22, None, E.TAVIXTimeout),
        ]  # fmt: skip
        for label, answer, status, text, kind in cases:
            with self.subTest(label):
                self.settle()
                self.answer(answer)
                with self.assertRaises(tavix.TAVIXError) as caught:
                    self.link.set_gain(1, 2)
                error = caught.exception
                self.assertIs(type(error), kind)
                self.assertEqual(isinstance(error, TimeoutError), kind is E.TAVIXTimeout)
                self.assertEqual((error.status, error.name, error.operation, error.device_text),
                                 (status, tavix.status_name(status), "tavix_set_gain", text))  # fmt: skip
        self.assertEqual(self.link.last_error_text(), "")

    def test_refusals_before_sending(self):
        cases = [
            ("empty record text", lambda k: k.program_record_text(""), -405),
            ("record without colon", lambda k: k.program_record_text("  00000001FF\r\n"), -406),
            ("one digit", lambda k: k.program_record_text(":0"), -406),
            ("short binary record", lambda k: k.program_record(b"\x00\x00\x00\x01"), -406),
            ("position set out of range", lambda k: k.calibrator_positions_steps(7), -52),
            ("no window to notify", lambda k: k.register_for_events(0), -3),
        ]
        for label, call, status in cases:
            with self.subTest(label):
                writes = self.instrument.write_count()
                with self.assertRaises(tavix.TAVIXError) as caught:
                    call(self.link)
                self.assertEqual(caught.exception.status, status)
                self.assertEqual(self.instrument.write_count(), writes)

    def test_probe_refused_is_not_present(self):
        self.answer(status_packet(2))
        self.assertFalse(self.link.is_probe_present(4))
        self.answer(b"")
        with self.assertRaises(tavix.TAVIXError):
            self.link.is_probe_present(4)

    def test_busy_while_another_command_waits(self):
        self.link.set_read_timeout(1500)
        self.addCleanup(self.link.set_read_timeout, 300)
        self.answer(b"")  # the first command waits for an answer that never comes
        outcome = []

        def waiting_command():
            try:
                self.link.heater_temperature(1)
            except tavix.TAVIXError as error:
                outcome.append(error.status)

        writes = self.instrument.write_count()
        worker = threading.Thread(target=waiting_command)
        worker.start()
        try:
            self.assertTrue(wait_until(lambda: self.instrument.write_count() > writes))
            with self.assertRaises(tavix.TAVIXBusy) as caught:
                self.link.gain(1)
            self.assertEqual(caught.exception.status, -28)
            self.assertEqual(self.link.measurement_count(), 0)  # queues stay usable meanwhile
        finally:
            worker.join(5)
        self.assertEqual(outcome, [-22])
        self.settle()
        self.answer(packet(0xA5, 0x02, 0x00, 0x01, 0x06))
        self.assertEqual(tavix.retry_busy(self.link.gain, 1), 6)

    def test_a_held_link_refuses_other_threads_commands_without_sending(self):
        def from_another_thread(call):
            result = []
            worker = threading.Thread(target=lambda: result.append(self.outcome(call)))
            worker.start()
            worker.join(10)
            self.assertFalse(worker.is_alive())
            return result[0]

        sim.inject(self.instrument.id, 0x82, measurement_packet(5, False, False, [1, 2, 3, 4]))
        self.assertTrue(wait_until(lambda: self.link.measurement_count() == 1))
        writes = self.instrument.write_count()
        with self.link.exclusive():
            held_back = [
                ("a command", lambda k: k.gain(1)),
                ("connecting", lambda k: k.connect()),
                ("selecting", lambda k: k.select_serial(SERIAL)),
                ("holding it too", lambda k: k.exclusive().__enter__()),
            ]
            for label, call in held_back:
                with self.subTest(label):
                    error = from_another_thread(call)
                    self.assertIsInstance(error, tavix.TAVIXBusy)
                    self.assertEqual(error.status, -28)
            self.assertEqual(self.instrument.write_count(), writes)
            alongside = from_another_thread(lambda k: (k.connected, k.measurement_count(), k.next_measurement().timestamp))
            self.assertEqual(alongside, (True, 1, 5))
            with self.link.exclusive():  # the same thread again: one hold
                self.answer(packet(0xA5, 0x02, 0x00, 0x01, 0x03))
                self.assertEqual(self.link.gain(1), 3)
            self.answer(packet(0xA5, 0x02, 0x00, 0x01, 0x04))
            self.assertEqual(self.link.gain(1), 4)
        self.answer(packet(0xA5, 0x02, 0x00, 0x01, 0x05))
        self.assertEqual(from_another_thread(lambda k: k.gain(1)), 5)

    def outcome(self, call):
        try:
            return call(self.link)
        except tavix.TAVIXError as error:
            return error


class ArgumentRangeTest(ConnectedCase):
    """Arguments the C function cannot take unchanged are refused before anything is called."""

    def test_out_of_range_arguments_raise_before_sending(self):
        U = tavix.Unit
        cases = [
            ("step beyond 16 bits", lambda k: k.move_to_step(2**40), ValueError, "0 to 65535"),
            ("negative step", lambda k: k.move_to_step(-1), ValueError, "0 to 65535"),
            ("read time-out beyond int", lambda k: k.set_read_timeout(2**33), ValueError, "0 to 2147483647"),
            ("negative write time-out", lambda k: k.set_write_timeout(-1), ValueError, "0 to 2147483647"),
            ("queue length -1", lambda k: k.set_measurement_queue_length(-1), ValueError, "0 to 4294967295"),
            ("event queue length 2**32", lambda k: k.set_event_queue_length(2**32), ValueError, "0 to 4294967295"),
            ("position set 260", lambda k: k.calibrator_positions(260), ValueError, "0 to 255"),
            ("probe 256", lambda k: k.set_gain(256, 1), ValueError, "0 to 255"),
            ("gain -1", lambda k: k.set_gain(1, -1), ValueError, "0 to 255"),
            ("position 256 in set", lambda k: k.move_to_position(256, 4), ValueError, "0 to 255"),
            ("past record 300", lambda k: k.restore_past_bore_diameter(300), ValueError, "0 to 255"),
            ("steps of a position", lambda k: k.set_calibrator_position_steps(4, 0, 70000), ValueError, "0 to 65535"),
            ("negative rate", lambda k: k.set_read_rate(-1), ValueError, "0 to 4294967295"),
            ("rate beyond 32 bits", lambda k: k.set_read_rate(2**32), ValueError, "0 to 4294967295"),
            ("negative CRC start", lambda k: k.read_crc(-1, 16), ValueError, "0 to 4294967295"),
            ("unknown unit", lambda k: k.move_to_length(1.0, 7), ValueError, "Unit"),
            ("unknown setting", lambda k: k.reset_setting(8), ValueError, "Setting"),
            ("negative index", lambda k: k.select_index(-1), ValueError, "0 to 2147483647"),
            ("NUL in a serial", lambda k: k.select_serial("PY\0X"), ValueError, "NUL"),
            ("serial beyond Latin-1", lambda k: k.select_serial("PY\u20ac"), ValueError, "Latin-1"),
            ("negative window handle", lambda k: k.register_for_events(-1), ValueError, "window handle"),
            ("fractional step", lambda k: k.move_to_step(1.5), TypeError, "integer"),
            ("bool as a probe", lambda k: k.gain(True), TypeError, "integer"),
            ("text as a length", lambda k: k.move_to_length("12"), TypeError, "number"),
        ]  # fmt: skip
        for label, call, error, fragment in cases:
            with self.subTest(label):
                writes = self.instrument.write_count()
                with self.assertRaises(error) as caught:
                    call(self.link)
                self.assertIn(fragment, str(caught.exception))
                self.assertEqual(self.instrument.write_count(), writes)
        self.assertEqual(self.link.selected_serial(), SERIAL)

    def test_the_ends_of_each_range_pass_unchanged(self):
        cases = [
            ("largest step", lambda k: k.move_to_step(65535), [0x05, 0x03, 0xFF, 0xFF]),
            ("largest rate, as unsigned", lambda k: k.set_read_rate(2**32 - 1), [0x10, 0x00] + u32(2**32 - 1)),
            ("rate above the int range", lambda k: k.set_read_rate(2**31), [0x10, 0x00] + u32(2**31)),
            ("probe 255", lambda k: k.set_gain(255, 0), [0x01, 0x00, 0xFF, 0x00]),
        ]
        for label, call, expected in cases:
            with self.subTest(label):
                self.answer(status_packet(0))
                call(self.link)
                self.assertEqual(list(self.last_request()[1 : 1 + len(expected)]), expected)


class ThreadingTest(unittest.TestCase):
    """Several threads on one link while another closes it."""

    ALLOWED = {-20, -22, -23, -28}  # not connected, no answer, disconnected while waiting, busy

    def setUp(self):
        self.instrument = simulator.Instrument("THR001", stream_rate=2000)

    def test_close_waits_for_a_command_in_flight(self):
        link = tavix.Link("THR001", read_timeout_ms=5000)
        self.instrument.script_answer([])  # the command's answer never comes
        order, outcome = [], []

        def waiting_command():
            try:
                link.heater_temperature(1)
            except tavix.TAVIXError as error:
                outcome.append(error)
            order.append("command returned")

        writes = self.instrument.write_count()
        worker = threading.Thread(target=waiting_command)
        worker.start()
        self.assertTrue(wait_until(lambda: self.instrument.write_count() > writes))
        link.close()  # ends the wait by disconnecting, then waits for the call
        order.append("closed")
        worker.join(10)
        self.assertFalse(worker.is_alive())
        self.assertEqual(order, ["command returned", "closed"])
        self.assertEqual(len(outcome), 1)
        self.assertNotIsInstance(outcome[0], tavix.LinkClosedError)
        self.assertIn(outcome[0].status, (-23, -20))
        self.assertEqual(self.instrument.log()[-1].kind, simulator.LOG_FREE)
        with self.assertRaises(tavix.LinkClosedError) as caught:
            link.heater_temperature(1)
        self.assertEqual((caught.exception.status, caught.exception.operation), (-2, "tavix_get_heater_temperature"))
        self.assertIn("the link is closed", str(caught.exception))

    def test_callers_on_several_threads_while_another_closes(self):
        calls = [
            lambda k: k.next_measurement(),
            lambda k: k.read_measurements(16),
            lambda k: k.gain(1),
            lambda k: k.measurement_count(),
            lambda k: k.connected,
            lambda k: k.latest_measurement(),
        ]
        for round_number in range(5):
            with self.subTest(round=round_number):
                link = tavix.Link("THR001", read_timeout_ms=500)
                started = threading.Semaphore(0)
                results = [[] for _ in calls]

                def caller(index):
                    done = 0
                    while True:
                        try:
                            calls[index](link)
                        except tavix.LinkClosedError:
                            results[index].append("closed")
                            return
                        except tavix.TAVIXError as error:
                            results[index].append(error.status)
                        done += 1
                        if done == 20:
                            started.release()

                threads = [threading.Thread(target=caller, args=(i,)) for i in range(len(calls))]
                for thread in threads:
                    thread.start()
                for _ in threads:  # every thread is well into its calls
                    self.assertTrue(started.acquire(timeout=20))
                closers = [threading.Thread(target=link.close) for _ in range(2)]
                for closer in closers:
                    closer.start()
                for thread in threads + closers:
                    thread.join(20)
                    self.assertFalse(thread.is_alive())
                self.assertTrue(link.closed)
                self.assertIsNone(link.handle)
                for index, seen in enumerate(results):
                    self.assertEqual(seen[-1], "closed", index)
                    self.assertLessEqual(set(seen[:-1]), self.ALLOWED, index)
                link.close()  # again: nothing happens


class WatchDevicesTest(unittest.TestCase):
    def setUp(self):
        sim.reset()
        self.first = sim.attach("WATCH1")

    def test_arrivals_and_removals_by_serial(self):
        watch = tavix.watch_devices(interval=0.005, duration=30)
        self.assertEqual(next(watch), tavix.DeviceChange("arrived", "WATCH1"))
        second = sim.attach("WATCH2")
        self.assertEqual(next(watch), tavix.DeviceChange("arrived", "WATCH2"))
        sim.unplug(self.first)
        sim.unplug(second)
        sim.attach("WATCH3")
        self.assertEqual([next(watch) for _ in range(3)],
                         [tavix.DeviceChange("removed", "WATCH1"), tavix.DeviceChange("removed", "WATCH2"),
                          tavix.DeviceChange("arrived", "WATCH3")])  # fmt: skip
        watch.close()

    def test_bounded_and_stoppable(self):
        self.assertEqual(list(tavix.watch_devices(interval=0.005, duration=0.03, initial=False)), [])
        stop = threading.Event()
        watch = tavix.watch_devices(interval=60, stop=stop)  # the stop cuts the long wait short
        self.assertEqual(next(watch).serial, "WATCH1")
        stop.set()
        self.assertEqual(list(watch), [])
        with self.assertRaises(ValueError):
            next(tavix.watch_devices(interval=0))


class FirmwareGateTest(ConnectedCase):
    firmware = "0.0.3"

    def test_gated_commands_refused_without_traffic(self):
        for label, call in [
            ("set_position_set", lambda k: k.set_position_set(4)),
            ("reset_setting", lambda k: k.reset_setting(tavix.Setting.SETTING_1)),
            ("user_bore_diameter", lambda k: k.user_bore_diameter()),
        ]:
            with self.subTest(label):
                with self.assertRaises(tavix.TAVIXError) as caught:
                    call(self.link)
                self.assertEqual(caught.exception.name, "TAVIX_ERR_FIRMWARE_TOO_OLD")
        self.assertEqual(self.instrument.writes(), [])


class StreamTest(ConnectedCase):
    def inject_measurements(self, timestamps):
        for stamp in timestamps:
            sim.inject(self.instrument.id, 0x82, measurement_packet(stamp, stamp % 2 == 1, True, [stamp, -stamp, 7, 0]))

    def test_measurement_generator(self):
        self.assertIsNone(self.link.next_measurement())
        self.inject_measurements([1, 2, 3])
        received = list(self.link.measurements(count=3, timeout=2.0))
        self.assertEqual(received, [tavix.Measurement(s, s % 2 == 1, True, s, -s, 7, 0) for s in (1, 2, 3)])
        self.assertEqual(self.link.latest_measurement(), received[-1])
        self.assertIsNone(self.link.next_measurement())
        self.assertEqual(list(self.link.measurements(timeout=0.02)), [])

    def test_a_stream_says_how_it_ended(self):
        cases = [
            ("count reached", [1, 2, 3], {"count": 3, "timeout": 2.0}, "count", 3),
            ("fewer than the count in time", [4, 5], {"count": 5, "timeout": 0.05}, "timeout", 2),
            ("nothing in time", [], {"timeout": 0.02}, "timeout", 0),
            ("count 0", [6], {"count": 0, "timeout": None}, "count", 0),
        ]
        for label, stamps, options, ended, received in cases:
            with self.subTest(label):
                self.link.flush_measurements()
                self.inject_measurements(stamps)
                self.assertTrue(wait_until(lambda: self.link.measurement_count() == len(stamps)))
                stream = self.link.measurements(**options)
                self.assertEqual([m.timestamp for m in stream], stamps[:received])
                self.assertEqual((stream.ended, stream.timed_out, stream.received), (ended, ended == "timeout", received))
                self.assertEqual(list(stream), [])  # an ended stream stays ended
        self.link.flush_measurements()
        self.inject_measurements([7, 8])
        stream = self.link.measurements(count=2, timeout=None)
        self.assertEqual(next(stream).timestamp, 7)
        self.assertEqual((stream.ended, stream.received), (None, 1))  # the caller may stop here
        self.assertEqual((next(stream).timestamp, stream.ended), (8, "count"))

    def test_read_measurements_in_one_batch(self):
        numpy = tavix.link.numpy_module()
        stamps = list(range(1, 11))
        self.inject_measurements(stamps)
        self.assertTrue(wait_until(lambda: self.link.measurement_count() == 10))
        expected = [tavix.Measurement(s, s % 2 == 1, True, s, -s, 7, 0) for s in stamps]
        first = self.link.read_measurements(4)
        rest = self.link.read_measurements(100)  # fewer queued than asked
        empty = self.link.read_measurements(5)
        if numpy is None:
            self.assertEqual((first, rest, empty), (expected[:4], expected[4:], []))
            with self.assertRaises(ImportError):
                self.link.read_measurements(1, as_array=True)
        else:
            self.assertEqual(first.dtype, tavix.measurement_dtype())
            self.assertEqual(first.dtype.names, ("timeStamp", "flag1", "flag2", "value1", "value2", "value3", "value4"))
            self.assertEqual([tavix.Measurement(*row) for row in first.tolist() + rest.tolist()], expected)
            self.assertEqual((len(rest), len(empty)), (6, 0))
            self.assertEqual(rest["value2"].tolist(), [-s for s in stamps[4:]])
            self.inject_measurements([11])
            self.assertTrue(wait_until(lambda: self.link.measurement_count() == 1))
            self.assertEqual(self.link.read_measurements(3, as_array=False), [tavix.Measurement(11, True, True, 11, -11, 7, 0)])
        self.assertEqual(len(self.link.read_measurements(0)), 0)
        for bad in (-1, 2**31, 1.5, True):
            with self.subTest(count=bad), self.assertRaises(ValueError):
                self.link.read_measurements(bad)

    def test_queue_bound_keeps_the_newest(self):
        self.link.set_measurement_queue_length(5)
        self.addCleanup(self.link.set_measurement_queue_length, 60)
        self.inject_measurements(range(1, 21))
        self.assertTrue(wait_until(lambda: getattr(self.link.latest_measurement(), "timestamp", None) == 20))
        self.assertEqual(self.link.measurement_count(), 5)
        self.assertEqual([m.timestamp for m in self.link.drain_measurements()], [16, 17, 18, 19, 20])

    def test_events(self):
        settings = tavix.Settings()
        sim.inject(self.instrument.id, 0x82, event_packet(0x01, 0, 10, [0x04, 0, 1, 2, 0x0D, 0xAC, 0x0E, 0x10]))
        sim.inject(self.instrument.id, 0x82, event_packet(0x04, 1, 11, [3]))
        sim.inject(self.instrument.id, 0x82, event_packet(0x02, 0, 12, range(11, 64)))
        sim.inject(self.instrument.id, 0x82, event_packet(0x02, 7, 13, [1]))  # not an event: dropped
        events = list(self.link.events(count=3, timeout=2.0))
        self.assertEqual([(e.type, e.timestamp) for e in events],
                         [(tavix.EventType.SETTINGS, 10), (tavix.EventType.PROBE, 11), (tavix.EventType.CLASS2_SUB0, 12)])  # fmt: skip
        events[0].apply(settings)
        self.assertEqual(settings.setting4, [0x0DAC, 0x0E10])
        self.assertEqual(events[1].probe_details(), tavix.ProbeDetails(3))
        self.assertEqual(events[2].data, bytes(range(11, 64)))
        self.assertEqual(self.link.latest_event(), events[2])
        stream = self.link.events(count=1, timeout=0.05)
        self.assertEqual((list(stream), stream.timed_out), ([], True))


if __name__ == "__main__":
    unittest.main()
