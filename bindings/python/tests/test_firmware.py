"""Firmware update from a HEX file through the simulated bootloader."""

import os
import tempfile
import threading
import unittest

import simulator
from simulator import tavix
from tavix import hexfile

SERIAL = "FW0001"


def setUpModule():
    global sim
    sim = simulator.simulator()


def firmware_text():
    """A small application: two blocks with a gap below 64 KiB and one block above it."""
    low = bytes(range(0x20))
    high = bytes([0xDE, 0xAD, 0x01, 0x04, 0x10, 0xFF, 0x00, 0x7E])  # includes the frame's control bytes
    lines = [
        hexfile.record_text(hexfile.DATA, 0x0000, low[:16]),
        hexfile.record_text(hexfile.DATA, 0x0010, low[16:]),
        hexfile.record_text(hexfile.DATA, 0x0040, b"\x55" * 4),
        hexfile.record_text(hexfile.EXTENDED_LINEAR_ADDRESS, 0, b"\x00\x01"),
        hexfile.record_text(hexfile.DATA, 0x0100, high),
        hexfile.record_text(hexfile.END_OF_FILE, 0),
    ]
    return "\r\n".join(lines) + "\r\n"


class RefusalWatchingLink(tavix.Link):
    """A link that tells when a command of one thread (``watched``) was refused as busy."""

    def __init__(self, *args, **kwargs):
        self.watched = None
        self.refused = threading.Event()
        super().__init__(*args, **kwargs)

    def _call(self, name, *args):
        try:
            return super()._call(name, *args)
        except tavix.TAVIXBusy:
            if threading.get_ident() == self.watched:
                self.refused.set()
            raise


