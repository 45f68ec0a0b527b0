#!/usr/bin/env bash
# Installs, with apt-get, the packages a purpose needs that are not installed
# yet; does nothing when everything is there.
#
#   scripts/install-deps.sh demo   what scripts/demo.sh needs: the native
#                                  compiler, CMake, Ninja and Python (the build
#                                  runs it for the man page and generated code),
#                                  the nlohmann-json headers of the tool's JSON
#                                  (the Windows builds take the same)
#   scripts/install-deps.sh build  the native builds with their tests (build,
#                                  release, asan, tsan): GoogleTest, Python for
#                                  the scripts, the Boost headers of the tool's
#                                  dashboard, libusb-1.0 for real instruments,
#                                  the HDF5 C library of 'tavix record --hdf5'
#                                  and h5py, which its tests read the files with,
#                                  libmosquitto of 'tavix serve' with the broker
#                                  and paho-mqtt that its test runs
#   scripts/install-deps.sh test   (or all, the default) everything the test
#                                  command uses besides: the mingw-w64 cross
#                                  compilers for the Windows DLL (32-bit and
#                                  64-bit), Wine of both widths (and the i386
#                                  architecture) to run its tests, clang with
#                                  libFuzzer's run-time (libclang-rt-14-dev)
#                                  for fuzzing, LLVM's dlltool and linker for
#                                  the MSVC-style import library of the Windows
#                                  distribution, Google Benchmark, tshark for
#                                  the dissector, debootstrap for the fresh
#                                  root of step 95
#   scripts/install-deps.sh --list PURPOSE   prints the purpose's packages
set -euo pipefail

packages=(cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev llvm lld
    g++-mingw-w64-i686 wine wine32:i386 g++-mingw-w64-x86-64 wine64 python3 libboost-dev nlohmann-json3-dev
    libusb-1.0-0-dev pkg-config tshark debootstrap libhdf5-dev python3-h5py libmosquitto-dev mosquitto
    mosquitto-clients python3-paho-mqtt)

# The smaller purposes are subsets of the whole list above.
demo_packages=(cmake ninja-build g++ python3 nlohmann-json3-dev)
build_packages=("${demo_packages[@]}" googletest libgtest-dev libboost-dev libusb-1.0-0-dev pkg-config libhdf5-dev
    python3-h5py libmosquitto-dev mosquitto python3-paho-mqtt)
for package in "${build_packages[@]}"; do
    [[ " ${packages[*]} " == *" $package "* ]] || { echo "install-deps: $package is not in the whole list" >&2; exit 1; }
done
list=0
if [[ ${1:-} == --list ]]; then
    list=1
    shift
fi
purpose=${1:-all}
case "$purpose" in
demo) packages=("${demo_packages[@]}") ;;
build) packages=("${build_packages[@]}") ;;
test | all) ;;
*)
    echo "usage: $0 [demo|build|test|all]" >&2
    exit 2
    ;;
esac
if [[ $list -eq 1 ]]; then
    echo "${packages[@]}"
    exit 0
fi

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done
if [[ ${#missing[@]} -eq 0 ]]; then
    echo "install-deps: all ${#packages[@]} packages for $purpose present"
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

echo "install-deps: installing for $purpose: ${missing[*]}"
# Wine's 32-bit half runs the 32-bit test programs.
if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${run_as_root[@]}" dpkg --add-architecture i386
fi
# The demo and the native builds take only what they name.
options=()
[[ $purpose == demo || $purpose == build ]] && options=(--no-install-recommends)
export DEBIAN_FRONTEND=noninteractive
"${run_as_root[@]}" apt-get update -qq
"${run_as_root[@]}" apt-get install -y -qq "${options[@]}" "${missing[@]}" >/dev/null
echo "install-deps: done"
