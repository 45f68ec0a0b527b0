# Installing and packages: a lean Release build staged with cmake --install;
# consumers built against the staged installation only (find_package,
# pkg-config) run against the simulator; the installation reaches the
# simulator only when asked and says so when it is missing; the man page and
# the completion against the tool's help; the environment list, the documents, the
# dissector and the pkg-config paths; the Debian packages, lintian, an
# install with apt, 'tavix --sim demo' and a removal that leaves nothing; the
# Python package in a fresh virtual environment; the Windows archive and a
# mingw consumer of it under Wine; every stated version against the project's.
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
# tshark (for the installed dissector) asks whether non-root users may capture; the answer is no.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections 2>/dev/null ||
    sudo sh -c 'echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections'
need_packages cmake ninja-build g++ pkgconf dpkg-dev libusb-1.0-0-dev libmosquitto-dev lintian mypy python3 python3-venv \
    python3-pip python3-setuptools python3-wheel g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine llvm lld tshark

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
flags=$(echo $flags)
[[ "$flags" == "-I$stage/include -L$libdir -lTAVIXConnect" ]] && pass "pkg-config gives plain paths ($flags)" ||
    fail "pkg-config gives $flags"
check "the pkg-config file has a URL" grep -Eq "^URL: https?://[^ ]+" "$libdir/pkgconfig/tavixconnect.pc"

# Documents, the environment list, the dissector.
for doc in README.md fields.md profiles.md environment.json; do
    [[ -s "$stage/share/doc/tavix/$doc" ]] || fail "the installation lacks share/doc/tavix/$doc"
done
check "the environment list agrees with the sources, the READMEs and the man page" \
    python3 "$ROOT/packaging/check-environment.py" --man "$stage/share/man/man1/tavix.1.gz"
cat "$scratch/out"
check "the dissector is installed for Wireshark" test -s "$libdir/wireshark/plugins/tavix.lua"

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
# The backend the installed tool loads, and what it says without it.
check "installed tool reports the libusb backend" \
    bash -c "timeout 60 '$stage/bin/tavix' --version | grep -q 'backend libusb (real instruments)'"
cp -a "$stage" "$scratch/nolibusb"
rm -rf "$(find "$scratch/nolibusb/lib" -type d -path '*/tavixconnect/libusb')"
check "tool without the libusb backend says so in --version" \
    bash -c "timeout 60 '$scratch/nolibusb/bin/tavix' --version | grep -q 'backend none (the libusb backend is not installed in '"
if timeout 60 "$scratch/nolibusb/bin/tavix" list >"$scratch/out" 2>&1; then
    fail "tool without the libusb backend: list succeeded"
elif grep -q "the libusb backend is not installed" "$scratch/out" && ! grep -q "dll could not be loaded" "$scratch/out"; then
    pass "tool without the libusb backend names the backend, not a Windows DLL"
else
    cat "$scratch/out"
    fail "tool without the libusb backend: unclear message"
fi
check "the configuration states the backend it built" grep -q "TAVIXConnect backend: libusb" "$build_dir/build.log"
check "TAVIX_BACKEND=none is stated" bash -c "cmake -S '$ROOT' -B '$scratch/none' -G Ninja -DTAVIX_BACKEND=none \
    -DTAVIX_BUILD_TESTS=OFF 2>&1 | grep -q 'TAVIXConnect backend: none (TAVIX_BACKEND=none)'"
# pkg-config that finds nothing stands for a machine without libusb-1.0.
mkdir -p "$scratch/no-pc"
check "TAVIX_BACKEND=auto without libusb-1.0 says so" bash -c "PKG_CONFIG_LIBDIR='$scratch/no-pc' cmake -S '$ROOT' \
    -B '$scratch/auto' -G Ninja -DTAVIX_BUILD_TESTS=OFF 2>&1 | tr -s ' \n' ' ' | grep -q 'TAVIXConnect backend: none. libusb-1.0'"
check "TAVIX_BACKEND=libusb without libusb-1.0 stops the configuration" bash -c "! PKG_CONFIG_LIBDIR='$scratch/no-pc' \
    cmake -S '$ROOT' -B '$scratch/libusb' -G Ninja -DTAVIX_BACKEND=libusb -DTAVIX_BUILD_TESTS=OFF"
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
# As the README says: apt installs the files with what they depend on.
check "apt install of the four packages" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends -o DPkg::Lock::Timeout=600 "${debs[@]}"
files=$(dpkg -L "${packages[@]}" | sort -u)
check "installed tavix --sim demo runs" bash -c "cd '$scratch' && timeout 120 /usr/bin/tavix --sim demo"
plugins=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
check "the packages put the dissector where tshark looks ($plugins)" test -s "$plugins/tavix.lua"
check "tshark decodes a capture with the installed dissector" bash -c "cd '$scratch' && timeout 60 /usr/bin/tavix --sim \
    --capture '$scratch/run.pcapng' heater 2 >/dev/null && timeout 120 tshark -r '$scratch/run.pcapng' | grep -q 'TAVIX.*getVersion'"
check "the packages install the README the man page names" test -s /usr/share/doc/tavix/README.md
check "the tavix package installs serve's systemd unit, not enabled" bash -c "test -s \
    /usr/lib/systemd/system/tavix-serve.service && ! compgen -G '/etc/systemd/system/*.wants/tavix-serve.service'"
check "the tavix package makes the service's user, in group plugdev" bash -c "id -nG tavix | grep -qw plugdev"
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
        /usr/lib/x86_64-linux-gnu/pkgconfig | /usr/lib/x86_64-linux-gnu/wireshark | \
        /usr/lib/x86_64-linux-gnu/wireshark/plugins | /usr/lib/udev | /usr/lib/udev/rules.d | /usr/share/bash-completion | \
        /usr/share/bash-completion/completions | /usr/share/lintian | /usr/share/lintian/overrides | /usr/lib/systemd | \
        /usr/lib/systemd/system) continue ;;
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
    lib/x86/libTAVIXConnect.dll.a wireshark/tavix.lua python/pyproject.toml python/tavix/__init__.py python/tavix/x86/TAVIXConnect.dll; do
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
