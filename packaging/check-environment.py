#!/usr/bin/env python3
"""The one list of environment variables (docs/environment.json) against its users.

    check-environment.py [--man tavix.1.gz]   checks
    check-environment.py --write              rewrites the READMEs' tables

- every TAVIX_* variable the library, the simulator and the tool read (their
  sources' getenv and GetEnvironmentVariableA calls) is listed, and every
  listed variable is read somewhere;
- README.md and docs/windows/README.md hold the table written from the list
  (the Windows README only the variables that apply there) between the lines
  <!-- environment: begin --> and <!-- environment: end -->;
- with --man, the man page's ENVIRONMENT names every listed variable.
"""

import gzip
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIST = os.path.join(ROOT, "docs", "environment.json")
SOURCES = ["src", "sim/src", "sim/firmware", "common", "tools/tavix", "backends/libusb/src", "backends/libusb/modules"]
READMES = {"README.md": False, "docs/windows/README.md": True}
BEGIN, END = "<!-- environment: begin -->", "<!-- environment: end -->"
READ = re.compile(r'(?:getenv|GetEnvironmentVariableA|environment|envSet)\(\s*"([A-Z_][A-Z0-9_]*)"')


def variables():
    with open(LIST, encoding="utf-8") as stream:
        return json.load(stream)["variables"]


def read_in_sources():
    names = set()
    for folder in SOURCES:
        for directory, folders, files in os.walk(os.path.join(ROOT, folder)):
            folders[:] = [f for f in folders if f != "tests"]
            for name in files:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as stream:
                        names.update(READ.findall(stream.read()))
    return names


def table(entries, windows_only):
    lines = ["| Variable | Read by | What it does |", "|---|---|---|"]
    for entry in entries:
        if windows_only and not entry["windows"]:
            continue
        lines.append("| `%s` | %s | %s |" % (entry["name"], ", ".join(entry["readers"]), entry["text"]))
    return "\n".join(lines)


def block(text, path):
    start, end = text.find(BEGIN), text.find(END)
    if start < 0 or end < start:
        raise SystemExit("check-environment: %s has no %s ... %s block" % (path, BEGIN, END))
    return start + len(BEGIN), end


def main(argv):
    entries = variables()
    problems = []
    if argv[:1] == ["--write"]:
        for path, windows_only in READMES.items():
            full = os.path.join(ROOT, path)
            with open(full, encoding="utf-8") as stream:
                text = stream.read()
            start, end = block(text, path)
            text = text[:start] + "\n" + table(entries, windows_only) + "\n" + text[end:]
            with open(full, "w", encoding="utf-8") as stream:
                stream.write(text)
        return 0
    listed = {entry["name"] for entry in entries}
    read = read_in_sources()
    for name in sorted(n for n in read if n.startswith("TAVIX_") and n not in listed):
        problems.append("%s is read by the sources but not in docs/environment.json" % name)
    for name in sorted(listed - read):
        problems.append("%s is in docs/environment.json but no source reads it" % name)
    for path, windows_only in READMES.items():
        with open(os.path.join(ROOT, path), encoding="utf-8") as stream:
            text = stream.read()
        start, end = block(text, path)
        if text[start:end].strip() != table(entries, windows_only):
            problems.append("%s: the environment table differs from docs/environment.json "
                            "(packaging/check-environment.py --write)" % path)
    if argv[:1] == ["--man"] and len(argv) == 2:
        opener = gzip.open if argv[1].endswith(".gz") else open
        with opener(argv[1], "rt", encoding="utf-8") as stream:
            page = stream.read()
        section = page.split(".SH ENVIRONMENT", 1)[-1].split(".SH ", 1)[0] if ".SH ENVIRONMENT" in page else ""
        for name in sorted(listed):
            if "\\fB%s\\fR" % name.replace("_", "_") not in section:
                problems.append("the man page's ENVIRONMENT lacks %s" % name)
    for problem in problems:
        print("check-environment: " + problem, file=sys.stderr)
    if not problems:
        print("check-environment: %d variables agree with the sources and the READMEs" % len(listed))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
