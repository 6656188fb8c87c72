#!/usr/bin/env bash
# The C++ core tests on a big-endian host: built for s390x with Debian's g++-s390x-linux-gnu and
# run under QEMU's user-mode emulator.  Every test that compares the bytes of a file or a buffer
# then runs where the host's byte order is the opposite of the format's.  Not part of the test
# command (a few minutes of build for what the byte-order check of the core tests guards).
#
#   bash scripts/big_endian_core_tests.sh
#
# Installs g++-s390x-linux-gnu, qemu-user and googletest with apt-get where they are missing and
# it can; otherwise says so and exits 0.  Everything it makes goes into build/big-endian.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/big-endian
jobs=$(nproc 2>/dev/null || echo 2)
started=$SECONDS
mkdir -p "$out"

log_dir=$out  # quiet() keeps each step's output in build/big-endian/NAME.log
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

skip() {
    echo "== big-endian core tests skipped: $*"
    exit 0
}
cxx=s390x-linux-gnu-g++
gtest_source=/usr/src/googletest
have_tools() {
    command -v "$cxx" >/dev/null 2>&1 && command -v qemu-s390x >/dev/null 2>&1 &&
        [ -f "$gtest_source/CMakeLists.txt" ]
}
if ! have_tools; then
    [ "${QUORVALE_NO_APT:-0}" = 1 ] && skip "the cross compiler, QEMU or GoogleTest missing, and QUORVALE_NO_APT=1"
    [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1 ||
        skip "the cross compiler, QEMU or GoogleTest missing, and apt-get cannot install them"
    if ! { DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
           DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
               g++-s390x-linux-gnu qemu-user googletest; } >"$out/apt.log" 2>&1; then
        skip "apt-get could not install them (output in $out/apt.log)"
    fi
fi

cross_build_core_tests "$root/cmake/s390x-linux-gnu.cmake" \
    "$("$cxx" --version | head -n 1) $(dpkg-query -W -f '${Version}' googletest 2>/dev/null || true)"
built=$SECONDS
echo "== big-endian core tests: $(file -b "$out/core/core_tests" | cut -d, -f1-2), under $(qemu-s390x --version | head -n 1)"
if ! (cd "$out/core" && qemu-s390x ./core_tests --gtest_brief=1) >"$out/run.log" 2>&1; then
    tail -n 150 "$out/run.log" >&2
    echo "failed: big-endian core tests (output in $out/run.log)" >&2
    exit 1
fi
tail -n 3 "$out/run.log"
echo "== big-endian core tests passed: $((built - started)) s to build, $((SECONDS - built)) s under QEMU"
