"""The header of a network: banner, run identifier, zone count and driving side."""

from __future__ import annotations

import numbers
from collections.abc import Mapping
from dataclasses import dataclass, field, fields
from typing import Any

import numpy as np

from ._errors import explain_banner
from ._quorvale import _NetworkCore

# The writer's own defaults, asked of the core so that they never drift apart.
_DEFAULTS = _NetworkCore.validate_schema([], [])
DEFAULT_BANNER: str = _DEFAULTS.banner
DEFAULT_RUN_ID: str = _DEFAULTS.run_id


@dataclass(frozen=True)
class Header:
    """The header values of a network.

    ``banner`` names the program that wrote the file and must begin with ``NET``;
    ``run_id`` names the run; ``zones`` is the zone count (0 to 4294967295);
    ``left_drive`` tells whether traffic keeps left. Missing values take the defaults
    that the writer uses: banner ``"NET PGM=QUORVALE VER=0.2.1"``, run id ``"QUORVALE"``,
    zones 0, right-hand driving. The values are checked when the header is made: a banner
    that does not begin with ``NET`` raises ``QuorvaleParseError`` (kind ``invalid_banner``).

    The file keeps a banner without its trailing blanks and NULs, and a run id without
    trailing NULs and without a leading ``"ID="``.

    >>> Header(run_id="base 2030", zones=120)
    Header(banner='NET PGM=QUORVALE VER=0.2.1', run_id='base 2030', zones=120, left_drive=False)
    >>> import dataclasses
    >>> dataclasses.replace(Header(), left_drive=True).left_drive
    True
    """

    banner: str = field(default=DEFAULT_BANNER)
    run_id: str = field(default=DEFAULT_RUN_ID)
    zones: int = 0
    left_drive: bool = False

    def __post_init__(self) -> None:
        if isinstance(self.zones, numbers.Integral) and not isinstance(self.zones, bool):
            object.__setattr__(self, "zones", int(self.zones))
        else:
            raise TypeError(f"zones must be an integer, not {type(self.zones).__name__}")
        if isinstance(self.left_drive, (bool, np.bool_)):
            object.__setattr__(self, "left_drive", bool(self.left_drive))
        else:
            raise TypeError(f"left_drive must be True or False, not {self.left_drive!r}")
        for name in ("banner", "run_id"):
            if not isinstance(getattr(self, name), str):
                raise TypeError(f"{name} must be a str, not {type(getattr(self, name)).__name__}")
        # The core checks the banner rule and the zone range exactly as a write would; its
        # banner error gains the rule and the banner given.
        try:
            _NetworkCore.validate_schema(
                [],
                [],
                banner=self.banner,
                run_id=self.run_id,
                zones=self.zones,
                left_drive=self.left_drive,
            )
        except Exception as error:
            explain_banner(error, self.banner)
            raise

    @classmethod
    def of(cls, value: Header | Mapping[str, Any] | None) -> Header:
        """A header from a ``Header``, a mapping of some of its fields, or ``None``.

        >>> Header.of({"zones": 3}).zones
        3
        """
        if value is None:
            return cls()
        if isinstance(value, Header):
            return value
        if isinstance(value, Mapping):
            known = {f.name for f in fields(cls)}
            unknown = sorted(str(key) for key in value if key not in known)
            if unknown:
                raise TypeError(
                    f"unknown header value {unknown[0]!r}; a header has {', '.join(sorted(known))}"
                )
            return cls(**value)
        raise TypeError(f"header must be a Header, a mapping or None, not {type(value).__name__}")
