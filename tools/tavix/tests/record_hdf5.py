#!/usr/bin/python3
"""HDF5 recordings of 'tavix record --hdf5', read back as a lab user reads them (h5py).

    record_hdf5.py TAVIX

Runs the tool against the simulated instrument (whose profile names value4 as
the running number): a whole recording, checked for its counts, order,
running numbers without gaps, its units, metadata and state, and against the
CSV the same run wrote; then a recording killed (SIGKILL) after it flushed
twice, which must open and hold every row up to the last flush. Every wait
has a deadline; nothing sleeps for a fixed time in place of a check.
"""

import csv
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

# The reader looks at the file while the tool has it open for writing.
os.environ["HDF5_USE_FILE_LOCKING"] = "FALSE"

import h5py  # noqa: E402 (after the environment it reads)

TOOL = None


def environment():
    # The simulator's first state and its own profile, whatever the user has.
    env = dict(os.environ, TAVIX_SIM="1", TAVIX_SIM_STATE="off", TAVIX_PROFILE="",
               XDG_CONFIG_HOME=os.path.join(tempfile.gettempdir(), "tavix_no_user_folder"))
    env.pop("TAVIX_CAPTURE", None)
    return env


def tool(*args, timeout=60):
    return subprocess.run([TOOL, "--timeout", "2000", "--sim", *args], capture_output=True, text=True,
                          timeout=timeout, env=environment())


def text(value):
    return value.decode() if isinstance(value, bytes) else value


