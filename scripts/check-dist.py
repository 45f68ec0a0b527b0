#!/usr/bin/env python3
"""Checks the Windows distribution folder that scripts/dist-windows.sh lays out.

- it holds exactly the expected files: both widths side by side, every
  binary under bin/x86 a 32-bit x86 image and under bin/x64 a 64-bit x64 one;
- the .def lists every function of the export table (the header's, as
  src/api/exports.py reads it) under its decorated name and its plain
  name, and nothing else;
- the import libraries of each width name TAVIXConnect.dll and define, for
  every function, the symbols that a caller of that width references: on x86
  those of the standard-call convention (_name@N and __imp__name@N), on x64
  the plain names (name and __imp_name); the MSVC ones consist of the short
  import members that MSVC's librarian writes, for the width's machine;
- no binary imports a toolchain runtime DLL or anything but Windows system
  DLLs and the DLLs beside it of its own width;
- the header is the repository's, and the README's table of status codes
  lists every code of the header with its value.

    scripts/check-dist.py dist/windows
"""

import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe_image import PeImage  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Width folder -> machine of its images.
WIDTHS = {"x86": 0x14C, "x64": 0x8664}

# Which DLLs of the folder each binary of a width folder may import besides
# the system's.
OWN_IMPORTS = {
    "TAVIXConnect.dll": set(),
    "tavix.exe": {"tavixconnect.dll"},
    "sim/winusb.dll": {"tavixsim.dll"},
    "sim/setupapi.dll": {"tavixsim.dll"},
    "sim/tavixsim.dll": set(),
}

EXPECTED_FILES = {
    "README.md",
    "SIMULATOR.md",
    "wireshark/tavix.lua",
    "include/TAVIXConnect.h",
    "lib/TAVIXConnect.def",
    "examples/first_program.c",
    "examples/dotnet/Program.cs",
    "examples/dotnet/TAVIXConnect.cs",
    "examples/dotnet/README.md",
}
for _width in WIDTHS:
    EXPECTED_FILES.update(f"bin/{_width}/{binary}" for binary in OWN_IMPORTS)
    EXPECTED_FILES.update({f"lib/{_width}/TAVIXConnect.lib", f"lib/{_width}/libTAVIXConnect.dll.a"})
    # The instrument profiles the tool reads beside itself.
    EXPECTED_FILES.update(f"bin/{_width}/profiles/{profile}"
                          for profile in os.listdir(os.path.join(ROOT, "sim", "profiles")) if profile.endswith(".json"))

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "kernelbase.dll", "advapi32.dll", "ucrtbase.dll"}
# The tool is a program like a user's: besides those it may use other DLLs
# that are part of Windows (sockets, random numbers, the shell), never a
# toolchain runtime DLL.
PROGRAM_SYSTEM_DLLS = SYSTEM_DLLS | {"ws2_32.dll", "mswsock.dll", "bcrypt.dll", "shell32.dll", "user32.dll",
                                     "ole32.dll", "shlwapi.dll", "iphlpapi.dll"}


def export_list():
    sys.path.insert(0, os.path.join(ROOT, "src", "api"))
    import exports  # noqa: E402

    return exports.table()


