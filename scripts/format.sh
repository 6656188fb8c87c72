#!/usr/bin/env bash
# Formats the C++ sources with the repository's .clang-format (the generated Unicode table aside).
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-$(command -v clang-format-19 || command -v clang-format)}
git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'fuzz/*.cpp' 'fuzz/*.hpp' |
    xargs "$clang_format" -i --style=file
