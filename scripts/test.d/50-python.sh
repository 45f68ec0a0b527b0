# Python binding: its unit tests against the simulated instrument, with the
# native Debug build's library, under the system's Python (for which Debian
# installs numpy): once with numpy, once with numpy hidden from the binding;
# then the example script; then the package and the example type-checked with
# the system's mypy in strict mode; then the install the READMEs give, run as
# they give it, into a virtual environment without the system's site packages.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
need_packages python3 python3-numpy mypy python3-venv python3-wheel-whl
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

# ---- The README's install --------------------------------------------------------
# Both READMEs give this command (after "python3 -m venv ~/tavix-venv", run from the
# repository root with that environment's pip); it must work with no package index,
# from Debian's wheels only, in an environment that sees none of the system's packages.
install='pip install --no-index --find-links /usr/share/python-wheels ./bindings/python'
for readme in README.md bindings/python/README.md; do
    if ! grep -qF -- "$install" "$ROOT/$readme"; then
        echo "python: $readme does not give the install command: $install" >&2
        status=1
    fi
done
scratch=$(mktemp -d "$TAVIX_BUILD_ROOT/python-install.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
# A copy of the source: building writes into the folder it builds.
mkdir -m 0700 "$scratch/bindings"
cp -r "$ROOT/bindings/python" "$scratch/bindings/python"
find "$scratch/bindings/python" -name __pycache__ -prune -exec rm -rf {} +
"$python" -m venv "$scratch/venv"
venv_python=$scratch/venv/bin/python
read -ra words <<<"$install"
if (cd "$scratch" && PIP_CACHE_DIR="$scratch/pip-cache" PIP_DISABLE_PIP_VERSION_CHECK=1 \
    timeout 300 "$scratch/venv/bin/${words[0]}" "${words[@]:1}" >"$scratch/pip.log" 2>&1); then
    # The environment is one without the system's packages (numpy, installed for the system's
    # Python, is not seen), and tavix comes from it, typed.
    if (cd "$scratch" && "$venv_python" - "$scratch/venv" <<'EOF'
import importlib.util, os, sys
import tavix
venv = os.path.realpath(sys.argv[1])
where = os.path.realpath(tavix.__file__)
problems = []
if importlib.util.find_spec("numpy") is not None:
    problems.append("the environment sees the system's numpy")
if not where.startswith(venv + os.sep):
    problems.append("tavix is imported from %s, not from the environment" % where)
if not os.path.exists(os.path.join(os.path.dirname(where), "py.typed")):
    problems.append("py.typed is not installed")
for problem in problems:
    print("python: installed package: " + problem, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
    ) && (cd "$scratch" && timeout 60 "$venv_python" "$ROOT/bindings/python/examples/quickstart.py" >/dev/null) &&
        timeout 300 /usr/bin/mypy --strict --no-incremental --cache-dir "$scratch/mypy-cache" \
            --python-executable "$venv_python" "$ROOT/bindings/python/examples/quickstart.py" >/dev/null; then
        echo "python: the README's install works in a fresh virtual environment, offline"
    else
        echo "python: the package installed by the README's command does not work" >&2
        status=1
    fi
else
    echo "python: the README's install failed in a fresh virtual environment:" >&2
    cat "$scratch/pip.log" >&2
    status=1
fi
exit $status
