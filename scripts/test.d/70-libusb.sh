# The libusb backend for real instruments on Linux, with ASan and UBSan,
# against an emulated instrument (umockdev): the library's exports and the
# tool's commands on the backend. Adds the backend's tests to the ASan build
# of step 20 (built here if the step runs alone).
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
need_packages libusb-1.0-0-dev pkg-config umockdev libumockdev-dev
dir="$TAVIX_BUILD_ROOT/build-asan"
build asan
log="$dir/build-libusb.log"
if ! { cmake -S "$ROOT" -B "$dir" -DTAVIX_LIBUSB_TESTS=ON &&
    cmake --build "$dir" -j "$JOBS" --target tavixusb_tests; } >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "70-libusb: build FAILED (log: $log)" >&2
    exit 1
fi
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_ctest "$dir" -L libusb
