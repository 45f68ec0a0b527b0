# Native build with AddressSanitizer and UndefinedBehaviorSanitizer: no
# memory errors, no leaks, no undefined behaviour.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
build asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Every test program of the build runs here: the library's unit, end-to-end
# and isolation tests, the simulator's and the command-line tool's.
check_every_test_program_is_run "$TAVIX_BUILD_ROOT/build-asan"
# (The libusb backend's tests, once step 70 has added them to this build,
# run there, under the emulator's wrapper.)
# The two-minute soak runs beside the tests (it mostly waits on the
# instruments' answers).
soak_log="$TAVIX_BUILD_ROOT/build-asan/soak.log"
TAVIX_SOAK_BUILD="$TAVIX_BUILD_ROOT/build-asan" bash "$ROOT/scripts/soak.sh" 2 asan >"$soak_log" 2>&1 &
soak=$!
status=0
run_ctest "$TAVIX_BUILD_ROOT/build-asan" -LE libusb || status=$?
soak_status=0
wait $soak || soak_status=$?
cat "$soak_log"
[[ $soak_status -eq 0 ]] || { echo "the soak failed ($soak_status)" >&2; status=1; }
exit $status
