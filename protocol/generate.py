#!/usr/bin/python3
"""Writes what the build derives from the protocol's description (protocol.json).

  TAVIXProtocol.h       command bytes, sub-commands, field places (offset, width, scale)
                        and the framing constants, for the library, the simulator and the tool;
  TAVIXProtocolTable.h  the names and layouts of every command and event class, for the
                        decoders (`tavix decode`, the simulator's derived answers, the tests);
  tavix.lua             the dissector: its template with the same table in Lua;
  TAVIXQueryTable.h, TAVIXDescribedApi.cpp (with --header, checked against the public header)
                        and the Python binding's _protocol.py (--python): the data queries, see
                        queries.py.

Only the standard library is used. Every output is rewritten only when its text changes, so
that a build after an unrelated edit recompiles nothing.

    generate.py <protocol.json> <output folder> [<tavix.lua.in>] [--header <TAVIXConnect.h>]
    generate.py <protocol.json> --python <_protocol.py>        writes the binding's table
    generate.py <protocol.json> --check-python <_protocol.py>  exit 1 when it differs
"""
import json
import os
import re
import sys

import queries

TYPES = {"u8": 1, "u16": 2, "u32": 4, "u64": 8, "i16": 2, "i32": 4, "bool": 1, "length": 4,
         "u16le": 2, "u32le": 4}
VARIABLE = ("text", "decimal", "hex")
PACKET = 64


class DescriptionError(Exception):
    pass


def number(value, where):
    if isinstance(value, int):
        return value
    if isinstance(value, str) and re.fullmatch(r"0x[0-9A-Fa-f]+|\d+", value):
        return int(value, 0)
    raise DescriptionError(f"{where}: {value!r} is not a number")


def identifier(name):
    return re.sub(r"[^A-Za-z0-9_]", "_", name)


def field(raw, where, limit=PACKET):
    f = dict(raw)
    name = f.get("name")
    if not name:
        raise DescriptionError(f"{where}: a field without a name")
    kind = f.get("type")
    if kind in TYPES:
        width = TYPES[kind]
    elif kind == "decimal":
        width = f.get("width", 16)
    elif kind in ("text", "hex"):
        width = f.get("width", limit - f["offset"])
    else:
        raise DescriptionError(f"{where}.{name}: unknown type {kind!r}")
    f["width"] = width
    f["scale"] = f.get("scale", 1)
    if f["scale"] not in (1, 10, 100, 1000):
        raise DescriptionError(f"{where}.{name}: scale {f['scale']} is not a power of ten up to 1000")
    if f["offset"] < 0 or f["offset"] + width > limit:
        raise DescriptionError(f"{where}.{name}: bytes {f['offset']}..{f['offset'] + width - 1} lie outside the packet")
    f["echo"] = bool(f.get("echo", False))
    f["field"] = f.get("field", "")
    return f


def settings_fields(settings):
    out, at = [], settings["offset"]
    for entry in settings["entries"]:
        for k in range(entry["count"]):
            name = entry["name"] if entry["count"] == 1 else f"{entry['name']}.{k}"
            out.append({"name": name, "offset": at, "type": entry["type"], "field": "settings." + entry["name"]})
            at += TYPES[entry["type"]]
    return out


