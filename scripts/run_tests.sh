#!/usr/bin/env bash
# Every test: the style check (ruff); the C++ core tests (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer); one abi3 wheel, built and audited (auditwheel, abi3audit); the Python
# tests against that wheel with every extra, with NumPy 1.26 (pandas 2.x, pyarrow 21.x: later
# pyarrow releases do not import beside NumPy 1.x) and with NumPy 2.x (pandas 3.x), and on CPython
# 3.10 and 3.13 where they are at hand; mypy --strict on the package and a user script, and
# stubtest; the README's first command and its tour in a fresh virtual environment; and a short
# run of the reader's fuzz target and of the fast one where clang 19 is at hand.
#
# Everything it installs with pip goes into virtual environments under build/: the caller's own
# Python (PYTHON, else python3) only creates them.  System packages come from apt-get where they
# are missing (GoogleTest; clang 19 for the fuzz run).  Environment:
#   QUORVALE_FUZZ_SECONDS   length of the fuzz run (default 60; 0 skips it)
#   QUORVALE_NO_APT=1       never call apt-get (the fuzz run is then skipped without clang 19)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build
python=${PYTHON:-python3}
jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${QUORVALE_FUZZ_SECONDS:-60}
requirements=$root/tests/requirements
logs=$out/logs
mkdir -p "$logs"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 MPLBACKEND=Agg
started=$SECONDS

step() { printf '== %s  [%dm%02ds]\n' "$*" $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)); }

log_dir=$logs  # quiet() keeps each step's output in build/logs/NAME.log
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

# System packages -------------------------------------------------------------------------------

apt_updated=""
apt_install() {  # packages...: fails where apt-get is missing, not allowed or cannot install them
    [ "${QUORVALE_NO_APT:-0}" = 1 ] && return 1
    command -v apt-get >/dev/null 2>&1 || return 1
    if [ -z "$apt_updated" ]; then
        DEBIAN_FRONTEND=noninteractive as_root apt-get update -qq || return 1
        apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "$@"
}

step "system packages"
if [ ! -f /usr/include/gtest/gtest.h ]; then
    quiet apt-gtest apt_install libgtest-dev
fi
# The fuzz target needs clang 19 or later (libstdc++'s <expected> wants its C++23 support) and
# its libFuzzer runtime; about 55 MB from Debian, installed where missing and apt-get is at hand.
clang_cxx=""
find_clang() {
    local candidate
    for candidate in clang++-19 clang++-20 clang++-21 clang++; do
        if command -v "$candidate" >/dev/null 2>&1 && printf '%s\n' '#include <expected>' \
            'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) {' \
            '    std::expected<int, int> e = 0; return *e; }' |
            "$candidate" -x c++ -std=c++23 -fsanitize=fuzzer,address,undefined -o /dev/null - \
                >/dev/null 2>&1; then
            echo "$candidate"
            return
        fi
    done
}
if [ "$fuzz_seconds" != 0 ]; then
    clang_cxx=$(find_clang)
    if [ -z "$clang_cxx" ] && apt_install clang-19 libclang-rt-19-dev >"$logs/apt-clang.log" 2>&1; then
        clang_cxx=$(find_clang)
    fi
fi

# Virtual environments ---------------------------------------------------------------------------

# Creates (or, when its stamp matches, keeps) a venv with the given pip arguments installed.
make_venv() {  # dir, interpreter, pip install arguments...
    local dir=$1 interpreter=$2
    shift 2
    local stamp
    stamp="$("$interpreter" -c 'import sys; print(sys.version)') $* $(cat "$requirements"/*.txt | cksum)"
    if [ -x "$dir/bin/python" ] && [ "$(cat "$dir/.stamp" 2>/dev/null)" = "$stamp" ]; then
        return 0
    fi
    rm -rf "$dir"
    "$interpreter" -m venv "$dir" || return 1
    "$dir/bin/python" -m pip install -q "$@" || return 1
    echo "$stamp" >"$dir/.stamp"
}

# An interpreter of the version on PATH or under pyenv, if any.
find_python() {  # version
    local candidate
    for candidate in "python$1" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$1".*/bin/python3; do
        if "$candidate" -c "import sys, venv; assert sys.version_info >= (3, 10)" >/dev/null 2>&1; then
            echo "$candidate"
            return
        fi
    done
}

