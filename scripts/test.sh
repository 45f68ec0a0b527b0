#!/usr/bin/env bash
# THE test command: builds every form of the project and runs every test.
#
#   scripts/test.sh            all steps
#   scripts/test.sh 10 40      only the steps whose numbers are given
#
# The steps are the scripts scripts/test.d/NN-name.sh, run in the order of
# their numbers, each in its own bash from the repository root, with these
# variables set:
#   ROOT   the repository root        JOBS   parallel jobs (TAVIX_JOBS, default nproc)
#   TAVIX_BUILD_ROOT  where the build folders are (default: ROOT), e.g.
#          $TAVIX_BUILD_ROOT/build for the native Debug build (scripts/build.sh)
#   and the helpers of scripts/test-lib.sh available through
#   `source "$ROOT/scripts/test-lib.sh"`.
# A step fails by exiting non-zero. Every step runs even when an earlier one
# failed; the run ends with a summary and fails if any step failed. To add a
# step, drop a new NN-name.sh into scripts/test.d/.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${TAVIX_JOBS:-$(nproc)}
TAVIX_BUILD_ROOT=${TAVIX_BUILD_ROOT:-$ROOT}
export ROOT JOBS TAVIX_BUILD_ROOT
cd "$ROOT"

wanted=("$@")
selected() {
    [[ ${#wanted[@]} -eq 0 ]] && return 0
    local number=$1 w
    for w in "${wanted[@]}"; do [[ "$w" == "$number" ]] && return 0; done
    return 1
}

# A whole run's builds, packages and fresh root take about 10 GB; with less
# free, steps fail late with errors that do not say why.
free_kb=$(df -Pk "$TAVIX_BUILD_ROOT" 2>/dev/null | awk 'NR == 2 {print $4}')
if [[ -n "$free_kb" && "$free_kb" -lt $((12 * 1024 * 1024)) ]]; then
    echo "test.sh: only $((free_kb / 1024 / 1024)) GB free in $TAVIX_BUILD_ROOT; a whole run needs about 10 GB" >&2
fi

results=()
failed=0
start=$SECONDS
for step in "$ROOT"/scripts/test.d/[0-9][0-9]-*.sh; do
    [[ -e "$step" ]] || continue
    name=$(basename "$step" .sh)
    selected "${name%%-*}" || continue
    echo
    echo "=== $name"
    step_start=$SECONDS
    if bash "$step"; then
        outcome=ok
    else
        outcome=FAILED
        failed=1
    fi
    results+=("$(printf '%-8s %-28s %4ds' "$outcome" "$name" $((SECONDS - step_start)))")
done

echo
echo "=== Summary"
for line in "${results[@]}"; do echo "$line"; done
if [[ $failed -ne 0 ]]; then
    echo "test.sh: FAILED after $((SECONDS - start))s"
    exit 1
fi
echo "test.sh: all steps passed in $((SECONDS - start))s"
