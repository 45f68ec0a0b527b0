# Python binding: its unit tests against the simulated instrument, then the
# example script, both with the native Debug build's library.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
build native
export TAVIX_LIBRARY="$TAVIX_BUILD_ROOT/build/bin/libTAVIXConnect.so"
timeout 300 python3 "$ROOT/bindings/python/tests/run_all.py"
PYTHONPATH="$ROOT/bindings/python" timeout 60 python3 "$ROOT/bindings/python/examples/quickstart.py" >/dev/null
echo "python: example ran"
