#!/usr/bin/env bash
# Builds the 32-bit Windows form of the project for release and lays out the
# folder that users receive:
#
#   scripts/dist-windows.sh [--build-dir DIR] [--output DIR]
#
#   --build-dir DIR  the folder of the release build (default:
#                    $TAVIX_BUILD_ROOT/build-win-release); it is configured
#                    with scripts/build.sh win as Release without the tests
#   --output DIR     where the folder goes (default: dist/windows in the
#                    repository); a previous folder there is replaced
#
# The folder:
#   README.md               for users: install, first program, status codes, threads
#   TAVIXConnect.dll        the library
#   tavix.exe               the command-line tool
#   include/TAVIXConnect.h  the public header
#   lib/TAVIXConnect.def    the export table (plain and decorated names)
#   lib/libTAVIXConnect.dll.a  import library for mingw-w64 (GNU ld)
#   lib/TAVIXConnect.lib    import library for MSVC-style linkers (link.exe, lld-link)
#   examples/first_program.c
#   sim/                    the simulated instrument: winusb.dll, setupapi.dll,
#                           tavixsim.dll and a README on using them
#
# Both import libraries are made from the .def: the mingw-w64 one by GNU
# dlltool, the MSVC one by LLVM's dlltool, which writes the short import
# members that MSVC's own librarian writes (GNU dlltool's members are objects
# without the safe-exception-handler marker, which MSVC-style linkers refuse
# for 32-bit images by default). The binaries are copied without their debug
# information.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${TAVIX_BUILD_ROOT:-$root}/build-win-release
output=$root/dist/windows

usage() {
    sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit "${1:-2}"
}
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build-dir) [[ $# -ge 2 ]] || usage; build_dir=$2; shift 2 ;;
    --output) [[ $# -ge 2 ]] || usage; output=$2; shift 2 ;;
    -h | --help) usage 0 ;;
    *) echo "dist-windows: unknown argument '$1'" >&2; usage ;;
    esac
done

triple=i686-w64-mingw32
for tool in "$triple-dlltool" "$triple-strip" llvm-dlltool; do
    if ! command -v "$tool" >/dev/null; then
        echo "dist-windows: $tool is missing (scripts/install-deps.sh installs it)" >&2
        exit 1
    fi
done

TAVIX_BUILD_DIR=$build_dir bash "$root/scripts/build.sh" win -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=OFF
build_dir=$(cd "$build_dir" && pwd)
bin=$build_dir/bin
def=$build_dir/TAVIXConnect.def
for file in "$bin/TAVIXConnect.dll" "$bin/tavix.exe" "$bin/sim/winusb.dll" "$bin/sim/setupapi.dll" \
    "$bin/sim/tavixsim.dll" "$def"; do
    if [[ ! -f "$file" ]]; then
        echo "dist-windows: the build has no $file" >&2
        exit 1
    fi
done

# Replace only what is recognisably an earlier distribution folder.
mkdir -p "$(dirname "$output")"
output=$(cd "$(dirname "$output")" && pwd)/$(basename "$output")
if [[ -e "$output" && ! -f "$output/TAVIXConnect.dll" && -n "$(ls -A "$output" 2>/dev/null)" ]]; then
    echo "dist-windows: $output exists and is not a distribution folder; not replacing it" >&2
    exit 1
fi
staging=$(mktemp -d "$output.new.XXXXXX")
trap 'rm -rf "$staging"' EXIT

mkdir -p "$staging/include" "$staging/lib" "$staging/examples" "$staging/sim"
# Copies a binary without its debug information. The copy keeps the time
# stamp of the binary's header (strip would write the current time), so the
# same build gives the same folder.
strip_copy() {
    local header stamp
    header=$(od -An -t u4 -j 60 -N 4 "$1" | tr -d ' ')
    stamp=$(od -An -t u4 -j $((header + 8)) -N 4 "$1" | tr -d ' ')
    SOURCE_DATE_EPOCH=$stamp "$triple-strip" --strip-debug -o "$2" "$1"
}

strip_copy "$bin/TAVIXConnect.dll" "$staging/TAVIXConnect.dll"
strip_copy "$bin/tavix.exe" "$staging/tavix.exe"
for dll in winusb.dll setupapi.dll tavixsim.dll; do
    strip_copy "$bin/sim/$dll" "$staging/sim/$dll"
done

cp "$root/include/TAVIXConnect.h" "$staging/include/"
cp "$def" "$staging/lib/TAVIXConnect.def"
# GNU dlltool names the archive's members after the output path: made in the
# folder itself, they carry no path of this machine.
(cd "$staging/lib" && "$triple-dlltool" --machine i386 --input-def TAVIXConnect.def --dllname TAVIXConnect.dll \
    --output-lib libTAVIXConnect.dll.a)
llvm-dlltool -m i386 -d "$def" -D TAVIXConnect.dll -l "$staging/lib/TAVIXConnect.lib"

cp "$root/docs/windows/README.md" "$staging/README.md"
cp "$root/docs/windows/SIMULATOR.md" "$staging/sim/README.md"
cp "$root/examples/first_program.c" "$staging/examples/"

chmod -R u+rwX,go+rX "$staging"
rm -rf "$output"
mv "$staging" "$output"
trap - EXIT

echo "dist-windows: $output"
(cd "$output" && find . -type f | sort | while read -r file; do
    printf '  %-28s %9d bytes\n' "${file#./}" "$(stat -c %s "$file")"
done)
