"""Reads and writes run in memory in proportion to what they handle.

Each case runs in a child process whose address space may grow by 1 GiB at most, so a call that
reserves or keeps more than that ends in MemoryError there instead of slowing the test machine.
"""

from __future__ import annotations

import subprocess
import sys

import pytest
from conftest import network

pytestmark = pytest.mark.skipif(
    sys.platform != "linux", reason="needs /proc and an address-space limit"
)

LIMIT = """
import os, resource, sys
import numpy as np
from quorvale._quorvale import QuorvaleError, _NetworkCore

page = os.sysconf("SC_PAGE_SIZE")
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * page
limit = mapped + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
"""

READ = """
try:
    _NetworkCore.open(sys.argv[1])
except QuorvaleError as e:
    print(e.kind, e, sep="\\n")
except MemoryError:
    print("MemoryError")
else:
    print("no error")
"""


def run_in_child(code: str, path) -> list[str]:
    done = subprocess.run(
        [sys.executable, "-c", LIMIT + code, str(path)],
        check=False,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


# 100,000 rows of 2 bytes where PAR declares none, against 4,000 attribute fields: keeping the
# rows would take 100,000 x 4,000 x 8 bytes.
ROWS_PAST_THE_COUNT = network(
    b"\x01\x01" * 100_000,
    par=b"PAR Zones=0 Nodes=1 Links=0 NodeRecs=0\0",
    nvr=b"NVR 4001\0N\0" + b"x\0" * 4_000,
)

# 100,000 attribute fields, 1,048,576 rows declared and a NOD body of 1 MiB of zero bytes, whose
# first identifier is 0: reserving min(rows, body bytes) values per field would take 800 GB.
COUNT_TIMES_FIELDS = network(
    bytes(1 << 20),
    par=b"PAR Zones=0 Nodes=0 Links=0 NodeRecs=1048576\0",
    nvr=b"NVR 100001\0N\0" + b"x\0" * 100_000,
)


@pytest.mark.parametrize(
    "data, kind, message",
    [
        (
            ROWS_PAST_THE_COUNT,
            "row_count_mismatch",
            "NOD row count mismatch: expected 0, got 100000",
        ),
        (
            COUNT_TIMES_FIELDS,
            "invalid_structural_id",
            'invalid structural ID in "N": value 0 must be greater than 0',
        ),
    ],
    ids=["rows_past_the_count", "count_times_fields"],
)
def test_hostile_counts_end_in_their_error_within_bounded_memory(tmp_path, data, kind, message):
    path = tmp_path / "hostile.qvn"
    path.write_bytes(data)
    assert run_in_child(READ, path) == [kind, message]


# 100,000 nodes without fields and 20,000 link fields without links: sizing the byte target by
# all rows times all fields would reserve 6 GB for a file of 0.7 MB.
WIDE_EMPTY_LINKS = """
fields = [(f"f{i}", "numeric") for i in range(20_000)]
parts = dict(
    node_ids=np.arange(1, 100_001, dtype=np.int32),
    node_fields=[],
    node_columns=[],
    link_a=np.zeros(0, dtype=np.int32),
    link_b=np.zeros(0, dtype=np.int32),
    link_fields=fields,
    link_columns=[np.zeros(0)] * len(fields),
    speed_table=np.zeros((9, 99)),
    capacity_table=np.zeros((9, 99)),
)
try:
    _NetworkCore.write_from_parts(sys.argv[1], **parts)
    with open(sys.argv[1], "rb") as f:
        written = f.read()
    print(_NetworkCore.to_bytes_from_parts(**parts) == written)
    print(_NetworkCore.open(sys.argv[1]).to_bytes() == written)
except MemoryError:
    print("MemoryError")
"""


def test_byte_target_of_many_fields_on_an_empty_table(tmp_path):
    assert run_in_child(WIDE_EMPTY_LINKS, tmp_path / "wide.qvn") == ["True", "True"]