def load(path):
    with open(path, encoding="utf-8") as f:
        d = json.load(f)
    layouts = d["layouts"]
    commands, names = [], set()
    for i, raw in enumerate(d["commands"]):
        c = dict(raw)
        where = c.get("name", f"command {i}")
        if where in names:
            raise DescriptionError(f"{where}: named twice")
        names.add(where)
        c["id"] = number(c["id"], where)
        sub = c["sub"]
        if sub in ("any", "steps", "length"):
            c["match"], c["sub"] = sub, 0
        else:
            c["match"], c["sub"] = "exact", number(sub, where)
        c["fallback"] = bool(c.get("fallback", False)) or c["match"] == "any"
        c["mode"] = c.get("mode", "application")
        c["request"] = [field(f, where + " request") for f in c.get("request", [])]
        reply = c["reply"]
        c["rawReply"] = reply
        c["replyKind"] = reply["kind"]
        c["several"] = reply.get("packets") == "several"
        c["anyId"] = bool(reply.get("anyId", False))
        c["echo"] = reply.get("echo", [])
        layout = reply.get("layout", "")
        c["layout"] = layout
        if layout == "settings":
            fields = settings_fields(d["settings"])
        elif layout == "positions":
            fields = []
        elif layout:
            fields = layouts[layout]
        else:
            fields = reply.get("fields", [])
        c["reply"] = [field(f, where + " reply") for f in fields]
        commands.append(c)
    # Two entries for one identifier and byte 2, or two catch-alls: the decoders could not tell them apart.
    seen = {}
    for c in commands:
        key = (c["id"], c["match"], c["sub"] if c["match"] == "exact" else None)
        if key in seen:
            raise DescriptionError(f"{c['name']} and {seen[key]} share identifier and sub-command")
        seen[key] = c["name"]
        if c["fallback"]:
            key = (c["id"], "fallback")
            if key in seen:
                raise DescriptionError(f"{c['name']} and {seen[key]} both catch every other sub-command")
            seen[key] = c["name"]
    boot = d["bootloader"]
    for b in boot["commands"]:
        b["id"] = number(b["id"], b["name"])
    events = d["events"]
    types = set()
    for e in events["classes"]:
        e["class"] = number(e["class"], e["typeName"])
        e["anySub"] = e["sub"] == "any"
        e["sub"] = 0 if e["anySub"] else number(e["sub"], e["typeName"])
        if e["type"] in types:
            raise DescriptionError(f"{e['typeName']}: type {e['type']} used twice")
        types.add(e["type"])
        e["fields"] = [field(f, e["typeName"]) for f in e.get("fields", [])]
    events["measurement"]["class"] = number(events["measurement"]["class"], "measurement")
    events["measurement"]["fields"] = [field(f, "measurement") for f in events["measurement"]["fields"]]
    framing = {k: number(v, k) for k, v in d["framing"].items()}
    pipes = {k: number(v, k) for k, v in d["pipes"].items() if k != "about"}
    statuses = {k: number(v, k) for k, v in d["statuses"].items() if k != "about"}
    for c in commands:
        if "orStatus" in c["rawReply"] and c["rawReply"]["orStatus"] not in statuses:
            raise DescriptionError(f"{c['name']}: orStatus {c['rawReply']['orStatus']!r} is no status of the description")
    control = {k: number(v, k) for k, v in boot["controlBytes"].items()}
    return {"commands": commands, "bootloader": boot["commands"], "events": events, "framing": framing,
            "control": control, "pipes": pipes, "statuses": statuses, "settings": d["settings"], "positions": layouts["positions"],
            "queries": queries.collect(d["commands"], commands)}


HEADER = "// Written by protocol/generate.py from protocol/protocol.json at build time: edit those, not this.\n"


def hx(v):
    return f"0x{v:02X}"


