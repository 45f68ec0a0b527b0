#!/usr/bin/env bash
# Checks the models of the link's protocol with SPIN: its concurrency
# (link.pml) and its step with the instrument across late answers
# (resync.pml).
# The protocol as it must be has to pass every property; each variant that
# puts back a known fault has to be caught, with the error that fault gives.
#
#   docs/model/check.sh             every case
#   docs/model/check.sh NAME...     only the named cases
#   MODEL_JOBS=N                    cases run side by side (default: $JOBS,
#                                   else the number of processors; at most
#                                   4, as the largest searches take about
#                                   650 MB each)
#   MODEL_KEEP=1                    keep the work folder (pan, trails)
#
# Needs spin and gcc. A case that fails leaves its folder (with the trail of
# the error, if any) and says how to replay it.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobs=${MODEL_JOBS:-${JOBS:-$(nproc)}}
if [[ -z ${MODEL_JOBS:-} && $jobs -gt 4 ]]; then jobs=4; fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tavix-model.XXXXXX")
cleanup() { [[ ${MODEL_KEEP:-0} == 1 || -e "$work/.keep" ]] || rm -rf "$work"; }
trap cleanup EXIT

# Each bounded run of pan: no search goes deeper or takes more memory than
# this, and none runs longer.
depth=200000
memory_mb=2048
seconds=600

# name; spin options; search; expected; what it shows[; model file]
#   search    safety: assertions and end states; liveness: the ltl formula
#             disconnect_ends with acceptance cycles
#   expected  none: no error, search complete; "end": an invalid end state
#             (a call that never ends; assertions are not checked then);
#             otherwise the assertion that must be violated (pan then looks
#             for every error, -c0)
#   model     link.pml unless named
cases=(
    "new-drain;-DWORK_DRAIN;safety;none;drains during a reconnect with forced ends"
    "new-commands;-DWORK_COMMANDS;safety;none;two command threads during a reconnect"
    "new-serial;-DWORK_SERIAL;safety;none;late and lost answers, one thread's commands in a row"
    "new-mixed;;safety;none;commands and drains on both threads during a reconnect"
    "new-no-forced-end;-DWORK_COMMANDS -DNO_FORCED_END;safety;none;a build that cannot end a thread by force"
    "live-drain;-DWORK_DRAIN;liveness;none;disconnect always ends (drains)"
    "live-commands;-DWORK_COMMANDS;liveness;none;disconnect always ends (commands)"
    "live-serial;-DWORK_SERIAL;liveness;none;disconnect always ends (late answers)"
    "old-connect-drain;-DOLD_CONNECT -DWORK_DRAIN;safety;holders[4]<=1;blind release at connect: two holders of the measurement queue lock"
    "old-connect-commands;-DOLD_CONNECT -DWORK_COMMANDS;safety;holders[0]<=1;blind release at connect: two exchanges at once"
    "old-no-resync;-DOLD_NO_RESYNC -DWORK_SERIAL -DNO_RECONNECT;safety;got==mine;a late answer taken as the next command's"
    "no-record-release;-DNO_RECORD_RELEASE -DWORK_DRAIN;safety;(count[s]==1)||(holders[s]>0);a forced end without release loses a lock"
    "owed-reset-at-connect;-DOWED_RESET_AT_CONNECT -DWORK_COMMANDS;safety;got==mine;an answer owed across a reconnect is taken by the next command"
    "stale-ends-resync;-DSTALE_ENDS_RESYNC -DWORK_COMMANDS;safety;got==mine;an empty wake-up taken for the owed answer's time-out"
    "closed-resync-writes;-DCLOSED_RESYNC_WRITES -DWORK_COMMANDS;safety;got==mine;a request written after a disconnect cut the wait for an owed answer"
    "mark;;safety;none;late answers at any delay, time-outs finite and for ever, reconnects between two devices;resync.pml"
    "mark-bootloader;-DBOOTLOADER;safety;none;the same with a bootloader that refuses the application's packets;resync.pml"
    "mark-silent;-DBOOTLOADER -DSILENT;safety;none;the same with a bootloader that ignores them;resync.pml"
    "old-fixed-wait;-DOLD_FIXED_WAIT;safety;p.tag==mine;a status that came after a fixed wait taken by the next command;resync.pml"
    "old-fixed-wait-hangs;-DOLD_FIXED_WAIT;safety;end;a call waiting for ever on an answer owed by nobody;resync.pml"
    "forget-on-switch;-DFORGET_ON_SWITCH;safety;p.tag==mine;a device's late answer taken after the link talked to another;resync.pml"
    "old-silent-connect;-DOLD_FIXED_WAIT -DBOOTLOADER -DSILENT;safety;end;connect waiting for ever on a silent bootloader;resync.pml"
)

