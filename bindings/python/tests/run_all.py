"""Runs the binding's tests and ends with a 'N passed, N failed' line.

    TAVIX_LIBRARY=build/bin/libTAVIXConnect.so python3 bindings/python/tests/run_all.py [--numpy | --no-numpy]

--numpy fails at once when numpy cannot be imported (so that its tests run
rather than skip); --no-numpy hides an installed numpy from the binding, so
that the same tests check the form without it.
"""

import argparse
import os
import sys
import unittest


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    choice = parser.add_mutually_exclusive_group()
    choice.add_argument("--numpy", action="store_true", help="require numpy")
    choice.add_argument("--no-numpy", action="store_true", help="run as if numpy were not installed")
    options = parser.parse_args()
    if options.no_numpy:
        sys.modules["numpy"] = None  # type: ignore[assignment]  # makes "import numpy" raise ImportError
    try:
        import numpy  # type: ignore[import-not-found]

        print("python %s with numpy %s" % (sys.version.split()[0], numpy.__version__))
    except ImportError:
        if options.numpy:
            print("python: numpy cannot be imported by %s" % sys.executable, file=sys.stderr)
            return 1
        print("python %s without numpy" % sys.version.split()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    suite = unittest.defaultTestLoader.discover(here, top_level_dir=here)
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    print("python: %d passed, %d failed, %d skipped" % (passed, failed, len(result.skipped)))
    return 0 if failed == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