def cpp_constants(p):
    out = [HEADER, "#pragma once\n\n#include <cstdint>\n\nnamespace tavixprotocol {\n\n"]
    out.append("// Where a field lies in a packet and what divides its wire value.\n")
    out.append("struct FieldPlace {\n    int offset;\n    int width;\n    int scale;\n};\n\n")
    fr = p["framing"]
    out.append(f"constexpr int packetSize = {fr['packetSize']};\n")
    for k in ("syncByte", "statusPacketId", "tunnelChannel", "tunnelFrameData"):
        out.append(f"constexpr unsigned char {k} = {hx(fr[k])};\n")
    out.append(f"constexpr unsigned int tunnelHeaderSize = {fr['tunnelHeaderSize']};\n")
    out.append(f"constexpr int statusTextOffset = {fr['statusTextOffset']};\n")
    for k, v in p["control"].items():
        out.append(f"constexpr unsigned char {k} = {hx(v)};\n")
    out.append("\n// The instrument's endpoints: pipe 1 commands and answers, pipe 2 events.\nnamespace pipe {\n")
    for k, v in p["pipes"].items():
        out.append(f"constexpr unsigned char {k} = {hx(v)};\n")
    out.append("} // namespace pipe\n")
    out.append("\n// Status packets: where the code lies and what the codes are.\nnamespace status {\n")
    for k, v in p["statuses"].items():
        out.append(f"constexpr {'int' if k == 'codeOffset' else 'unsigned char'} {k} = {v if k == 'codeOffset' else hx(v)};\n")
    out.append("} // namespace status\n")
    out.append("\n// The identifier (request byte 1) of each command.\nnamespace command {\n")
    for c in p["commands"]:
        out.append(f"constexpr unsigned char {c['name']} = {hx(c['id'])};\n")
    out.append("} // namespace command\n\n// The sub-command (request byte 2) of each command that has a fixed one.\nnamespace sub {\n")
    for c in p["commands"]:
        if c["match"] == "exact":
            out.append(f"constexpr unsigned char {c['name']} = {hx(c['sub'])};\n")
    out.append("// Byte 2 of the position commands: set x 16 + unit; unit 3 is motor steps.\n")
    out.append("constexpr unsigned char unitSteps = 0x03;\n")
    out.append("} // namespace sub\n\n")
    for part, key in (("request", "request"), ("reply", "reply")):
        out.append(f"// The fields of each command's {part}.\nnamespace {part} {{\n")
        for c in p["commands"]:
            if not c[key]:
                continue
            out.append(f"namespace {c['name']} {{\n")
            for f in c[key]:
                out.append(f"constexpr FieldPlace {identifier(f['name'])}{{{f['offset']}, {f['width']}, {f['scale']}}};\n")
            out.append(f"}} // namespace {c['name']}\n")
        out.append(f"}} // namespace {part}\n\n")
    out.append("// The bootloader's commands: the first content byte of a frame.\nnamespace bootloader {\n")
    for b in p["bootloader"]:
        out.append(f"constexpr unsigned char {b['name']} = {hx(b['id'])};\n")
    out.append("} // namespace bootloader\n\n")
    ev = p["events"]
    out.append("// The event pipe's packets: class (byte 1), sub-class (byte 2), time stamp, payload.\nnamespace event {\n")
    out.append(f"constexpr int timeStampOffset = {ev['timeStampOffset']};\n")
    out.append(f"constexpr int payloadOffset = {ev['payloadOffset']};\n")
    out.append(f"constexpr unsigned char measurementClass = {hx(ev['measurement']['class'])};\n")
    out.append("namespace measurement {\n")
    for f in ev["measurement"]["fields"]:
        out.append(f"constexpr FieldPlace {identifier(f['name'])}{{{f['offset']}, {f['width']}, {f['scale']}}};\n")
    out.append("} // namespace measurement\n")
    for e in ev["classes"]:
        name = e["typeName"][len("TAVIX_EVENT_"):].lower()
        name = re.sub(r"_([a-z0-9])", lambda m: m.group(1).upper(), name)
        out.append(f"namespace {name} {{\n")
        out.append(f"constexpr unsigned char eventClass = {hx(e['class'])};\n")
        if not e["anySub"]:
            out.append(f"constexpr unsigned char subClass = {hx(e['sub'])};\n")
        out.append(f"constexpr int type = {e['type']};\n")
        for f in e["fields"]:
            out.append(f"constexpr FieldPlace {identifier(f['name'])}{{{f['offset']}, {f['width']}, {f['scale']}}};\n")
        out.append(f"}} // namespace {name}\n")
    out.append("} // namespace event\n\n")
    s = p["settings"]
    out.append("// The settings by identifier: where the settings reply holds each one (-1:\n"
               "// only settings events report it), the width of one element and the number\n"
               "// of elements.\nnamespace settings {\n")
    out.append("struct Place {\n    unsigned char id;\n    int offset;\n    int width;\n    int count;\n};\n")
    out.append(f"constexpr int offset = {s['offset']};\nconstexpr int count = {len(s['entries'])};\n")
    at = s["offset"]
    for e in s["entries"]:
        out.append(f"constexpr Place {e['name']}{{{hx(number(e['id'], e['name']))}, {at}, {TYPES[e['type']]}, {e['count']}}};\n")
        at += TYPES[e["type"]] * e["count"]
    out.append(f"constexpr int end = {at};\n")
    for e in s.get("positionEntries", {}).get("entries", []):
        out.append(f"constexpr Place {e['name']}{{{hx(number(e['id'], e['name']))}, -1, {TYPES[e['type']]}, {e['count']}}};\n")
    out.append("} // namespace settings\n\n} // namespace tavixprotocol\n")
    return "".join(out)


