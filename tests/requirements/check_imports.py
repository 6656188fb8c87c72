"""Imports each named module and prints one line with their versions.

A library can install and still refuse to import (pyarrow 22 and later beside NumPy 1.x), so each
test environment is checked this way before its tests run.  With ``--all`` a module that does not
import is an error; without it, the line says which are missing and their tests skip.
"""

from __future__ import annotations

import importlib
import sys


def main(argv: list[str]) -> int:
    required = argv[:1] == ["--all"]
    names = argv[1:] if required else argv
    found: list[str] = []
    failed: list[str] = []
    for name in names:
        try:
            module = importlib.import_module(name)
        except Exception as error:  # noqa: BLE001 - any failure to import is reported alike
            failed.append(f"{name}: {type(error).__name__}: {error}")
            found.append(f"no {name}")
        else:
            found.append(f"{name} {getattr(module, '__version__', '')}".strip())
    print(f"CPython {sys.version.split()[0]}, " + ", ".join(found))
    if required and failed:
        print("\n".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
