#!/usr/bin/python3
"""The service's load on this machine: N simulated instruments at RATE
measurements/s each through a broker of its own on a free loopback port.

    bench_serve.py TAVIX [N] [RATE] [SECONDS] [--broker MOSQUITTO] [--json FILE]
                                                   (default 16 1000 10 mosquitto)

Prints the service's and the broker's CPU (share of one core, from
/proc/PID/stat), the batches per second the subscriber got, the measurements
and the gaps in their running numbers (0 at QoS 0 on loopback), and the
latency from a batch's host time (when the service made it) to the
subscriber, median and p99. The instrument's time stamps are its own clock,
not the host's, so the latency is the host side's only: a measurement waits
up to one batch interval (50 ms) more before its batch is made. --json
writes the figures to FILE as well (scripts/bench.sh puts them in its table).
"""

import argparse

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser(description="tavix serve's load through a broker of its own")
    parser.add_argument("tool")
    parser.add_argument("count", nargs="?", type=int, default=16)
    parser.add_argument("rate", nargs="?", type=int, default=1000)
    parser.add_argument("seconds", nargs="?", type=float, default=10.0)
    parser.add_argument("--broker", default="mosquitto")
    parser.add_argument("--json")
    options = parser.parse_args()
    tool, count, rate, seconds = options.tool, options.count, options.rate, options.seconds
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    folder = tempfile.mkdtemp(prefix="tavix-serve-bench-")
    config = os.path.join(folder, "mosquitto.conf")
    with open(config, "w") as out:
        out.write("listener %d 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n" % port)
    broker = subprocess.Popen([options.broker, "-c", config], stderr=subprocess.DEVNULL)
    lock = threading.Lock()
    numbers, latencies, batches = {}, [], [0]

    def on_message(client, userdata, message):
        batch = json.loads(message.payload)
        now = time.time() * 1000
        with lock:
            batches[0] += 1
            numbers.setdefault(message.topic, []).extend(batch["value4"])
            latencies.append(now - batch["hostTime"])

    subscriber = mqtt.Client()
    subscriber.on_message = on_message
    subscriber.on_connect = lambda c, u, f, rc: c.subscribe("bench/+/measurements")
    deadline = time.monotonic() + 10
    while True:
        try:
            subscriber.connect("127.0.0.1", port)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    subscriber.loop_start()
    service = subprocess.Popen([tool, "serve", "--sim", str(count), "--rate", str(rate), "--mqtt",
                                "mqtt://127.0.0.1:%d" % port, "--topic-prefix", "bench"], stderr=subprocess.DEVNULL)
    try:
        # Settled: every instrument's batches arrive.
        deadline = time.monotonic() + 30
        while True:
            with lock:
                if len(numbers) == count:
                    break
            if time.monotonic() > deadline:
                raise SystemExit("bench_serve: not every instrument's batches arrived")
            time.sleep(0.1)
        with lock:
            numbers.clear()
            latencies.clear()
            batches[0] = 0
        service0, broker0, start = cpu_seconds(service.pid), cpu_seconds(broker.pid), time.monotonic()
        time.sleep(seconds)
        service1, broker1, end = cpu_seconds(service.pid), cpu_seconds(broker.pid), time.monotonic()
        with lock:
            got = {topic: list(values) for topic, values in numbers.items()}
            waited = sorted(latencies)
            received = batches[0]
    finally:
        service.terminate()
        service.wait()
        subscriber.loop_stop()
        broker.terminate()
        broker.wait()
        shutil.rmtree(folder, ignore_errors=True)
    span = end - start
    gaps = sum(1 for values in got.values() for a, b in zip(values, values[1:]) if b != a + 1)
    total = sum(len(values) for values in got.values())
    figures = {
        "instruments": count, "rate": rate, "seconds": span,
        "serviceCpuPercent": 100 * (service1 - service0) / span,
        "brokerCpuPercent": 100 * (broker1 - broker0) / span,
        "messagesPerSecond": received / span,
        "measurements": total, "gaps": gaps,
        "latencyMedianMs": waited[len(waited) // 2], "latencyP99Ms": waited[int(len(waited) * 0.99)],
    }
    print("%(instruments)d instruments at %(rate)d/s for %(seconds).0f s: service CPU %(serviceCpuPercent).1f %% "
          "of a core, broker %(brokerCpuPercent).1f %%; %(messagesPerSecond).0f batches/s; %(measurements)d "
          "measurements, %(gaps)d gaps; batch to subscriber median %(latencyMedianMs).1f ms, "
          "p99 %(latencyP99Ms).1f ms" % figures)
    if options.json:
        with open(options.json, "w") as out:
            json.dump(figures, out, indent=1)


if __name__ == "__main__":
    main()
