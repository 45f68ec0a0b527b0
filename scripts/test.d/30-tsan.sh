# Native build with ThreadSanitizer: no data races.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
build tsan
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Every test program of the build runs here: the library's unit, end-to-end
# and isolation tests, the simulator's and the command-line tool's.
check_every_test_program_is_run "$TAVIX_BUILD_ROOT/build-tsan"
# The two-minute soak runs beside the tests (it mostly waits on the
# instruments' answers).
soak_log="$TAVIX_BUILD_ROOT/build-tsan/soak.log"
TAVIX_SOAK_BUILD="$TAVIX_BUILD_ROOT/build-tsan" bash "$ROOT/scripts/soak.sh" 2 tsan >"$soak_log" 2>&1 &
soak=$!
status=0
run_ctest "$TAVIX_BUILD_ROOT/build-tsan" || status=$?
soak_status=0
wait $soak || soak_status=$?
cat "$soak_log"
[[ $soak_status -eq 0 ]] || { echo "the soak failed ($soak_status)" >&2; status=1; }
exit $status
