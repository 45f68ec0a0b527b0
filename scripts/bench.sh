#!/usr/bin/env bash
# Builds the benchmarks (native Release, in build-bench/), runs every group
# in a process of its own and prints the table of results and goals.
#
#   scripts/bench.sh
#
# Installs what the benchmarks need when it is missing (as root, with
# apt-get). The groups' Google Benchmark JSON files are kept in
# build-bench/bench-results/; bench/report.py prints the table from them.
# TAVIX_BUILD_DIR overrides the build folder.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${TAVIX_BUILD_DIR:-$root/build-bench}
results="$dir/bench-results"

packages=(cmake g++ libgtest-dev libbenchmark-dev python3 python3-numpy)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [[ ${#missing[@]} -gt 0 ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "bench.sh: missing ${missing[*]}; run as root to install them" >&2
        exit 1
    fi
    echo "bench.sh: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Configure once (any generator a developer chose is kept), then build only
# what the benchmarks run.
mkdir -p "$dir"
log="$dir/bench-build.log"
configure=(-DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_BENCH=ON -DTAVIX_WERROR=ON)
if [[ ! -f "$dir/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
    configure+=(-G Ninja)
fi
if ! { cmake -S "$root" -B "$dir" "${configure[@]}" &&
    cmake --build "$dir" -j "$(nproc)" --target tavix_bench tavix_bench_crc tavix; } >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "bench.sh: build FAILED (log: $log)" >&2
    exit 1
fi

rm -rf "$results"
mkdir -p "$results"
bin="$dir/bin"
export TAVIX_BENCH_LOAD
TAVIX_BENCH_LOAD=$(cut -d' ' -f1-3 /proc/loadavg)

run() {
    local group=$1
    shift
    echo "bench.sh: running $group"
    if ! "$@" --benchmark_out="$results/$group.json" --benchmark_out_format=json >"$results/$group.txt" 2>&1; then
        cat "$results/$group.txt"
        echo "bench.sh: $group FAILED" >&2
        exit 1
    fi
}

# Exchange idle and streaming: repetitions of the two in random order, so
# that a change of the machine's load touches both alike.
run exchange "$bin/tavix_bench" --benchmark_filter='BM_ExchangeOverhead' --benchmark_repetitions=7 \
    --benchmark_enable_random_interleaving=true
run ingest "$bin/tavix_bench" --benchmark_filter='BM_EventIngest' --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true
# The packet capture's cost: a link connected with TAVIX_CAPTURE and one
# without, in the same process (the capture file, in /tmp, is removed after).
run capture-exchange "$bin/tavix_bench" --benchmark_filter='BM_CaptureExchange' --benchmark_repetitions=7
run capture-ingest "$bin/tavix_bench" --benchmark_filter='BM_CaptureIngest' --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true
run firmware "$bin/tavix_bench" --benchmark_filter='BM_FirmwareUpdate'
run connect "$bin/tavix_bench" --benchmark_filter='BM_ConnectDisconnect'
run memory "$bin/tavix_bench" --benchmark_filter='BM_LinkResidentSize'
# Without the C library's per-thread cache of freed blocks, which its count
# of bytes in use would include.
GLIBC_TUNABLES=glibc.malloc.tcache_count=0 run growth "$bin/tavix_bench" --benchmark_filter='BM_ConnectCycleGrowth'
run crc "$bin/tavix_bench_crc" --benchmark_min_time=0.3
# The Python binding's drain rate, with the system's Python (and its numpy).
echo "bench.sh: running python"
if ! TAVIX_LIBRARY="$bin/libTAVIXConnect.so" timeout 600 /usr/bin/python3 "$root/bench/python_drain.py" \
    --out "$results/python.json" >"$results/python.txt" 2>&1; then
    cat "$results/python.txt"
    echo "bench.sh: python FAILED" >&2
    exit 1
fi

# tavix serve: 16 simulated instruments at 1,000 measurements/s through a
# broker it starts on a free loopback port, for 10 s; its figures are rows of
# the table. Skipped (and said so) without the broker or paho-mqtt.
broker=$(command -v mosquitto || true)
[[ -n $broker ]] || broker=/usr/sbin/mosquitto
if [[ ! -x $broker ]]; then
    echo "bench.sh: serve skipped: no mosquitto broker (Debian: mosquitto)"
elif ! /usr/bin/python3 -c "import paho.mqtt.client" 2>/dev/null; then
    echo "bench.sh: serve skipped: no paho-mqtt for /usr/bin/python3 (Debian: python3-paho-mqtt)"
else
    echo "bench.sh: running serve"
    if ! timeout 120 /usr/bin/python3 "$root/tools/tavix/serve/bench_serve.py" "$bin/tavix" 16 1000 10 \
        --broker "$broker" --json "$results/serve.json" >"$results/serve.txt" 2>&1; then
        cat "$results/serve.txt"
        echo "bench.sh: serve FAILED" >&2
        exit 1
    fi
fi

echo
python3 "$root/bench/report.py" "$results"

# The dashboard's server at 1,000 measurements/s with a page's feed open:
# CPU share, memory growth once the simulator's own wire log is full, and
# what the feed delivered. TAVIX_BENCH_DASHBOARD=0 skips it.
if [[ ${TAVIX_BENCH_DASHBOARD:-1} != 0 && -x "$bin/tavix" ]]; then
    echo
    echo "bench.sh: running the dashboard (about two minutes)"
    timeout 300 python3 "$root/bench/dashboard_bench.py" "$bin" --json "$results/dashboard.json" ||
        { echo "bench.sh: dashboard FAILED" >&2; exit 1; }
fi

# ---- Windows: the 32-bit DLL under Wine, beside a minimal hand-off ----------
# A Release cross build in build-win-bench/ (TAVIX_WIN_BENCH_DIR overrides it)
# of the Windows benchmark program, run under Wine with the simulator's DLLs;
# it prints its own table of ratios and goals. TAVIX_BENCH_WINDOWS=0 skips it.
if [[ ${TAVIX_BENCH_WINDOWS:-1} != 0 ]]; then
    if ! command -v i686-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
        bash "$root/scripts/install-deps.sh"
    fi
    windir=${TAVIX_WIN_BENCH_DIR:-$root/build-win-bench}
    winlog="$windir/bench-build.log"
    mkdir -p "$windir"
    if ! { cmake -S "$root" -B "$windir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_BENCH=ON -DTAVIX_WERROR=ON \
        -DTAVIX_BUILD_TESTS=OFF -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" &&
        cmake --build "$windir" -j "$(nproc)" --target tavix_win_bench; } >"$winlog" 2>&1; then
        tail -n 60 "$winlog"
        echo "bench.sh: Windows build FAILED (log: $winlog)" >&2
        exit 1
    fi
    echo
    echo "bench.sh: running the Windows benchmark under Wine"
    winstatus=0
    timeout 900 bash "$root/scripts/wine-run.sh" "$windir/bin/tavix_win_bench.exe" >"$results/windows.txt" 2>&1 ||
        winstatus=$?
    bash "$root/scripts/wine-run.sh" --stop "$windir"
    cat "$results/windows.txt"
    if [[ $winstatus -ne 0 ]]; then
        echo "bench.sh: Windows benchmark FAILED" >&2
        exit 1
    fi
fi
