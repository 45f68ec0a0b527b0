#!/usr/bin/env bash
# Configures (once) and builds one form of the project in its own folder.
#
#   scripts/build.sh [native|release|asan|tsan|win|win64] [extra CMake arguments...]
#
#   native   Debug, native                  -> build/
#   release  Release, native                -> build-release/
#   asan     Debug with ASan and UBSan      -> build-asan/
#   tsan     Debug with ThreadSanitizer     -> build-tsan/
#   win      32-bit Windows (mingw-w64)     -> build-win/
#   win64    64-bit Windows (mingw-w64)     -> build-win64/
#
# The folders are made under TAVIX_BUILD_ROOT (default: the repository root);
# TAVIX_BUILD_DIR overrides the folder itself. The build log goes to <folder>/build.log
# and is shown when the build fails. TAVIX_JOBS sets the parallel jobs (default: nproc).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-native}
[[ $# -gt 0 ]] && shift

case "$kind" in
native) folder=build; args=(-DCMAKE_BUILD_TYPE=Debug) ;;
release) folder=build-release; args=(-DCMAKE_BUILD_TYPE=Release) ;;
asan) folder=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DTAVIX_SANITIZE=address) ;;
tsan) folder=build-tsan; args=(-DCMAKE_BUILD_TYPE=Debug -DTAVIX_SANITIZE=thread) ;;
win) folder=build-win; args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake") ;;
win64) folder=build-win64; args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake") ;;
*)
    echo "usage: $0 [native|release|asan|tsan|win|win64] [CMake arguments...]" >&2
    exit 2
    ;;
esac
# Warnings are errors in every development build (a later -DTAVIX_WERROR=OFF wins).
args=(-DTAVIX_WERROR=ON "${args[@]}")
dir=${TAVIX_BUILD_DIR:-${TAVIX_BUILD_ROOT:-$root}/$folder}
jobs=${TAVIX_JOBS:-$(nproc)}

log="$dir/build.log"
mkdir -p "$dir"
if ! { cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" "$@" &&
    cmake --build "$dir" -j "$jobs"; } >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "build.sh: $kind build FAILED (log: $log)" >&2
    exit 1
fi
echo "build.sh: $kind build OK in $dir"
