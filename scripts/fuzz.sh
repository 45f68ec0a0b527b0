#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a bounded time, starting
# from its seed corpus fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh                 every target for 30 s
#   scripts/fuzz.sh 600             every target for 10 minutes
#   scripts/fuzz.sh 60 hex_record   one target for a minute
#
# Targets run side by side, as many at a time as there are processors. The
# build folder (TAVIX_FUZZ_BUILD_DIR, default build-fuzz under
# TAVIX_BUILD_ROOT or the repository root) keeps, per target:
#   corpus/<target>/     the inputs the runs found (the seeds in the
#                        repository are read, never written)
#   logs/<target>.log    libFuzzer's output of the last run
#   artifacts/<target>/  the input that made the last run fail, if any
# The script fails if any target fails and says how to replay the input.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-30}
[[ $# -gt 0 ]] && shift
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [[ "$seconds" -eq 0 ]]; then
    echo "usage: $0 [seconds per target] [target...]" >&2
    exit 2
fi

all_targets=(event_pipe status_packet btldr_answer hex_record path_serial event_interpreters capture_decode
    dashboard_json state_text)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all_targets[@]}")
for target in "${targets[@]}"; do
    if [[ ! -f "$root/fuzz/$target.cpp" ]]; then
        echo "fuzz.sh: no target '$target' (targets: ${all_targets[*]})" >&2
        exit 2
    fi
done

compiler=
for candidate in clang++ clang++-14; do
    if command -v "$candidate" >/dev/null; then
        compiler=$candidate
        break
    fi
done
if [[ -z "$compiler" ]]; then
    echo "fuzz.sh: clang++ not found (scripts/install-deps.sh installs it)" >&2
    exit 1
fi

dir=${TAVIX_FUZZ_BUILD_DIR:-${TAVIX_BUILD_ROOT:-$root}/build-fuzz}
mkdir -p "$dir"
if ! { cmake -S "$root/fuzz" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" &&
    cmake --build "$dir" -j "$(nproc)"; } >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"
    echo "fuzz.sh: build FAILED (log: $dir/build.log)" >&2
    exit 1
fi

# One run of one target; its exit status goes to logs/<target>.status.
# libFuzzer stops by itself after the given time; the outer time-out only
# ends a run that does not stop (a target that hangs on one input is stopped
# by libFuzzer's own per-input time-out first).
run_target() {
    local target=$1
    local corpus="$dir/corpus/$target" artifacts="$dir/artifacts/$target" log="$dir/logs/$target.log"
    rm -rf "$artifacts"
    mkdir -p "$corpus" "$artifacts" "$dir/logs"
    local status=0
    UBSAN_OPTIONS=print_stacktrace=1 timeout --kill-after=10 $((seconds + 60)) \
        "$dir/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    echo "$status" >"$dir/logs/$target.status"
}

echo "fuzz.sh: ${#targets[@]} target(s), ${seconds} s each, up to $(nproc) at a time"
running=0
for target in "${targets[@]}"; do
    rm -f "$dir/logs/$target.status"
    if [[ $running -ge $(nproc) ]]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$target" &
    running=$((running + 1))
done
wait

failed=0
for target in "${targets[@]}"; do
    status=$(cat "$dir/logs/$target.status" 2>/dev/null || echo "no status")
    log="$dir/logs/$target.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    inputs=$(find "$dir/corpus/$target" -type f | wc -l)
    if [[ "$status" == 0 ]]; then
        printf 'ok       %-20s %10s runs, %5d inputs in the corpus\n' "$target" "${runs:-?}" "$inputs"
        continue
    fi
    failed=1
    printf 'FAILED   %-20s exit status %s (log: %s)\n' "$target" "$status" "$log"
    grep -E 'ERROR|property violated|SUMMARY|runtime error' "$log" | head -n 10 | sed 's/^/    /' || true
    for artifact in "$dir/artifacts/$target"/*; do
        if [[ -e "$artifact" ]]; then echo "    replay: $dir/fuzz_$target $artifact"; fi
    done
done
if [[ $failed -ne 0 ]]; then
    echo "fuzz.sh: FAILED"
    exit 1
fi
echo "fuzz.sh: all targets passed"