step "build tools (cmake, ninja, auditwheel, abi3audit) in build/venv-tools"
if ! "$python" -c 'import venv, ensurepip' >/dev/null 2>&1; then
    py_version=$("$python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
    quiet apt-venv apt_install "python$py_version-venv"
fi
quiet venv-tools make_venv "$out/venv-tools" "$python" -r "$requirements/tools.txt"
export PATH="$out/venv-tools/bin:$PATH"

# The test environments download while the C++ code compiles.
test_envs=()
test_env_specs=()
add_test_env() {  # name, interpreter, requirements file
    test_envs+=("$1")
    test_env_specs+=("$2|$3")
}
add_test_env numpy1 "$python" numpy1.txt
add_test_env numpy2 "$python" numpy2.txt
for version in 3.10 3.13; do
    other=$(find_python "$version")
    if [ -n "$other" ]; then
        add_test_env "py$version" "$other" other-pythons.txt
    else
        echo "python $version not found; its test run is skipped"
    fi
done
prepare_test_envs() {
    local i name interpreter file
    for i in "${!test_envs[@]}"; do
        name=${test_envs[$i]}
        interpreter=${test_env_specs[$i]%%|*}
        file=${test_env_specs[$i]#*|}
        if make_venv "$out/venv-$name" "$interpreter" -r "$requirements/$file" \
            >"$logs/venv-$name.log" 2>&1; then
            echo ok >"$logs/venv-$name.status"
        else
            echo failed >"$logs/venv-$name.status"
        fi
    done
}
rm -f "$logs"/venv-*.status
prepare_test_envs &
envs_pid=$!
# A failure before the environments are ready stops their installs too.
stop_test_envs() {
    if kill -0 "$envs_pid" 2>/dev/null; then
        pkill -P "$envs_pid" 2>/dev/null || true
        kill "$envs_pid" 2>/dev/null || true
    fi
}
trap stop_test_envs EXIT

# C++ core ---------------------------------------------------------------------------------------

core_tests() {  # build dir, extra cmake flags...
    local dir=$1 name
    shift
    name=$(basename "$dir")
    quiet "configure-$name" cmake -S . -B "$dir" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVALE_BUILD_TESTS=ON -DQUORVALE_WERROR=ON "$@"
    quiet "build-$name" cmake --build "$dir" -j "$jobs"
    if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" >"$logs/ctest-$name.log" 2>&1; then
        tail -n 150 "$logs/ctest-$name.log" >&2
        echo "failed: core tests in $dir (whole output in $logs/ctest-$name.log)" >&2
        return 1
    fi
    grep -E 'tests passed|Total Test time' "$logs/ctest-$name.log"
}

step "style: ruff check and ruff format --check"
quiet ruff sh -c 'ruff check . && ruff format --check .'

step "core tests"
core_tests "$out/core-tests"
step "core tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    core_tests "$out/core-tests-sanitized" -DQUORVALE_SANITIZE=ON
# The core built for Windows with MinGW-w64 and tested under Wine, in the background beside the
# wheel and the Python tests, which leave a core idle most of the time; waited for before the
# steps that may call apt-get again.
step "windows core tests: started in the background (build/logs/windows.log)"
bash scripts/windows_core_tests.sh >"$logs/windows.log" 2>&1 &
windows_pid=$!
stop_background() {
    stop_test_envs
    if kill -0 "$windows_pid" 2>/dev/null; then
        pkill -P "$windows_pid" 2>/dev/null || true
        kill "$windows_pid" 2>/dev/null || true
    fi
}
trap stop_background EXIT

# The wheel --------------------------------------------------------------------------------------

step "building the wheel once (build/dist)"
rm -rf "$out/dist"
# pip builds in an isolated environment of its own with the build requirements of pyproject.toml.
QUORVALE_WERROR=ON quiet wheel "$out/venv-tools/bin/python" -m pip wheel . --no-deps -w "$out/dist"
wheel=$(ls "$out"/dist/quorvale-*.whl)
echo "built $(basename "$wheel")"

step "auditing the wheel"
# A release wheel loads on other Linux systems: every library it needs is one that a manylinux
# policy allows, and both modules use only the stable ABI of CPython 3.10.
auditwheel show "$wheel" | tee "$logs/auditwheel.log" | tr -s '\n' ' '
echo
if ! tr -s '\n ' '  ' <"$logs/auditwheel.log" |
    grep -q 'consistent with the following platform tag: "manylinux_'; then
    echo "the wheel is not consistent with any manylinux tag" >&2
    exit 1
fi
modules=$("$out/venv-tools/bin/python" -c 'import sys, zipfile
print(sum(n.endswith(".abi3.so") for n in zipfile.ZipFile(sys.argv[1]).namelist()))' "$wheel")
if [ "$modules" -ne 2 ]; then
    echo "the wheel holds $modules extension modules instead of 2" >&2
    exit 1
fi
abi3audit --strict --summary "$wheel"

# Python tests -----------------------------------------------------------------------------------

step "waiting for the test environments"
wait "$envs_pid"
for i in "${!test_envs[@]}"; do
    name=${test_envs[$i]}
    venv=$out/venv-$name
    status=$(cat "$logs/venv-$name.status" 2>/dev/null || echo failed)
    if [ "$status" != ok ]; then
        case $name in
            numpy1 | numpy2)
                tail -n 80 "$logs/venv-$name.log" >&2
                echo "could not set up the test environment $name (whole output in $logs/venv-$name.log)" >&2
                exit 1
                ;;
            *)
                echo "== $name: the data-frame libraries do not install for this interpreter; skipped"
                continue
                ;;
        esac
    fi
    # The wheel with its extras and whatever of its requirements the environment lacks.
    quiet "uninstall-$name" "$venv/bin/python" -m pip uninstall -q -y quorvale
    quiet "install-$name" "$venv/bin/python" -m pip install -q "$wheel[all,test]"
    quiet "check-$name" "$venv/bin/python" -m pip check
    # Every library of the environment imports (with NumPy 1.x, pyarrow 22 and later would not).
    summary=$("$venv/bin/python" "$requirements/check_imports.py" --all numpy pandas pyarrow \
        polars duckdb geopandas shapely pyogrio networkx scipy matplotlib dask.dataframe \
        distributed) || {
        echo "a library of the test environment $name does not import" >&2
        exit 1
    }
    step "python tests, $name: $summary"
    # From outside the source tree, so that the installed package is the one imported.  A run
    # that has not ended after 20 minutes hangs (a thread left blocked keeps the interpreter from
    # exiting, for one) and fails.
    (cd "$out" && timeout -k 30 1200 "$venv/bin/python" -m pytest -q -p no:cacheprovider \
        "$root/tests/python")
    if [ "$name" = numpy2 ]; then
        step "typing: mypy --strict on the installed package and a user script; stubtest"
        (cd "$out" &&
            "$venv/bin/python" -m mypy --config-file "$root/pyproject.toml" -p quorvale &&
            "$venv/bin/python" -m mypy --config-file "$root/pyproject.toml" \
                "$root/tests/typing/user_script.py" &&
            "$venv/bin/python" -m mypy.stubtest quorvale._quorvale quorvale._arrow \
                --allowlist "$root/tests/typing/stubtest_allowlist.txt")
    fi
done

step "windows core tests: waiting for them"
if ! wait "$windows_pid"; then
    tail -n 80 "$logs/windows.log" >&2
    echo "failed: windows core tests (whole output in $logs/windows.log)" >&2
    exit 1
fi
grep '^== windows' "$logs/windows.log"

step "the README's first command and tour in a fresh environment (build/venv-readme)"
bash scripts/readme_tour.sh  # compiles once more and downloads every extra

step "documentation site"
bash scripts/build_docs.sh "$wheel"  # built, its examples run, links checked

# Fuzzing ----------------------------------------------------------------------------------------

if [ "$fuzz_seconds" = 0 ]; then
    step "fuzz run skipped (QUORVALE_FUZZ_SECONDS=0)"
elif [ -z "$clang_cxx" ]; then
    step "fuzz run skipped: no clang 19 or later with libFuzzer here (Debian: apt-get install clang-19 libclang-rt-19-dev)"
else
    step "fuzz targets, built with $clang_cxx: the large seeds once, then ${fuzz_seconds}s of each"
    if ! CXX=$clang_cxx bash scripts/fuzz.sh -max_total_time="$fuzz_seconds" >"$logs/fuzz.log" 2>&1; then
        tail -n 60 "$logs/fuzz.log" >&2
        echo "the fuzz run failed (whole output in $logs/fuzz.log, the input in build/fuzz)" >&2
        exit 1
    fi
    grep -E '^Executed|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|DONE' \
        "$logs/fuzz.log"
fi
step "all tests passed"
