# The libusb backend for real instruments on Linux, with ASan and UBSan,
# against an emulated instrument (umockdev): the library's exports and the
# tool's commands on the backend. Builds only what these tests need.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
need_packages libusb-1.0-0-dev pkg-config umockdev libumockdev-dev
dir="$TAVIX_BUILD_ROOT/build-libusb"
log="$dir/build.log"
mkdir -p "$dir"
if ! { cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVIX_SANITIZE=address \
    -DTAVIX_LIBUSB_TESTS=ON && cmake --build "$dir" -j "$JOBS" --target tavixusb_tests; } >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "70-libusb: build FAILED (log: $log)" >&2
    exit 1
fi
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_ctest "$dir" -L libusb