def archive_members(path):
    """(name, data) of each member of an ar archive, special members included."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"!<arch>\n":
        raise ValueError(f"{path}: not an archive")
    members = []
    position = 8
    long_names = b""
    while position + 60 <= len(data):
        header = data[position:position + 60]
        name = header[:16].decode("latin-1").rstrip()
        size = int(header[48:58].decode("latin-1").strip())
        body = data[position + 60:position + 60 + size]
        if name == "//":
            long_names = body
        elif name.startswith("/") and name[1:].isdigit():
            start = int(name[1:])
            end = long_names.find(b"\n", start)
            name = long_names[start:end].decode("latin-1").rstrip("/")
        members.append((name, body))
        position += 60 + size + (size & 1)
    return members


def archive_symbols(members):
    """Names of the first linker member (the archive's symbol table)."""
    for name, body in members:
        if name == "/":
            count = struct.unpack_from(">I", body, 0)[0]
            strings = body[4 + 4 * count:].split(b"\0")[:count]
            return {s.decode("latin-1") for s in strings}
    return set()


def caller_symbols(width, name, size):
    """The symbols a caller of that width references for a function."""
    if width == "x86":
        return (f"_{name}@{size}", f"__imp__{name}@{size}")
    return (name, f"__imp_{name}")


def check_import_library(path, width, functions, short_members, problems):
    label = os.path.relpath(path)
    machine_wanted = WIDTHS[width]
    try:
        members = archive_members(path)
    except (OSError, ValueError) as error:
        problems.append(str(error))
        return
    symbols = archive_symbols(members)
    for name, size in functions:
        for symbol in caller_symbols(width, name, size):
            if symbol not in symbols:
                problems.append(f"{label}: no symbol {symbol}")
    objects = [(n, b) for n, b in members if n not in ("/", "//")]
    if short_members:
        imports = [b for _, b in objects if b[:4] == b"\0\0\xff\xff"]
        if len(imports) < len(functions):
            problems.append(f"{label}: {len(imports)} short import members for {len(functions)} functions")
        for body in imports:
            machine = struct.unpack_from("<H", body, 6)[0]
            names = body[20:].split(b"\0")
            if machine != machine_wanted or len(names) < 2 or names[1] != b"TAVIXConnect.dll":
                problems.append(f"{label}: import member {names[0]!r} is not for {width} TAVIXConnect.dll")
                break
    else:
        for member, body in objects:
            if struct.unpack_from("<H", body, 0)[0] != machine_wanted:
                problems.append(f"{label}: member {member} is not an object for {width}")
                break
        if not any(b"TAVIXConnect.dll" in body for _, body in objects):
            problems.append(f"{label}: does not name TAVIXConnect.dll")


def check_def(path, functions, problems):
    with open(path) as f:
        lines = [line.strip() for line in f if line.strip()]
    expected = ["LIBRARY TAVIXConnect.dll", "EXPORTS"]
    for name, size in functions:
        expected += [f"{name}@{size}", f"{name}={name}@{size}"]
    if lines != expected:
        missing = sorted(set(expected) - set(lines))
        extra = sorted(set(lines) - set(expected))
        problems.append(f"lib/TAVIXConnect.def differs from the export list: missing {missing[:5]}, extra {extra[:5]}")


def check_imports(folder, width, problems):
    for binary, own in OWN_IMPORTS.items():
        label = f"bin/{width}/{binary}"
        image = PeImage(os.path.join(folder, "bin", width, binary))
        if image.machine != WIDTHS[width]:
            problems.append(f"{label}: machine {image.machine:#x}, not {width}")
        system = PROGRAM_SYSTEM_DLLS if binary.endswith(".exe") else SYSTEM_DLLS
        for dll in image.imported_dlls():
            lower = dll.lower()
            if lower in system or lower.startswith("api-ms-win-crt-") or lower in own:
                continue
            problems.append(f"{label}: imports {dll}")


def check_status_table(folder, problems):
    with open(os.path.join(ROOT, "include", "TAVIXConnect.h")) as f:
        header = f.read()
    codes = re.findall(r"^\s*(TAVIX_(?:OK|ERR_\w+))\s*=\s*(-?\d+)", header, re.M)
    with open(os.path.join(folder, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    rows = dict((name, value) for value, name in re.findall(r"^\| (-?\d+) \| `(TAVIX_\w+)` \|", readme, re.M))
    for name, value in codes:
        if rows.get(name) != value:
            problems.append(f"README.md: status table has {name} as {rows.get(name)}, the header {value}")
    for name in sorted(set(rows) - {name for name, _ in codes}):
        problems.append(f"README.md: status table lists {name}, which the header does not")
    if not codes:
        problems.append("include/TAVIXConnect.h: no status codes found")


def main(argv):
    if len(argv) != 1:
        print(__doc__)
        return 2
    folder = argv[0]
    problems = []

    present = set()
    for directory, _, files in os.walk(folder):
        for file in files:
            present.add(os.path.relpath(os.path.join(directory, file), folder).replace(os.sep, "/"))
    expected_files = set(EXPECTED_FILES)
    with open(os.path.join(ROOT, "include", "TAVIXConnect.h")) as f:
        if '#include "TAVIXConnectVersion.h"' in f.read():
            expected_files.add("include/TAVIXConnectVersion.h")
    for file in sorted(expected_files - present):
        problems.append(f"{file}: missing")
    for file in sorted(present - expected_files):
        problems.append(f"{file}: not expected in the folder")

    if not problems:
        functions = export_list()
        check_def(os.path.join(folder, "lib", "TAVIXConnect.def"), functions, problems)
        for width in WIDTHS:
            lib = os.path.join(folder, "lib", width)
            check_import_library(os.path.join(lib, "libTAVIXConnect.dll.a"), width, functions, False, problems)
            check_import_library(os.path.join(lib, "TAVIXConnect.lib"), width, functions, True, problems)
            check_imports(folder, width, problems)
        with open(os.path.join(folder, "include", "TAVIXConnect.h"), "rb") as a, \
                open(os.path.join(ROOT, "include", "TAVIXConnect.h"), "rb") as b:
            if a.read() != b.read():
                problems.append("include/TAVIXConnect.h: not the repository's header")
        check_status_table(folder, problems)

    for problem in problems:
        print(f"check-dist: {problem}")
    if problems:
        print(f"check-dist: FAILED ({len(problems)} problems) in {folder}")
        return 1
    print(f"check-dist: OK, {len(present)} files, x86 and x64; .def, .lib and .dll.a cover all "
          f"{len(export_list())} functions")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
