#!/usr/bin/env python3
"""The library's export table, read from the public header.

include/TAVIXConnect.h declares every exported function once, as

    TAVIX_API int32_t TAVIX_CALL name(parameters);

and is the one list of them. The build writes from it (run by CMake, see
Exports.cmake):

  exports.txt        one "name bytes" line per function, in the header's
                     order: bytes is the size of its arguments on the stack
                     of 32-bit Windows, the N of its standard-call name
                     name@N (the .def of the DLL, the ABI host's table, the
                     C# host's and the export checks read it);
  TAVIXExportList.h  the same functions as an X-macro for C++ tests, with
                     their parameter count and what they take, so that a
                     test's table of calls can be held to the header.

On 32-bit Windows every argument takes a multiple of 4 bytes: 8 for double
and the 64-bit integers, a record passed by value its size (the size the
header's layout checks give it) rounded up to 4, and 4 for everything else
(pointers, int, enumerations). A parameter of a type this script does not
know stops it, rather than guess a size the DLL's callers would then use.

    exports.py [--header H] [--exports FILE] [--list FILE]

Without outputs it prints the table. Python code imports it:
``exports.functions()`` gives [(name, result type, [(type, parameter name)])],
``exports.table()`` [(name, bytes)].
"""

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(os.path.dirname(os.path.dirname(HERE)), "include", "TAVIXConnect.h")

PROTOTYPE = re.compile(r"TAVIX_API\s+(\w+)\s+TAVIX_CALL\s+(tavix_\w+)\s*\(([^)]*)\)\s*;")
COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
# Scalars wider than a stack slot.
EIGHT_BYTES = {"double", "int64_t", "uint64_t", "long long", "unsigned long long", "long long int",
               "unsigned long long int"}
FOUR_BYTES = {"int", "unsigned int", "unsigned", "int32_t", "uint32_t", "int16_t", "uint16_t", "int8_t",
              "uint8_t", "short", "unsigned short", "char", "unsigned char", "bool", "float", "long",
              "unsigned long", "size_t"}


class HeaderError(Exception):
    pass


def read_header(path=HEADER):
    with open(path, encoding="utf-8") as f:
        return f.read()


def _normal_type(text):
    """A parameter type with single spaces and its stars against the name: "TAVIXLink*"."""
    text = " ".join(text.split())
    return re.sub(r"\s*\*", "*", text).strip()


def functions(text=None):
    """[(name, result type, [(type, parameter name)])] of every exported function, in the header's order."""
    text = COMMENT.sub(" ", read_header() if text is None else text)
    found = []
    for result, name, params in PROTOTYPE.findall(text):
        params = " ".join(params.split())
        declared = []
        if params not in ("", "void"):
            for param in params.split(","):
                m = re.match(r"^(.*?[\s*])(\w+)$", param.strip())
                if not m or not m.group(1).strip():
                    raise HeaderError(f"{name}: parameter {param.strip()!r} has no name")
                declared.append((_normal_type(m.group(1)), m.group(2)))
        found.append((name, result, declared))
    names = [name for name, _, _ in found]
    twice = sorted({name for name in names if names.count(name) > 1})
    if twice:
        raise HeaderError(f"declared twice: {', '.join(twice)}")
    if not found:
        raise HeaderError("no exported function found")
    return found


def record_sizes(text):
    """Record name -> size, from the header's layout checks (sizeof(TAVIXEvent) == 72)."""
    text = COMMENT.sub(" ", text)
    records = set(re.findall(r"typedef\s+struct\s+\w*\s*\{[^}]*\}\s*(\w+)\s*;", text))
    return {name: int(size) for name, size in re.findall(r"sizeof\((\w+)\)\s*==\s*(\d+)", text) if name in records}


def enumerations(text):
    return set(re.findall(r"typedef\s+enum\s+\w*\s*\{[^}]*\}\s*(\w+)\s*;", COMMENT.sub(" ", text)))


def argument_bytes(kind, records, enums, where):
    """Bytes one argument of this type takes on the 32-bit Windows stack."""
    if kind.endswith("*"):
        return 4
    if kind in EIGHT_BYTES:
        return 8
    if kind in FOUR_BYTES or kind in enums:
        return 4
    if kind in records:
        return (records[kind] + 3) // 4 * 4
    raise HeaderError(f"{where}: no stack size known for a parameter of type {kind!r}")


def table(text=None):
    """[(name, bytes)] of every exported function, in the header's order."""
    text = read_header() if text is None else text
    records, enums = record_sizes(text), enumerations(text)
    return [(name, sum(argument_bytes(kind, records, enums, name) for kind, _ in params))
            for name, _, params in functions(text)]


def takes_handle(params):
    return bool(params) and params[0][0] == "TAVIXLink*"


def exports_text(text):
    lines = ["# Every exported function and the byte size of its arguments on 32-bit Windows",
             "# (the N of its decorated name name@N). One line each: name bytes.",
             "# Written by src/api/exports.py from include/TAVIXConnect.h: do not edit."]
    lines += [f"{name} {size}" for name, size in table(text)]
    return "\n".join(lines) + "\n"


def list_text(text):
    sizes = dict(table(text))
    lines = ["// Every exported function of TAVIXConnect.h, in its order. Written by",
             "// src/api/exports.py from the header: do not edit.",
             "//",
             "// TAVIX_EXPORT(name, parameters, bytes, handle, pointers): its parameter",
             "// count, the size of its arguments on 32-bit Windows, 1 when its first",
             "// parameter is a link handle, and how many of its other parameters are",
             "// pointers.",
             "#define TAVIX_EXPORT_LIST(TAVIX_EXPORT) \\"]
    for name, _, params in functions(text):
        handle = takes_handle(params)
        pointers = sum(1 for kind, _ in params[1 if handle else 0:] if kind.endswith("*"))
        lines.append(f"    TAVIX_EXPORT({name}, {len(params)}, {sizes[name]}, {int(handle)}, {pointers}) \\")
    lines.append("")
    return "\n".join(lines) + "\n"


def write_if_changed(path, content):
    """Rewrites the file only when its text changes, so that nothing depending on it is rebuilt for nothing."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except OSError:
        pass
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, mode=0o700, exist_ok=True)
    temporary = path + ".new"
    with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600), "w",
              encoding="utf-8") as f:
        f.write(content)
    os.replace(temporary, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--header", default=HEADER)
    parser.add_argument("--exports", help="write the export table (exports.txt) here")
    parser.add_argument("--list", help="write the C++ X-macro list (TAVIXExportList.h) here")
    args = parser.parse_args(argv)
    try:
        text = read_header(args.header)
        exports, listing = exports_text(text), list_text(text)
    except (HeaderError, OSError) as problem:
        print(f"{args.header}: {problem}", file=sys.stderr)
        return 1
    if args.exports:
        write_if_changed(args.exports, exports)
    if args.list:
        write_if_changed(args.list, listing)
    if not args.exports and not args.list:
        sys.stdout.write(exports)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
