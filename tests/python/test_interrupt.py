"""Reads and writes blocked on a FIFO end with the exception a signal handler raises.

Each case runs in a child process that blocks in a read or write entry point on a FIFO whose
other end never acts; the test sends SIGINT and expects the child's call to raise promptly.
"""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(
    not hasattr(os, "mkfifo") or not os.path.isdir("/proc/self"), reason="needs FIFOs and /proc"
)

CHILD = r"""
import signal
import sys

import numpy as np
import pyarrow as pa

from quorvale import _arrow
from quorvale._quorvale import NetworkInfoResult, _NetworkCore

call, path, handler = sys.argv[1:]


class Stop(Exception):
    pass


if handler == "second_raises":
    seen = []

    def handle(signum, frame):
        seen.append(signum)
        print("handled", flush=True)
        if len(seen) == 2:
            raise Stop

    signal.signal(signal.SIGINT, handle)

zeros = np.zeros((9, 99))
# Larger than a pipe holds, so that a write blocks while nobody reads.
parts = dict(
    node_ids=np.arange(1, 40001, dtype=np.int32),
    node_fields=[],
    node_columns=[],
    link_a=np.zeros(0, dtype=np.int32),
    link_b=np.zeros(0, dtype=np.int32),
    link_fields=[],
    link_columns=[],
    speed_table=zeros,
    capacity_table=zeros,
)
core = _NetworkCore.from_bytes(_NetworkCore.to_bytes_from_parts(**parts))
calls = {
    "open": lambda: _NetworkCore.open(path),
    "open_fields": lambda: _NetworkCore.open_fields(path, [], []),
    "info_open": lambda: NetworkInfoResult.open(path),
    "write_from_parts": lambda: _NetworkCore.write_from_parts(path, **parts),
    "write": lambda: core.write(path),
    "arrow_read": lambda: _arrow.read(path),
    "arrow_write": lambda: _arrow.write(
        path,
        nodes=pa.table({"N": parts["node_ids"]}),
        links=pa.table({"A": parts["link_a"], "B": parts["link_b"]}),
        speed_table=zeros,
        capacity_table=zeros,
    ),
}
print("ready", flush=True)
try:
    calls[call]()
except BaseException as error:
    print("raised", type(error).__name__, flush=True)
else:
    print("returned", flush=True)
"""

DEADLINE = 30.0


def read_line(proc: subprocess.Popen[bytes], deadline: float) -> str:
    """One line of the child's output, or '' once the child has ended or the deadline passed."""
    assert proc.stdout is not None
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            return ""
        chunk = os.read(proc.stdout.fileno(), 1)
        if not chunk:
            return ""
        line += chunk
    return line.decode().strip()


def wait_until_blocked(pid: int, deadline: float) -> None:
    """Wait until the child's main thread sleeps in a system call (the same one for 0.1 s)."""
    previous = None
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/syscall") as f:
                current = f.read().strip()
        except OSError:
            time.sleep(0.5)  # not readable here: give the child time to reach the call
            return
        if current == previous and not current.startswith("running"):
            return
        previous = current
        time.sleep(0.1)


def run_blocked_child(call: str, fifo: str, handler: str, signals: int) -> list[str]:
    """Start the child, send SIGINT `signals` times while it blocks, return its output lines."""
    deadline = time.monotonic() + DEADLINE
    proc = subprocess.Popen(
        [sys.executable, "-c", CHILD, call, fifo, handler],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        bufsize=0,
    )
    lines = []
    try:
        lines.append(read_line(proc, deadline))
        assert lines == ["ready"], proc.communicate(timeout=DEADLINE)
        for _ in range(signals):
            wait_until_blocked(proc.pid, deadline)
            proc.send_signal(signal.SIGINT)
            lines.append(read_line(proc, deadline))
        while line := read_line(proc, deadline):
            lines.append(line)
        proc.wait(timeout=max(deadline - time.monotonic(), 1.0))
        assert proc.returncode == 0, proc.stderr.read() if proc.stderr else ""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return lines


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "pipe.qvn"
    os.mkfifo(path)
    peers: list[int] = []
    yield path, peers
    for fd in peers:
        os.close(fd)


# (call, the other end of the FIFO: none, a writer that sends nothing, or a reader that takes
# nothing; the call blocks in open, read and write respectively)
BLOCKED_CALLS = [
    ("open", "none"),
    ("open_fields", "idle_writer"),
    ("info_open", "none"),
    ("info_open", "idle_writer"),
    ("write_from_parts", "none"),
    ("write_from_parts", "idle_reader"),
    ("write", "idle_reader"),
    ("arrow_read", "none"),
    ("arrow_read", "idle_writer"),
    ("arrow_write", "none"),
    ("arrow_write", "idle_reader"),
]


def open_peer(path, peer: str, peers: list[int]) -> None:
    if peer == "idle_writer":
        peers.append(os.open(path, os.O_RDWR))
    elif peer == "idle_reader":
        peers.append(os.open(path, os.O_RDONLY | os.O_NONBLOCK))


@pytest.mark.parametrize(("call", "peer"), BLOCKED_CALLS)
def test_sigint_raises_keyboard_interrupt(fifo, call, peer):
    path, peers = fifo
    open_peer(path, peer, peers)
    assert run_blocked_child(call, str(path), "default", 1) == [
        "ready",
        "raised KeyboardInterrupt",
    ]


@pytest.mark.parametrize(
    ("call", "peer"), [("open", "none"), ("write", "idle_reader"), ("arrow_write", "idle_reader")]
)
def test_a_handler_that_returns_lets_the_call_go_on_and_its_exception_comes_through(
    fifo, call, peer
):
    path, peers = fifo
    open_peer(path, peer, peers)
    # The first handler call returns and the call blocks again; the second raises Stop.
    assert run_blocked_child(call, str(path), "second_raises", 2) == [
        "ready",
        "handled",
        "handled",
        "raised Stop",
    ]


STARTING = r"""
import os
import signal
import sys

first = sys.argv[1]


class CtrlC:
    # Sends the process a SIGINT when it first loads `first`, as a Ctrl-C while it starts.
    def find_spec(self, name, path=None, target=None):
        if name == first:
            sys.meta_path.remove(self)
            os.kill(os.getpid(), signal.SIGINT)
        return None


sys.meta_path.insert(0, CtrlC())
sys.argv = ["quorvale", "info", "missing.qvn"]
from _quorvale_launcher import main

sys.exit(main())
"""


@pytest.mark.parametrize(
    "module", ["numpy", "pyarrow.lib", "pandas", "quorvale._quorvale", "quorvale.cli", "argparse"]
)
def test_ctrl_c_while_the_command_starts_is_one_line(module):
    done = subprocess.run(
        [sys.executable, "-c", STARTING, module], capture_output=True, timeout=120, check=False
    )
    assert (done.returncode, done.stdout, done.stderr) == (130, b"", b"quorvale: interrupted\n")
