#!/usr/bin/env python3
"""Checks that a Windows binary imports only Windows system DLLs.

TAVIXConnect.dll binds winusb.dll, setupapi.dll and user32.dll at run time and
carries the toolchain's runtime inside, so its import table may name only
the kernel and the C runtime of the system.

    scripts/check-imports.py path/to/TAVIXConnect.dll [more.dll ...]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe_image import PeImage  # noqa: E402

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "kernelbase.dll", "advapi32.dll", "ucrtbase.dll"}
BOUND_AT_RUN_TIME = {"winusb.dll", "setupapi.dll", "user32.dll"}


def problems_of(path):
    problems = []
    for dll in PeImage(path).imported_dlls():
        lower = dll.lower()
        if lower in BOUND_AT_RUN_TIME:
            problems.append(f"{dll}: must be loaded at run time, not imported")
        elif lower.startswith("api-ms-win-crt-") or lower in SYSTEM_DLLS:
            continue
        else:
            problems.append(f"{dll}: not a Windows system library")
    return problems


def main(paths):
    if not paths:
        print(__doc__)
        return 2
    failed = False
    for path in paths:
        problems = problems_of(path)
        for problem in problems:
            print(f"check-imports: {os.path.basename(path)}: {problem}")
        if problems:
            failed = True
        else:
            names = ", ".join(PeImage(path).imported_dlls())
            print(f"check-imports: OK, {os.path.basename(path)} imports {names}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
