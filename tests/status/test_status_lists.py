"""The reader of the header's status lists (status_lists.py): the real header
reads completely, and a list it cannot read stops it with the reason."""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "src", "api"))

import exports  # noqa: E402
import status_lists  # noqa: E402

FIXTURE = """
typedef enum TAVIXError {
    TAVIX_OK = 0,
    TAVIX_ERR_INVALID_HANDLE = -2,
    TAVIX_ERR_NOT_CONNECTED = -20,
    TAVIX_ERR_BUSY = -28,
    TAVIX_ERR_BAD_SYNC = -31,
    TAVIX_ERR_GENERAL = -1000
} TAVIXError;
/* Set exchange: -20,
 *   -28.
 * Set reply: -31. */
/* Banner */

/* Does one thing.
 * Returns: 0, -2, exchange,
 * reply. */
TAVIX_API int32_t TAVIX_CALL tavix_one(TAVIXLink* handle, int value);
/* A count.
 * Returns: count, -1000. */
TAVIX_API int32_t TAVIX_CALL tavix_two(void);
"""


class RealHeader(unittest.TestCase):
    def test_every_export_has_its_list(self):
        with open(os.path.join(ROOT, "include", "TAVIXConnect.h")) as f:
            _, _, functions = status_lists.parse_header(f.read())
        exported = [name for name, _ in exports.table()]
        self.assertEqual(sorted(name for name, _, _ in functions), sorted(exported))
        lists = {name: documented for name, _, documented in functions}
        # The statuses a review found missing.
        self.assertTrue({-12, -13}.issubset(lists["tavix_connect"]))
        self.assertTrue({-999, -1000}.issubset(lists["tavix_get_version"]))
        self.assertIn(status_lists.COUNT, lists["tavix_probe_get_queue_count"])


class Fixture(unittest.TestCase):
    def test_lists_sets_and_parameters(self):
        _, sets, functions = status_lists.parse_header(FIXTURE)
        self.assertEqual(sets, {"exchange": {-20, -28}, "reply": {-31}})
        self.assertEqual(functions[0], ("tavix_one", [("TAVIXLink*", "handle"), ("int", "value")],
                                        {0, -2, -20, -28, -31}))
        self.assertEqual(functions[1], ("tavix_two", [], {status_lists.COUNT, -1000}))

    def test_unreadable_lists_are_refused(self):
        cases = [
            ("no comment", "/* A count.\n * Returns: count, -1000. */\n", "", "tavix_two: no comment"),
            ("no list", " * Returns: 0, -2, exchange,\n * reply. */", " */", "0 status lists"),
            ("two lists", " * reply. */", " * reply.\n * Returns: 0. */", "2 status lists"),
            ("unknown set", "exchange,", "exchnge,", "neither a status nor a set"),
            ("no such status", " -2, exchange,", " -3, exchange,", "no TAVIXError value"),
            ("no full stop", " * reply. */", " * reply */", "full stop"),
            ("empty item", "0, -2,", "0, , -2,", "empty item"),
            ("set defined twice", " * Set reply: -31. */", " * Set reply: -31.\n * Set reply: -28. */",
             "defined twice"),
            ("unnamed parameter", "int value)", "int)", "has no name"),
        ]
        for name, old, new, message in cases:
            with self.subTest(name):
                self.assertIn(old, FIXTURE)
                with self.assertRaisesRegex(status_lists.HeaderError, message):
                    status_lists.parse_header(FIXTURE.replace(old, new, 1))

    def test_export_table_and_header_agree(self):
        with tempfile.TemporaryDirectory() as folder:
            header = os.path.join(folder, "h.h")
            with open(header, "w") as f:
                f.write(FIXTURE)
            for exported, code in [("tavix_one 8\ntavix_two 0\n", 0), ("tavix_one 8\n", 1),
                                   ("tavix_one 8\ntavix_two 0\ntavix_three 4\n", 1)]:
                with self.subTest(exported=exported):
                    exports = os.path.join(folder, "exports.txt")
                    with open(exports, "w") as f:
                        f.write("# name bytes\n" + exported)
                    stderr = sys.stderr
                    sys.stderr = open(os.devnull, "w")
                    try:
                        self.assertEqual(status_lists.main(["--header", header, "--exports", exports]), code)
                    finally:
                        sys.stderr.close()
                        sys.stderr = stderr


if __name__ == "__main__":
    unittest.main()
