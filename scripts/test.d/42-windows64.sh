# 64-bit Windows build: every test program under wine64 (a 64-bit prefix of
# the build's own, whose server is ended afterwards), among them the ABI host
# and the version resource check, then the DLL's export and import tables.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
need_packages g++-mingw-w64-x86-64 wine64
build win64
dir="$TAVIX_BUILD_ROOT/build-win64"
status=0
check_every_test_program_is_run "$dir" || status=1
run_ctest "$dir" || status=$?
dll="$dir/bin/TAVIXConnect.dll"
bash "$ROOT/scripts/wine-run.sh" --stop "$dir"
python3 "$ROOT/scripts/check-exports.py" --all --machine x64 "$dll" || status=1
python3 "$ROOT/scripts/check-imports.py" "$dll" || status=1
exit $status