wanted=("$@")
selected() {
    [[ ${#wanted[@]} -eq 0 ]] && return 0
    local w
    for w in "${wanted[@]}"; do [[ "$w" == "$1" ]] && return 0; done
    return 1
}

# Runs one case in its own folder; writes "ok|..." or "FAILED|..." to
# result.txt there.
run_case() {
    local name=$1 options=$2 search=$3 expected=$4 file=${5:-link.pml}
    local dir=$work/$name
    mkdir -p "$dir"
    cp "$here/$file" "$dir/$file"
    cd "$dir"
    local cflags=(-O2 -DCOLLAPSE -DMEMLIM="$memory_mb") run=(-m"$depth")
    if [[ $search == safety ]]; then
        cflags+=(-DNOCLAIM -DSAFETY)
    else
        run+=(-a)
    fi
    if [[ $expected == end ]]; then
        run+=(-A)
    elif [[ $expected != none ]]; then
        run+=(-c0)
    fi
    # shellcheck disable=SC2086 # the options are separate words
    if ! spin -a $options "$file" >spin.txt 2>&1 || ! gcc "${cflags[@]}" -o pan pan.c >gcc.txt 2>&1; then
        echo "FAILED|the model does not build (see $dir)" >result.txt
        touch "$work/.keep"
        return
    fi
    local start=$SECONDS status=0
    timeout "$seconds" ./pan "${run[@]}" >pan.txt 2>&1 || status=$?
    local took=$((SECONDS - start))
    local states errors
    states=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' pan.txt | head -1)
    errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.txt | head -1)
    local facts="${states:-?} states, ${took}s"
    if [[ $status -ne 0 ]] || ! grep -q 'errors:' pan.txt; then
        echo "FAILED|pan did not finish (exit $status; see $dir/pan.txt)" >result.txt
    elif grep -qE 'out of memory|max search depth too small' pan.txt; then
        echo "FAILED|the search was cut short ($facts; see $dir/pan.txt)" >result.txt
    elif [[ $expected == none ]]; then
        if [[ $errors == 0 ]]; then
            echo "ok|no error, $facts" >result.txt
        else
            local first
            first=$(grep -m1 -E '^pan:[0-9]+: ' pan.txt || echo "an error")
            echo "FAILED|$first ($facts); replay: cd $dir && spin -t -p -g -l $options $file" >result.txt
        fi
    elif [[ $expected == end ]]; then
        if grep -qF "invalid end state" pan.txt; then
            echo "ok|found an invalid end state, $facts" >result.txt
        else
            echo "FAILED|no invalid end state found; $errors errors, $facts" >result.txt
        fi
    else
        local count
        count=$(grep -cF "assertion violated ($expected)" pan.txt || true)
        if [[ $count -gt 0 ]]; then
            echo "ok|found ($expected) among $errors errors, $facts" >result.txt
        else
            echo "FAILED|($expected) not found; $errors errors, $facts" >result.txt
        fi
    fi
    [[ $(cut -d'|' -f1 result.txt) == ok ]] || touch "$work/.keep"
}

command -v spin >/dev/null || { echo "spin is not installed" >&2; exit 1; }
echo "model: $(spin -V), $jobs at a time"

names=()
running=0
for entry in "${cases[@]}"; do
    IFS=';' read -r name options search expected _ file <<<"$entry"
    selected "$name" || continue
    names+=("$name")
    (run_case "$name" "$options" "$search" "$expected" "$file") &
    running=$((running + 1))
    if [[ $running -ge $jobs ]]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

passed=0
failed=0
for entry in "${cases[@]}"; do
    IFS=';' read -r name _ _ _ what _ <<<"$entry"
    selected "$name" || continue
    result=$(cat "$work/$name/result.txt" 2>/dev/null || echo "FAILED|no result")
    outcome=${result%%|*}
    printf '  %-6s %-22s %s\n         %s\n' "$outcome" "$name" "$what" "${result#*|}"
    if [[ $outcome == ok ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
[[ -e "$work/.keep" ]] && echo "model: work folder kept: $work"
echo "model: $passed passed, $failed failed, of $((passed + failed)) cases"
[[ $failed -eq 0 ]]
