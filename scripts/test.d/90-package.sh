# Installing and packages: a lean Release build staged with cmake --install;
# consumers built against the staged installation only (find_package,
# pkg-config) run against the simulator; the installation reaches the
# simulator only when asked and says so when it is missing; the man page and
# the completion against the tool's help; the Debian packages, lintian, a
# dpkg install, 'tavix --sim demo' and a removal that leaves nothing; the
# Python package in a fresh virtual environment; the Windows archive and a
# mingw consumer of it under Wine; every stated version against the project's.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
need_packages cmake ninja-build g++ pkgconf dpkg-dev libusb-1.0-0-dev lintian mypy python3 python3-venv \
    python3-pip python3-setuptools python3-wheel g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine llvm lld

build_dir=$TAVIX_BUILD_ROOT/build-pkg
stage=$TAVIX_BUILD_ROOT/build-pkg-stage
scratch=$(mktemp -d)
packages=(libtavixconnect0 libtavixconnect-dev tavix tavixconnect-sim)
status=0
installed=0
finish() {
    if [[ $installed -eq 1 ]]; then dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; fi
    rm -rf "$scratch"
}
trap finish EXIT
pass() { echo "ok: $*"; }
fail() {
    echo "FAILED: $*"
    status=1
}
check() {
    local what=$1
    shift
    if "$@" >"$scratch/out" 2>&1; then pass "$what"; else
        cat "$scratch/out"
        fail "$what"
    fi
}

# ---- Build and stage ---------------------------------------------------------
mkdir -p "$build_dir"
if ! { cmake -S "$ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=OFF -DTAVIX_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DTAVIX_UDEV_RULES_DIR:STRING=lib/udev/rules.d -DTAVIX_DEBIAN_DOCS=ON &&
    cmake --build "$build_dir" -j "$JOBS"; } >"$build_dir/build.log" 2>&1; then
    tail -n 60 "$build_dir/build.log"
    echo "package: build FAILED"
    exit 1
fi
rm -rf "$stage"
cmake --install "$build_dir" --prefix "$stage" >/dev/null
libdir=$(dirname "$(find "$stage/lib" -name libTAVIXConnect.so.0)")
pass "staged in $stage"

# ---- Consumers of the staged installation ------------------------------------
export TAVIX_PROFILE=none
check "find_package consumer builds" cmake -S "$ROOT/packaging/consumer" -B "$scratch/cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF
check "find_package consumer links" cmake --build "$scratch/cmake"
check "find_package consumer runs against the simulator" env TAVIX_SIM=1 timeout 60 "$scratch/cmake/consumer"
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs tavixconnect)
check "pkg-config consumer builds" gcc -std=c99 -Wall -Wextra -Werror "$ROOT/packaging/consumer/consumer.c" \
    $flags -Wl,-rpath,"$libdir" -o "$scratch/consumer-pc"
check "pkg-config consumer runs against the simulator" env TAVIX_SIM=1 timeout 60 "$scratch/consumer-pc"

# Real instruments by default: without TAVIX_SIM the installed library does
# not see the simulated instrument.
count=$(env -u TAVIX_SIM timeout 60 "$stage/bin/tavix" --json list | python3 -c 'import json,sys; print(json.load(sys.stdin)["count"])')
[[ $count -eq 0 ]] && pass "installed tool without --sim lists no simulated instrument" ||
    fail "installed tool without --sim found $count instruments"
check "installed tool with --sim lists the simulated instrument" \
    bash -c "timeout 60 '$stage/bin/tavix' --sim list | grep -q TVX00001"
# An installation without the simulator component.
cp -a "$stage" "$scratch/nosim"
rm -rf "$(find "$scratch/nosim/lib" -type d -path '*/tavixconnect/sim')"
if timeout 60 "$scratch/nosim/bin/tavix" --sim list >"$scratch/out" 2>&1; then
    fail "tool without the simulator component: --sim list succeeded"
elif grep -q "no instrument attached; the simulator is not installed" "$scratch/out"; then
    pass "tool without the simulator component says so"
else
    cat "$scratch/out"
    fail "tool without the simulator component: unclear message"
fi
check "man page and completion cover every command and option" python3 "$ROOT/packaging/check-manual.py" \
    "$stage/bin/tavix" "$stage/share/man/man1/tavix.1.gz" "$stage/share/bash-completion/completions/tavix"
cat "$scratch/out"

