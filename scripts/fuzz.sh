#!/usr/bin/env bash
# Builds the reader's fuzz targets with clang (CXX, default clang++-19; libFuzzer comes with
# Debian's libclang-rt-19-dev) in build/fuzz, writes the seed corpus of valid networks with the
# core tests (build/core-tests, built here if missing), runs every large seed once, then fuzzes
# from the small ones into build/fuzz/corpus, then runs the differential target (every way of
# running the reader against the sequential oracle) over that corpus and the seeds; beside all
# that it fuzzes the fast target (one way of reading and of writing per input, from the small
# seeds each followed by a few control bytes) into build/fuzz/corpus-fast.  The arguments go to
# both fuzzing runs after the project's own flags, for example:
#   bash scripts/fuzz.sh -max_total_time=60       a short run of each, as the test command makes
#   bash scripts/fuzz.sh -runs=5000000            a campaign of ten million executions
# A failing input is left as build/fuzz/crash-* (or leak-, oom-, timeout-); rerun it with
# build/fuzz/fuzz_reader FILE (or fuzz_engine_fast FILE for one left by the fast target).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(pwd)/build
jobs=$(nproc 2>/dev/null || echo 2)
export CXX=${CXX:-clang++-19}

# Scratch files on a memory file system where there is one: truncating and rewriting a small file
# on disk makes the file system flush it on every close.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi

# Inputs up to 4 MiB; a unit that runs a minute is a hang; a single allocation over 2 GiB or a
# resident size over 4 GiB is a fault.  The target itself holds each input's heap to its size.
flags=(-max_len=4194304 -timeout=60 -malloc_limit_mb=2048 -rss_limit_mb=4096)

cmake -S . -B "$out/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVALE_BUILD_FUZZ=ON >/dev/null
cmake --build "$out/fuzz" -j "$jobs" --target fuzz_reader fuzz_reader_differential fuzz_engine_fast \
    >/dev/null
if [ ! -x "$out/core-tests/core_tests" ]; then
    env -u CXX cmake -S . -B "$out/core-tests" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUORVALE_BUILD_TESTS=ON >/dev/null
    cmake --build "$out/core-tests" -j "$jobs" --target core_tests >/dev/null
fi

seeds=$out/fuzz/seeds
rm -rf "$seeds"
mkdir -p "$seeds" "$out/fuzz/corpus" "$out/fuzz/corpus-fast"
QUORVALE_FUZZ_SEEDS=$seeds "$out/core-tests/core_tests" \
    --gtest_filter='HostileInput.WritesFuzzSeedsOnRequest' >/dev/null
mkdir -p "$seeds/small" "$seeds/large"
mv "$seeds"/valid_*.net "$seeds/small/"
mv "$seeds"/large_*.net "$seeds/large/"
# The fast target's seeds: each small network followed by its four control bytes (how to read,
# from where, which fields, how to write back), a few choices apiece so that the corpus starts
# on every thread count and source, and with rows repeated past one of the writer's blocks.
mkdir -p "$seeds/fast"
for network in "$seeds"/small/*.net; do
    for control in '\x00\x00\x00\x00' '\x05\x01\x09\x05' '\x1a\x02\x37\x06' \
        '\x63\x00\x49\x03' '\xbe\x01\xff\x07' '\xd7\x02\x88\x02' '\x05\x00\x00\xf9' \
        '\x2a\x02\x09\xfe' '\x09\x03\x00\x00' '\x16\x03\x37\x01'; do
        { cat "$network"; printf "$control"; } >"$seeds/fast/$(basename "$network" .net)-$(
            printf "$control" | od -An -tx1 | tr -d ' \n').bin"
    done
done

cd "$out/fuzz"
echo "== the large seeds, once each"
if ! ./fuzz_reader "${flags[@]}" "$seeds"/large/*.net >large-seeds.log 2>&1; then
    cat large-seeds.log
    exit 1
fi
grep '^Executed' large-seeds.log
# The fast target runs beside the sequential one, each on a core of its own where there are two;
# its output follows theirs.  Small inputs keep each of its executions short, so that many run
# a second.
./fuzz_engine_fast "${flags[@]}" -max_len=4096 -print_final_stats=1 "$@" corpus-fast \
    "$seeds/fast" >fast.log 2>&1 &
fast_pid=$!
trap 'kill "$fast_pid" 2>/dev/null || true' EXIT
echo "== fuzzing from the small seeds: ${*:-no limit}"
./fuzz_reader "${flags[@]}" -print_final_stats=1 "$@" corpus "$seeds/small"
echo "== every way of running the reader against the oracle, over the corpus and the seeds"
./fuzz_reader_differential "${flags[@]}" -runs=0 corpus "$seeds/small" "$seeds/large"
echo "== the fast target: one way per input, from the small seeds: ${*:-no limit}"
fast_status=0
wait "$fast_pid" || fast_status=$?
cat fast.log
exit "$fast_status"
