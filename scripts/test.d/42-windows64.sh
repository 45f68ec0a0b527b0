# 64-bit hosts.
# - The 64-bit Windows build: every test program under wine64 (a 64-bit
#   prefix of the build's own, whose server is ended afterwards), among them
#   the ABI host and the version resource check, then the DLL's export and
#   import tables.
# - The C# host (examples/dotnet): its P/Invoke declarations held to the
#   header (check_declarations.py), then compiled with mcs and run by mono, a
#   64-bit .NET process, through them against the native library of the
#   Debug build and the simulated instrument.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
need_packages g++-mingw-w64-x86-64 wine64 mono-mcs mono-runtime
status=0

build win64
dir="$TAVIX_BUILD_ROOT/build-win64"
check_every_test_program_is_run "$dir" || status=1
run_ctest "$dir" || status=1
bash "$ROOT/scripts/wine-run.sh" --stop "$dir"
python3 "$ROOT/scripts/check-exports.py" --all --machine x64 "$dir/bin/TAVIXConnect.dll" || status=1
python3 "$ROOT/scripts/check-imports.py" "$dir/bin/TAVIXConnect.dll" || status=1

echo "--- C# host under mono"
build native
native="$TAVIX_BUILD_ROOT/build/bin"
host="$TAVIX_BUILD_ROOT/build-dotnet"
mkdir -p "$host"
python3 "$ROOT/examples/dotnet/check_declarations.py" || status=1
mcs -warnaserror+ -out:"$host/tavix_dotnet.exe" "$ROOT/examples/dotnet/Program.cs" "$ROOT/examples/dotnet/TAVIXConnect.cs"
if LD_LIBRARY_PATH="$native" timeout -k 5 120 mono "$host/tavix_dotnet.exe" --exports "$TAVIX_BUILD_ROOT/build/generated/exports.txt"; then
    echo "ok: C# host"
else
    echo "FAILED: C# host"
    status=1
fi
exit $status
