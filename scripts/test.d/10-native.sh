# Native Debug build and its tests.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
build native
run_ctest "$TAVIX_BUILD_ROOT/build"
