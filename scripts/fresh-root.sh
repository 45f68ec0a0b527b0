#!/usr/bin/env bash
# A new user's path on a fresh Debian machine, in a clean root (debootstrap):
#
#   1. the root: Debian's minimal base with the compilers and CMake, as a
#      developer's new machine has them (made once, kept in
#      $TAVIX_BUILD_ROOT/fresh-root/base; TAVIX_FRESH_ROOT_REMAKE=1 makes it again);
#   2. scripts/demo.sh there, from a copy of the tree: it installs only the
#      demo's packages (counted, and compared with what the whole list,
#      install-deps.sh test, would install there) and runs the demo;
#   3. the Debian packages (of test step 90: $TAVIX_BUILD_ROOT/build-pkg/packages):
#      with dpkg -i alone, what the tool says without the libusb-1.0 runtime;
#      then installed with apt as the README says, which brings their
#      dependencies; the installed tool's demo and backend, and the two
#      consumers (find_package, pkg-config) built and run there against the
#      simulated instrument.
#
#   scripts/fresh-root.sh
#
# Needs root (chroot, mounts) and the system's package sources, whose first
# Debian mirror the root uses. TAVIX_JOBS sets the demo build's parallel jobs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${TAVIX_BUILD_ROOT:-$root}/fresh-root
debs_dir=${TAVIX_BUILD_ROOT:-$root}/build-pkg/packages
jobs=${TAVIX_JOBS:-$(nproc)}
status=0
pass() { echo "ok: $*"; }
fail() {
    echo "FAILED: $*"
    status=1
}

if [[ $(id -u) -ne 0 ]]; then
    echo "fresh-root: needs root (debootstrap, chroot)" >&2
    exit 1
fi
if ! command -v debootstrap >/dev/null; then
    echo "fresh-root: debootstrap is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
fi
shopt -s nullglob
debs=("$debs_dir"/*.deb)
shopt -u nullglob
if [[ ${#debs[@]} -eq 0 ]]; then
    echo "fresh-root: no Debian packages in $debs_dir (test step 90 makes them)" >&2
    exit 1
fi

# The suite of this machine and the first Debian mirror of its package sources.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs:[[:space:]]*//p' |
    tr ' ' '\n' | grep -v security | head -n 1 || true)
if [[ -z "$mirror" ]]; then
    mirror=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' \
        /etc/apt/sources.list 2>/dev/null | grep -v security | head -n 1 || true)
fi
if [[ -z "$suite" || -z "$mirror" ]]; then
    echo "fresh-root: cannot tell this machine's Debian suite and mirror" >&2
    exit 1
fi

mkdir -p "$work"
chmod 700 "$work"
run=$work/run
mounted=()
finish() {
    local point
    for point in "${mounted[@]}"; do umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true; done
    mounted=()
}
# Removes the run's root, never across a mount that is still there.
remove_run() {
    if [[ -d "$run/proc" ]] && mountpoint -q "$run/proc"; then
        echo "fresh-root: $run/proc is still mounted; leaving $run" >&2
        return 0
    fi
    rm -rf --one-file-system "$run"
}
trap finish EXIT
in_root() { chroot "$run" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"; }
installed_count() { in_root dpkg-query -W -f='${db:Status-Status}\n' | grep -cx installed; }

# ---- 1. The base root, once -----------------------------------------------------
if [[ ! -f "$work/base/.complete" || -n "${TAVIX_FRESH_ROOT_REMAKE:-}" ]]; then
    echo "making the base root ($suite from $mirror): minimal base, the compilers and CMake"
    rm -rf "$work/base" "$work/base.new"
    mkdir -p "$work/cache"
    if ! debootstrap --variant=minbase --cache-dir="$work/cache" "$suite" "$work/base.new" "$mirror" \
        >"$work/debootstrap.log" 2>&1; then
        tail -n 30 "$work/debootstrap.log"
        echo "fresh-root: debootstrap FAILED (log: $work/debootstrap.log)" >&2
        exit 1
    fi
    cp /etc/resolv.conf "$work/base.new/etc/resolv.conf"
    if ! chroot "$work/base.new" env DEBIAN_FRONTEND=noninteractive bash -c \
        'apt-get update -qq && apt-get install -y -qq g++ cmake >/dev/null && apt-get clean'; then
        echo "fresh-root: installing the compilers and CMake in the base root FAILED" >&2
        exit 1
    fi
    touch "$work/base.new/.complete"
    mv "$work/base.new" "$work/base"
fi

remove_run
cp -a "$work/base" "$run"
cp /etc/resolv.conf "$run/etc/resolv.conf"
# No terminal for dpkg's log in the root.
echo 'Dpkg::Use-Pty "0";' >"$run/etc/apt/apt.conf.d/90fresh-root"
# The tool finds itself through /proc; debootstrap made the device nodes.
mount -t proc proc "$run/proc"
mounted=("$run/proc")
in_root apt-get update -qq

# ---- 2. scripts/demo.sh on the fresh root ----------------------------------------
mkdir -p "$run/src"
# The tree's files as a clone has them (outside a git tree: all but the builds).
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z --cached --others --exclude-standard -- . ':!fresh-root' ':!fresh-root-*' |
        tar --null --ignore-failed-read -T - -c 2>/dev/null) |
        tar -x -C "$run/src"
