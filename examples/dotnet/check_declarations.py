#!/usr/bin/env python3
"""Holds the P/Invoke declarations of TAVIXConnect.cs to the public header.

Every exported function of include/TAVIXConnect.h (as src/api/exports.py
reads it) must be declared once in TAVIXConnect.cs, and nothing else: with
the standard-call convention, an int result, the header's parameter names
(C# may prefix one with @) and, for each parameter, a C# form that passes
what the C type passes:

    TAVIXLink*, void*           IntPtr
    TAVIXLink**                 out IntPtr or ref IntPtr
    char*                       StringBuilder (a buffer) or string (a text)
    int, int32_t / unsigned int, uint32_t / double
                                int / uint / double
    an enumeration or a record passed by value
                                the C# type of the same name
    a record's pointer          out or ref of that record
    bool*                       out or ref bool marshalled as one byte (U1)
    a number's pointer          out or ref of the number, or an array of it

    check_declarations.py [--header H] [--declarations TAVIXConnect.cs]

Prints each problem and exits with 1 when there is one.
"""

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "src", "api"))
import exports  # noqa: E402

DECLARATIONS = os.path.join(HERE, "TAVIXConnect.cs")
DECLARATION = re.compile(r"\[DllImport\(([^)]*)\)\]\s*public\s+static\s+extern\s+(\w+)\s+(\w+)\s*\((.*?)\)\s*;", re.S)
U1 = "[MarshalAs(UnmanagedType.U1)]"
VALUES = {"int": "int", "int32_t": "int", "unsigned int": "uint", "uint32_t": "uint", "double": "double"}
# What a pointer to a number points to, in C#.
POINTEES = {"int": "int", "int32_t": "int", "int16_t": "short", "uint8_t": "byte", "uint16_t": "ushort",
            "unsigned short": "ushort", "double": "double", "unsigned long long": "ulong", "uint64_t": "ulong"}


def declarations(text):
    """name -> (DllImport arguments, result, [(form, parameter name)]) of the .cs file, and the names declared twice.

    A form is the parameter's attributes, modifier and type with single
    spaces: "[MarshalAs(UnmanagedType.U1)] out bool"."""
    found, twice = {}, []
    for attribute, result, name, params in DECLARATION.findall(text):
        declared = []
        params = " ".join(params.split())
        if params:
            for param in params.split(","):
                words = param.strip().rsplit(" ", 1)
                form = words[0] if len(words) == 2 else ""
                declared.append((form, words[-1].lstrip("@")))
        if name in found:
            twice.append(name)
        found[name] = (" ".join(attribute.split()), result, declared)
    return found, twice


def forms(kind, records, enums):
    """The C# forms that pass an argument of this C type."""
    if kind in ("TAVIXLink*", "void*"):
        return {"IntPtr"}
    if kind == "TAVIXLink**":
        return {"out IntPtr", "ref IntPtr"}
    if kind == "char*":
        return {"StringBuilder", "string"}
    if kind in VALUES:
        return {VALUES[kind]}
    if kind in enums or kind in records:
        return {kind}
    if kind == "bool*":
        return {U1 + " out bool", U1 + " ref bool"}
    if kind.endswith("*"):
        pointee = kind[:-1]
        if pointee in records:
            return {"out " + pointee, "ref " + pointee}
        if pointee in POINTEES:
            managed = POINTEES[pointee]
            return {"out " + managed, "ref " + managed, managed + "[]", "[Out] " + managed + "[]"}
    return set()


def problems(header_text, cs_text):
    records, enums = exports.record_sizes(header_text), exports.enumerations(header_text)
    declared, twice = declarations(cs_text)
    found = [f"{name}: declared twice" for name in twice]
    functions = exports.functions(header_text)
    for name, result, params in functions:
        if name not in declared:
            found.append(f"{name}: not declared")
            continue
        attribute, cs_result, cs_params = declared[name]
        if "CallingConvention = Convention" not in attribute:
            found.append(f"{name}: not declared with CallingConvention = Convention (standard call)")
        if cs_result != VALUES.get(result):
            found.append(f"{name}: returns {cs_result}, the header {result}")
        if len(cs_params) != len(params):
            found.append(f"{name}: {len(cs_params)} parameters, the header {len(params)}")
            continue
        for (kind, parameter), (form, cs_parameter) in zip(params, cs_params):
            if cs_parameter != parameter:
                found.append(f"{name}: parameter {cs_parameter}, the header names it {parameter}")
            allowed = forms(kind, records, enums)
            if not allowed:
                found.append(f"{name}: {parameter}: no C# form known for the C type {kind}")
            elif form not in allowed:
                found.append(f"{name}: {parameter}: declared as {form!r}, which does not pass a {kind} "
                             f"(one of: {', '.join(sorted(allowed))})")
    exported = {name for name, _, _ in functions}
    found += [f"{name}: declared but not exported by the header" for name in sorted(set(declared) - exported)]
    return found


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--header", default=exports.HEADER)
    parser.add_argument("--declarations", default=DECLARATIONS)
    args = parser.parse_args(argv)
    with open(args.declarations, encoding="utf-8") as f:
        cs_text = f.read()
    found = problems(exports.read_header(args.header), cs_text)
    for problem in found:
        print(f"{args.declarations}: {problem}", file=sys.stderr)
    if not found:
        print(f"{os.path.basename(args.declarations)}: every export of the header declared as the header declares it")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
