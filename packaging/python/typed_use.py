"""A typed program using the installed tavix package, checked with mypy --strict.

It exercises the public API's annotations (records, link, profile, errors)
the way an application does; run, it connects to the first instrument.
"""

import sys
from typing import List

import tavix


def summary() -> List[str]:
    major, minor, build, _ = tavix.library_version()
    lines = ["TAVIXConnect %d.%d.%d (package %s)" % (major, minor, build, tavix.__version__)]
    serials: List[str] = tavix.find_devices()
    if not serials:
        return lines + ["no instrument attached"]
    with tavix.Link(serials[0], read_timeout_ms=1000) as link:
        firmware: str = link.firmware_version
        lines.append("%s: firmware %s, %d probe(s)" % (link.selected_serial(), firmware, link.number_of_probes().count))
        bounds: tavix.CalibratorBounds = link.calibrator_bounds()
        lines.append("calibrator: %d steps" % bounds.steps)
    return lines


if __name__ == "__main__":
    try:
        print("\n".join(summary()))
    except tavix.TAVIXError as error:
        print("error: %s (%s, %d)" % (error, error.name, error.status), file=sys.stderr)
        sys.exit(1)
