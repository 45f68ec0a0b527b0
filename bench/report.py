#!/usr/bin/env python3
"""Prints the benchmarks' table: metric, value, goal, ratio and verdict.

    bench/report.py RESULTS_DIR

RESULTS_DIR holds the Google Benchmark JSON files that scripts/bench.sh
writes, one per group (exchange, ingest, firmware, connect, memory, growth,
crc; capture-exchange and capture-ingest where present). Where a benchmark
ran several repetitions, the median of the repetitions is used. Ratio is
value / goal: at most 1 meets a "<=" goal, at least 1 meets a ">=" goal
("-" where the goal is 0).
"""
import json
import os
import platform
import sys


def load(folder, group):
    path = os.path.join(folder, group + ".json")
    with open(path) as f:
        return json.load(f)


def entry(results, run_name):
    """The median aggregate of a benchmark's repetitions, or its one run."""
    runs = [b for b in results["benchmarks"] if b.get("run_name", b["name"]) == run_name]
    if not runs:
        raise KeyError("no results for " + run_name)
    for run in runs:
        if run.get("error_occurred"):
            raise RuntimeError(run_name + ": " + run.get("error_message", "failed"))
    medians = [b for b in runs if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"]
    return medians[0] if medians else runs[0]


def repetitions(results, run_name):
    return [b for b in results["benchmarks"]
            if b.get("run_name", b["name"]) == run_name and b.get("run_type", "iteration") == "iteration"]


class Table:
    def __init__(self):
        self.rows = []
        self.misses = []

    def add(self, metric, value, unit, goal=None, kind=None, digits=1):
        """kind: '<=' or '>=' for a goal, None for a figure shown for reference."""
        shown = format_number(value, digits) + " " + unit
        if goal is None:
            self.rows.append((metric, shown, "(reference)", "", ""))
            return
        meets = value <= goal if kind == "<=" else value >= goal
        ratio = "%.2f" % (value / goal) if goal else "-"
        self.rows.append((metric, shown, kind + " " + format_number(goal, digits) + " " + unit,
                          ratio, "meets" if meets else "MISSES"))
        if not meets:
            self.misses.append(metric)

    def note(self, metric, text):
        self.rows.append((metric, text, "", "", ""))

    def print(self):
        header = ("metric", "value", "goal", "ratio", "verdict")
        widths = [max(len(str(r[i])) for r in self.rows + [header]) for i in range(5)]
        line = "  ".join("-" * w for w in widths)
        print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
        print(line)
        for row in self.rows:
            print("  ".join(str(c).ljust(w) if i in (0, 2, 4) else str(c).rjust(w)
                            for i, (c, w) in enumerate(zip(row, widths))))


def format_number(value, digits):
    if abs(value) >= 100000:
        return "{:,.0f}".format(value)
    return "{:,.{}f}".format(value, digits)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder = sys.argv[1]
    exchange = load(folder, "exchange")
    ingest = load(folder, "ingest")
    firmware = load(folder, "firmware")
    connect = load(folder, "connect")
    memory = load(folder, "memory")
    growth = load(folder, "growth")
    crc = load(folder, "crc")

    t = Table()

    idle = entry(exchange, "BM_ExchangeOverhead/streaming:0/iterations:60000")
    busy = entry(exchange, "BM_ExchangeOverhead/streaming:1/iterations:60000")
    t.add("Exchange overhead, median (library - simulator)", idle["overhead_p50_us"], "us", 20, "<=")
    t.add("Exchange overhead, 99th percentile", idle["overhead_p99_us"], "us", 100, "<=")
    t.add("  heater query through the library, median", idle["library_p50_us"], "us")
    t.add("  heater query through the library, p99", idle["library_p99_us"], "us")
    t.add("  simulator's own round trip, median", idle["raw_p50_us"], "us")
    t.add("  simulator's own round trip, p99", idle["raw_p99_us"], "us")
    t.add("  two thread hand-offs (ping-pong), median", idle["handoff_pair_p50_us"], "us")
    t.add("Overhead while streaming 10k/s + draining, median", busy["overhead_p50_us"], "us",
          1.5 * idle["overhead_p50_us"], "<=")
    t.add("  same, 99th percentile", busy["overhead_p99_us"], "us")
    t.add("  streaming / idle median overhead", busy["overhead_p50_us"] / idle["overhead_p50_us"], "x", 1.5, "<=",
          digits=2)
    t.add("  measurements drained meanwhile", busy["drained_per_s"], "/s", digits=0)

    paced = entry(ingest, "BM_EventIngest/bound:4096/pause_us:100/iterations:1")
    polling = entry(ingest, "BM_EventIngest/bound:60/pause_us:0/iterations:1")
    polling_deep = entry(ingest, "BM_EventIngest/bound:4096/pause_us:0/iterations:1")
    t.add("Event ingest, host drains in rounds (bound 4096)", paced["library_packets_per_s"], "pkt/s", 500000, ">=",
          digits=0)
    t.note("  lost (dropped by the bound)", "%d of 200,000 (%.2f %%)" % (paced["lost"], 100 * paced["lost_fraction"]))
    t.add("Event ingest, host polls without pause (bound 60)", polling["library_packets_per_s"], "pkt/s", 500000,
          ">=", digits=0)
    t.note("  lost (dropped by the bound)",
           "%d of 200,000 (%.2f %%)" % (polling["lost"], 100 * polling["lost_fraction"]))
    t.add("Event ingest, host polls without pause (bound 4096)", polling_deep["library_packets_per_s"], "pkt/s",
          500000, ">=", digits=0)
    t.note("  lost (dropped by the bound)",
           "%d of 200,000 (%.2f %%)" % (polling_deep["lost"], 100 * polling_deep["lost_fraction"]))
    t.add("  simulator alone reading the flood", paced["raw_packets_per_s"], "pkt/s", digits=0)

    # The packet capture's cost (TAVIX_CAPTURE): a captured and an uncaptured
    # link in the same run.
    if os.path.exists(os.path.join(folder, "capture-exchange.json")):
        cx = entry(load(folder, "capture-exchange"), "BM_CaptureExchange/iterations:60000")
        t.add("Capture on: extra per packet, median (exchange, one processor)",
              cx["capture_extra_per_packet_p50_us"], "us", 2, "<=", digits=2)
        t.add("  extra per exchange (request and answer), median", cx["capture_extra_p50_us"], "us", digits=2)
        t.add("  extra per exchange, 99th percentile", cx["capture_extra_p99_us"], "us", digits=2)
        t.add("  heater query, capture off, median", cx["off_p50_us"], "us", digits=2)
        t.add("  heater query, capture on, median", cx["on_p50_us"], "us", digits=2)
        t.add("  requests in the capture file per query", cx["captured_fraction"], "", digits=4)
    if os.path.exists(os.path.join(folder, "capture-ingest.json")):
        capture_ingest = load(folder, "capture-ingest")
        base = "BM_CaptureIngest/bound:%d/pause_us:%d/one_processor:%d/iterations:1"
        for label, run in (("rounds (bound 4096)", base % (4096, 100, 0)),
                           ("polls (bound 60)", base % (60, 0, 0)),
                           ("rounds, one processor", base % (4096, 100, 1))):
            ci = entry(capture_ingest, run)
            t.add("Event ingest with capture on, host " + label, ci["on_packets_per_s"], "pkt/s", 500000, ">=",
                  digits=0)
            t.add("  same run, capture off", ci["off_packets_per_s"], "pkt/s", digits=0)
            t.add("  capture on / off", ci["on_off_ratio"], "x", digits=2)
            t.add("  extra per packet (1/on - 1/off)", ci["capture_extra_per_packet_us"], "us", digits=3)
            t.note("  lost by the queue's bound, on / off",
                   "%.2f %% / %.2f %%" % (100 * ci["on_lost_fraction"], 100 * ci["off_lost_fraction"]))
            t.note("  packets in the capture file", "%.2f %% of the floods" % (100 * ci["captured_fraction"]))

    fw = entry(firmware, "BM_FirmwareUpdate/iterations:5")
    t.add("Firmware update, 64 KB in 16-byte records", fw["update_s_median"], "s", 0.5, "<=", digits=3)
    t.add("  per bootloader exchange", fw["record_exchange_us"], "us")

    cd = entry(connect, "BM_ConnectDisconnect/iterations:300")
    t.add("Connect, median", cd["connect_p50_ms"], "ms", 20, "<=", digits=2)
    t.add("Disconnect, median", cd["disconnect_p50_ms"], "ms", 5, "<=", digits=2)
    t.add("  connect, p99", cd["connect_p99_ms"], "ms", digits=2)
    t.add("  disconnect, p99", cd["disconnect_p99_ms"], "ms", digits=2)

    rss = entry(memory, "BM_LinkResidentSize/iterations:1")
    t.add("Resident size per connected, streaming link", rss["per_link_kb"], "KB", 256, "<=")
    t.add("  first link, with the process's one-time cost", rss["first_link_kb"], "KB", 256, "<=", digits=0)
    gr = entry(growth, "BM_ConnectCycleGrowth/iterations:1")
    # Resident size moves in whole pages; one page is within the noise.
    t.add("Growth over %d connect/disconnect cycles" % gr["cycles"], gr["growth_kb"], "KB", 4, "<=", digits=0)
    t.add("  heap bytes in use, growth over the same cycles", gr["heap_growth_bytes"], "B", 0, "<=", digits=0)

    nibble = entry(crc, "BM_CrcNibbleTable/65536")
    byte = entry(crc, "BM_CrcByteTable/65536")
    nibble_record = entry(crc, "BM_CrcNibbleTable/21")
    t.add("CRC-16 nibble table (library), 64 KB", nibble["bytes_per_second"] / 1e6, "MB/s")
    t.add("CRC-16 byte table, 64 KB", byte["bytes_per_second"] / 1e6, "MB/s")
    t.add("  nibble / byte table speed", nibble["bytes_per_second"] / byte["bytes_per_second"], "x", digits=2)
    t.add("CRC-16 nibble table, one 21-byte record frame", nibble_record["real_time"], "ns")

    # The Python binding's drain rate (bench/python_drain.py); the batch form
    # has the goal, into numpy where it is installed.
    if os.path.exists(os.path.join(folder, "python.json")):
        python = load(folder, "python")
        forms = {b["name"].split("/", 1)[1]: b for b in python["benchmarks"]}
        batch = "batch_numpy" if "batch_numpy" in forms else "batch_records"
        t.add("Python drain, read_measurements (%s)" % ("numpy" if batch == "batch_numpy" else "records"),
              forms[batch]["records_per_s"], "rec/s", 200000, ">=", digits=0)
        if batch == "batch_numpy":
            t.add("  read_measurements into records", forms["batch_records"]["records_per_s"], "rec/s", digits=0)
        t.add("  next_measurement, one at a time", forms["single"]["records_per_s"], "rec/s", digits=0)

    # tavix serve through a broker on this machine (tools/tavix/serve/bench_serve.py).
    path = os.path.join(folder, "serve.json")
    if os.path.exists(path):
        with open(path) as f:
            serve = json.load(f)
        t.add("serve: %d instruments at %d/s, service CPU" % (serve["instruments"], serve["rate"]),
              serve["serviceCpuPercent"], "% core", 25, "<=")
        t.add("  batch to subscriber, median", serve["latencyMedianMs"], "ms")
        t.add("  batch to subscriber, p99", serve["latencyP99Ms"], "ms")
        t.add("  broker's messages to the subscriber", serve["messagesPerSecond"], "msg/s", digits=0)
        t.add("  broker CPU", serve["brokerCpuPercent"], "% core")
        t.add("  gaps in the running numbers, QoS 0", serve["gaps"], "", 0, "<=", digits=0)

    context = exchange["context"]
    print("TAVIXConnect benchmarks: %s, %d cores (%s), %s %s, load average at start %s" % (
        cpu_model(), os.cpu_count() or context.get("num_cpus", 0), "%d MHz" % context.get("mhz_per_cpu", 0),
        platform.system(), platform.release(), os.environ.get("TAVIX_BENCH_LOAD", "?")))
    print("Native Release build, simulated instrument answering at once; medians of repetitions where repeated.")
    print()
    t.print()
    print()
    if t.misses:
        print("Goals missed: " + "; ".join(m.strip() for m in t.misses))
    else:
        print("Every goal met.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
