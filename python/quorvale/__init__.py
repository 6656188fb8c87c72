"""Read and write binary transport-network files, with columns as NumPy arrays."""

from . import _quorvale  # noqa: F401  (the native core)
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