CPP_TYPES = {"u8": "u8", "u16": "u16", "u32": "u32", "u64": "u64", "i16": "i16", "i32": "i32", "bool": "boolean",
             "text": "text", "decimal": "decimal", "hex": "hex", "length": "length", "u16le": "u16le",
             "u32le": "u32le"}


def cpp_fields(name, fields):
    rows = []
    for f in fields:
        rows.append(f'    {{"{f["name"]}", FieldType::{CPP_TYPES[f["type"]]}, {f["offset"]}, {f["width"]}, {f["scale"]}, '
                    f'{"true" if f["echo"] else "false"}, "{f["field"]}"}},\n')
    return f"inline constexpr Field {name}[] = {{\n" + "".join(rows) + "};\n"


def cpp_table(p):
    out = [HEADER, "#pragma once\n\n#include \"TAVIXProtocol.h\"\n\n#include <cstddef>\n\nnamespace tavixprotocol {\n\n"]
    out.append("""enum class FieldType { u8, u16, u32, u64, i16, i32, boolean, text, decimal, hex, length, u16le, u32le };

struct Field {
    const char* name;
    FieldType type;
    int offset;
    int width;
    int scale;          // the wire value divided by this
    bool echo;          // the reply repeats the request's byte here
    const char* table;  // the tool's field-table name (group.name), or empty
};

// How byte 2 of a request selects the entry: `exact` its value; `any`: byte 2
// is an argument; `steps`/`length`: byte 2 is set x 16 + unit, unit 3 or not
// (0xFF is no unit).
enum class SubMatch { exact, any, steps, length };
enum class ReplyKind { status, data };
enum class Mode { application, bootloader, both };

struct Command {
    const char* name;
    unsigned char id;
    SubMatch match;
    unsigned char sub;     // the sub-command of an exact entry
    bool fallback;         // names every other byte 2 of its identifier
    Mode mode;
    const Field* request;
    int requestCount;
    ReplyKind reply;
    bool severalPackets;   // the answer is a run of packets
    bool anyId;            // a status answer whose byte 1 is not examined
    bool echoesSub;        // a data reply repeats byte 2
    const char* layout;    // a layout of its own the decoders spell out ("positions"), or empty
    const Field* replyFields;
    int replyCount;
};

enum class EventLayout { settings, raw, fields };

struct EventClass {
    unsigned char eventClass;
    bool anySub;
    unsigned char subClass;
    int type;
    const char* typeName;
    EventLayout layout;
    const Field* fields;
    int fieldCount;
};

struct BootloaderCommand {
    unsigned char id;
    const char* name;
};

""")
    for i, c in enumerate(p["commands"]):
        if c["request"]:
            out.append(cpp_fields(f"request{i}", c["request"]))
        if c["reply"]:
            out.append(cpp_fields(f"reply{i}", c["reply"]))
    out.append("\ninline constexpr Command commands[] = {\n")
    for i, c in enumerate(p["commands"]):
        req = (f"request{i}", len(c["request"])) if c["request"] else ("nullptr", 0)
        rep = (f"reply{i}", len(c["reply"])) if c["reply"] else ("nullptr", 0)
        out.append(f'    {{"{c["name"]}", {hx(c["id"])}, SubMatch::{c["match"]}, {hx(c["sub"])}, '
                   f'{"true" if c["fallback"] else "false"}, Mode::{c["mode"]}, {req[0]}, {req[1]}, '
                   f'ReplyKind::{c["replyKind"]}, {"true" if c["several"] else "false"}, '
                   f'{"true" if c["anyId"] else "false"}, {"true" if 2 in c["echo"] else "false"}, '
                   f'"{c["layout"] if c["layout"] == "positions" else ""}", {rep[0]}, {rep[1]}}},\n')
    out.append("};\ninline constexpr int commandCount = static_cast<int>(sizeof commands / sizeof commands[0]);\n\n")
    ev = p["events"]
    out.append(cpp_fields("measurementFields", ev["measurement"]["fields"]))
    out.append("inline constexpr int measurementFieldCount = static_cast<int>(sizeof measurementFields / sizeof measurementFields[0]);\n\n")
    for i, e in enumerate(ev["classes"]):
        if e["fields"]:
            out.append(cpp_fields(f"eventFields{i}", e["fields"]))
    out.append("inline constexpr EventClass eventClasses[] = {\n")
    for i, e in enumerate(ev["classes"]):
        fl = (f"eventFields{i}", len(e["fields"])) if e["fields"] else ("nullptr", 0)
        out.append(f'    {{{hx(e["class"])}, {"true" if e["anySub"] else "false"}, {hx(e["sub"])}, {e["type"]}, '
                   f'"{e["typeName"]}", EventLayout::{e["layout"]}, {fl[0]}, {fl[1]}}},\n')
    out.append("};\n\n// The event types by their names in the public header, for checks against it:\n"
               "// X(name, type) once per class.\n#define TAVIX_PROTOCOL_EVENT_TYPES(X)")
    for e in ev["classes"]:
        out.append(f" \\\n    X({e['typeName']}, {e['type']})")
    out.append("\n\ninline constexpr BootloaderCommand bootloaderCommands[] = {\n")
    for b in p["bootloader"]:
        out.append(f'    {{{hx(b["id"])}, "{b["name"]}"}},\n')
    out.append("""};

// The entry a request's identifier and byte 2 select: an exact or unit entry
// first, then the identifier's catch-all; null for a request the protocol
// does not know.
inline const Command* findCommand(unsigned char id, unsigned char sub) {
    const Command* fallback = nullptr;
    for (const Command& c : commands) {
        if (c.id != id) continue;
        bool unit = sub != 0xFF && (c.match == SubMatch::steps || c.match == SubMatch::length);
        if (c.match == SubMatch::exact && c.sub == sub) return &c;
        if (unit && ((sub & 0x0F) == sub::unitSteps) == (c.match == SubMatch::steps)) return &c;
        if (c.fallback && fallback == nullptr) fallback = &c;
    }
    return fallback;
}

// The event type of a class and sub-class; null when the packet is no event.
inline const EventClass* findEventClass(unsigned char eventClass, unsigned char subClass) {
    for (const EventClass& e : eventClasses) {
        if (e.eventClass == eventClass && (e.anySub || e.subClass == subClass)) return &e;
    }
    return nullptr;
}

inline const char* bootloaderCommandName(unsigned char id) {
    for (const BootloaderCommand& b : bootloaderCommands) {
        if (b.id == id) return b.name;
    }
    return nullptr;
}

} // namespace tavixprotocol
""")
    return "".join(out)


