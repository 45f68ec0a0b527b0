# Packet capture, the Lua dissector and `tavix decode`: captures recorded
# against the simulator, read back with tshark (-X lua_script:...),
# capinfos and the tool. Runs in the native Debug build of step 10 (built
# here if the step runs alone).
set -euo pipefail
source "$ROOT/scripts/test-lib.sh"
# tshark asks whether non-root users may capture; the answer is no.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections 2>/dev/null ||
    sudo sh -c 'echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections'
need_packages tshark
dir="$TAVIX_BUILD_ROOT/build"
build native
tshark --version | head -n 1
run_ctest "$dir" -R '^tavix_capture_tests$'
