# Python binding: its unit tests against the simulated instrument, with the
# native Debug build's library, under the system's Python (for which Debian
# installs numpy): once with numpy, once with numpy hidden from the binding;
# then the example script; then the package and the example type-checked with
# the system's mypy in strict mode.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
need_packages python3 python3-numpy mypy
build native
export TAVIX_LIBRARY="$TAVIX_BUILD_ROOT/build/bin/libTAVIXConnect.so"
python=/usr/bin/python3
status=0
timeout 300 "$python" "$ROOT/bindings/python/tests/run_all.py" --numpy || status=1
timeout 300 "$python" "$ROOT/bindings/python/tests/run_all.py" --no-numpy || status=1
PYTHONPATH="$ROOT/bindings/python" timeout 60 "$python" "$ROOT/bindings/python/examples/quickstart.py" >/dev/null || status=1
PYTHONPATH="$ROOT/bindings/python" TAVIX_PROFILE="$ROOT/sim/profiles/simulator.json" \
    timeout 60 "$python" "$ROOT/bindings/python/examples/quickstart.py" >/dev/null || status=1
[[ $status -eq 0 ]] && echo "python: example ran"
# The cache goes into the build root, so that the source tree stays clean.
MYPYPATH="$ROOT/bindings/python" timeout 300 /usr/bin/mypy --strict --cache-dir "$TAVIX_BUILD_ROOT/mypy-cache" \
    "$ROOT/bindings/python/tavix" "$ROOT/bindings/python/examples/quickstart.py" || status=1
exit $status
