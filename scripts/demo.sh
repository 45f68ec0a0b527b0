#!/usr/bin/env bash
# Builds the tool and runs its demonstration against the simulated
# instrument: scripts/demo.sh [more arguments for tavix demo]
#
# Installs only what the native demo needs (scripts/install-deps.sh demo) and
# builds without the tests, in its own folder (build-demo/ under
# TAVIX_BUILD_ROOT), with warnings left as warnings.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh" demo
dir=${TAVIX_BUILD_ROOT:-$root}/build-demo
TAVIX_BUILD_DIR=$dir bash "$root/scripts/build.sh" native -DTAVIX_BUILD_TESTS=OFF -DTAVIX_WERROR=OFF
exec "$dir/bin/tavix" demo "$@"
