#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine and returns its exit
# code.
#
#   scripts/wine-run.sh [--keep] program.exe [arguments...]
#   scripts/wine-run.sh --stop [program-or-folder]
#
# The simulator's winusb.dll and setupapi.dll beside the program are used in
# place of Wine's own (WINEDLLOVERRIDES, unless the caller sets it), Wine's
# diagnostics are off, and the prefix is private: WINEPREFIX if set, else
# <build folder>/wineprefix for a program inside a CMake build folder, else a
# per-user cache folder (one for each width). The prefix is created on first
# use. Afterwards the prefix's wineserver is ended so that no process outlives
# the run, unless --keep is given (the caller then ends it with --stop).
#
# The program's width comes from its image header: a 64-bit (x64) program
# runs under wine64 in a 64-bit prefix (WINEARCH=win64), a 32-bit one under
# wine in a 32-bit prefix (WINEARCH=win32). The width is chosen when the
# prefix is made; a 64-bit prefix also runs 32-bit programs, a 32-bit one
# cannot run 64-bit programs.
#
# Wine runs with the address space laid out without randomisation (setarch
# -R, inherited by the prefix's server and by every process a program
# starts). Debian's loader is a fixed-address program without Wine's
# preloader, and the kernel places its heap anywhere in the gigabyte above
# it; about one start in five thousand the heap covers 0x7ffe0000, where
# Wine must map the shared user data, and the new process dies before it
# has started ("failed to map the shared user data", for a child started by
# a program: CreateProcess fails with ERROR_INTERNAL_ERROR). Without
# randomisation the heap begins right after the loader, far below.
set -uo pipefail

keep=0
stop=0
case "${1:-}" in
--keep) keep=1; shift ;;
--stop) stop=1; shift ;;
esac

if [[ $stop -eq 0 && $# -lt 1 ]]; then
    echo "usage: $0 [--keep] program.exe [arguments...] | $0 --stop [program-or-folder]" >&2
    exit 2
fi

# The build folder that holds `path`: the nearest folder upwards with a CMakeCache.txt.
build_folder_of() {
    local dir
    if [[ -d "$1" ]]; then dir=$(cd "$1" && pwd); else dir=$(cd "$(dirname "$1")" 2>/dev/null && pwd) || return 1; fi
    while [[ "$dir" != "/" && -n "$dir" ]]; do
        if [[ -f "$dir/CMakeCache.txt" ]]; then
            echo "$dir"
            return 0
        fi
        dir=$(dirname "$dir")
    done
    return 1
}

# "win64" for an x64 image, "win32" otherwise (an i386 image, or a program
# that is not a readable file, which Wine then reports itself).
arch_of() {
    local header machine
    header=$(od -An -t u4 -j 60 -N 4 "$1" 2>/dev/null | tr -d ' ')
    [[ -n "$header" ]] || { echo win32; return; }
    machine=$(od -An -t x2 -j $((header + 4)) -N 2 "$1" 2>/dev/null | tr -d ' ')
    if [[ "$machine" == "8664" ]]; then echo win64; else echo win32; fi
}

arch=win32
[[ $stop -eq 0 ]] && arch=$(arch_of "$1")

if [[ -z "${WINEPREFIX:-}" ]]; then
    if build=$(build_folder_of "${1:-.}"); then
        WINEPREFIX="$build/wineprefix"
    elif [[ $arch == win64 ]]; then
        WINEPREFIX="${XDG_CACHE_HOME:-$HOME/.cache}/tavix-wineprefix64"
    else
        WINEPREFIX="${XDG_CACHE_HOME:-$HOME/.cache}/tavix-wineprefix"
    fi
fi
export WINEPREFIX
export WINEDEBUG=-all

if [[ $stop -eq 1 ]]; then
    [[ -d "$WINEPREFIX" ]] && wineserver -k >/dev/null 2>&1
    exit 0
fi

program=$1
shift

# The address space without randomisation, where the system lets a process
# ask for it (see above).
fixed_layout=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
    fixed_layout=(setarch "$(uname -m)" -R)
fi

loader=wine
if [[ $arch == win64 ]]; then
    # Debian keeps the 64-bit loader out of PATH.
    loader=$(command -v wine64 || echo /usr/lib/wine/wine64)
    if [[ ! -x "$loader" ]]; then
        echo "wine-run.sh: $program is a 64-bit program and wine64 is missing" >&2
        exit 127
    fi
fi

# First use: create the prefix once, also when several tests start at once.
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
            # No runtime installers for .NET and HTML: the programs need neither.
            WINEARCH=$arch WINEDLLOVERRIDES="mscoree,mshtml=" "${fixed_layout[@]}" "$loader" wineboot -i >/dev/null 2>&1
            wineserver -w >/dev/null 2>&1
        fi
    ) 9>"$WINEPREFIX.lock"
fi

if [[ $arch == win64 ]] && grep -qx '#arch=win32' "$WINEPREFIX/system.reg" 2>/dev/null; then
    echo "wine-run.sh: $program is a 64-bit program and $WINEPREFIX is a 32-bit prefix" >&2
    exit 126
fi

export WINEDLLOVERRIDES="${WINEDLLOVERRIDES-winusb,setupapi=n,b}"
"${fixed_layout[@]}" "$loader" "$program" "$@"
status=$?

if [[ $keep -eq 0 ]]; then
    wineserver -k >/dev/null 2>&1
fi
exit $status
