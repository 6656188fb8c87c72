#!/usr/bin/env bash
# The README's first command, then its tour, as a new user runs them: in a fresh virtual
# environment (build/venv-readme), in a copy of the checkout (build/readme/src, without build/),
# both taken from README.md so that the README and this check cannot drift apart.  The command
# compiles the package once more (about a minute and a half on two cores) and downloads every
# extra.  The test command runs it; it runs alone as well.  Logs: build/logs/readme-*.log.
#   PYTHON   the interpreter that creates the environment (default python3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build
python=${PYTHON:-python3}
log_dir=$out/logs  # quiet() keeps each step's output in build/logs/NAME.log
mkdir -p "$log_dir"
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

work=$out/readme
venv=$out/venv-readme
rm -rf "$work" "$venv"
mkdir -p "$work/src"

# The first line of the first shell block, and the tour: the Python block that starts with the
# import, as tests/python/test_package_tour.py finds it.
"$python" - "$root/README.md" "$work" <<'EOF'
import pathlib
import re
import sys

text = pathlib.Path(sys.argv[1]).read_text(encoding="utf-8")
work = pathlib.Path(sys.argv[2])
first = re.search(r"```sh\n(.*?)\n", text)
tour = re.search(r"```python\n(import quorvale as qv\n.*?)```", text, re.DOTALL)
if first is None or tour is None:
    sys.exit("README.md: no first shell command, or no tour that starts with the import")
(work / "install.sh").write_text(first.group(1) + "\n", encoding="utf-8")
(work / "tour.py").write_text(tour.group(1), encoding="utf-8")
EOF

# The checkout as git sees it (tracked and new files, nothing it ignores, such as build/);
# without git, everything but build/.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z --cached --others --exclude-standard |
        tar -C "$root" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$work/src" -xf -
else
    tar -C "$root" --exclude=./build -cf - . | tar -C "$work/src" -xf -
fi

quiet readme-venv "$python" -m venv "$venv"
# As a user with the environment activated: its pip and python come first.
export PATH="$venv/bin:$PATH" VIRTUAL_ENV=$venv MPLBACKEND=Agg
(cd "$work/src" && quiet readme-install bash -e "$work/install.sh")
(cd "$work/src" && quiet readme-tour python "$work/tour.py")
echo "the README's first command and tour ran: $(cd "$work" && python -m quorvale --version)," \
    "$(wc -l <"$work/tour.py") lines of tour"
