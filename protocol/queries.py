"""The data queries of the description: commands whose `query` names an export that hands the
reply's fields to the caller, one output pointer each, in the order the reply lists them.

From them generate.py writes

  TAVIXQueryTable.h     for the tool, the dashboard and the tests: every query with its export,
                        its field-table group and fields, and a call of the export that stores
                        what it wrote (the front ends list, show and poll queries from it);
  TAVIXDescribedApi.cpp the exports whose body is the description's (`"body": "generated"`):
                        the request is identifier and sub-command, the reply's fields are
                        decoded as described (TAVIXLink::describedQuery);
  _protocol.py          the Python binding's table of the same queries and of the event types.

A query's `body` is "link" (the default: a member of the link, written by hand, implements
the export) or "generated". The export must be declared in the public header with the
signature the reply implies: TAVIXLink* then a pointer per field, double* for a scaled value,
else the field's C type. A generated body needs a fixed sub-command, no request arguments, a
single-packet reply of plain numbers and flags, and `about` texts for its group and fields (the
tool's field table takes them).
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "api"))
import exports  # noqa: E402  (the header's parser, shared with the export table)

C_TYPES = {"u8": "uint8_t", "u16": "uint16_t", "u32": "uint32_t", "u64": "unsigned long long", "i16": "int16_t",
           "i32": "int32_t", "bool": "bool", "decimal": "double"}
# What the tool's table calls each value type, and the kind of value the front ends hold.
TABLE_TYPES = {"uint8_t": "uint8", "uint16_t": "uint16", "uint32_t": "uint32", "unsigned long long": "uint64",
               "int16_t": "int16", "int32_t": "int32", "bool": "bool", "double": "float64"}
KINDS = {"uint8_t": "unsignedInteger", "uint16_t": "unsignedInteger", "uint32_t": "unsignedInteger",
         "unsigned long long": "unsignedInteger", "int16_t": "signedInteger", "int32_t": "signedInteger",
         "bool": "flag", "double": "real"}
CTYPES = {"uint8_t": "c_uint8", "uint16_t": "c_uint16", "uint32_t": "c_uint32", "unsigned long long": "c_ulonglong",
          "int16_t": "c_int16", "int32_t": "c_int32", "bool": "c_bool", "double": "c_double"}
GENERATED_TYPES = ("u8", "u16", "u32", "u64", "i16", "i32", "bool")
# Spellings of one C type in the header.
SAME = {"int": "int32_t", "unsigned char": "uint8_t", "unsigned short": "uint16_t", "unsigned int": "uint32_t",
        "short": "int16_t", "uint64_t": "unsigned long long"}


class QueryError(Exception):
    pass


def c_type(f):
    return "double" if f["scale"] != 1 else C_TYPES[f["type"]]


def collect(raw_commands, commands):
    """The queries of the loaded commands, checked; `raw_commands` are the description's entries."""
    found, exports_seen, groups = [], set(), set()
    for raw, c in zip(raw_commands, commands):
        q = raw.get("query")
        if q is None:
            continue
        where = c["name"]
        export, group, body = q.get("export", ""), q.get("group", ""), q.get("body", "link")
        if not re.fullmatch(r"tavix_[a-z0-9_]+", export):
            raise QueryError(f"{where}: query without a valid export name")
        if not re.fullmatch(r"[a-z][A-Za-z0-9]*", group):
            raise QueryError(f"{where}: query without a valid group")
        if export in exports_seen or group in groups:
            raise QueryError(f"{where}: export {export} or group {group} belongs to another query")
        exports_seen.add(export)
        groups.add(group)
        if body not in ("link", "generated"):
            raise QueryError(f"{where}: body {body!r} is neither \"link\" nor \"generated\"")
        if c["replyKind"] != "data" or c["several"]:
            raise QueryError(f"{where}: a query's reply is one data packet")
        outputs = [f for f in c["reply"] if not f["echo"]]
        if not outputs:
            raise QueryError(f"{where}: a query without reply fields")
        fields = []
        for f in outputs:
            if f["type"] not in C_TYPES:
                raise QueryError(f"{where}.{f['name']}: a query cannot hand a {f['type']} value to its caller")
            table = f["field"]
            if not table.startswith(group + ".") or "." in table[len(group) + 1:]:
                raise QueryError(f"{where}.{f['name']}: field {table!r} is not in group {group}")
            fields.append({"name": f["name"], "id": table, "type": f["type"], "ctype": c_type(f), "offset": f["offset"],
                           "scale": f["scale"], "about": raw_about(raw, f["name"])})
        about = q.get("about", "")
        if body == "generated":
            if c["match"] != "exact" or c["request"] or c["echo"] or c["mode"] != "application":
                raise QueryError(f"{where}: a generated body sends identifier and a fixed sub-command only")
            for f in fields:
                if f["type"] not in GENERATED_TYPES:
                    raise QueryError(f"{where}.{f['name']}: a generated body decodes numbers and flags only")
                if not f["about"]:
                    raise QueryError(f"{where}.{f['name']}: a field of a generated body needs its `about`")
            if not about:
                raise QueryError(f"{where}: a generated body needs the group's `about`")
        found.append({"name": where, "export": export, "group": group, "body": body, "about": about,
                      "fields": fields})
    if not found:
        raise QueryError("no query described")
    return found


