# Helpers for the steps of scripts/test.sh (sourced, not run).

# Runs the tests of a build folder with ctest and prints, per test program,
# the runner's own summary lines. Extra arguments go to ctest.
run_ctest() {
    local dir=$1
    shift
    local status=0
    # Every test is bounded by its own time-outs; this only stops a runaway.
    ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$JOBS" "$@" || status=$?
    local log="$dir/Testing/Temporary/LastTest.log"
    if [[ -f "$log" ]]; then
        awk '/^[0-9]+\/[0-9]+ Testing: /{name=$3}
             /^\[==========\] .* ran\./ || /^\[  (PASSED|FAILED|SKIPPED) +\]/ {print "  " name ": " $0}' "$log"
    fi
    return $status
}

# Builds one form of the project (see scripts/build.sh).
build() {
    bash "$ROOT/scripts/build.sh" "$@"
}
