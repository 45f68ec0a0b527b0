#!/usr/bin/env bash
# The soak: one link driven by several host threads against two simulated
# instruments that misbehave (unplugs, late answers beyond twice the read
# time-out, short answers, no answers, floods), while the link reconnects,
# switching between them. Reports commands, connects, faults, misattributed
# answers, duplicated and lost measurements against the drop counters, and
# the process's memory, descriptors and threads at the start and the end
# (and memory once a minute); fails when an answer was misattributed, a
# measurement duplicated or lost beyond what was dropped, or a descriptor or
# thread leaked.
#
#   scripts/soak.sh [minutes] [native|asan|tsan]     (default: 2 minutes, native)
#
# Builds the form asked for in its folder (scripts/build.sh) unless
# TAVIX_SOAK_BUILD names a build folder that has bin/tavix_soak already.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
minutes=${1:-2}
kind=${2:-native}
case "$kind" in
native) folder=build ;;
asan) folder=build-asan ;;
tsan) folder=build-tsan ;;
*)
    echo "usage: $0 [minutes] [native|asan|tsan]" >&2
    exit 2
    ;;
esac
dir=${TAVIX_SOAK_BUILD:-${TAVIX_BUILD_ROOT:-$root}/$folder}
if [[ ! -x "$dir/bin/tavix_soak" ]]; then
    TAVIX_BUILD_DIR="$dir" bash "$root/scripts/build.sh" "$kind"
fi
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
echo "soak.sh: $kind, $minutes min ($dir)"
exec "$dir/bin/tavix_soak" "$seconds"
