# The Windows distribution folder as users receive it, made by its one
# command (scripts/dist-windows.sh, a release build of each width):
# - its files, .def and import libraries (scripts/check-dist.py); each DLL's
#   export table (all 176 names) and import table (Windows system DLLs only);
# - for each width, under Wine (wine64 for x64), from a program's folder laid
#   out as the folder's README says (TAVIXConnect.dll of that width and its
#   sim DLLs beside the program): the version resource read through
#   version.dll, the ABI host that loads the DLL at run time, the first
#   program linked through the mingw-w64 import library, and a host compiled
#   for the MSVC target and linked with lld-link through TAVIXConnect.lib; and
#   the tool from the folder itself with --sim.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"

need_packages g++-mingw-w64-x86-64 wine64
build_dir="$TAVIX_BUILD_ROOT/build-win-release"
build_dir_x64="$TAVIX_BUILD_ROOT/build-win64-release"
dist="$TAVIX_BUILD_ROOT/dist/windows"
bash "$ROOT/scripts/dist-windows.sh" --build-dir "$build_dir" --build-dir-x64 "$build_dir_x64" --output "$dist"

status=0
python3 "$ROOT/scripts/check-dist.py" "$dist" || status=1
for width in x86 x64; do
    python3 "$ROOT/scripts/check-exports.py" --all --machine $width "$dist/bin/$width/TAVIXConnect.dll" || status=1
    python3 "$ROOT/scripts/check-imports.py" "$dist/bin/$width/TAVIXConnect.dll" || status=1
done

# The programs of a width share a Wine prefix, that of step 40 (x86) or 42
# (x64) when it has made one (a new prefix takes seconds); the servers are
# ended at the end, whatever the outcome.
prefix_x86="$TAVIX_BUILD_ROOT/build-win/wineprefix"
[[ -f "$prefix_x86/system.reg" ]] || prefix_x86="$build_dir/wineprefix"
prefix_x64="$TAVIX_BUILD_ROOT/build-win64/wineprefix"
[[ -f "$prefix_x64/system.reg" ]] || prefix_x64="$build_dir_x64/wineprefix"
scratch=$(mktemp -d)
finish() {
    WINEPREFIX=$prefix_x86 bash "$ROOT/scripts/wine-run.sh" --stop
    WINEPREFIX=$prefix_x64 bash "$ROOT/scripts/wine-run.sh" --stop
    rm -rf "$scratch"
}
trap finish EXIT

# A program's folder per width: the programs, the library and the simulator
# beside them.
for width in x86 x64; do
    if [[ $width == x86 ]]; then
        triple=i686-w64-mingw32 target=i686-pc-windows-msvc from=$build_dir
    else
        triple=x86_64-w64-mingw32 target=x86_64-pc-windows-msvc from=$build_dir_x64
    fi
    host="$scratch/program-$width"
    mkdir -p "$host"
    cp "$dist/bin/$width/TAVIXConnect.dll" "$dist/bin/$width"/sim/*.dll "$from/bin/abi_host.exe" \
        "$from/bin/version_check.exe" "$host/"
    $triple-gcc -std=c99 -Wall -Wextra -Werror -I "$dist/include" "$dist/examples/first_program.c" \
        -L "$dist/lib/$width" -lTAVIXConnect -o "$host/first_program.exe"
    clang --target=$target -ffreestanding -std=c99 -Wall -Wextra -Werror -I "$dist/include" \
        -c "$ROOT/examples/import_lib_check.c" -o "$scratch/import_lib_check-$width.obj"
    lld-link /nologo /machine:$width /subsystem:console /entry:check /nodefaultlib "/out:$host/import_lib_check.exe" \
        "$scratch/import_lib_check-$width.obj" "$dist/lib/$width/TAVIXConnect.lib"
done
# The tool in a copy of the folder, so that nothing is left in the folder itself.
cp -r "$dist" "$scratch/dist"

# run WIDTH FOLDER DESCRIPTION PROGRAM [ARGUMENTS...]: runs a program of that
# width under Wine in FOLDER, bounded, and records a failure.
run() {
    local width=$1 folder=$2 what="$3 ($1)" prefix=$prefix_x86
    shift 3
    [[ $width == x64 ]] && prefix=$prefix_x64
    echo "--- $what"
    local code=0
    (cd "$folder" && WINEPREFIX=$prefix timeout -k 5 120 bash "$ROOT/scripts/wine-run.sh" --keep "$@") \
        >"$scratch/output" 2>&1 || code=$?
    cat "$scratch/output"
    if [[ $code -eq 0 ]]; then
        echo "ok: $what"
    else
        echo "FAILED: $what (exit code $code)"
        status=1
    fi
}

for width in x86 x64; do
    host="$scratch/program-$width"
    run $width "$host" "version resource through version.dll" version_check.exe TAVIXConnect.dll 0.1.39.0
    run $width "$host" "ABI host: run-time loading, both names of every export, a session" abi_host.exe
    run $width "$host" "first program, linked through lib/$width/libTAVIXConnect.dll.a" first_program.exe
    run $width "$host" "MSVC-style host, linked through lib/$width/TAVIXConnect.lib" import_lib_check.exe
    run $width "$scratch/dist/bin/$width" "tavix --version" tavix.exe --version
    run $width "$scratch/dist/bin/$width" "tavix --sim list" tavix.exe --sim list
    if ! grep -q TVX00001 "$scratch/output"; then
        echo "FAILED: tavix --sim list ($width) does not list the simulated instrument"
        status=1
    fi
done

if [[ $status -ne 0 ]]; then
    echo "windows-dist: FAILED"
    exit 1
fi
echo "windows-dist: the distribution folder and its example hosts of both widths passed under Wine"
