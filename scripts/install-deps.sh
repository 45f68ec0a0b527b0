#!/usr/bin/env bash
# Installs, with apt-get, the packages the builds and tests need that are not
# installed yet: the native toolchain and test frameworks, the mingw-w64 cross
# compilers for the Windows DLL (32-bit and 64-bit), Wine of both widths to run
# its tests, clang with libFuzzer's run-time (libclang-rt-14-dev) for fuzzing,
# LLVM's dlltool and linker for the MSVC-style import library of the Windows
# distribution and its check, and
# Python for the scripts, and the Boost headers of the tool's dashboard. Does
# nothing when everything is there.
set -euo pipefail

packages=(cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev llvm lld
    g++-mingw-w64-i686 wine wine32:i386 g++-mingw-w64-x86-64 wine64 python3 libboost-dev
    libusb-1.0-0-dev pkg-config)

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done
if [[ ${#missing[@]} -eq 0 ]]; then
    echo "install-deps: all ${#packages[@]} packages present"
    exit 0
fi

run_as_root=()
if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        echo "install-deps: missing ${missing[*]}; run this script as root to install them" >&2
        exit 1
    fi
    run_as_root=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
# Wine's 32-bit half runs the 32-bit test programs.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${run_as_root[@]}" dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
"${run_as_root[@]}" apt-get update -qq
"${run_as_root[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
echo "install-deps: done"