class FirmwareUpdateTest(unittest.TestCase):
    """Against a bootloader that refuses the application's packets with a status."""

    silent_bootloader = False

    def setUp(self):
        self.instrument = simulator.Instrument(SERIAL)
        sim.set_silent_bootloader(self.instrument.id, self.silent_bootloader)
        sim.set_bootloader_version(self.instrument.id, 1, 3)
        sim.set_updated_firmware_text(self.instrument.id, "0.2.0")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "app.hex")
        with open(self.path, "w", newline="") as stream:
            stream.write(firmware_text())
        self.records = hexfile.read(self.path)
        self.image = hexfile.FlashImage(self.records)
        self.link = RefusalWatchingLink(SERIAL, read_timeout_ms=1000)
        self.addCleanup(self.link.close)

    def test_flash_from_file(self):
        progress = []
        result = self.link.flash_firmware(self.path, lambda *step: progress.append(step))

        start, length = self.image.span()
        self.assertEqual((start, length), (0, 0x10108))
        self.assertEqual(sim.flash(self.instrument.id, start, length), self.image.contents(start, length))
        self.assertEqual(sim.flash(self.instrument.id, 0x10108, 16), b"\xff" * 16)
        crc = hexfile.crc16_xmodem(self.image.contents(start, length))
        self.assertEqual(result, tavix.FlashResult(6, 0x20 + 4 + 8, start, start + length - 1, crc, True, False,
                                                   tavix.BootloaderVersion(1, 3), "0.1.4", "0.2.0"))  # fmt: skip
        program = [("program", n, 6) for n in range(7)]
        self.assertEqual(progress, [("reboot", 0, 1), ("reboot", 1, 1), ("erase", 0, 1), ("erase", 1, 1)] + program
                         + [("verify", 0, 1), ("verify", 1, 1), ("start", 0, 1), ("start", 1, 1)])  # fmt: skip
        self.assertEqual(sim.mode(self.instrument.id), 0)
        self.assertTrue(self.link.connected)
        self.assertEqual(self.link.firmware_version, "0.2.0")

    def test_a_status_poll_on_another_thread_neither_ends_nor_enters_the_update(self):
        link = self.link
        link.set_read_timeout(10000)  # long enough that only the test's answer ends the poller's first command
        self.instrument.script_answer([])  # the poller's first command waits until the test answers it
        done, poll_held_back = threading.Event(), threading.Event()
        failures, outcome = [], []

        def poller():
            try:
                link.set_read_rate(0)  # in flight as the update begins
                while not done.is_set():
                    try:
                        link.system_status()
                    except tavix.TAVIXBusy:
                        poll_held_back.set()
                    done.wait(0.001)
            except tavix.TAVIXError as error:
                failures.append(error)

        def progress(stage, step, total):
            if (stage, step) == ("program", 1):  # well inside the update: the bootloader runs
                outcome.append(("polls held back", poll_held_back.wait(10)))

        def update():
            link.watched = threading.get_ident()
            try:
                outcome.append(link.flash_firmware(self.path, progress, busy_timeout=15.0))
            except Exception as error:
                outcome.append(error)

        writes = self.instrument.write_count()
        threads = [threading.Thread(target=poller), threading.Thread(target=update)]
        threads[0].start()
        try:
            self.assertTrue(simulator.wait_until(lambda: self.instrument.write_count() > writes))
            threads[1].start()
            self.assertTrue(link.refused.wait(10))  # the update's first step found the poll's command running
            sim.inject(self.instrument.id, 0x81, simulator.status_packet(0))  # which now gets its answer
            threads[1].join(30)
        finally:
            done.set()
            for thread in threads:
                thread.join(30)
        self.assertFalse(any(thread.is_alive() for thread in threads))
        self.assertEqual(failures, [])
        self.assertEqual(outcome[0], ("polls held back", True))
        result = outcome[1]
        self.assertIsInstance(result, tavix.FlashResult)
        self.assertEqual((result.versionBefore, result.versionAfter, result.verified), ("0.1.4", "0.2.0", True))
        start, length = self.image.span()
        self.assertEqual(sim.flash(self.instrument.id, start, length), self.image.contents(start, length))
        self.assertEqual(sim.mode(self.instrument.id), 0)
        self.assertEqual(link.firmware_version, "0.2.0")
        self.assertIsInstance(link.system_status(), tavix.SystemStatus)  # the new application answers the poll

    def test_crc_mismatch_stops_before_starting(self):
        def progress(stage, done, total):
            if (stage, done) == ("verify", 0):  # the next request is the CRC query
                self.instrument.script_answer([simulator.bootloader_frame(b"\x04\x00\x00")])

        with self.assertRaises(tavix.FirmwareVerificationError) as caught:
            self.link.flash_firmware(self.records, progress)
        start, length = self.image.span()
        error = caught.exception
        self.assertEqual((error.start, error.length, error.actual), (start, length, 0))
        self.assertEqual(error.expected, hexfile.crc16_xmodem(self.image.contents(start, length)))
        self.assertEqual(sim.mode(self.instrument.id), 1)  # still in the bootloader
        self.assertEqual(self.link.read_crc(start, length), error.expected)  # the flash itself is right

    def test_image_outside_the_application_range_is_refused_before_sending(self):
        outside = os.path.join(os.path.dirname(self.path), "outside.hex")
        with open(outside, "w") as stream:
            stream.write("\n".join(firmware_text().splitlines()[:-1] + [
                hexfile.record_text(hexfile.EXTENDED_LINEAR_ADDRESS, 0, b"\x00\x02"),
                hexfile.record_text(hexfile.DATA, 0x0004, b"\x01\x02"),
                hexfile.record_text(hexfile.END_OF_FILE, 0),
            ]))  # fmt: skip
        profile = tavix.Profile.parse('{"name": "t", "flash": {"application": {"first": 0, "last": "0x1FFFF"}}}')
        cases = [
            ("a range given", self.records, {"address_range": (0x10, 0x1FFFF)}, 1, 0x0),
            ("the profile's range", outside, {"profile": profile}, 7, 0x20004),
        ]
        for label, records, options, line, address in cases:
            with self.subTest(label):
                writes = self.instrument.write_count()
                with self.assertRaises(tavix.FirmwareRangeError) as caught:
                    self.link.flash_firmware(records, **options)
                self.assertEqual((caught.exception.line_number, caught.exception.address), (line, address))
                self.assertIn("line %d writes address 0x%X" % (line, address), str(caught.exception))
                self.assertEqual(self.instrument.write_count(), writes)
                self.assertEqual(sim.mode(self.instrument.id), 0)
        result = self.link.flash_firmware(self.records, profile=profile)
        self.assertTrue(result.rangeChecked)

    def test_failed_programming_leaves_the_bootloader_and_a_good_image_recovers(self):
        def progress(stage, done, total):
            if (stage, done) == ("program", 2):  # the third record gets an answer that is no acknowledgement
                self.instrument.script_answer([simulator.bootloader_frame(b"\x7f")])

        with self.assertRaises(tavix.FirmwareUpdateError) as caught:
            self.link.flash_firmware(self.records, progress)
        error = caught.exception
        self.assertEqual((error.stage, error.status, error.operation), ("program", -404, "tavix_btldr_program_app_ascii"))
        self.assertIn("stays in its bootloader", str(error))
        self.assertEqual(sim.mode(self.instrument.id), 1)
        with self.assertRaises(tavix.TAVIXError) as polled:  # a host's status poll reaches the bootloader
            self.link.system_status()
        self.assertEqual(isinstance(polled.exception, TimeoutError), self.silent_bootloader)
        result = self.link.flash_firmware(self.path, reboot=False)
        self.assertEqual((sim.mode(self.instrument.id), result.versionBefore, result.versionAfter), (0, "", "0.2.0"))
        start, length = self.image.span()
        self.assertEqual(sim.flash(self.instrument.id, start, length), self.image.contents(start, length))

    def test_same_version_after_the_update_warns(self):
        sim.set_updated_firmware_text(self.instrument.id, "0.1.4")
        with self.assertWarns(tavix.FirmwareVersionWarning) as caught:
            result = self.link.flash_firmware(self.records)
        self.assertIn("0.1.4", str(caught.warning))
        self.assertEqual((result.versionBefore, result.versionAfter, result.rangeChecked), ("0.1.4", "0.1.4", False))


class SilentBootloaderFirmwareUpdateTest(FirmwareUpdateTest):
    """The same updates against a bootloader that ignores the application's packets (gives no answer at all):
    the instrument is reached again after the reboot, recovered from its bootloader, polled meanwhile."""

    silent_bootloader = True


if __name__ == "__main__":
    unittest.main()
