"""Optional dependencies: imported on first use, with a clear message when an extra is missing."""

from __future__ import annotations

import importlib
from types import ModuleType


def import_optional(module: str, extra: str) -> ModuleType:
    """Import ``module``, or raise ImportError naming the extra that provides it.

    >>> import_optional("math", "none").sqrt(4.0)
    2.0
    """
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(
            f"{module} is needed for this; install it with: pip install 'quorvale[{extra}]'"
        ) from error
