#!/usr/bin/env bash
# The C++ core tests built for 64-bit Windows with MinGW-w64 and run under Wine.
#
#   bash scripts/windows_core_tests.sh
#
# Needs Debian's g++-mingw-w64-x86-64-posix (GCC 12 or later, for C++23 <expected> and
# std::thread), the GoogleTest sources (googletest) and Wine (wine64, wine); it installs whichever
# is missing with apt-get where it can, and otherwise says what is missing and skips the run
# (exit status 0).  GoogleTest is built from its sources with the same compiler, and everything is
# linked statically, so the test program needs no DLL of the compiler's.  All it makes goes into
# build/windows: the compiled GoogleTest, the build of the tests and the Wine prefix, which holds
# no settings of the user's own Wine.  Environment:
#   QUORVALE_NO_APT=1   never call apt-get
#   QUORVALE_WINDOWS_TESTS=0   skip the run
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/windows
jobs=$(nproc 2>/dev/null || echo 2)
started=$SECONDS
mkdir -p "$out"

skip() {
    echo "== windows core tests skipped: $*"
    exit 0
}
[ "${QUORVALE_WINDOWS_TESTS:-1}" = 0 ] && skip "QUORVALE_WINDOWS_TESTS=0"

cxx=x86_64-w64-mingw32-g++-posix
gtest_source=/usr/src/googletest
have_tools() {
    command -v "$cxx" >/dev/null 2>&1 && [ -f "$gtest_source/CMakeLists.txt" ] &&
        command -v wine >/dev/null 2>&1
}
log_dir=$out  # quiet() keeps each step's output in build/windows/NAME.log
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
if ! have_tools; then
    [ "${QUORVALE_NO_APT:-0}" = 1 ] && skip "MinGW-w64, GoogleTest sources or Wine missing, and QUORVALE_NO_APT=1"
    command -v apt-get >/dev/null 2>&1 || skip "MinGW-w64, GoogleTest sources or Wine missing, and no apt-get"
    echo "== windows core tests: installing MinGW-w64, the GoogleTest sources and Wine with apt-get"
    if ! { DEBIAN_FRONTEND=noninteractive as_root apt-get update -qq &&
           DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends \
               g++-mingw-w64-x86-64-posix googletest wine64 wine; } >"$out/apt.log" 2>&1; then
        tail -n 20 "$out/apt.log" >&2
        skip "apt-get could not install them (output in $out/apt.log)"
    fi
    have_tools || skip "MinGW-w64, GoogleTest sources or Wine still missing after apt-get"
fi
# C++23 <expected> came with GCC 12's library.
gcc_major=$("$cxx" -dumpversion | cut -d. -f1 | tr -cd '0-9')
[ "${gcc_major:-0}" -ge 12 ] || skip "$cxx is GCC $gcc_major; the core needs GCC 12 or later"

# Wine: a prefix of its own, no messages of Wine's own, no window, and no offer to install Mono
# or Gecko (the tests are console programs).
export WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
stop_wineserver() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wineserver EXIT
# One server for every Wine program of this run, ended on exit.  It exits with status 2 when a
# server of this prefix is running already (one that a run before left lingering): that one is
# used instead.
wineserver -p 2>/dev/null || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    quiet wineboot wine wineboot --init
fi

echo "== windows core tests: building with $cxx (GCC $gcc_major)"
cross_build_core_tests "$root/cmake/mingw-w64-x86_64.cmake" \
    "$("$cxx" --version | head -n 1) $(dpkg-query -W -f '${Version}' googletest 2>/dev/null || true)"
built=$SECONDS

echo "== windows core tests: running under $(wine --version)"
# One run of the whole program: a Wine process per test would cost more than the tests.
if ! (cd "$out/core" && wine core_tests.exe --gtest_brief=1) >"$out/run.log" 2>&1; then
    tail -n 150 "$out/run.log" >&2
    echo "failed: windows core tests (whole output in $out/run.log)" >&2
    exit 1
fi
tail -n 3 "$out/run.log"
echo "== windows core tests passed: $((built - started)) s to install and build, $((SECONDS - built)) s under Wine"
