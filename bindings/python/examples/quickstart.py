#!/usr/bin/env python3
"""Quick start: find an instrument, connect, ask it a few things, read measurements.

    PYTHONPATH=bindings/python TAVIX_LIBRARY=build/bin/libTAVIXConnect.so \\
        python3 bindings/python/examples/quickstart.py [SERIAL]

Without a serial number the first instrument found is used. With
TAVIX_PROFILE naming an instrument profile (for the simulator:
sim/profiles/simulator.json) the values are shown with its labels and units.
"""

import sys
from typing import List

import tavix


def main(argv: List[str]) -> int:
    major, minor, build, _ = tavix.library_version()
    print("TAVIXConnect %d.%d.%d" % (major, minor, build))

    serials = tavix.find_devices()
    print("instruments attached:", ", ".join(serials) or "none")
    if not serials:
        return 1
    serial = argv[1] if len(argv) > 1 else serials[0]

    with tavix.Link(serial, read_timeout_ms=1000) as link:
        print("connected to %s, firmware %s" % (link.selected_serial(), link.firmware_version))
        print("controller serial:", link.controller_serial())
        probes = link.number_of_probes()
        print("probes:", probes.count)
        for probe in range(1, probes.count + 1):
            heater = link.heater_temperature(probe)
            print("  probe %d: gain %d, heater %.2f / %.2f" % (probe, link.gain(probe), heater.temperature1,
                                                               heater.temperature2))  # fmt: skip
        bounds = link.calibrator_bounds()
        print("calibrator range: %.2f .. %.2f mm, %d steps" % (bounds.in_unit(tavix.Unit.MILLIMETRE) + (bounds.steps,)))

        try:
            settings = link.settings()
            print("settings:", settings)
        except tavix.TAVIXError as error:
            print("settings not available:", error)

        profile = tavix.load_profile()
        print("system status (profile %s):" % (profile.name or "none"))
        for field in profile.describe(link.system_status()):
            print("  %s: %s %s%s" % (field.label, field.shown, field.unit, " (%s)" % field.code if field.code else ""))

        link.set_read_rate(20)
        print("measurements:")
        try:
            for m in link.measurements(count=5, timeout=2.0):
                print("  " + ", ".join("%s %s%s" % (f.label, f.shown, " " + f.unit if f.unit else "")
                                       for f in profile.describe(m)))  # fmt: skip
        finally:
            link.set_read_rate(0)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except tavix.TAVIXError as error:
        print("error:", error, file=sys.stderr)
        sys.exit(2)
