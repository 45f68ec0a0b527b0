#!/usr/bin/env bash
# Builds both Windows forms of the project (32-bit x86 and 64-bit x64) for
# release and lays out the folder that users receive, the two widths side by
# side:
#
#   scripts/dist-windows.sh [--build-dir DIR] [--build-dir-x64 DIR] [--output DIR]
#
#   --build-dir DIR      the folder of the 32-bit release build (default:
#                        $TAVIX_BUILD_ROOT/build-win-release); it is configured
#                        with scripts/build.sh win as Release without the tests
#   --build-dir-x64 DIR  the same for the 64-bit build (default:
#                        $TAVIX_BUILD_ROOT/build-win64-release, scripts/build.sh win64)
#   --output DIR         where the folder goes (default: dist/windows in the
#                        repository); a previous folder there is replaced
#
# The folder:
#   README.md               for users: which width to pick, install, first program,
#                           status codes, threads
#   SIMULATOR.md            the simulated instrument and how to use it
#   include/TAVIXConnect.h  the public header (one for both widths), with the
#                           version header it includes
#   lib/TAVIXConnect.def    the export table, plain and decorated names, which
#                           both DLLs export
#   bin/x86/, bin/x64/      per width: TAVIXConnect.dll, tavix.exe, and sim/ with
#                           the simulated instrument (winusb.dll, setupapi.dll,
#                           tavixsim.dll), which 'tavix --sim' loads
#   lib/x86/, lib/x64/      per width: libTAVIXConnect.dll.a, the import library
#                           for mingw-w64 (GNU ld), and TAVIXConnect.lib, for
#                           MSVC-style linkers (link.exe, lld-link)
#   examples/first_program.c
#   examples/dotnet/        a C# program with the declarations of every function
#                           and record (P/Invoke), for both widths
#
# The import libraries are made from each DLL's own export table: the
# mingw-w64 ones by GNU dlltool, the MSVC ones by LLVM's dlltool, which writes
# the short import members that MSVC's own librarian writes (GNU dlltool's
# members are objects without the safe-exception-handler marker, which
# MSVC-style linkers refuse for 32-bit images by default). The 64-bit ones
# import the plain names. The binaries are copied without their debug
# information.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${TAVIX_BUILD_ROOT:-$root}/build-win-release
build_dir_x64=${TAVIX_BUILD_ROOT:-$root}/build-win64-release
output=$root/dist/windows

