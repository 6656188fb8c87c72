"""Build and run the C++ core tests with the platform's own compiler, on any system.

    python scripts/core_tests.py [BUILD_DIR]

Used by the release build (cibuildwheel runs it before each wheel: MSVC on Windows, Apple clang on
macOS, GCC in the manylinux images), and usable anywhere CMake and a C++23 compiler are at hand.
GoogleTest is built from its sources with the same compiler and settings: from QUORVALE_GTEST_SOURCE
when set, else from Debian's /usr/src/googletest, else from a shallow clone of the release tagged
GTEST_TAG, made with git into the build directory. On macOS, ARCHFLAGS (which cibuildwheel sets)
chooses the architecture, so x86_64 tests run under Rosetta on an arm64 machine.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

GTEST_REPOSITORY = "https://github.com/google/googletest.git"
GTEST_TAG = "v1.15.2"
ROOT = Path(__file__).resolve().parent.parent


def run(*args: str | Path, cwd: Path | None = None) -> None:
    """Run one command, echoed, and stop on its failure."""
    words = [str(a) for a in args]
    print("+", " ".join(words), flush=True)
    subprocess.run(words, check=True, cwd=cwd)


def gtest_source(build: Path) -> Path:
    """A GoogleTest source tree: given, Debian's, or cloned into the build directory."""
    given = os.environ.get("QUORVALE_GTEST_SOURCE")
    if given:
        return Path(given)
    debian = Path("/usr/src/googletest")
    if (debian / "CMakeLists.txt").is_file():
        return debian
    clone = build / "googletest-src"
    if not (clone / "CMakeLists.txt").is_file():
        shutil.rmtree(clone, ignore_errors=True)
        run(
            "git",
            "clone",
            "--quiet",
            "--depth",
            "1",
            "--branch",
            GTEST_TAG,
            GTEST_REPOSITORY,
            clone,
        )
    return clone


def platform_flags() -> list[str]:
    """Generator and architecture settings shared by GoogleTest and the core."""
    flags: list[str] = []
    if sys.platform == "win32":
        # The Visual Studio generator finds MSVC by itself; Ninja would need its environment.
        flags += ["-A", "x64"]
    elif shutil.which("ninja"):
        flags += ["-G", "Ninja"]
    if sys.platform == "darwin":
        arches = re.findall(r"-arch\s+(\S+)", os.environ.get("ARCHFLAGS", ""))
        if arches:
            flags.append("-DCMAKE_OSX_ARCHITECTURES=" + ";".join(arches))
        target = os.environ.get("MACOSX_DEPLOYMENT_TARGET")
        if target:
            flags.append("-DCMAKE_OSX_DEPLOYMENT_TARGET=" + target)
    return flags


def main() -> int:
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "core-tests-native"
    build = build.resolve()
    build.mkdir(parents=True, exist_ok=True)
    flags = platform_flags()
    config = "RelWithDebInfo"

    gtest_prefix = build / "gtest"
    if not (gtest_prefix / ".built").is_file():
        source = gtest_source(build)
        run(
            "cmake",
            "-S",
            source,
            "-B",
            build / "gtest-build",
            *flags,
            f"-DCMAKE_BUILD_TYPE={config}",
            "-DBUILD_GMOCK=OFF",
            "-DINSTALL_GTEST=ON",
            # MSVC: the same dynamic C runtime as the core and its tests.
            "-Dgtest_force_shared_crt=ON",
            f"-DCMAKE_INSTALL_PREFIX={gtest_prefix}",
        )
        run("cmake", "--build", build / "gtest-build", "--config", config, "--parallel")
        run("cmake", "--install", build / "gtest-build", "--config", config)
        (gtest_prefix / ".built").write_text(GTEST_TAG + "\n")

    core = build / "core"
    run(
        "cmake",
        "-S",
        ROOT,
        "-B",
        core,
        *flags,
        f"-DCMAKE_BUILD_TYPE={config}",
        "-DQUORVALE_BUILD_TESTS=ON",
        "-DQUORVALE_BUILD_PYTHON=OFF",
        f"-DCMAKE_PREFIX_PATH={gtest_prefix}",
    )
    run("cmake", "--build", core, "--config", config, "--parallel", "--target", "core_tests")
    run(
        "ctest",
        "--test-dir",
        core,
        "-C",
        config,
        "--output-on-failure",
        "--parallel",
        str(os.cpu_count() or 2),
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
