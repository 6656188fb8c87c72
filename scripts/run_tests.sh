#!/usr/bin/env bash
# Every test: the C++ core tests (plain, then under AddressSanitizer and UndefinedBehaviorSanitizer),
# then the Python tests against one built wheel, once with NumPy 1.26 and once with NumPy 2.x.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
python=${PYTHON:-python3}
jobs=$(nproc 2>/dev/null || echo 2)

# System packages: GoogleTest for the core tests.
if [ ! -f /usr/include/gtest/gtest.h ]; then
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo_cmd apt-get update -qq
    $sudo_cmd apt-get install -y -qq libgtest-dev cmake ninja-build >/dev/null
fi
"$python" -m pip install -q --upgrade pip cmake ninja >/dev/null

core_tests() {  # build dir, extra cmake flags...
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUORVALE_BUILD_TESTS=ON -DQUORVALE_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== core tests"
core_tests build/core-tests
echo "== core tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    core_tests build/core-tests-sanitized -DQUORVALE_SANITIZE=ON

echo "== building the wheel once"
rm -rf dist
QUORVALE_WERROR=ON "$python" -m pip wheel . --no-deps -w dist -q
wheel=$(ls dist/quorvale-*.whl)
echo "built $wheel"

for numpy_spec in "numpy==1.26.4" "numpy>=2,<3"; do
    venv="$root/build/venv-np$(echo "$numpy_spec" | tr -cd '0-9' | cut -c1)"
    echo "== python tests with $numpy_spec ($venv)"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
    "$venv/bin/python" -m pip install -q "$numpy_spec" pytest hypothesis "$wheel"
    "$venv/bin/python" -c "import numpy; print('numpy', numpy.__version__)"
    # Run from outside the source tree so the installed package is the one imported.
    (cd "$root/build" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python")
done
# The wheel is abi3: where other CPython versions are at hand, run the tests there as well.
find_python() {  # version: an interpreter of that version on PATH or under pyenv, if any
    local candidate
    for candidate in "python$1" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$1".*/bin/python3; do
        if "$candidate" -c "import sys, venv; assert sys.version_info >= (3, 10)" >/dev/null 2>&1; then
            echo "$candidate"
            return
        fi
    done
}
for version in 3.10 3.13; do
    other=$(find_python "$version")
    if [ -z "$other" ]; then
        echo "== python $version not available; skipped"
        continue
    fi
    venv="$root/build/venv-py$version"
    rm -rf "$venv"
    if ! { "$other" -m venv "$venv" &&
           "$venv/bin/python" -m pip install -q "numpy>=2,<3" pytest hypothesis "$wheel"; } >/dev/null 2>&1; then
        echo "== $other: could not set up a venv with NumPy; skipped"
        continue
    fi
    echo "== python tests on $("$venv/bin/python" -c "import sys, numpy; print(sys.version.split()[0], 'with numpy', numpy.__version__)")"
    (cd "$root/build" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python")
done
echo "== all tests passed"
