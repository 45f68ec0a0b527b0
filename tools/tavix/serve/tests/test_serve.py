#!/usr/bin/python3
"""tavix serve against a real broker.

    test_serve.py TAVIX MOSQUITTO

Starts mosquitto on a free loopback port (a configuration of its own in a
private temporary folder), runs `tavix serve --sim N` against it and checks,
as a subscriber (paho-mqtt) sees it: every instrument's retained online, info
and state; measurement batches from each serial with contiguous running
numbers and increasing time stamps; events; a command round trip, a refused
out-of-range command, a refused firmware update and the MQTT 5 response
topic with its correlation data; an unplug and re-plug seen as online
false/true with the data resuming; an instrument attached later taken up;
commands refused without --allow-commands; the broker stopped and started
again with the service connecting again, republishing the retained topics
and publishing its drop count; SIGTERM leaving every online false; --record
writing each serial's HDF5 files (read with h5py after SIGTERM: private,
named by serial and UTC start, finished, contiguous running numbers within a
file and across a rotation, a new file for a re-plugged instrument). Every
wait is for a message or a log line, bounded.
"""

import glob
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import h5py
import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

TOOL = None
BROKER = None
WAIT = 30.0  # seconds any one awaited thing may take


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Broker:
    """mosquitto on a loopback port, with a configuration of its own."""

    def __init__(self, folder, port):
        self.folder, self.port, self.process = folder, port, None
        self.config = os.path.join(folder, "mosquitto-%d.conf" % port)
        with open(self.config, "w") as out:
            out.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
        os.chmod(self.config, 0o600)

    def start(self):
        self.log = open(os.path.join(self.folder, "mosquitto-%d.log" % self.port), "ab")
        self.process = subprocess.Popen([BROKER, "-c", self.config], stdout=self.log, stderr=subprocess.STDOUT)

        def accepts():
            if self.process.poll() is not None:
                raise AssertionError("mosquitto ended at start (code %d)" % self.process.returncode)
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_until("mosquitto to listen on port %d" % self.port, accepts)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=WAIT)
        self.process = None
        self.log.close()


