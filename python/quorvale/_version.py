"""The package's version, from one source: the installed package's metadata (pyproject.toml)."""

from __future__ import annotations

import importlib.metadata


def _installed_version() -> str:
    try:
        return importlib.metadata.version("quorvale")
    except importlib.metadata.PackageNotFoundError:  # imported from a tree that pip never built
        return "0+unknown"


VERSION = _installed_version()
