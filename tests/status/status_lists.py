#!/usr/bin/env python3
"""Reads the status lists of the public header and writes the status recorder.

Every exported function's comment in include/TAVIXConnect.h ends with its
status list ("Returns: 0, -2, exchange, reply, -36."), whose items are
TAVIXError values, "count" (the function returns a count >= 0) and the names
of the header's status sets ("Set exchange: -20, -21, ...."). This script
checks that every function of the export table has exactly one list and that
every item is known, then writes:

  --wrappers FILE   C++ wrappers __wrap_tavix_x that call __real_tavix_x and
                    record what it returned, and the table of documented
                    statuses they are compared with (StatusRecord.h);
  --wrap-list FILE  the names of the wrapped functions, one a line (the
                    linker's --wrap options are made from it).

Without outputs it only checks the header (exit status 1 and the problems
on standard error when it finds any).

usage: status_lists.py --header H [--exports E] [--wrappers F] [--wrap-list F]
"""
import argparse
import re
import sys

COMMENT = re.compile(r"/\*.*?\*/", re.S)
PROTOTYPE = re.compile(r"TAVIX_API\s+int32_t\s+TAVIX_CALL\s+(tavix_\w+)\s*\(([^)]*)\)\s*;")
ENUMERATOR = re.compile(r"^\s*(TAVIX_(?:OK|ERR_\w+))\s*=\s*(-?\d+)", re.M)
COUNT = "count"


class HeaderError(Exception):
    pass


def comment_text(comment):
    """A comment's lines without the comment marks and leading asterisks."""
    body = comment[2:-2]
    return [re.sub(r"^\s*\*?\s?", "", line).rstrip() for line in body.split("\n")]


def read_list(lines, start, first, where):
    """The items of a list that starts with `first` on lines[start] and goes on
    while a line ends with a comma; returns the items and the next line."""
    text = first.strip()
    at = start + 1
    while text.endswith(",") and at < len(lines):
        text += " " + lines[at].strip()
        at += 1
    if not text.endswith("."):
        raise HeaderError(f"{where}: list does not end with a full stop: {text!r}")
    items = [item.strip() for item in text[:-1].split(",")]
    if any(item == "" for item in items):
        raise HeaderError(f"{where}: empty item in {text!r}")
    return items, at


def parse_header(text):
    """Returns (codes, sets, functions): the TAVIXError values, the status sets
    by name (sets of values) and, per function in header order, its
    parameters and documented statuses (a set of values, with COUNT when it
    returns a count)."""
    codes = {int(value) for _, value in ENUMERATOR.findall(text)}
    if not codes:
        raise HeaderError("no TAVIXError values found")

    def value_of(item, where):
        try:
            value = int(item)
        except ValueError:
            raise HeaderError(f"{where}: {item!r} is neither a status nor a set") from None
        if value not in codes:
            raise HeaderError(f"{where}: {value} is no TAVIXError value")
        return value

    sets = {}
    comments = [(m.start(), m.end(), comment_text(m.group(0))) for m in COMMENT.finditer(text)]
    for _, _, lines in comments:
        for i, line in enumerate(lines):
            m = re.match(r"Set (\w+):(.*)$", line)
            if not m:
                continue
            name = m.group(1)
            if name in sets or name == COUNT:
                raise HeaderError(f"status set {name} defined twice")
            items, _ = read_list(lines, i, m.group(2), f"set {name}")
            sets[name] = {value_of(item, f"set {name}") for item in items}

    functions = []
    for m in PROTOTYPE.finditer(text):
        name, params = m.group(1), m.group(2)
        where = name
        # The function's own comment ends right before its prototype.
        before = [c for c in comments if c[1] <= m.start() and text[c[1]:m.start()].strip() == ""]
        if not before:
            raise HeaderError(f"{where}: no comment with its status list")
        lines = before[-1][2]
        lists = [(i, line) for i, line in enumerate(lines) if line.startswith("Returns:")]
        if len(lists) != 1:
            raise HeaderError(f"{where}: {len(lists)} status lists in its comment, not one")
        items, _ = read_list(lines, lists[0][0], lists[0][1][len("Returns:"):], where)
        documented = set()
        for item in items:
            if item == COUNT:
                documented.add(COUNT)
            elif item in sets:
                documented |= sets[item]
            else:
                documented.add(value_of(item, where))
        functions.append((name, parse_params(params, where), documented))
    names = [name for name, _, _ in functions]
    duplicates = sorted({name for name in names if names.count(name) > 1})
    if duplicates:
        raise HeaderError(f"declared twice: {', '.join(duplicates)}")
    return codes, sets, functions