class Recording(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="tavix_hdf5_")
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def assertRunningNumbers(self, rows, what):
        numbers = rows["value4"]
        self.assertGreater(len(numbers), 0, what)
        gaps = [(int(a), int(b)) for a, b in zip(numbers[:-1], numbers[1:]) if b != a + 1]
        self.assertEqual(gaps, [], what + ": the running number jumps")
        stamps = rows["timeStamp"]
        self.assertTrue((stamps[1:] > stamps[:-1]).all(), what + ": time stamps out of order")
        hosts = rows["hostTime"]
        self.assertTrue((hosts[1:] >= hosts[:-1]).all(), what + ": host times out of order")

    def test_a_whole_recording_holds_every_row_with_its_units_metadata_and_state(self):
        h5, table = self.path("run.h5"), self.path("run.csv")
        # More rows than a chunk holds, so the datasets grow by several.
        count = 10000
        r = tool("record", "--hdf5", h5, "--csv", table, "--rate", "5000", "--count", str(count))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("recorded %d measurements to %s and %s" % (count, table, h5), r.stdout)
        self.assertEqual(os.stat(h5).st_mode & 0o777, 0o600)

        with h5py.File(h5, "r") as f:
            m, e = f["measurements"], f["events"]
            self.assertEqual(m.shape, (count,))
            self.assertEqual(list(m.dtype.names),
                             ["hostTime", "timeStamp", "flag1", "flag2", "value1", "value2", "value3", "value4"])
            self.assertEqual(list(e.dtype.names), ["hostTime", "timeStamp", "type", "typeName", "text", "data"])
            self.assertEqual(m.dtype["flag1"].kind, "b")
            for dataset in (m, e):
                self.assertIsNotNone(dataset.chunks)
                self.assertEqual(dataset.compression, "gzip")
                self.assertEqual(dataset.maxshape, (None,))
            rows = m[:]
            self.assertRunningNumbers(rows, "measurements")
            self.assertEqual(int(rows["value4"][0]), 0)

            # The rate set at the start comes back as a settings event.
            events = e[:]
            texts = [text(t) for t in events["text"]]
            self.assertIn("settings: measurement rate [0] = 5000 1/s", texts)
            self.assertEqual(text(events["typeName"][texts.index("settings: measurement rate [0] = 5000 1/s")]),
                             "TAVIX_EVENT_SETTINGS")

            units = {name: m.attrs.get(name + ".unit") for name in ("timeStamp", "value1", "value4", "hostTime")}
            self.assertEqual(units["timeStamp"], "µs")
            self.assertEqual(units["value1"], "counts")
            self.assertIsNone(units["value4"])
            self.assertTrue(units["hostTime"].startswith("µs since 1970"))
            self.assertEqual(m.attrs["value4.label"], "running number")
            self.assertEqual(m.attrs["value1.field"], "measurement.value1")
            self.assertEqual(e.attrs["timeStamp.unit"], "µs")

            a = f.attrs
            for key, value in (("serial", "TVX00001"), ("firmware", "0.1.4"), ("profile", "simulator"),
                               ("rate", 5000), ("measurementsTaken", count), ("lost", 0)):
                self.assertEqual(a[key], value, key)
            for key in ("library", "tool", "startTime", "endTime", "profileFile"):
                self.assertTrue(a[key], key)
            self.assertRegex(a["startTime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
            self.assertEqual(a["eventsTaken"], len(events))

            s = f["state"].attrs
            self.assertEqual(s["settings.setting0"], 5000)
            self.assertEqual(s["settings.setting0.unit"], "1/s")
            self.assertEqual(list(s["settings.setting2"]), [2, 2])
            self.assertEqual(s["probes.1.serial"], "TP2400011")
            self.assertEqual(s["probes.2.serial"], "TP2400012")
            self.assertEqual(s["probes.1.gain"], 2)
            self.assertEqual(s["probes.1.gain.label"], "preamp gain")
            self.assertAlmostEqual(s["systemStatus.out2"], 2.5)
            self.assertEqual(s["systemStatus.out2.unit"], "mm")
            self.assertEqual(s["systemStatus.out9"], 0)

        # The CSV of the same run holds the same rows in the same order.
        with open(table, newline="", encoding="utf-8") as handle:
            lines = [line for line in handle if not line.startswith("#")]
        table_rows = list(csv.DictReader(lines))
        measured = [row for row in table_rows if row["kind"] == "measurement"]
        self.assertEqual(len(measured), count)
        self.assertEqual([int(row["value4"]) for row in measured], [int(v) for v in rows["value4"]])
        self.assertEqual([int(row["timeStamp [µs]"]) for row in measured], [int(v) for v in rows["timeStamp"]])
        self.assertEqual(sum(row["kind"] == "event" for row in table_rows), len(events))

    def start_and_await_flushes(self, h5, flushes):
        """A recording running until it is stopped, once its file showed `flushes` flushes (their row counts)."""
        process = subprocess.Popen([TOOL, "--timeout", "2000", "--sim", "record", "--hdf5", h5, "--rate", "1000",
                                    "--seconds", "120"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   env=environment())
        self.addCleanup(process.stderr.close)
        self.addCleanup(lambda: process.poll() is not None or (process.kill(), process.wait(timeout=10)))
        seen = []  # distinct row counts the file showed, each one a flush
        deadline = time.monotonic() + 30
        while len(seen) < flushes and time.monotonic() < deadline and process.poll() is None:
            try:
                with h5py.File(h5, "r") as f:
                    rows = len(f["measurements"])
            except (OSError, KeyError, RuntimeError):
                rows = 0  # not made yet, or caught between the writes of a flush
            if rows > 0 and (not seen or rows > seen[-1]):
                seen.append(rows)
            time.sleep(0.05)
        if process.poll() is not None:
            self.fail("the recording ended by itself: " + process.stderr.read().decode())
        self.assertEqual(len(seen), flushes, "the file showed no %d flushes in 30 s: %s" % (flushes, seen))
        return process, seen

    def test_a_recording_stopped_with_ctrl_c_is_whole(self):
        h5 = self.path("stopped.h5")
        process, seen = self.start_and_await_flushes(h5, 1)
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=20), 0, process.stderr.read().decode())
        with h5py.File(h5, "r") as f:
            rows = f["measurements"][:]
            self.assertEqual(f.attrs["measurementsTaken"], len(rows))
            self.assertGreaterEqual(len(rows), seen[-1])
            self.assertIn("endTime", f.attrs)
            self.assertRunningNumbers(rows, "the stopped recording")

    def test_a_recording_killed_after_its_flushes_holds_every_row_up_to_the_last(self):
        h5 = self.path("cut.h5")
        process, seen = self.start_and_await_flushes(h5, 3)
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=10)

        with h5py.File(h5, "r") as f:
            self.assertNotIn("endTime", f.attrs)  # the run never finished
            self.assertEqual(f.attrs["serial"], "TVX00001")
            self.assertEqual(f["state"].attrs["settings.setting0"], 1000)
            rows = f["measurements"][:]
            self.assertGreaterEqual(len(rows), seen[-1])
            self.assertRunningNumbers(rows, "the killed recording")
            self.assertEqual(int(rows["value4"][0]), 0)
            self.assertEqual(f["measurements"].attrs["value1.unit"], "counts")

    def test_files_it_cannot_write_are_refused_before_the_stream_starts(self):
        cases = [
            (["--hdf5", "-"], 2, "--hdf5 FILE (a file, not standard output)"),
            (["--hdf5", os.path.join(self.folder.name, "no", "such", "x.h5")], 1, "cannot write "),
        ]
        link = self.path("link.h5")
        os.symlink(self.path("target.h5"), link)
        cases.append((["--hdf5", link], 1, "it is a link"))
        for args, code, message in cases:
            with self.subTest(args=args):
                r = tool("record", *args, "--rate", "200", "--count", "5")
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
        self.assertFalse(os.path.exists(self.path("target.h5")))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
