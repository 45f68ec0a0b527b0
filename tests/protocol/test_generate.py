"""The protocol description's queries as the build derives them (protocol/generate.py).

    test_generate.py <c++ compiler> <include folder> ... (the library's include folders)

- the Python binding's table (bindings/python/tavix/_protocol.py) is the description's;
- a query added to a copy of the description with a generated body, and declared in a copy of
  the header, gives an export and a query table that compile with the library's headers;
- the description is refused, naming the query, where the header or the query does not fit.
"""
import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GENERATE = os.path.join(ROOT, "protocol", "generate.py")
DESCRIPTION = os.path.join(ROOT, "protocol", "protocol.json")
HEADER = os.path.join(ROOT, "include", "TAVIXConnect.h")
COMPILER, INCLUDES = None, []

NEW_QUERY = {"id": "0x7E", "sub": "0x00", "name": "getScratchValue",
             "query": {"export": "tavix_get_scratch_value", "group": "scratch", "body": "generated",
                       "about": "a query added for the generator's test"},
             "reply": {"kind": "data", "fields": [
                 {"name": "value", "offset": 3, "type": "u16", "field": "scratch.value", "about": "a value"},
                 {"name": "scaled", "offset": 5, "type": "u32", "scale": 100, "field": "scratch.scaled",
                  "about": "a scaled value"}]}}
NEW_DECLARATION = ("TAVIX_API int32_t TAVIX_CALL tavix_get_scratch_value(TAVIXLink* handle, uint16_t* value, "
                   "double* scaled);\n")


def header_with(declaration):
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    end = text.rindex("#ifdef __cplusplus\n}")
    return text[:end] + declaration + text[end:]


class Generator(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        with open(DESCRIPTION, encoding="utf-8") as f:
            self.description = json.load(f)

    def run_generator(self, description, header_text):
        folder = self.scratch.name
        with open(os.path.join(folder, "protocol.json"), "w", encoding="utf-8") as f:
            json.dump(description, f)
        os.makedirs(os.path.join(folder, "include"), exist_ok=True)
        with open(os.path.join(folder, "include", "TAVIXConnect.h"), "w", encoding="utf-8") as f:
            f.write(header_text)
        out = os.path.join(folder, "out")
        return subprocess.run([sys.executable, GENERATE, os.path.join(folder, "protocol.json"), out,
                               "--header", os.path.join(folder, "include", "TAVIXConnect.h")],
                              capture_output=True, text=True, timeout=60), out

    def test_the_binding_table_is_the_description(self):
        table = os.path.join(ROOT, "bindings", "python", "tavix", "_protocol.py")
        done = subprocess.run([sys.executable, GENERATE, DESCRIPTION, "--check-python", table],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_generated_query_compiles_with_the_library(self):
        description = copy.deepcopy(self.description)
        description["commands"].append(NEW_QUERY)
        done, out = self.run_generator(description, header_with(NEW_DECLARATION))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "TAVIXDescribedApi.cpp"), encoding="utf-8") as f:
            api = f.read()
        self.assertIn("tavix_get_scratch_value(TAVIXLink* handle, uint16_t* value, double* scaled)", api)
        self.assertIn("DescribedOutput::u32, 5, 100, scaled", api)
        if COMPILER is None:
            self.skipTest("no compiler given")
        user = os.path.join(self.scratch.name, "user.cpp")
        with open(user, "w", encoding="utf-8") as f:
            f.write('#include "TAVIXQueryTable.h"\nconst tavixqueries::Query* scratchQuery() '
                    '{ return tavixqueries::findQuery("scratch"); }\n')
        # The copied header goes first, so that both files see the new declaration.
        flags = ["-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-Werror", "-DTAVIX_BUILDING_LIBRARY",
                 "-I" + os.path.join(self.scratch.name, "include"), "-I" + out] + ["-I" + i for i in INCLUDES]
        for source in (os.path.join(out, "TAVIXDescribedApi.cpp"), user):
            compiled = subprocess.run([COMPILER] + flags + [source], capture_output=True, text=True, timeout=120)
            self.assertEqual(compiled.returncode, 0, compiled.stderr)

    def test_descriptions_that_do_not_fit_are_refused(self):
        def changed(change):
            d = copy.deepcopy(self.description)
            q = copy.deepcopy(NEW_QUERY)
            change(q)
            d["commands"].append(q)
            return d

        def without_about(q):
            del q["reply"]["fields"][0]["about"]

        def with_request(q):
            q["request"] = [{"name": "probe", "offset": 3, "type": "u8"}]

        def other_group(q):
            q["reply"]["fields"][0]["field"] = "clock.value"

        def text_field(q):
            q["reply"]["fields"][0]["type"] = "text"

        def taken_group(q):
            q["query"]["group"] = "clock"

        cases = [
            ("no declaration", changed(lambda q: None), header_with(""), "is not declared"),
            ("other signature", changed(lambda q: None),
             header_with(NEW_DECLARATION.replace("double* scaled", "uint32_t* scaled")), "the reply implies"),
            ("other output names", changed(lambda q: None),
             header_with(NEW_DECLARATION.replace("double* scaled", "double* other")), "names the outputs"),
            ("field without about", changed(without_about), header_with(NEW_DECLARATION), "needs its `about`"),
            ("request arguments", changed(with_request), header_with(NEW_DECLARATION), "fixed sub-command only"),
            ("field of another group", changed(other_group), header_with(NEW_DECLARATION), "is not in group"),
            ("text output", changed(text_field), header_with(NEW_DECLARATION), "cannot hand a text"),
            ("group of another query", changed(taken_group), header_with(NEW_DECLARATION), "belongs to another"),
        ]
        for what, description, header_text, message in cases:
            with self.subTest(what):
                done, _ = self.run_generator(description, header_text)
                self.assertEqual(done.returncode, 1, what)
                self.assertIn("getScratchValue", done.stderr)
                self.assertIn(message, done.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        COMPILER, INCLUDES = sys.argv[1], sys.argv[2:]
    unittest.main(argv=[sys.argv[0], "-v"])