usage() {
    sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit "${1:-2}"
}
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build-dir) [[ $# -ge 2 ]] || usage; build_dir=$2; shift 2 ;;
    --build-dir-x64) [[ $# -ge 2 ]] || usage; build_dir_x64=$2; shift 2 ;;
    --output) [[ $# -ge 2 ]] || usage; output=$2; shift 2 ;;
    -h | --help) usage 0 ;;
    *) echo "dist-windows: unknown argument '$1'" >&2; usage ;;
    esac
done

for tool in i686-w64-mingw32-dlltool i686-w64-mingw32-strip x86_64-w64-mingw32-dlltool x86_64-w64-mingw32-strip \
    llvm-dlltool; do
    if ! command -v "$tool" >/dev/null; then
        echo "dist-windows: $tool is missing (scripts/install-deps.sh installs it)" >&2
        exit 1
    fi
done

# Builds one width for release and checks that it made every file of the folder.
release_build() {
    local form=$1 dir=$2 file
    TAVIX_BUILD_DIR=$dir bash "$root/scripts/build.sh" "$form" -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=OFF
    for file in "$dir/bin/TAVIXConnect.dll" "$dir/bin/tavix.exe" "$dir/bin/sim/winusb.dll" "$dir/bin/sim/setupapi.dll" \
        "$dir/bin/sim/tavixsim.dll" "$dir/TAVIXConnect.def"; do
        if [[ ! -f "$file" ]]; then
            echo "dist-windows: the build has no $file" >&2
            exit 1
        fi
    done
}
release_build win "$build_dir"
release_build win64 "$build_dir_x64"
build_dir=$(cd "$build_dir" && pwd)
build_dir_x64=$(cd "$build_dir_x64" && pwd)

# Replace only what is recognisably an earlier distribution folder.
mkdir -p "$(dirname "$output")"
output=$(cd "$(dirname "$output")" && pwd)/$(basename "$output")
if [[ -e "$output" && ! -f "$output/bin/x86/TAVIXConnect.dll" && ! -f "$output/TAVIXConnect.dll" &&
    -n "$(ls -A "$output" 2>/dev/null)" ]]; then
    echo "dist-windows: $output exists and is not a distribution folder; not replacing it" >&2
    exit 1
fi
staging=$(mktemp -d "$output.new.XXXXXX")
trap 'rm -rf "$staging"' EXIT

mkdir -p "$staging/include" "$staging/lib" "$staging/examples/dotnet"
# Copies a binary without its debug information with the width's strip. The
# copy keeps the time stamp of the binary's header (strip would write the
# current time), so the same build gives the same folder.
strip_copy() {
    local triple=$1 header stamp
    header=$(od -An -t u4 -j 60 -N 4 "$2" | tr -d ' ')
    stamp=$(od -An -t u4 -j $((header + 8)) -N 4 "$2" | tr -d ' ')
    SOURCE_DATE_EPOCH=$stamp "$triple-strip" --strip-debug -o "$3" "$2"
}

# One width: its binaries in bin/WIDTH, its import libraries in lib/WIDTH.
lay_out() {
    local width=$1 triple=$2 dlltool_machine=$3 llvm_machine=$4 dir=$5 dll
    local bin=$staging/bin/$width lib=$staging/lib/$width
    mkdir -p "$bin/sim" "$lib"
    strip_copy "$triple" "$dir/bin/TAVIXConnect.dll" "$bin/TAVIXConnect.dll"
    strip_copy "$triple" "$dir/bin/tavix.exe" "$bin/tavix.exe"
    for dll in winusb.dll setupapi.dll tavixsim.dll; do
        strip_copy "$triple" "$dir/bin/sim/$dll" "$bin/sim/$dll"
    done
    # The instrument profiles the tool reads beside itself (the simulator's
    # labels and units for 'tavix --sim').
    if [[ -d "$dir/bin/profiles" ]]; then
        mkdir -p "$bin/profiles"
        cp "$dir/bin/profiles/"*.json "$bin/profiles/"
    fi
    # GNU dlltool names the archive's members after the output path: made in
    # the folder itself, they carry no path of this machine.
    cp "$dir/TAVIXConnect.def" "$lib/TAVIXConnect.def"
    (cd "$lib" && "$triple-dlltool" --machine "$dlltool_machine" --input-def TAVIXConnect.def \
        --dllname TAVIXConnect.dll --output-lib libTAVIXConnect.dll.a)
    llvm-dlltool -m "$llvm_machine" -d "$lib/TAVIXConnect.def" -D TAVIXConnect.dll -l "$lib/TAVIXConnect.lib"
    rm "$lib/TAVIXConnect.def"
}
lay_out x86 i686-w64-mingw32 i386 i386 "$build_dir"
lay_out x64 x86_64-w64-mingw32 i386:x86-64 i386:x86-64 "$build_dir_x64"

cp "$root/include/TAVIXConnect.h" "$staging/include/"
# The version header that the public header includes, where the build makes one.
if [[ -f "$build_dir/include/TAVIXConnectVersion.h" ]]; then
    cp "$build_dir/include/TAVIXConnectVersion.h" "$staging/include/"
fi
# The 32-bit export table names every export of both DLLs (the 64-bit DLL
# exports the decorated names as aliases), so it makes an import library for
# either width.
cp "$build_dir/TAVIXConnect.def" "$staging/lib/TAVIXConnect.def"
cp "$root/docs/windows/README.md" "$staging/README.md"
cp "$root/docs/windows/SIMULATOR.md" "$staging/SIMULATOR.md"
# The dissector for Wireshark, which the build writes from the protocol's description.
mkdir -p "$staging/wireshark"
cp "$build_dir/share/wireshark/tavix.lua" "$staging/wireshark/"
cp "$root/examples/first_program.c" "$staging/examples/"
cp "$root/examples/dotnet/TAVIXConnect.cs" "$root/examples/dotnet/Program.cs" "$root/examples/dotnet/README.md" \
    "$staging/examples/dotnet/"

chmod -R u+rwX,go+rX "$staging"
rm -rf "$output"
mv "$staging" "$output"
trap - EXIT

echo "dist-windows: $output"
(cd "$output" && find . -type f | sort | while read -r file; do
    printf '  %-28s %9d bytes\n' "${file#./}" "$(stat -c %s "$file")"
done)