def lua_fields(fields):
    return "{" + ", ".join(
        f'{{name = "{f["name"]}", type = "{f["type"]}", offset = {f["offset"]}, width = {f["width"]}, scale = {f["scale"]}}}'
        for f in fields) + "}"


def lua_table(p):
    out = ["-- The protocol's commands and event classes: written by protocol/generate.py from\n",
           "-- protocol/protocol.json at build time.\n", "local protocol = {commands = {\n"]
    for c in p["commands"]:
        out.append(f'    {{id = {hx(c["id"])}, match = "{c["match"]}", sub = {hx(c["sub"])}, '
                   f'fallback = {"true" if c["fallback"] else "false"}, any_id = {"true" if c["anyId"] else "false"}, '
                   f'name = "{c["name"]}",\n'
                   f'     layout = "{c["layout"] if c["layout"] == "positions" else ""}", request = {lua_fields(c["request"])},\n'
                   f'     reply = {lua_fields(c["reply"])}}},\n')
    out.append("}, events = {\n")
    for e in p["events"]["classes"]:
        sub = "nil" if e["anySub"] else hx(e["sub"])
        out.append(f'    {{class = {hx(e["class"])}, sub = {sub}, type = {e["type"]}, layout = "{e["layout"]}", '
                   f'fields = {lua_fields(e["fields"])}}},\n')
    m = p["events"]["measurement"]
    out.append(f'}}, measurement = {{class = {hx(m["class"])}, fields = {lua_fields(m["fields"])}}},\n')
    out.append("bootloader = {" + ", ".join(f'[{b["id"]}] = "{b["name"]}"' for b in p["bootloader"]) + "},\n")
    out.append("bootloader_ids = {" + ", ".join(f'{b["name"]} = {hx(b["id"])}' for b in p["bootloader"]) + "},\n")
    fr, ctl = p["framing"], p["control"]
    out.append(f"framing = {{sync = {hx(fr['syncByte'])}, status_id = {hx(fr['statusPacketId'])}, "
               f"tunnel_channel = {hx(fr['tunnelChannel'])}, tunnel_frame_data = {hx(fr['tunnelFrameData'])}, "
               f"SOH = {hx(ctl['SOH'])}, EOT = {hx(ctl['EOT'])}, DLE = {hx(ctl['DLE'])}}},\n")
    st = p["statuses"]
    out.append(f"statuses = {{code_offset = {st['codeOffset']}, last_success = {hx(st['lastSuccess'])}, "
               f"last_device_code = {hx(st['lastDeviceCode'])}, message = {hx(st['message'])}}}}}\n")
    out.append("local framing, btldr, statuses = protocol.framing, protocol.bootloader_ids, protocol.statuses\n")
    return "".join(out)


