# The Windows distribution folder as users receive it, made by its one
# command (scripts/dist-windows.sh, a release build of its own):
# - its files, .def and import libraries (scripts/check-dist.py); the DLL's
#   export table (all 176 names) and import table (Windows system DLLs only);
# - under Wine, from a program's folder laid out as the folder's README says
#   (TAVIXConnect.dll and the sim DLLs beside the program): the version
#   resource read through version.dll, the ABI host that loads the DLL at run
#   time, the first program linked through the mingw-w64 import library, and
#   a host compiled for the MSVC target and linked with lld-link through
#   TAVIXConnect.lib; and the tool from the folder itself with --sim.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"

build_dir="$TAVIX_BUILD_ROOT/build-win-release"
dist="$TAVIX_BUILD_ROOT/dist/windows"
bash "$ROOT/scripts/dist-windows.sh" --build-dir "$build_dir" --output "$dist"

status=0
python3 "$ROOT/scripts/check-dist.py" "$dist" || status=1
python3 "$ROOT/scripts/check-exports.py" --all "$dist/TAVIXConnect.dll" || status=1
python3 "$ROOT/scripts/check-imports.py" "$dist/TAVIXConnect.dll" || status=1

# The programs share a Wine prefix, step 40's when it has made one (a new
# prefix takes seconds); its server is ended at the end, whatever the outcome.
export WINEPREFIX="$TAVIX_BUILD_ROOT/build-win/wineprefix"
[[ -f "$WINEPREFIX/system.reg" ]] || WINEPREFIX="$build_dir/wineprefix"
scratch=$(mktemp -d)
finish() {
    bash "$ROOT/scripts/wine-run.sh" --stop
    rm -rf "$scratch"
}
trap finish EXIT

# A program's folder: the programs, the library and the simulator beside them.
host="$scratch/program"
mkdir -p "$host"
cp "$dist/TAVIXConnect.dll" "$dist"/sim/*.dll "$build_dir/bin/abi_host.exe" "$build_dir/bin/version_check.exe" "$host/"
i686-w64-mingw32-gcc -std=c99 -Wall -Wextra -Werror -I "$dist/include" "$dist/examples/first_program.c" \
    -L "$dist/lib" -lTAVIXConnect -o "$host/first_program.exe"
clang --target=i686-pc-windows-msvc -ffreestanding -std=c99 -Wall -Wextra -Werror -I "$dist/include" \
    -c "$ROOT/examples/import_lib_check.c" -o "$scratch/import_lib_check.obj"
lld-link /nologo /machine:x86 /subsystem:console /entry:check /nodefaultlib "/out:$host/import_lib_check.exe" \
    "$scratch/import_lib_check.obj" "$dist/lib/TAVIXConnect.lib"
# The tool in a copy of the folder, so that nothing is left in the folder itself.
cp -r "$dist" "$scratch/dist"

# run FOLDER DESCRIPTION PROGRAM [ARGUMENTS...]: runs a program under Wine in
# FOLDER, bounded, and records a failure.
run() {
    local folder=$1 what=$2
    shift 2
    echo "--- $what"
    local code=0
    (cd "$folder" && timeout -k 5 120 bash "$ROOT/scripts/wine-run.sh" --keep "$@") >"$scratch/output" 2>&1 || code=$?
    cat "$scratch/output"
    if [[ $code -eq 0 ]]; then
        echo "ok: $what"
    else
        echo "FAILED: $what (exit code $code)"
        status=1
    fi
}

run "$host" "version resource through version.dll" version_check.exe TAVIXConnect.dll 0.1.39.0
run "$host" "ABI host: run-time loading, both names of every export, a session" abi_host.exe
run "$host" "first program, linked through lib/libTAVIXConnect.dll.a" first_program.exe
run "$host" "MSVC-style host, linked through lib/TAVIXConnect.lib" import_lib_check.exe
run "$scratch/dist" "tavix --version" tavix.exe --version
run "$scratch/dist" "tavix --sim list" tavix.exe --sim list
if ! grep -q TVX00001 "$scratch/output"; then
    echo "FAILED: tavix --sim list does not list the simulated instrument"
    status=1
fi

if [[ $status -ne 0 ]]; then
    echo "windows-dist: FAILED"
    exit 1
fi
echo "windows-dist: the distribution folder and its example hosts passed under Wine"
