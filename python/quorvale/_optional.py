"""Optional dependencies: imported on first use, with a clear message when an extra is missing."""

from __future__ import annotations

import importlib
import importlib.metadata
import re
from types import ModuleType

_EXTRA_MARKER = re.compile(r"""extra\s*==\s*["']([^"']+)["']""")
_NAME = re.compile(r"[A-Za-z0-9._-]+(\[[^\]]*\])?")


def packages_of(extra: str) -> list[str]:
    """The packages an extra installs, by name, as the installed package's metadata lists them.

    >>> packages_of("graph")
    ['networkx', 'scipy']
    """
    try:
        requirements = importlib.metadata.requires("quorvale") or []
    except importlib.metadata.PackageNotFoundError:
        return []
    names = []
    for requirement in requirements:
        spec, _, marker = requirement.partition(";")
        found = _EXTRA_MARKER.search(marker)
        name = _NAME.match(spec.strip())
        if found and found.group(1) == extra and name:
            names.append(name.group(0))
    return names


def install_hint(extra: str) -> str:
    """How to install an extra, in a way that works from a checkout of the source.

    The package is built from its source: ``pip install 'quorvale[geo]'`` needs a package index
    that holds quorvale, while the extra from the source folder, or its packages by name, work
    from a checkout.
    """
    hint = (
        f"install the {extra!r} extra: pip install '.[{extra}]' in the folder of the quorvale"
        f" source (pip install 'quorvale[{extra}]' where quorvale came from a package index)"
    )
    names = packages_of(extra)
    if names:
        shown = [f"'{name}'" if "[" in name else name for name in names]  # brackets are shell globs
        hint += f", or its packages by name: pip install {' '.join(shown)}"
    return hint


def import_optional(module: str, extra: str) -> ModuleType:
    """Import ``module``, or raise ImportError naming the extra that provides it.

    >>> import_optional("math", "none").sqrt(4.0)
    2.0
    """
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"{module} is needed for this; {install_hint(extra)}") from error
