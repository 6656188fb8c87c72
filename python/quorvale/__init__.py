"""Read and write binary transport-network files, with columns as NumPy arrays."""

from . import _quorvale
from ._quorvale import *  # noqa: F401,F403
from ._quorvale import (
    FieldDef,
    NetworkInfoResult,
    NetworkSchemaResult,
    QuorvaleError,
    QuorvaleIoError,
    QuorvaleParseError,
    QuorvaleValidationError,
    TableSchema,
)

__all__ = [
    "QuorvaleError",
    "QuorvaleIoError",
    "QuorvaleParseError",
    "QuorvaleValidationError",
    "FieldDef",
    "TableSchema",
    "NetworkSchemaResult",
    "NetworkInfoResult",
]