class Subscriber:
    """Everything published under a prefix, in arrival order."""

    def __init__(self, port, prefix, v5=False):
        self.lock = threading.Condition()
        self.messages = []
        self.subscribed = False
        self.client = mqtt.Client(client_id="", protocol=mqtt.MQTTv5 if v5 else mqtt.MQTTv311)
        self.client.on_message = self._message
        self.client.on_subscribe = self._subscribed
        topic = prefix + "/#"
        if v5:
            self.client.on_connect = lambda c, u, f, rc, p=None: c.subscribe(topic, qos=1)
        else:
            self.client.on_connect = lambda c, u, f, rc: c.subscribe(topic, qos=1)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        wait_until("the subscription", lambda: self.subscribed)

    def _subscribed(self, *args):
        self.subscribed = True

    def _message(self, client, userdata, message):
        with self.lock:
            self.messages.append(message)
            self.lock.notify_all()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()

    def all(self, topic):
        with self.lock:
            return [m for m in self.messages if m.topic == topic]

    def latest(self, topic):
        found = self.all(topic)
        return found[-1] if found else None

    def wait(self, what, check, timeout=WAIT):
        """Waits until check(messages) gives something true; returns it."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                result = check(self.messages)
                if result:
                    return result
                left = deadline - time.monotonic()
                if left <= 0:
                    topics = sorted({m.topic for m in self.messages})
                    raise AssertionError("timed out waiting for %s (topics seen: %s)" % (what, ", ".join(topics)))
                self.lock.wait(left)

    def wait_value(self, topic, payload, since=0, timeout=WAIT):
        def found(messages):
            for m in messages[since:]:
                if m.topic == topic and m.payload == payload:
                    return m
            return None

        return self.wait("%s = %s" % (topic, payload.decode()), found, timeout)

    def mark(self):
        with self.lock:
            return len(self.messages)


class Service:
    """tavix serve as a child, its log lines collected."""

    def __init__(self, args):
        self.lines = []
        self.lock = threading.Condition()
        self.process = subprocess.Popen([TOOL, "serve"] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stderr:
            with self.lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.lock.notify_all()

    def wait_log(self, *words, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for line in self.lines:
                    if all(w in line for w in words):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("no log line with %s; the log:\n%s" % (words, "\n".join(self.lines)))
                self.lock.wait(min(left, 0.5))

    def control(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def terminate(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("tavix serve did not stop within %d s of SIGTERM" % WAIT)
        self.reader.join(timeout=WAIT)
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


def running_numbers(subscriber, serial, prefix):
    """The running numbers (value4) and time stamps of every batch from `serial`."""
    numbers, stamps = [], []
    for m in subscriber.all("%s/%s/measurements" % (prefix, serial)):
        batch = json.loads(m.payload)
        numbers += batch["value4"]
        stamps += batch["timeStamp"]
    return numbers, stamps


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tavix-serve-")
        os.chmod(cls.folder, 0o700)
        cls.port = free_port()
        cls.broker = Broker(cls.folder, cls.port)
        cls.broker.start()

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()

    def serve(self, prefix, *extra):
        service = Service(["--mqtt", "mqtt://127.0.0.1:%d" % self.port, "--topic-prefix", prefix] + list(extra))
        self.addCleanup(service.kill)
        return service

    def subscriber(self, prefix, v5=False, port=None):
        subscriber = Subscriber(port or self.port, prefix, v5)
        self.addCleanup(subscriber.close)
        return subscriber

    def test_fleet_publishes_answers_and_goes_offline(self):
        prefix = "fleet"
        serials = ["TVX00001", "TVX00002", "TVX00003"]
        watch = self.subscriber(prefix, v5=True)
        service = self.serve(prefix, "--sim", "3", "--rate", "200", "--poll", "200", "--allow-commands",
                             "--sim-control")
        for serial in serials:
            watch.wait_value("%s/%s/online" % (prefix, serial), b"true")

        # A subscriber that comes later gets online, info and state retained.
        late = self.subscriber(prefix)
        for serial in serials:
            for part in ("online", "info", "state"):
                topic = "%s/%s/%s" % (prefix, serial, part)
                m = late.wait(topic + " retained", lambda ms: next((x for x in ms if x.topic == topic), None))
                self.assertTrue(m.retain, topic)
            info = json.loads(late.latest("%s/%s/info" % (prefix, serial)).payload)
            self.assertEqual(info["serial"], serial)
            state = json.loads(late.latest("%s/%s/state" % (prefix, serial)).payload)
            self.assertEqual(state["serial"], serial)
            self.assertIn("settings", state)
            self.assertEqual(state["broker"]["dropped"], 0)

        # Three seconds of measurements from each: nothing lost, nothing twice.
        for serial in serials:
            watch.wait("600 measurements from " + serial,
                       lambda ms: len(running_numbers(watch, serial, prefix)[0]) >= 600)
            numbers, stamps = running_numbers(watch, serial, prefix)
            self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))), serial)
            self.assertTrue(all(a < b for a, b in zip(stamps, stamps[1:])), serial + ": time stamps increase")
        self.assertTrue(watch.all("%s/TVX00001/events" % prefix), "the connection's settings event")

        # Commands: a round trip, a value out of range, no firmware update,
        # and the MQTT 5 response topic with its correlation data.
        command = "%s/TVX00002/command" % prefix
        replies = "%s/TVX00002/reply" % prefix
        cases = [
            ({"id": "gain-3", "command": "gain", "args": {"probe": 1, "gain": 3}}, True, None),
            # The profile's range, in the command line's words.
            ({"id": 17, "command": "gain", "args": {"probe": 1, "gain": 9}}, False, "GAIN: 9 is outside 0 to 7"),
            ({"id": 18, "command": "move", "args": {"step": 70000}}, False, "70000 is out of range: give 0 to 65535"),
            ({"id": "flash", "command": "flash", "args": {}}, False, "not offered over the broker"),
            ({"id": "record", "command": "recordStart"}, False, "not offered over the broker"),
            ({"id": "bogus", "command": "gain", "args": {"probe": 1, "gain": 1, "colour": 2}}, False, "colour"),
        ]
        for request, ok, words in cases:
            at = watch.mark()
            watch.client.publish(command, json.dumps(request), qos=1)
            reply = watch.wait("the reply to %s" % request["id"], lambda ms: next(
                (json.loads(m.payload) for m in ms[at:]
                 if m.topic == replies and json.loads(m.payload).get("id") == request["id"]), None))
            if ok:
                self.assertTrue(reply.get("ok"), reply)
                self.assertEqual(reply["probe"]["gain"], 3)
            else:
                self.assertIn("error", reply)
                self.assertIn(words, reply["error"]["message"], reply)
        properties = Properties(PacketTypes.PUBLISH)
        properties.ResponseTopic = prefix + "-answers/mine"
        properties.CorrelationData = b"\x00ask-1"
        answers = self.subscriber(prefix + "-answers", v5=True)
        answers.client.publish(command, json.dumps({"id": 5, "command": "refresh"}), qos=1, properties=properties)
        answer = answers.wait("the answer on the response topic",
                              lambda ms: next((m for m in ms if m.topic == prefix + "-answers/mine"), None))
        self.assertEqual(json.loads(answer.payload), {"id": 5, "ok": True, "command": "refresh"})
        self.assertEqual(answer.properties.CorrelationData, b"\x00ask-1")

        # The batches around the commands (the link drains at once after
        # each; such batches are merged) still hold every measurement once.
        for serial in serials:
            numbers, stamps = running_numbers(watch, serial, prefix)
            self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))), serial)

        # Unplugged and plugged back: online false, then true, and data again.
        online = "%s/TVX00003/online" % prefix
        at = watch.mark()
        service.control("unplug TVX00003")
        watch.wait_value(online, b"false", since=at)
        at = watch.mark()
        service.control("replug TVX00003")
        watch.wait_value(online, b"true", since=at)
        at = watch.mark()
        watch.wait("measurements after the re-plug", lambda ms: any(
            m.topic == "%s/TVX00003/measurements" % prefix for m in ms[at:]))

        # One attached later is taken up.
        service.control("attach TVX00077")
        watch.wait_value("%s/TVX00077/online" % prefix, b"true")
        serials.append("TVX00077")

        self.assertEqual(service.terminate(), 0, "\n".join(service.lines))
        for serial in serials:
            self.assertEqual(watch.latest("%s/%s/online" % (prefix, serial)).payload, b"false", serial)
        gone = self.subscriber(prefix)
        for serial in serials:
            topic = "%s/%s/online" % (prefix, serial)
            m = gone.wait(topic + " retained", lambda ms: next((x for x in ms if x.topic == topic), None))
            self.assertEqual((m.payload, m.retain), (b"false", True), serial)
            state = json.loads(gone.wait(serial + " state", lambda ms: next(
                (x for x in ms if x.topic == "%s/%s/state" % (prefix, serial)), None)).payload)
            self.assertEqual(state["connection"]["state"], "stopped")
        for serial in serials:
            service.wait_log(serial, "link closed")
        service.wait_log("service stopped")

    def test_broker_away_and_back_without_commands(self):
        folder = tempfile.mkdtemp(prefix="broker-", dir=self.folder)
        port = free_port()
        broker = Broker(folder, port)
        broker.start()
        self.addCleanup(broker.stop)
        prefix = "away"
        watch = Subscriber(port, prefix)
        service = Service(["--mqtt", "mqtt://127.0.0.1:%d" % port, "--topic-prefix", prefix, "--sim", "1",
                           "--rate", "200", "--mqtt-buffer", "20", "--json-log"])
        self.addCleanup(service.kill)
        online = prefix + "/TVX00001/online"
        watch.wait_value(online, b"true")

        # Without --allow-commands a command is refused, in words.
        at = watch.mark()
        watch.client.publish(prefix + "/TVX00001/command", json.dumps({"id": 1, "command": "abort"}), qos=1)
        reply = watch.wait("the refusal", lambda ms: next(
            (json.loads(m.payload) for m in ms[at:] if m.topic == prefix + "/TVX00001/reply"), None))
        self.assertEqual(reply["id"], 1)
        self.assertIn("--allow-commands", reply["error"]["message"])
        self.assertEqual(reply["error"]["name"], "TAVIX_TOOL_FAILURE")
        watch.close()

        # The broker goes away: the buffer fills and drops the oldest.
        broker.stop()
        service.wait_log('"part":"broker"', '"state":"disconnected"')
        service.wait_log('"part":"broker"', '"state":"dropping"')
        broker.start()
        service.wait_log('"part":"broker"', '"state":"connected"', "dropped while it was away")
        back = Subscriber(port, prefix)
        self.addCleanup(back.close)
        # The restarted broker kept nothing: the service publishes it all again.
        back.wait_value(online, b"true")
        state = back.wait("a state with the drop count", lambda ms: next(
            (json.loads(m.payload) for m in ms
             if m.topic == prefix + "/TVX00001/state" and json.loads(m.payload)["broker"]["dropped"] > 0), None))
        self.assertEqual(state["broker"]["bufferBound"], 20)
        at = back.mark()
        back.wait("measurements again", lambda ms: any(m.topic == prefix + "/TVX00001/measurements" for m in ms[at:]))
        numbers, _ = running_numbers(back, "TVX00001", prefix)
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))), "after the reconnect")
        for line in service.lines:
            json.loads(line)  # --json-log: every line one JSON object
        self.assertEqual(service.terminate(), 0)
        back.wait_value(online, b"false", since=at)

    def test_recording_rotates_and_survives_a_replug(self):
        prefix = "rec"
        folder = os.path.join(tempfile.mkdtemp(prefix="record-", dir=self.folder), "made")
        watch = self.subscriber(prefix)
        # A file rotates at 30 kB: its head (metadata and state) and a few
        # seconds of rows at 1000 measurements/s.
        service = self.serve(prefix, "--sim", "2", "--rate", "1000", "--record", folder,
                             "--record-rotate-mb", "0.03", "--sim-control")
        for serial in ("TVX00001", "TVX00002"):
            watch.wait_value("%s/%s/online" % (prefix, serial), b"true")
            service.wait_log(serial, "record closed", "rotated at")
        # The next file begins with the next batch: the unplug comes when it is open.
        def reopened():
            with service.lock:
                return sum("TVX00002: record opened" in line for line in service.lines) >= 2
        wait_until("TVX00002's file after the rotation", reopened)
        at = watch.mark()
        service.control("unplug TVX00002")
        watch.wait_value("%s/TVX00002/online" % prefix, b"false", since=at)
        closed = service.wait_log("TVX00002", "record closed", "the link is disconnected")
        at = watch.mark()
        service.control("replug TVX00002")
        watch.wait_value("%s/TVX00002/online" % prefix, b"true", since=at)
        watch.wait("measurements after the re-plug",
                   lambda ms: any(m.topic == "%s/TVX00002/measurements" % prefix for m in ms[at:]))
        self.assertEqual(service.terminate(), 0, "\n".join(service.lines))

        self.assertEqual(stat.S_IMODE(os.lstat(folder).st_mode), 0o700)
        names = sorted(os.listdir(folder))
        for name in names:
            self.assertRegex(name, r"^TVX0000[12]-\d{8}T\d{6}Z(-\d+)?\.h5$")
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(folder, name)).st_mode), 0o600, name)
        unplugged = closed.split("record closed: ")[1].split(":")[0]
        for serial in ("TVX00001", "TVX00002"):
            files = []
            for path in glob.glob(os.path.join(folder, serial + "-*.h5")):
                with h5py.File(path, "r") as f:  # finished: the summary written at the close
                    self.assertEqual(f.attrs["serial"], serial)
                    self.assertIn("endTime", f.attrs, path)
                    numbers = [int(v) for v in f["measurements"]["value4"]]
                    self.assertEqual(int(f.attrs["measurementsTaken"]), len(numbers), path)
                    files.append((int(f.attrs["startHostTime"]), path, numbers))
            files.sort()
            self.assertGreaterEqual(len(files), 3 if serial == "TVX00002" else 2, serial)
            for start, path, numbers in files:
                self.assertTrue(numbers, path)
                self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))), path)
            # A rotation loses nothing: each file goes on where the one
            # before ended, but for the first after the re-plug.
            for (_, before, earlier), (_, path, later) in zip(files, files[1:]):
                if before != unplugged:
                    self.assertEqual(later[0], earlier[-1] + 1, (before, path))
            if serial == "TVX00002":
                self.assertIn(unplugged, [path for _, path, _ in files[:-1]])

    def test_command_line_mistakes(self):
        auth = os.path.join(self.folder, "auth-open")
        with open(auth, "w") as out:
            out.write("username=station\npassword=secret\n")
        os.chmod(auth, 0o644)
        link = os.path.join(self.folder, "recordings-link")
        os.symlink(self.folder, link)
        cases = [
            (["--mqtt", "http://127.0.0.1"], 2, "mqtt://HOST[:PORT]"),
            (["--mqtt", "mqtt://user:secret@127.0.0.1"], 2, "--mqtt-auth FILE"),
            (["--mqtt", "mqtt://127.0.0.1:70000"], 2, "not a port"),
            (["--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "ca.pem"], 2, "for mqtts://"),
            (["--allow-commands"], 2, "need a broker"),
            (["--mqtt", "mqtt://127.0.0.1", "--mqtt-auth", auth], 1, "chmod 600"),
            (["--sim-control"], 2, "give --sim N"),
            (["--record", link], 1, "is a link"),
            (["--record", auth], 1, "is not a folder"),
            (["--record-rotate-mb", "5"], 2, "need --record DIR"),
            (["--record", self.folder, "--record-rotate-minutes", "-1"], 2, "0 (never)"),
        ]
        for args, code, words in cases:
            result = subprocess.run([TOOL, "serve"] + args, capture_output=True, timeout=WAIT)
            self.assertEqual(result.returncode, code, (args, result.stderr))
            self.assertIn(words, result.stderr.decode(), args)


if __name__ == "__main__":
    TOOL, BROKER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
