# 32-bit Windows build: every test program under Wine, then the DLL's export
# and import tables.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
build win
dir="$TAVIX_BUILD_ROOT/build-win"
status=0
# The test programs share the build's Wine prefix and its server, which is
# ended afterwards whatever the outcome.
run_ctest "$dir" || status=$?
bash "$ROOT/scripts/wine-run.sh" --stop "$dir"
python3 "$ROOT/scripts/check-exports.py" --all "$dir/bin/TAVIXConnect.dll" || status=1
python3 "$ROOT/scripts/check-imports.py" "$dir/bin/TAVIXConnect.dll" || status=1
exit $status