def raw_about(raw, name):
    for f in raw.get("reply", {}).get("fields", []):
        if f.get("name") == name:
            return f.get("about", "")
    return ""


def check_header(queries, header_text):
    """Each query's export is declared with the signature its reply implies."""
    declared = {name: (result, params) for name, result, params in exports.functions(header_text)}
    for q in queries:
        if q["export"] not in declared:
            raise QueryError(f"{q['name']}: {q['export']} is not declared in the public header")
        result, params = declared[q["export"]]
        want = ["TAVIXLink*"] + [f["ctype"] + "*" for f in q["fields"]]
        have = [SAME.get(t[:-1], t[:-1]) + "*" if t.endswith("*") else t for t, _ in params]
        if result != "int32_t" or have != want:
            raise QueryError(f"{q['name']}: the header declares {q['export']}({', '.join(t for t, _ in params)}); "
                             f"the reply implies ({', '.join(want)}) returning int32_t")
        # The generated body and the bindings name the outputs after the reply's fields.
        names = [n for _, n in params[1:]]
        if q["body"] == "generated" and names != [f["name"] for f in q["fields"]]:
            raise QueryError(f"{q['name']}: the header names the outputs of {q['export']} {', '.join(names)}; "
                             f"the reply's fields are {', '.join(f['name'] for f in q['fields'])}")


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def cpp_query_table(queries, header):
    out = [header, """#pragma once

#include <cstdint>

#include "TAVIXConnect.h"

namespace tavixqueries {

enum class ValueKind { unsignedInteger, signedInteger, real, flag };

// One value a query handed over, as its kind holds it.
struct Value {
    ValueKind kind = ValueKind::unsignedInteger;
    unsigned long long unsignedInteger = 0;
    long long signedInteger = 0;
    double real = 0.0;
    bool flag = false;
};

inline Value valueOf(unsigned long long v) { Value x; x.kind = ValueKind::unsignedInteger; x.unsignedInteger = v; return x; }
inline Value valueOf(long long v) { Value x; x.kind = ValueKind::signedInteger; x.signedInteger = v; return x; }
inline Value valueOf(double v) { Value x; x.kind = ValueKind::real; x.real = v; return x; }
inline Value valueOf(bool v) { Value x; x.kind = ValueKind::flag; x.flag = v; return x; }

struct Field {
    const char* name;       // the reply field's name
    const char* id;         // its field-table id (group.name)
    ValueKind kind;
    const char* tableType;  // its type as the field table writes it
    const char* about;      // its description, or empty where the tool's own table has one
};

struct Query {
    const char* name;        // the command's name
    const char* exportName;
    const char* group;       // the field-table group of its fields
    const char* about;       // the group's description, or empty where the tool's own table has one
    bool generatedBody;      // the export's body is the description's, no member of the link
    int fieldCount;
    const Field* fields;
    // Calls the export with room for every output; what it wrote lands in values[0..fieldCount).
    int32_t (*call)(TAVIXLink* handle, Value* values);
    // Calls the export with every output null.
    int32_t (*callWithNullOutputs)(TAVIXLink* handle);
};

namespace detail {
"""]
    most = 0
    for i, q in enumerate(queries):
        most = max(most, len(q["fields"]))
        out.append(f"inline constexpr Field fields{i}[] = {{\n")
        for f in q["fields"]:
            out.append(f"    {{{quote(f['name'])}, {quote(f['id'])}, ValueKind::{KINDS[f['ctype']]}, "
                       f"{quote(TABLE_TYPES[f['ctype']])}, {quote(f['about'])}}},\n")
        out.append("};\n")
        locals_ = "".join(f"    {f['ctype']} v{k} = {{}};\n" for k, f in enumerate(q["fields"]))
        args = ", ".join(f"&v{k}" for k in range(len(q["fields"])))
        stores = ""
        for k, f in enumerate(q["fields"]):
            kind = KINDS[f["ctype"]]
            cast = {"unsignedInteger": "unsigned long long", "signedInteger": "long long", "real": "double",
                    "flag": "bool"}[kind]
            stores += f"    values[{k}] = valueOf(static_cast<{cast}>(v{k}));\n"
        nulls = ", ".join("nullptr" for _ in q["fields"])
        out.append(f"inline int32_t call{i}(TAVIXLink* handle, Value* values) {{\n{locals_}"
                   f"    int32_t status = {q['export']}(handle, {args});\n{stores}    return status;\n}}\n")
        out.append(f"inline int32_t callNull{i}(TAVIXLink* handle) {{ return {q['export']}(handle, {nulls}); }}\n")
    out.append("} // namespace detail\n\n// Every query of the description, in its order.\ninline constexpr Query queries[] = {\n")
    for i, q in enumerate(queries):
        out.append(f"    {{{quote(q['name'])}, {quote(q['export'])}, {quote(q['group'])}, {quote(q['about'])}, "
                   f"{'true' if q['body'] == 'generated' else 'false'}, {len(q['fields'])}, detail::fields{i}, "
                   f"detail::call{i}, detail::callNull{i}}},\n")
    out.append(f"""}};
inline constexpr int queryCount = {len(queries)};
// The most fields of one query: room enough for any call's values.
inline constexpr int mostFields = {most};

inline const Query* findQuery(const char* group) {{
    for (const Query& q : queries) {{
        const char* a = q.group;
        const char* b = group;
        while (*a != '\\0' && *a == *b) ++a, ++b;
        if (*a == *b) return &q;
    }}
    return nullptr;
}}

}} // namespace tavixqueries
""")
    return "".join(out)


