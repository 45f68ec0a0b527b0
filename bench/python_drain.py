#!/usr/bin/env python3
"""How fast a Python host drains the measurement queue through the binding.

    TAVIX_LIBRARY=build-bench/bin/libTAVIXConnect.so python3 bench/python_drain.py [--out FILE.json]

The simulated instrument floods 200,000 measurements onto its stream; once
the library has queued them all (the queue's bound raised to hold them), the
clock runs while the host takes them out:

- batch: ``Link.read_measurements(n)`` in batches of 10,000 into a numpy
  structured array (when numpy is installed), and into records;
- single: ``Link.next_measurement()`` one record at a time.

Each form runs 5 times; the median records/s is reported. The output is a
JSON file in the form bench/report.py reads (one "benchmark" per form with
its counters), or the table on standard output.
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bindings", "python", "tests"))

import simulator  # noqa: E402  (the binding's test helper: simulator control, library beside it)
from simulator import tavix  # noqa: E402

RECORDS = 200_000
BATCH = 10_000
REPETITIONS = 5


def fill(sim, device, link):
    """Queues RECORDS measurements and waits (bounded) until all are there."""
    link.flush_measurements()
    sim.flood(device, RECORDS)
    deadline = time.monotonic() + 60
    while link.measurement_count() < RECORDS:
        if time.monotonic() > deadline:
            raise RuntimeError("the flood was not queued in 60 s (%d queued)" % link.measurement_count())
        time.sleep(0.01)


def drain_batches(link, as_array):
    taken = 0
    while True:
        batch = link.read_measurements(BATCH, as_array=as_array)
        taken += len(batch)
        if len(batch) < BATCH:
            return taken


def drain_single(link):
    taken = 0
    take = link.next_measurement
    while take() is not None:
        taken += 1
    return taken


def measure(sim, device, link, drain):
    rates = []
    for _ in range(REPETITIONS):
        fill(sim, device, link)
        start = time.perf_counter()
        taken = drain()
        elapsed = time.perf_counter() - start
        if taken != RECORDS:
            raise RuntimeError("drained %d of %d measurements" % (taken, RECORDS))
        rates.append(taken / elapsed)
    return {"records_per_s": statistics.median(rates), "records_per_s_min": min(rates),
            "records_per_s_max": max(rates), "records": RECORDS, "repetitions": REPETITIONS}  # fmt: skip


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", help="write the results as JSON to this file")
    options = parser.parse_args()

    sim = simulator.simulator()
    sim.reset()
    device = sim.attach("BENCH1")
    sim.set_stream_rate(device, 0)
    forms = {}
    with tavix.Link("BENCH1") as link:
        link.set_measurement_queue_length(RECORDS)
        numpy = tavix.link.numpy_module()
        if numpy is not None:
            forms["batch_numpy"] = measure(sim, device, link, lambda: drain_batches(link, True))
        forms["batch_records"] = measure(sim, device, link, lambda: drain_batches(link, False))
        forms["single"] = measure(sim, device, link, lambda: drain_single(link))

    results = {
        "context": {"python": sys.version.split()[0], "numpy": numpy.__version__ if numpy is not None else None,
                    "library": simulator.library_path()},  # fmt: skip
        "benchmarks": [dict(name="BM_PythonDrain/" + form, run_name="BM_PythonDrain/" + form, **counters)
                       for form, counters in forms.items()],  # fmt: skip
    }
    if options.out:
        with open(options.out, "w") as stream:
            json.dump(results, stream, indent=2)
    for form, counters in forms.items():
        print("%-14s %12s records/s (median of %d)" % (form, "{:,.0f}".format(counters["records_per_s"]),
                                                         REPETITIONS))  # fmt: skip
    return 0


if __name__ == "__main__":
    sys.exit(main())
