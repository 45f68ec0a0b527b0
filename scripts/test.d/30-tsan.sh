# Native build with ThreadSanitizer: no data races.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
build tsan
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Every test program of the build runs here: the library's unit, end-to-end
# and isolation tests, the simulator's and the command-line tool's.
check_every_test_program_is_run "$TAVIX_BUILD_ROOT/build-tsan"
run_ctest "$TAVIX_BUILD_ROOT/build-tsan"