DESCRIBED_TYPES = {"u8": "u8", "u16": "u16", "u32": "u32", "u64": "u64", "i16": "i16", "i32": "i32", "bool": "boolean"}


def cpp_described_api(queries, header):
    out = [header, """// The exports whose body the description gives: a request of identifier and
// sub-command, a data reply whose fields go to the caller's outputs (a null
// output is skipped).
#include "TAVIXProtocol.h"
#include "api/Frame.h"

namespace tavixdescribed {
// What this file holds, for a build without generated bodies.
constexpr int exportCount = """ + str(sum(q["body"] == "generated" for q in queries)) + """;
} // namespace tavixdescribed

extern "C" {
"""]
    for q in queries:
        if q["body"] != "generated":
            continue
        params = ", ".join(f"{f['ctype']}* {f['name']}" for f in q["fields"])
        out.append(f"\nTAVIX_API int32_t TAVIX_CALL {q['export']}(TAVIXLink* handle, {params}) {{\n")
        out.append("    const ::TAVIXSystem::DescribedOutput outputs[] = {\n")
        for f in q["fields"]:
            out.append(f"        {{::TAVIXSystem::DescribedOutput::{DESCRIBED_TYPES[f['type']]}, {f['offset']}, "
                       f"{f['scale']}, {f['name']}}},\n")
        out.append("    };\n")
        out.append(f"    TAVIX_FORWARD(handle, link->describedQuery(tavixprotocol::command::{q['name']}, "
                   f"tavixprotocol::sub::{q['name']}, outputs, {len(q['fields'])}));\n}}\n")
    out.append("\n} // extern \"C\"\n")
    return "".join(out)


def python_table(queries, events):
    out = ['''"""The protocol's queries and event types, for the binding.

Written by protocol/generate.py from protocol/protocol.json (``generate.py --python``): edit
those, not this; a test fails when this file and the description differ.
"""

from typing import Tuple

# A query: (command name, export, field-table group, ((field name, field id, ctypes type name), ...)).
QueryField = Tuple[str, str, str]
Query = Tuple[str, str, str, Tuple[QueryField, ...]]

QUERIES: Tuple[Query, ...] = (
''']
    for q in queries:
        out.append(f"    ({q['name']!r}, {q['export']!r}, {q['group']!r}, (\n")
        for f in q["fields"]:
            out.append(f"        ({f['name']!r}, {f['id']!r}, {CTYPES[f['ctype']]!r}),\n")
        out.append("    )),\n")
    out.append(")\n\n# The event types: (number, the public header's name).\nEVENT_TYPES: Tuple[Tuple[int, str], ...] = (\n")
    for e in events["classes"]:
        out.append(f"    ({e['type']}, {e['typeName']!r}),\n")
    out.append(")\n")
    return "".join(out)