else
    tar -C "$root" --exclude='./build*' --exclude=./dist --exclude=./fresh-root -c . | tar -x -C "$run/src"
fi
# What the whole list would install here, as the demo installed before it
# asked for its own (simulated; the i386 architecture as for Wine).
in_root dpkg --add-architecture i386
in_root apt-get update -qq
whole=$(in_root apt-get install -s -qq $(bash "$root/scripts/install-deps.sh" --list test) 2>/dev/null | grep -c '^Inst ' || true)
in_root dpkg --remove-architecture i386
in_root apt-get update -qq
before=$(installed_count)
if in_root bash -c "cd /src && TAVIX_JOBS=$jobs TAVIX_BUILD_ROOT=/build bash scripts/demo.sh" >"$work/demo.log" 2>&1 &&
    grep -q "tour complete" "$work/demo.log"; then
    pass "scripts/demo.sh builds and runs the demo on a fresh root"
else
    tail -n 40 "$work/demo.log"
    fail "scripts/demo.sh on a fresh root (log: $work/demo.log)"
fi
after=$(installed_count)
echo "demo packages: scripts/demo.sh installed $((after - before)) packages on a fresh root with the compilers and CMake" \
    "(the whole list, install-deps.sh test, would install $whole)"
[[ $((after - before)) -le 20 ]] && pass "the demo installs few packages ($((after - before)))" ||
    fail "the demo installs $((after - before)) packages"

# ---- 3. The Debian packages, installed as the README says --------------------------
rm -rf "$run/debs" "$run/consumer"
mkdir -p "$run/debs" "$run/consumer"
cp "${debs[@]}" "$run/debs/"
# dpkg -i alone leaves the dependencies out: without the libusb-1.0 runtime
# the tool says that the backend could not be loaded and why, naming no
# Windows DLL. The packages' other dependencies (the C++ runtime, the
# libraries the tool links) are installed first, so that only the backend's
# is missing.
others=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
    sed -e 's/([^)]*)//g' -e 's/|.*//' -e 's/^ *//' -e 's/ *$//' |
    grep -v -e '^$' -e '^libusb-1\.0' -e '^libtavixconnect' -e '^tavix' | sort -u | tr '\n' ' ')
in_root apt-get install -y -qq --no-install-recommends $others >"$work/others.log" 2>&1 ||
    fail "the packages' dependencies other than libusb-1.0 did not install (log: $work/others.log)"
in_root bash -c 'dpkg -i ./debs/*.deb' >"$work/dpkg.log" 2>&1 || true
version=$(in_root tavix --version 2>&1 || true)
[[ $version == *"backend none (the libusb backend could not be loaded: libusb-1.0"* ]] &&
    pass "without libusb-1.0 the tool says: $version" || fail "without libusb-1.0 the tool says: $version"
listing=$(in_root tavix list 2>&1 || true)
[[ $listing == *"the libusb backend is not installed or libusb-1.0 is missing"* && $listing != *"dll could not be loaded"* ]] &&
    pass "without libusb-1.0 'tavix list' names the backend" || fail "without libusb-1.0 'tavix list' says: $listing"
# Back to the fresh state, then as the README says.
in_root bash -c 'dpkg --purge $(for deb in ./debs/*.deb; do dpkg-deb -f "$deb" Package; done)' \
    >>"$work/dpkg.log" 2>&1 || true
if in_root bash -c 'apt-get install -y -qq ./debs/*.deb pkgconf >/dev/null'; then
    pass "apt install ./*.deb brings the packages' dependencies"
else
    fail "apt install of the packages on a fresh root"
fi
in_root bash -c 'id -nG tavix | grep -qw plugdev' && pass "the tavix package makes serve's user, in group plugdev" ||
    fail "no user tavix in group plugdev after installing the packages"
version=$(in_root tavix --version 2>&1 || true)
[[ $version == *"backend libusb (real instruments)"* ]] && pass "installed tool: $version" ||
    fail "installed tool's version: $version"
in_root bash -c 'cd /tmp && timeout 120 tavix --sim demo' >"$work/installed-demo.log" 2>&1 &&
    pass "installed tavix --sim demo" || { tail -n 20 "$work/installed-demo.log"; fail "installed tavix --sim demo"; }
cp -r "$root/packaging/consumer/." "$run/consumer/"
if in_root bash -c 'cd /consumer && cmake -S . -B build -G Ninja >/dev/null && cmake --build build >/dev/null &&
    TAVIX_SIM=1 TAVIX_PROFILE=none timeout 60 build/consumer' >"$work/consumer.log" 2>&1; then
    pass "find_package consumer builds and runs against the installed packages"
else
    tail -n 20 "$work/consumer.log"
    fail "find_package consumer on the fresh root"
fi
if in_root bash -c 'cd /consumer && gcc -std=c99 -Wall -Wextra consumer.c $(pkg-config --cflags --libs tavixconnect) \
    -o consumer-pc && TAVIX_SIM=1 TAVIX_PROFILE=none timeout 60 ./consumer-pc' >"$work/consumer-pc.log" 2>&1; then
    pass "pkg-config consumer builds and runs against the installed packages"
else
    tail -n 20 "$work/consumer-pc.log"
    fail "pkg-config consumer on the fresh root"
fi

finish
remove_run
if [[ $status -ne 0 ]]; then
    echo "fresh-root: FAILED"
    exit 1
fi
echo "fresh-root: all checks passed"
