# Helpers for the steps of scripts/test.sh (sourced, not run).

# Runs the tests of a build folder with ctest and prints, per test program,
# the runner's own summary lines and the lines of child processes that had
# to be started again (tools/tavix/tests/ChildProcess.cpp). Extra arguments
# go to ctest.
run_ctest() {
    local dir=$1
    shift
    local status=0
    # Every test is bounded by its own time-outs; this only stops a runaway.
    ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$JOBS" "$@" || status=$?
    local log="$dir/Testing/Temporary/LastTest.log"
    if [[ -f "$log" ]]; then
        awk '/^[0-9]+\/[0-9]+ Testing: /{name=$3}
             /^\[==========\] .* ran\./ || /^\[  (PASSED|FAILED|SKIPPED) +\]/ || /^runChild: / {print "  " name ": " $0}' "$log"
    fi
    return $status
}

# Builds one form of the project (see scripts/build.sh).
build() {
    bash "$ROOT/scripts/build.sh" "$@"
}

# Fails when a test program built in a folder is not one of its ctest tests,
# so that a step (a sanitizer build above all) cannot leave one out unseen.
check_every_test_program_is_run() {
    local dir=$1 listed program name missing=0
    listed=$(ctest --test-dir "$dir" -N | sed -n 's/^ *Test *#[0-9]*: //p')
    while IFS= read -r program; do
        name=$(basename "$program" .exe)
        if ! grep -qx "$name" <<<"$listed"; then
            echo "test program $name is built in $dir but no test runs it" >&2
            missing=1
        fi
    done < <(find "$dir/bin" "$dir/isolated" -maxdepth 1 -type f \( -name '*_tests' -o -name '*_tests.exe' \) 2>/dev/null)
    return $missing
}

# Installs, with apt-get, those of the named Debian packages that are not
# installed yet (a step's own needs; scripts/install-deps.sh has the common
# ones). Runs apt-get update once per machine run.
need_packages() {
    local package missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    local run_as_root=()
    [[ $(id -u) -ne 0 ]] && run_as_root=(sudo)
    echo "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # One update per run of the test command, however many steps ask.
    local stamp="${TAVIX_BUILD_ROOT:-$ROOT}/.apt-updated"
    if [[ ! -e "$stamp" ]]; then
        "${run_as_root[@]}" apt-get update -qq && touch "$stamp"
    fi
    # apt-get takes a lock: steps that run at the same time wait for it.
    "${run_as_root[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
}
