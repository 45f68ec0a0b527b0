# A new user's path on a fresh Debian root (scripts/fresh-root.sh): demo.sh
# installs only the demo's packages (counted) and runs the demo; the Debian
# packages of step 90 install with apt, with their dependencies, and the
# installed tool's demo and the two consumers run there.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
need_packages debootstrap
if ! compgen -G "$TAVIX_BUILD_ROOT/build-pkg/packages/*.deb" >/dev/null; then
    echo "no packages of step 90 yet: running it first"
    bash "$ROOT/scripts/test.d/90-package.sh" >"$TAVIX_BUILD_ROOT/fresh-root-packages.log" 2>&1 ||
        { tail -n 40 "$TAVIX_BUILD_ROOT/fresh-root-packages.log"; exit 1; }
fi
exec bash "$ROOT/scripts/fresh-root.sh"
