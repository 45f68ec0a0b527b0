#!/usr/bin/env python3
"""Packs the Windows distribution folder into TAVIXConnect-<version>-windows.zip.

    windows-zip.py DIST_FOLDER OUTPUT_FOLDER

The archive holds one folder, TAVIXConnect-<version>-windows/, with the
distribution folder's contents (both widths where built), LICENSE,
CHANGELOG.md, and python/: the Python binding with its pyproject.toml, the
DLL of each width bundled in python/tavix/x64 and python/tavix/x86 (so that
'pip install python' gives a package that finds the library by itself). The
version is the project's (top-level CMakeLists.txt). Members are sorted and
carry a fixed time, so the same inputs give the same archive. Prints the
archive's path.
"""

import os
import re
import sys
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAMP = (2020, 1, 1, 0, 0, 0)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as stream:
        match = re.search(r"^project\(TAVIXConnect VERSION (\d+\.\d+\.\d+)", stream.read(), re.M)
    return match.group(1)


def files_below(folder, skip=()):
    for directory, folders, files in os.walk(folder):
        folders[:] = sorted(f for f in folders if f not in skip)
        for name in sorted(files):
            if name.endswith(".pyc"):
                continue
            path = os.path.join(directory, name)
            yield path, os.path.relpath(path, folder).replace(os.sep, "/")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    dist, output = argv
    if not os.path.isfile(os.path.join(dist, "include", "TAVIXConnect.h")):
        print("windows-zip: %s is not a distribution folder" % dist, file=sys.stderr)
        return 1
    version = project_version()
    top = "TAVIXConnect-%s-windows" % version
    members = [(path, name) for path, name in files_below(dist)]
    members += [(os.path.join(ROOT, name), name) for name in ("LICENSE", "CHANGELOG.md")]
    binding = os.path.join(ROOT, "bindings", "python")
    for path, name in files_below(binding, skip={"__pycache__", "build", "tests", ".mypy_cache"}):
        if not name.endswith(".egg-info") and ".egg-info/" not in name:
            members.append((path, "python/" + name))
    for width in ("x64", "x86"):
        dll = os.path.join(dist, "bin", width, "TAVIXConnect.dll")
        if os.path.isfile(dll):
            members.append((dll, "python/tavix/%s/TAVIXConnect.dll" % width))
    os.makedirs(output, exist_ok=True)
    archive_path = os.path.join(output, top + ".zip")
    temporary = archive_path + ".new"
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, name in sorted(members, key=lambda member: member[1]):
            info = zipfile.ZipInfo(top + "/" + name, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o755 if name.endswith((".exe", ".dll")) else 0o644) << 16
            with open(path, "rb") as stream:
                archive.writestr(info, stream.read())
    os.replace(temporary, archive_path)
    print(archive_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
