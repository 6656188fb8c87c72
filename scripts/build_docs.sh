#!/usr/bin/env bash
# Builds the documentation site into build/docs/html and tests it:
#   - the HTML pages, with warnings as errors and every cross-reference resolved (nitpicky mode);
#     the gallery scripts and the command-line sessions of the pages run during this build;
#   - the doctests of the pages and of the docstrings that the API reference shows;
#   - the local links of the built pages (every relative href and src, every #anchor);
#   - where a headless Chromium is at hand, screenshots of the start page and of one gallery page.
#
#   bash scripts/build_docs.sh [WHEEL]
#
# The tools (docs/requirements.txt) and the quorvale wheel go into a virtual environment of its own,
# build/venv-docs; the caller's Python (PYTHON, else python3) only creates it. Without WHEEL, the
# newest wheel in build/dist or dist is used, or one is built. Environment:
#   QUORVALE_DOCS_SCREENSHOTS=0   skip the screenshots (=1 makes a missing Chromium an error)
set -euo pipefail
wheel=${1:+$(realpath "$1")}
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/docs
venv=$root/build/venv-docs
python=${PYTHON:-python3}
screenshots=${QUORVALE_DOCS_SCREENSHOTS:-auto}
started=$SECONDS
mkdir -p "$out"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 MPLBACKEND=Agg

step() { printf '== docs: %s  [%ds]\n' "$*" $((SECONDS - started)); }

log_dir=$out  # quiet() keeps each step's output in build/docs/NAME.log
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

step "tools in $venv"
stamp="$("$python" -c 'import sys; print(sys.version)') $(cksum <docs/requirements.txt)"
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$venv/.stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$venv"
    quiet venv "$python" -m venv "$venv"
    quiet requirements "$venv/bin/python" -m pip install -r docs/requirements.txt
    echo "$stamp" >"$venv/.stamp"
fi

if [ -z "$wheel" ]; then
    wheel=$(ls -t build/dist/quorvale-*.whl dist/quorvale-*.whl 2>/dev/null | head -n 1 || true)
fi
if [ -z "$wheel" ]; then
    step "building a wheel (build/docs/dist)"
    rm -rf "$out/dist"
    quiet wheel "$venv/bin/python" -m pip wheel . --no-deps -w "$out/dist"
    wheel=$(ls "$out"/dist/quorvale-*.whl)
fi
step "installing $(basename "$wheel")"
quiet install "$venv/bin/python" -m pip install --no-deps --force-reinstall "$wheel"
quiet pip-check "$venv/bin/python" -m pip check

# The package is imported from the wheel, never from the source tree.
sphinx=("$venv/bin/python" -m sphinx -W --keep-going -n -q -d "$out/doctrees")
rm -rf "$out/html" "$out/doctest" "$out/doctrees" docs/auto_examples
step "HTML pages, gallery and command-line sessions (warnings are errors)"
(cd "$out" && "${sphinx[@]}" -b html "$root/docs" "$out/html")
step "doctests of the pages and the docstrings"
(cd "$out" && "${sphinx[@]}" -b doctest -D plot_gallery=0 "$root/docs" "$out/doctest")
# The summary: "N tests", then the failures in tests, setup and cleanup code.
sed -n '/^Doctest summary/,$p' "$out/doctest/output.txt" | tail -n +3 | tr -s ' \n' ' '
echo

# A real browser opens the start page and a gallery page: the pages render, with their title
# and navigation, and the gallery figure is a picture of some size.
browser=""
for candidate in chromium chromium-browser google-chrome; do
    if command -v "$candidate" >/dev/null 2>&1; then
        browser=$candidate
        break
    fi
done
if [ -z "$browser" ] && [ "$screenshots" != 0 ] && command -v apt-get >/dev/null 2>&1 &&
    [ "$(id -u)" -eq 0 ]; then
    step "installing Chromium (Debian's chromium) for the screenshots"
    if quiet apt-update apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive quiet apt-chromium \
            apt-get install -y -qq --no-install-recommends chromium; then
        browser=chromium
    fi
fi
if [ "$screenshots" = 0 ]; then
    step "screenshots skipped (QUORVALE_DOCS_SCREENSHOTS=0)"
elif [ -z "$browser" ]; then
    if [ "$screenshots" = 1 ]; then
        echo "no Chromium for the screenshots" >&2
        exit 1
    fi
    step "screenshots skipped: no Chromium here (Debian: apt-get install chromium)"
else
    step "screenshots with $browser"
    mkdir -p "$out/screenshots"
    for page in index auto_examples/plot_speed_map; do
        name=$(basename "$page")
        # A profile of its own, so that a browser the user has open is never disturbed.
        chrome=("$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars
            --user-data-dir="$out/chromium-profile" --window-size=1280,1000)
        timeout 120 "${chrome[@]}" --screenshot="$out/screenshots/$name.png" \
            "file://$out/html/$page.html" >"$out/chromium-$name.log" 2>&1
        timeout 120 "${chrome[@]}" --dump-dom "file://$out/html/$page.html" \
            >"$out/screenshots/$name.dom.html" 2>>"$out/chromium-$name.log"
    done
    "$venv/bin/python" docs/_ext/check_screenshots.py "$out/html" "$out/screenshots"
fi

step "site built: $out/html/index.html"
