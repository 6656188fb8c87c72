#!/usr/bin/env bash
# Builds the reader's fuzz targets with clang (CXX, default clang++-19; libFuzzer comes with
# Debian's libclang-rt-19-dev) in build/fuzz, writes the seed corpus of valid networks with the
# core tests (build/core-tests, built here if missing), runs every large seed once, then fuzzes
# from the small ones into build/fuzz/corpus, and last runs the differential target (every way of
# running the reader against the sequential oracle) over that corpus and the seeds.  The
# arguments go to the fuzzing run after the project's own flags, for example:
#   bash scripts/fuzz.sh -max_total_time=60       a short run, as the test command makes
#   bash scripts/fuzz.sh -runs=10000000           a campaign of ten million executions
# A failing input is left as build/fuzz/crash-* (or leak-, oom-, timeout-); rerun it with
# build/fuzz/fuzz_reader FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(pwd)/build
jobs=$(nproc 2>/dev/null || echo 2)
export CXX=${CXX:-clang++-19}

# Inputs up to 4 MiB; a unit that runs a minute is a hang; a single allocation over 2 GiB or a
# resident size over 4 GiB is a fault.  The target itself holds each input's heap to its size.
flags=(-max_len=4194304 -timeout=60 -malloc_limit_mb=2048 -rss_limit_mb=4096)

cmake -S . -B "$out/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVALE_BUILD_FUZZ=ON >/dev/null
cmake --build "$out/fuzz" -j "$jobs" --target fuzz_reader fuzz_reader_differential >/dev/null
if [ ! -x "$out/core-tests/core_tests" ]; then
    env -u CXX cmake -S . -B "$out/core-tests" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUORVALE_BUILD_TESTS=ON >/dev/null
    cmake --build "$out/core-tests" -j "$jobs" --target core_tests >/dev/null
fi

seeds=$out/fuzz/seeds
rm -rf "$seeds"
mkdir -p "$seeds" "$out/fuzz/corpus"
QUORVALE_FUZZ_SEEDS=$seeds "$out/core-tests/core_tests" \
    --gtest_filter='HostileInput.WritesFuzzSeedsOnRequest' >/dev/null
mkdir -p "$seeds/small" "$seeds/large"
mv "$seeds"/valid_*.net "$seeds/small/"
mv "$seeds"/large_*.net "$seeds/large/"

cd "$out/fuzz"
echo "== the large seeds, once each"
if ! ./fuzz_reader "${flags[@]}" "$seeds"/large/*.net >large-seeds.log 2>&1; then
    cat large-seeds.log
    exit 1
fi
grep '^Executed' large-seeds.log
echo "== fuzzing from the small seeds: ${*:-no limit}"
./fuzz_reader "${flags[@]}" -print_final_stats=1 "$@" corpus "$seeds/small"
echo "== every way of running the reader against the oracle, over the corpus and the seeds"
./fuzz_reader_differential "${flags[@]}" -runs=0 corpus "$seeds/small" "$seeds/large"
