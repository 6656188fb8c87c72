#!/usr/bin/env bash
# Every test: the C++ core tests (plain, then under AddressSanitizer and UndefinedBehaviorSanitizer),
# then the Python tests against one built wheel with every extra, once with NumPy 1.26 (pandas 2.x,
# pyarrow 21.x: later pyarrow releases do not import beside NumPy 1.x) and once with NumPy 2.x
# (pandas 3.x), then mypy --strict on the package and a user script, and stubtest.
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

for stack in "numpy==1.26.4 pandas>=2.1,<3 pyarrow>=16,<22" "numpy>=2,<3 pandas>=3"; do
    venv="$root/build/venv-np$(echo "$stack" | cut -d' ' -f1 | tr -cd '0-9' | cut -c1)"
    echo "== python tests with $stack ($venv)"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
    # shellcheck disable=SC2086  # one word per requirement
    "$venv/bin/python" -m pip install -q $stack "$wheel[all,test]"
    "$venv/bin/python" -c "import numpy, pandas, pyarrow; print('numpy', numpy.__version__,
        'pandas', pandas.__version__, 'pyarrow', pyarrow.__version__)"
    # Run from outside the source tree so the installed package is the one imported.
    (cd "$root/build" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python")
done
echo "== typing: mypy --strict on the installed package and a user script; stubtest"
"$venv/bin/python" -m pip install -q mypy pandas-stubs
(cd "$root/build" &&
    "$venv/bin/python" -m mypy --config-file "$root/pyproject.toml" -p quorvale &&
    "$venv/bin/python" -m mypy --config-file "$root/pyproject.toml" "$root/tests/typing/user_script.py" &&
    "$venv/bin/python" -m mypy.stubtest quorvale._quorvale \
        --allowlist "$root/tests/typing/stubtest_allowlist.txt")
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
           "$venv/bin/python" -m pip install -q "numpy>=2,<3" "$wheel[all,test]"; } >/dev/null 2>&1; then
        echo "== $other: could not set up a venv with NumPy; skipped"
        continue
    fi
    echo "== python tests on $("$venv/bin/python" -c "import sys, numpy; print(sys.version.split()[0], 'with numpy', numpy.__version__)")"
    (cd "$root/build" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python")
done
bash scripts/build_docs.sh "$wheel"  # the documentation site: built, its examples run, links checked
echo "== all tests passed"
