#!/usr/bin/env bash
# Builds the project and runs the command-line tool's demonstration against
# the simulated instrument: scripts/demo.sh [more arguments for tavix demo]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" native
exec "${TAVIX_BUILD_ROOT:-$root}/build/bin/tavix" demo "$@"
