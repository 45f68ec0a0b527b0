# The dashboard (tavix dashboard): its own tests against the simulator, then
# the page in headless Chromium, driving the native tool and the Windows
# tool under Wine. Runs in the native and 32-bit Windows Debug builds of
# steps 10 and 40 (built here if the step runs alone).
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
need_packages libboost-dev chromium
# Node.js with its npm drives the browser; Debian's packages only where the
# machine has none of its own (the machine's build already carries npm).
command -v node >/dev/null || need_packages nodejs
command -v npm >/dev/null || need_packages npm

native="$TAVIX_BUILD_ROOT/build"
windows="$TAVIX_BUILD_ROOT/build-win"
build native
build win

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
    timeout 900 node --test --test-concurrency=1 --test-reporter=tap "$browser"/*.test.js || status=1
bash "$ROOT/scripts/wine-run.sh" --stop "$windows/bin" || true
echo "screenshots: $artifacts"
exit $status
