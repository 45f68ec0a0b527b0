#!/usr/bin/env python3
"""The dashboard's server under a full stream: CPU and memory.

    bench/dashboard_bench.py BIN_FOLDER [--seconds 45] [--warmup 75] [--rate 1000] [--json FILE]

Starts `tavix --sim dashboard --rate RATE` from BIN_FOLDER, reads its live
feed as a page does (one Server-Sent Event stream, every measurement batch
decoded), and after a warm-up measures over SECONDS:

- the server's CPU time (user + system, from /proc) as a share of one core,
  goal at most 10 % at 1,000 measurements/s;
- its resident memory at the start and the end of the interval, and the
  growth per minute (goal: none to speak of, at most 256 KiB/min, so that
  an hour adds no more than a few MiB);
- the measurements the feed delivered per second (goal: the rate).

Linux only (it reads /proc). Prints one line per figure and, with --json,
writes them to FILE.
"""
import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import threading
import time


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Feed(threading.Thread):
    """Reads the event stream and counts the measurements it carries."""

    def __init__(self, host, port, token):
        super().__init__(daemon=True)
        self.connection = http.client.HTTPConnection(host, port, timeout=10)
        self.connection.request("GET", "/api/events?token=" + token)
        self.response = self.connection.getresponse()
        self.measurements = 0
        self.lock = threading.Lock()

    def run(self):
        event = None
        try:
            for raw in self.response:
                line = raw.decode("utf-8").rstrip("\n")
                if line.startswith("event: "):
                    event = line[7:]
                elif line.startswith("data: ") and event == "measurements":
                    n = len(json.loads(line[6:])["timeStamp"])
                    with self.lock:
                        self.measurements += n
        except (OSError, ValueError):
            pass

    def count(self):
        with self.lock:
            return self.measurements


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("--seconds", type=float, default=45.0)
    parser.add_argument("--rate", type=int, default=1000)
    # The simulator in the same process keeps a wire log of its newest 65536
    # packets, which fills in about a minute at this rate: the memory is
    # measured after that.
    parser.add_argument("--warmup", type=float, default=75.0)
    parser.add_argument("--json")
    args = parser.parse_args()

    env = dict(os.environ, TAVIX_SIM_STATE="off")
    tool = subprocess.Popen([os.path.join(args.bin, "tavix"), "--sim", "dashboard", "--rate", str(args.rate)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    try:
        deadline = time.monotonic() + 30
        url = None
        while time.monotonic() < deadline and url is None:
            line = tool.stdout.readline()
            if not line:
                break
            m = re.search(r"dashboard: http://([\d.]+):(\d+)/\?token=(\w+)", line)
            if m:
                url = m.groups()
        if url is None:
            print("dashboard_bench: the dashboard printed no address", file=sys.stderr)
            return 1
        feed = Feed(url[0], int(url[1]), url[2])
        feed.start()
        time.sleep(args.warmup)
        cpu0, rss0, n0, t0 = cpu_seconds(tool.pid), rss_kib(tool.pid), feed.count(), time.monotonic()
        time.sleep(args.seconds)
        cpu1, rss1, n1, t1 = cpu_seconds(tool.pid), rss_kib(tool.pid), feed.count(), time.monotonic()
    finally:
        tool.terminate()
        try:
            tool.wait(timeout=10)
        except subprocess.TimeoutExpired:
            tool.kill()
    elapsed = t1 - t0
    figures = {
        "rate": args.rate,
        "seconds": round(elapsed, 1),
        "cpu_percent_of_one_core": round(100.0 * (cpu1 - cpu0) / elapsed, 2),
        "rss_start_kib": rss0,
        "rss_end_kib": rss1,
        "rss_growth_kib_per_minute": round((rss1 - rss0) * 60.0 / elapsed, 1),
        "delivered_per_second": round((n1 - n0) / elapsed, 1),
    }
    checks = [
        ("server CPU at %d measurements/s" % args.rate, "%.2f %% of one core" % figures["cpu_percent_of_one_core"],
         "<= 10 %", figures["cpu_percent_of_one_core"] <= 10.0),
        ("server memory", "%d -> %d KiB, %+.1f KiB/min" % (rss0, rss1, figures["rss_growth_kib_per_minute"]),
         "<= 256 KiB/min", figures["rss_growth_kib_per_minute"] <= 256.0),
        ("measurements delivered to a page", "%.1f/s" % figures["delivered_per_second"],
         ">= %d/s" % int(args.rate * 0.95), figures["delivered_per_second"] >= args.rate * 0.95),
    ]
    for name, value, goal, ok in checks:
        print("%-40s %-32s %-16s %s" % (name, value, goal, "ok" if ok else "MISSED"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