def write(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    args, options = [], {}
    rest = list(argv[1:])
    while rest:
        a = rest.pop(0)
        if a in ("--header", "--python", "--check-python") and rest:
            options[a] = rest.pop(0)
        elif a.startswith("--"):
            sys.stderr.write(__doc__)
            return 2
        else:
            args.append(a)
    if not args or len(args) > 3 or (len(args) == 1) != bool({"--python", "--check-python"} & options.keys()):
        sys.stderr.write(__doc__)
        return 2
    try:
        p = load(args[0])
        if "--header" in options:
            with open(options["--header"], encoding="utf-8") as f:
                queries.check_header(p["queries"], f.read())
    except (DescriptionError, queries.QueryError, queries.exports.HeaderError, KeyError, ValueError) as e:
        sys.stderr.write(f"{args[0]}: {e}\n")
        return 1
    python = queries.python_table(p["queries"], p["events"])
    if "--check-python" in options:
        path = options["--check-python"]
        try:
            with open(path, encoding="utf-8") as f:
                current = f.read() == python
        except FileNotFoundError:
            current = False
        if not current:
            sys.stderr.write(f"{path} differs from the description: run "
                             f"protocol/generate.py protocol/protocol.json --python {path}\n")
            return 1
        return 0
    if "--python" in options:
        write(options["--python"], python)
        return 0
    out = args[1]
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "TAVIXProtocol.h"), cpp_constants(p))
    write(os.path.join(out, "TAVIXProtocolTable.h"), cpp_table(p))
    if "--header" in options:
        write(os.path.join(out, "TAVIXQueryTable.h"), queries.cpp_query_table(p["queries"], HEADER))
        write(os.path.join(out, "TAVIXDescribedApi.cpp"), queries.cpp_described_api(p["queries"], HEADER))
    if len(args) == 3:
        with open(args[2], encoding="utf-8") as f:
            template = f.read()
        marker = "-- @PROTOCOL_TABLES@\n"
        if template.count(marker) != 1:
            sys.stderr.write(f"{args[2]}: the line '{marker.strip()}' must appear once\n")
            return 1
        write(os.path.join(out, "tavix.lua"), template.replace(marker, lua_table(p)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
