#!/usr/bin/env python3
"""Checks that every place that states TAVIXConnect's version states the project's version.

    check-versions.py [--stage DIR] [--debs DIR] [--zip FILE] [--python-version TEXT]...

The project's version is the one of project(TAVIXConnect VERSION ...) in the
top-level CMakeLists.txt. Compared with it: the staged installation's
version header, the library's own answer (tavix_get_library_version), its
file name and SONAME, the pkg-config file, the CMake package's version file,
'tavix --version --json' and the man page; the Debian packages' versions;
the Python package's (bindings/python and the versions given, e.g. of an
installed copy); and the version resource of each DLL in the Windows archive.
Prints one line per place and fails if any disagrees.
"""

import argparse
import ctypes
import glob
import gzip
import json
import os
import re
import struct
import subprocess
import sys
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as stream:
        match = re.search(r"^project\(TAVIXConnect VERSION (\d+)\.(\d+)\.(\d+)(?:\.(\d+))?", stream.read(), re.M)
    if not match:
        raise SystemExit("check-versions: no project version in CMakeLists.txt")
    return tuple(int(part or 0) for part in match.groups())


def run(*words, env=None):
    return subprocess.run(words, capture_output=True, text=True, timeout=120, check=True,
                          env=dict(os.environ, **(env or {}))).stdout


def fixed_file_version(data):
    """FILEVERSION of a PE image's version resource (VS_FIXEDFILEINFO), or None."""
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def stage_versions(stage):
    found = []
    header = os.path.join(stage, "include", "TAVIXConnectVersion.h")
    with open(header) as stream:
        text = stream.read()
    macros = dict(re.findall(r"#define TAVIX_VERSION_(\w+) (\S+)", text))
    found.append(("header macros", tuple(int(macros[k]) for k in ("MAJOR", "MINOR", "BUILD", "REVISION"))))
    found.append(("header TAVIX_VERSION_STRING", macros["STRING"].strip('"')))
    libraries = glob.glob(os.path.join(stage, "lib", "**", "libTAVIXConnect.so.0"), recursive=True)
    if len(libraries) != 1:
        raise SystemExit("check-versions: %d libTAVIXConnect.so.0 in %s" % (len(libraries), stage))
    library = libraries[0]
    real = os.path.basename(os.path.realpath(library))
    found.append(("library file", real.replace("libTAVIXConnect.so.", "")))
    soname = re.search(r"\(SONAME\).*\[(.*)\]", run("readelf", "-d", library)).group(1)
    found.append(("SONAME major", "major " + soname.replace("libTAVIXConnect.so.", "")))
    handle = ctypes.CDLL(library)
    parts = [ctypes.c_int(-1) for _ in range(4)]
    handle.tavix_get_library_version(*[ctypes.byref(p) for p in parts])
    found.append(("tavix_get_library_version", tuple(p.value for p in parts)))
    pcdir = os.path.dirname(glob.glob(os.path.join(stage, "lib", "**", "tavixconnect.pc"), recursive=True)[0])
    found.append(("pkg-config", run("pkg-config", "--modversion", "tavixconnect",
                                    env={"PKG_CONFIG_PATH": pcdir}).strip()))
    config = glob.glob(os.path.join(stage, "lib", "**", "TAVIXConnectConfigVersion.cmake"), recursive=True)[0]
    with open(config) as stream:
        found.append(("CMake package", re.search(r'set\(PACKAGE_VERSION "([^"]+)"\)', stream.read()).group(1)))
    versions = json.loads(run(os.path.join(stage, "bin", "tavix"), "--version", "--json", env={"TAVIX_SIM": "1"}))
    found.append(("tavix --version (tool)", versions["tool"]))
    found.append(("tavix --version (library)", versions["library"]))
    with gzip.open(os.path.join(stage, "share", "man", "man1", "tavix.1.gz"), "rt") as stream:
        found.append(("man page", re.search(r'"TAVIXConnect ([^"]+)"', stream.readline()).group(1)))
    return found


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--stage")
    parser.add_argument("--debs")
    parser.add_argument("--zip")
    parser.add_argument("--python-version", action="append", default=[])
    options = parser.parse_args(argv)

    version = project_version()
    short = "%d.%d.%d" % version[:3]
    full = "%d.%d.%d.%d" % version
    # Three or four numbers, or (the SONAME) the major number alone.
    accepted = {short, full, version, version[:3] + (0,) if len(version) == 3 else version,
                "major %d" % version[0]}

    found = []
    with open(os.path.join(ROOT, "bindings", "python", "tavix", "__init__.py")) as stream:
        found.append(("Python package (source)", re.search(r'^__version__ = "([^"]+)"', stream.read(), re.M).group(1)))
    for index, text in enumerate(options.python_version):
        found.append(("Python package (installed %d)" % (index + 1), text))
    if options.stage:
        found += stage_versions(options.stage)
    if options.debs:
        debs = sorted(glob.glob(os.path.join(options.debs, "*.deb")))
        if not debs:
            raise SystemExit("check-versions: no Debian packages in " + options.debs)
        for deb in debs:
            found.append(("Debian " + os.path.basename(deb), run("dpkg-deb", "-f", deb, "Version").strip()))
    if options.zip:
        found.append(("Windows archive name", re.search(r"TAVIXConnect-(.+)-windows\.zip$", options.zip).group(1)))
        with zipfile.ZipFile(options.zip) as archive:
            dlls = [name for name in archive.namelist() if name.endswith("/TAVIXConnect.dll")]
            if not dlls:
                raise SystemExit("check-versions: no TAVIXConnect.dll in " + options.zip)
            for name in dlls:
                found.append(("version resource " + name, fixed_file_version(archive.read(name))))

    bad = 0
    for place, value in found:
        ok = value in accepted
        bad += not ok
        shown = ".".join(map(str, value)) if isinstance(value, tuple) else value
        print("  %-48s %-10s %s" % (place, shown, "ok" if ok else "DIFFERS from %s" % full))
    print("check-versions: %s, %d places checked against %s" % ("FAILED" if bad else "OK", len(found), full))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