def parse_params(params, where):
    """[(type, name)] of a parameter list; a parameter without a name is an error."""
    params = " ".join(params.split())
    if params in ("", "void"):
        return []
    result = []
    for param in params.split(","):
        m = re.match(r"^(.*?)(\w+)$", param.strip())
        if not m or not m.group(1).strip():
            raise HeaderError(f"{where}: parameter {param.strip()!r} has no name")
        result.append((m.group(1).strip(), m.group(2)))
    return result


def read_exports(path):
    names = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line.split()[0])
    return names


def write_wrappers(path, functions):
    out = []
    out.append("// Written by tests/status/status_lists.py from include/TAVIXConnect.h: do not edit.")
    out.append("#include \"TAVIXConnect.h\"")
    out.append("#include \"StatusRecord.h\"")
    out.append("")
    out.append("extern \"C\" {")
    for index, (name, params, _) in enumerate(functions):
        decl = ", ".join(f"{t} {n}" for t, n in params) or "void"
        args = ", ".join(n for _, n in params)
        out.append(f"int32_t TAVIX_CALL __real_{name}({decl});")
        out.append(f"int32_t TAVIX_CALL __wrap_{name}({decl});")
        out.append(f"int32_t TAVIX_CALL __wrap_{name}({decl}) {{")
        out.append(f"    const int32_t status = __real_{name}({args});")
        out.append(f"    tavixstatus::record({index}, status);")
        out.append("    return status;")
        out.append("}")
    out.append("} // extern \"C\"")
    out.append("")
    out.append("namespace tavixstatus {")
    out.append("")
    out.append("namespace {")
    for index, (_, _, documented) in enumerate(functions):
        values = sorted((v for v in documented if v != COUNT), reverse=True)
        out.append(f"const int32_t documented{index}[] = {{{', '.join(str(v) for v in values)}}};")
    out.append("} // namespace")
    out.append("")
    out.append("const FunctionStatuses functionStatuses[] = {")
    for index, (name, _, documented) in enumerate(functions):
        count = "true" if COUNT in documented else "false"
        size = len([v for v in documented if v != COUNT])
        out.append(f"    {{\"{name}\", {count}, documented{index}, {size}}},")
    out.append("};")
    out.append(f"const int functionCount = {len(functions)};")
    out.append("")
    out.append("} // namespace tavixstatus")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--header", required=True)
    parser.add_argument("--exports")
    parser.add_argument("--wrappers")
    parser.add_argument("--wrap-list")
    args = parser.parse_args(argv)
    with open(args.header) as f:
        text = f.read()
    try:
        _, _, functions = parse_header(text)
        if args.exports:
            exported = read_exports(args.exports)
            declared = [name for name, _, _ in functions]
            missing = sorted(set(exported) - set(declared))
            extra = sorted(set(declared) - set(exported))
            if missing:
                raise HeaderError(f"exported but without a prototype: {', '.join(missing)}")
            if extra:
                raise HeaderError(f"declared but not exported: {', '.join(extra)}")
    except HeaderError as problem:
        print(f"{args.header}: {problem}", file=sys.stderr)
        return 1
    if args.wrappers:
        write_wrappers(args.wrappers, functions)
    if args.wrap_list:
        with open(args.wrap_list, "w") as f:
            f.write("".join(name + "\n" for name, _, _ in functions))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
