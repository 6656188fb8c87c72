"""Peak memory and time of reading and writing inputs built to make the core allocate far more
than their size: rows past the declared count, counts times fields, rows that carry only their
identifiers, and a byte target for many fields on an empty table.  Each case runs in a child
process of its own, which reports its peak resident memory (ru_maxrss) and its address-space
size after the call, or the error it ended in.

    python bench/bench_hostile_memory.py
"""

from __future__ import annotations

import struct
import subprocess
import sys
import tempfile
from pathlib import Path

BANNER = b"NET PGM=QUORVALE VER=0.2.1\n\0"
TABLE = b"\x0b\x00\x20\x80\xc0\x7b\x83\x00\x7b\x83\x00"


def rec(payload: bytes) -> bytes:
    return struct.pack("<I", len(payload) + 4) + payload


def network(nod_body: bytes, node_recs: int, node_fields: int) -> bytes:
    par = f"PAR Zones=0 Nodes=1 Links=0 NodeRecs={node_recs}\0".encode()
    nvr = f"NVR {node_fields + 1}\0N\0".encode() + b"x\0" * node_fields
    payloads = [
        BANNER,
        b"ID=QUORVALE\0",
        par,
        b"SPD\0" + TABLE,
        b"CAP\0" + TABLE,
        nvr,
        b"LVR 2\0A\0B\0",
        b"NOD\0" + nod_body,
        b"LNK\0",
        b"END\0",
    ]
    return b"".join(rec(p) for p in payloads)


CASES = {
    # PAR declares no rows; 100,000 rows of 2 bytes against 4,000 fields.
    "rows past the count": network(b"\x01\x01" * 100_000, 0, 4_000),
    # 100,000 fields, 2^20 rows declared, a body of 1 MiB of zero bytes.
    "count times fields": network(bytes(1 << 20), 1 << 20, 100_000),
    # A valid file: 10,000 rows that carry only their identifiers, 10,000 fields.
    "defaults only (valid)": network(
        b"".join(b"\x01" + bytes([1 + i % 71]) for i in range(10_000)), 10_000, 10_000
    ),
}

READ = """
import resource, sys, time
from quorvale._quorvale import QuorvaleError, _NetworkCore
start = time.perf_counter()
try:
    _NetworkCore.open(sys.argv[1])
    outcome = "read"
except QuorvaleError as e:
    outcome = e.kind
except MemoryError:
    outcome = "MemoryError"
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"{outcome:>22} {seconds:7.2f} s  peak {peak:8.0f} MiB")
"""

TO_BYTES = """
import resource, sys, time
import numpy as np
from quorvale._quorvale import _NetworkCore
fields = [(f"f{i}", "numeric") for i in range(100_000)]
empty = np.zeros(0)
table = np.zeros((9, 99))
ids = np.arange(1, 100_001, dtype=np.int32)
none = np.zeros(0, dtype=np.int32)
start = time.perf_counter()
try:
    data = _NetworkCore.to_bytes_from_parts(
        ids, [], [], none, none, fields, [empty] * len(fields), table, table
    )
    outcome = f"{len(data)} bytes"
except MemoryError:
    outcome = "MemoryError"
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"{outcome:>22} {seconds:7.2f} s  peak {peak:8.0f} MiB")
"""


def main() -> None:
    with tempfile.TemporaryDirectory() as scratch:
        for name, data in CASES.items():
            path = Path(scratch) / "case.qvn"
            path.write_bytes(data)
            done = subprocess.run(
                [sys.executable, "-c", READ, str(path)], check=False, capture_output=True, text=True
            )
            print(
                f"read {name:<24} {len(data) / 1024:7.0f} KiB", done.stdout.strip() or done.stderr
            )
        done = subprocess.run(
            [sys.executable, "-c", TO_BYTES], check=False, capture_output=True, text=True
        )
        print(f"to_bytes {'100,000 link fields, no links':<33}", done.stdout.strip() or done.stderr)


if __name__ == "__main__":
    main()
