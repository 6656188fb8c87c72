# Shell functions the test scripts share; sourced, never run.  `quiet` writes its logs into the
# directory named by the caller's `log_dir`.

# Runs a command with its output in $log_dir/NAME.log, shown only when it fails.
quiet() {  # name, command...
    local log="$log_dir/$1.log"
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 80 "$log" >&2
        echo "failed: $* (whole output in $log)" >&2
        return 1
    fi
}

# Runs a command as root: directly when this is root, else through password-less sudo.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        sudo -n "$@"
    else
        return 1
    fi
}

# GoogleTest from Debian's sources and then the core tests, both built with a cross toolchain:
# GoogleTest into $out/gtest (once for each stamp), the tests into $out/core.
cross_build_core_tests() {  # toolchain file, stamp
    local toolchain=$1 stamp=$2 prefix=$out/gtest
    if [ "$(cat "$prefix/.stamp" 2>/dev/null)" != "$stamp" ]; then
        echo "== building GoogleTest for $(basename "$toolchain" .cmake)"
        rm -rf "$out/gtest-build" "$prefix"
        quiet gtest-configure cmake -S "${gtest_source:-/usr/src/googletest}" \
            -B "$out/gtest-build" -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
            -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$prefix"
        quiet gtest-build cmake --build "$out/gtest-build" -j "$jobs"
        quiet gtest-install cmake --install "$out/gtest-build"
        echo "$stamp" >"$prefix/.stamp"
    fi
    quiet core-configure cmake -S . -B "$out/core" -G Ninja --toolchain "$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVALE_BUILD_TESTS=ON -DQUORVALE_WERROR=ON \
        -DCMAKE_PREFIX_PATH="$prefix"
    quiet core-build cmake --build "$out/core" -j "$jobs" --target core_tests
}