# ---- Debian packages -----------------------------------------------------------
rm -rf "$build_dir/packages"
check "Debian packages built" bash -c "cd '$build_dir' && timeout 300 cpack -G DEB"
debs=("$build_dir"/packages/*.deb)
check "lintian finds nothing" timeout 300 lintian --fail-on error,warning "${debs[@]}"
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
        fail "$package is installed already; not touching the system's copy"
        exit 1
    fi
done
installed=1
check "dpkg -i of the four packages" dpkg -i "${debs[@]}"
files=$(dpkg -L "${packages[@]}" | sort -u)
check "installed tavix --sim demo runs" bash -c "cd '$scratch' && timeout 120 /usr/bin/tavix --sim demo"
check "installed tavix without --sim reaches no simulator" \
    bash -c "timeout 60 /usr/bin/tavix --json list | grep -q '\"count\": 0'"

# ---- Python package (against the installed system library) ---------------------
cp -r "$ROOT/bindings/python" "$scratch/binding"
/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
py=$scratch/venv/bin/python
check "pip install into a fresh virtual environment" timeout 300 "$py" -m pip install -q --no-index \
    --no-build-isolation "$scratch/binding"
python_version=$(cd "$scratch" && "$py" -c 'import importlib.metadata as m; print(m.version("tavix"))')
check "typed use of the package passes mypy --strict" timeout 300 mypy --strict --no-incremental \
    --cache-dir "$scratch/mypy" --python-executable "$py" "$ROOT/packaging/python/typed_use.py"
check "quick-start example with the system library and the simulator" \
    bash -c "cd '$scratch' && env -u TAVIX_LIBRARY TAVIX_SIM=1 timeout 60 '$py' '$ROOT/bindings/python/examples/quickstart.py'"

check "dpkg --purge" dpkg --purge "${packages[@]}"
installed=0
left=$(while IFS= read -r path; do
    case "$path" in /. | /usr | /usr/bin | /usr/include | /usr/lib | /usr/share | /usr/share/doc | /usr/share/man | \
        /usr/share/man/man1 | /usr/lib/x86_64-linux-gnu | /usr/lib/x86_64-linux-gnu/cmake | \
        /usr/lib/x86_64-linux-gnu/pkgconfig | /usr/lib/udev | /usr/lib/udev/rules.d | /usr/share/bash-completion | \
        /usr/share/bash-completion/completions | /usr/share/lintian | /usr/share/lintian/overrides) continue ;;
    esac
    if [[ -e "$path" || -L "$path" ]]; then echo "$path"; fi
done <<<"$files")
[[ -z "$left" ]] && pass "removal leaves nothing behind" || fail "left behind after removal: $left"

check "without the library the package says to set TAVIX_LIBRARY" bash -c "cd '$scratch' && env -u TAVIX_LIBRARY \
    '$py' -c 'import tavix
try:
    tavix.find_devices()
except OSError as error:
    assert \"TAVIX_LIBRARY\" in str(error), error
else:
    raise SystemExit(\"no error\")'"
check "pip uninstall" "$py" -m pip uninstall -q -y tavix
check "uninstalled package is gone" bash -c "cd '$scratch' && ! '$py' -c 'import tavix' 2>/dev/null"

# ---- Windows archive and its mingw consumer -------------------------------------
dist=$TAVIX_BUILD_ROOT/dist/windows
check "Windows distribution folder" bash "$ROOT/scripts/dist-windows.sh" \
    --build-dir "$TAVIX_BUILD_ROOT/build-win-release" --build-dir-x64 "$TAVIX_BUILD_ROOT/build-win64-release" --output "$dist"
zip=$(python3 "$ROOT/packaging/windows-zip.py" "$dist" "$TAVIX_BUILD_ROOT/dist")
pass "archive $zip"
(cd "$scratch" && python3 -m zipfile -e "$zip" unzipped)
top=$(echo "$scratch"/unzipped/*)
for member in LICENSE CHANGELOG.md include/TAVIXConnect.h include/TAVIXConnectVersion.h bin/x86/TAVIXConnect.dll \
    lib/x86/libTAVIXConnect.dll.a python/pyproject.toml python/tavix/__init__.py python/tavix/x86/TAVIXConnect.dll; do
    [[ -f "$top/$member" ]] || fail "archive lacks $member"
done
mkdir -p "$scratch/win"
cp "$top/bin/x86/TAVIXConnect.dll" "$top"/bin/x86/sim/*.dll "$scratch/win/"
check "mingw consumer builds against the archive" i686-w64-mingw32-gcc -std=c99 -Wall -Wextra -Werror \
    -I "$top/include" "$ROOT/packaging/consumer/consumer.c" -L "$top/lib/x86" -lTAVIXConnect -o "$scratch/win/consumer.exe"
prefix=$TAVIX_BUILD_ROOT/build-win-release/wineprefix
check "mingw consumer runs under Wine against the simulator" bash -c \
    "cd '$scratch/win' && WINEPREFIX='$prefix' timeout -k 5 120 bash '$ROOT/scripts/wine-run.sh' consumer.exe"

# ---- One version everywhere -------------------------------------------------------
check "versions agree" python3 "$ROOT/packaging/check-versions.py" --stage "$stage" --debs "$build_dir/packages" \
    --zip "$zip" --python-version "$python_version"
cat "$scratch/out"

if [[ $status -ne 0 ]]; then
    echo "package: FAILED"
    exit 1
fi
echo "package: all checks passed"
