# The dashboard (tavix dashboard): its own tests against the simulator, then
# the page in headless Chromium, driving the native tool and the Windows
# tool under Wine. Builds only the tool in folders of its own.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
need_packages libboost-dev chromium
# Node.js with its npm drives the browser; Debian's packages only where the
# machine has none of its own (the machine's build already carries npm).
command -v node >/dev/null || need_packages nodejs
command -v npm >/dev/null || need_packages npm

native="$TAVIX_BUILD_ROOT/build-dash"
windows="$TAVIX_BUILD_ROOT/build-win-dash"
mkdir -p "$native" "$windows"
configure_and_build() {
    local dir=$1
    shift
    if ! { cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$@" &&
        cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"; } >"$dir/build.log" 2>&1; then
        tail -n 60 "$dir/build.log"
        echo "80-dashboard: build in $dir FAILED" >&2
        return 1
    fi
}
targets=(tavix tavix_dashboard_tests)
configure_and_build "$native"
targets=(tavix)
configure_and_build "$windows" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" -DTAVIX_BUILD_TESTS=OFF

status=0
run_ctest "$native" -R '^tavix_dashboard_tests$' || status=1

# The test driver and its one dependency, as the lock file pins them; the
# system's Chromium is the browser (no browser is downloaded).
browser="$ROOT/tests/browser"
export PUPPETEER_SKIP_DOWNLOAD=1
if ! timeout 300 npm ci --prefix "$browser" --no-audit --no-fund --ignore-scripts >"$native/npm.log" 2>&1; then
    tail -n 30 "$native/npm.log"
    exit 1
fi
artifacts="$native/browser-artifacts"
rm -rf "$artifacts"
TAVIX_BIN="$native/bin" TAVIX_WIN_BIN="$windows/bin" TAVIX_ARTIFACTS="$artifacts" \
    timeout 900 node --test --test-concurrency=1 --test-reporter=spec "$browser"/*.test.js || status=1
bash "$ROOT/scripts/wine-run.sh" --stop "$windows/bin" || true
echo "screenshots: $artifacts"
exit $status
