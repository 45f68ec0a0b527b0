#!/usr/bin/env python3
"""Checks the export table of the built TAVIXConnect.dll.

Every function of the export table (the public header's, as src/api/exports.py
reads it, or the --exports file) that src/api/*.cpp defines, or whose body
the protocol's description gives (protocol/queries.py), must be
exported under its plain name and its decorated name (name@N, N the byte
size of its arguments on 32-bit Windows), both at the same address, and no
other name may be exported. The same holds for the 64-bit DLL, where the
decorated name is an alias of the plain one. With --all, every function of
the list must be there; with --machine, the image must be of that width.

    scripts/check-exports.py [--all] [--machine x86|x64] path/to/TAVIXConnect.dll
"""

import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe_image import PeImage  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "src", "api"))
import exports  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "protocol"))
import generate  # noqa: E402

MACHINES = {"x86": 0x14C, "x64": 0x8664}


def export_list(path):
    functions = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, size = line.split()
            functions.append((name, int(size)))
    return functions


def defined_functions(api_dir):
    text = ""
    for source in sorted(glob.glob(os.path.join(api_dir, "*.cpp"))):
        with open(source, encoding="utf-8", errors="replace") as f:
            text += f.read() + "\n"
    described = generate.load(os.path.join(ROOT, "protocol", "protocol.json"))["queries"]
    generated = {q["export"] for q in described if q["body"] == "generated"}
    return set(re.findall(r"TAVIX_CALL\s+(\w+)\s*\(", text)) | generated


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dll")
    parser.add_argument("--all", action="store_true", help="require every function of the list")
    parser.add_argument("--machine", choices=sorted(MACHINES), help="require an image of this width")
    parser.add_argument("--exports", help="an exports.txt to check against (default: the header's table)")
    parser.add_argument("--api-dir", default=os.path.join(ROOT, "src", "api"))
    args = parser.parse_args()

    functions = export_list(args.exports) if args.exports else exports.table()
    defined = defined_functions(args.api_dir)
    image = PeImage(args.dll)
    image_name, exported = image.exports()
    width = next((name for name, machine in MACHINES.items() if machine == image.machine), f"machine {image.machine:#x}")

    problems = []
    if args.machine and MACHINES[args.machine] != image.machine:
        problems.append(f"the image is {width}, not {args.machine}")
    if image_name is not None and image_name.lower() != "tavixconnect.dll":
        problems.append(f"export directory names the image {image_name!r}")
    expected = set()
    for name, size in functions:
        if name not in defined:
            if args.all:
                problems.append(f"{name}: not defined in src/api nor by the protocol's description")
            continue
        decorated = f"{name}@{size}"
        expected.update((name, decorated))
        if name not in exported:
            problems.append(f"{name}: plain name not exported")
        if decorated not in exported:
            problems.append(f"{decorated}: decorated name not exported")
        if name in exported and decorated in exported and exported[name] != exported[decorated]:
            problems.append(f"{name}: plain name at {exported[name]:#x}, decorated name at {exported[decorated]:#x}")
    for name in sorted(set(exported) - expected):
        problems.append(f"{name}: exported but not expected")

    for problem in problems:
        print(f"check-exports: {problem}")
    count = len(expected) // 2
    if problems:
        print(f"check-exports: FAILED ({len(problems)} problems) in {args.dll}")
        return 1
    print(f"check-exports: OK, {width}: {count} of {len(functions)} functions exported under {len(expected)} names")
    return 0


if __name__ == "__main__":
    sys.exit(main())
