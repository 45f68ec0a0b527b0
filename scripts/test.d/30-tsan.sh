# Native build with ThreadSanitizer: no data races.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
build tsan
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_ctest "$TAVIX_BUILD_ROOT/build-tsan"
