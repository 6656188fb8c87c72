"""Writing over an existing file: all or nothing, permission bits kept, special files refused."""

from __future__ import annotations

import os
import pathlib
import random
import re
import stat
import subprocess
import sys
import threading
import time

import pytest
import quorvale as qv
from quorvale import QuorvaleIoError, _arrow, _atomic

if os.name == "posix":
    import fcntl

posix_only = pytest.mark.skipif(os.name != "posix", reason="POSIX file modes and FIFOs")


def small(run_id: str = "new") -> qv.Network:
    return qv.Network({"N": [1, 2]}, {"A": [1], "B": [2]}, {"run_id": run_id})


@pytest.fixture
def old_file(tmp_path):
    path = tmp_path / "net.qvn"
    small("old").write(path)
    return path


def entries(folder):
    return sorted(p.name for p in folder.iterdir())


def failing_midway(real):
    """A writer that writes part of the file to its target, then fails."""

    def write(target, **kwargs):
        data = real(None, **kwargs)
        with open(target, "wb") as stream:
            stream.write(data[: len(data) // 2])
        raise OSError(28, "No space left on device")

    return write


def test_a_failed_write_keeps_the_old_file_and_leaves_nothing_behind(old_file, monkeypatch):
    before = old_file.read_bytes()
    monkeypatch.setattr(_arrow, "write", failing_midway(_arrow.write))
    with pytest.raises(OSError, match="No space left"):
        small().write(old_file)
    assert old_file.read_bytes() == before
    assert entries(old_file.parent) == ["net.qvn"]


def test_an_interrupt_leaves_nothing_behind(tmp_path, monkeypatch):
    def interrupted(target, **kwargs):
        open(target, "wb").close()
        raise KeyboardInterrupt

    monkeypatch.setattr(_arrow, "write", interrupted)
    with pytest.raises(KeyboardInterrupt):
        small().write(tmp_path / "new.qvn")
    assert entries(tmp_path) == []


def test_without_atomic_a_failed_write_is_left_as_the_writer_left_it(old_file, monkeypatch):
    whole = len(small().to_bytes())
    monkeypatch.setattr(_arrow, "write", failing_midway(_arrow.write))
    with pytest.raises(OSError):
        small().write(old_file, atomic=False)
    assert old_file.stat().st_size == whole // 2


def test_success_replaces_the_file(old_file):
    small("new").write(old_file)
    assert qv.read_info(old_file).run_id == "new" and entries(old_file.parent) == ["net.qvn"]


@posix_only
@pytest.mark.parametrize("mode", [0o640, 0o604, 0o644])
def test_permission_bits_are_kept(old_file, mode):
    os.chmod(old_file, mode)
    small().write(old_file)
    assert stat.S_IMODE(old_file.stat().st_mode) == mode
    assert qv.read_info(old_file).run_id == "new"


@posix_only
def test_a_new_file_gets_the_default_permissions(tmp_path):
    mask = os.umask(0o027)
    try:
        small().write(tmp_path / "new.qvn")
    finally:
        os.umask(mask)
    assert stat.S_IMODE((tmp_path / "new.qvn").stat().st_mode) == 0o640


@posix_only
def test_a_symbolic_link_stays_a_link(old_file):
    link = old_file.parent / "link.qvn"
    link.symlink_to(old_file.name)
    small().write(link)
    assert link.is_symlink() and qv.read_info(old_file).run_id == "new"


@posix_only
def test_a_fifo_is_refused_atomically_and_written_in_place(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="not a regular file.*atomic=False"):
        small().write(fifo)
    assert entries(tmp_path) == ["pipe"]
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    small().write(fifo, atomic=False)
    reader.join(timeout=30)
    assert received == [small().to_bytes()]


def refuse(*args, **kwargs):
    raise PermissionError(13, "Permission denied")


def no_space(*args, **kwargs):
    raise OSError(28, "No space left on device")


# Each step of the package's own file work, failing: (what fails, how, the OSError's class).
FILE_WORK_FAILURES = [
    (
        "a missing folder",
        lambda path, patch: path.parent / "missing" / "net.qvn",
        FileNotFoundError,
    ),
    ("a folder in the way", lambda path, patch: path.parent, IsADirectoryError),
    ("the move", lambda path, patch: patch.setattr(_atomic.os, "replace", refuse), PermissionError),
    ("the flush", lambda path, patch: patch.setattr(_atomic.os, "fsync", no_space), OSError),
    ("the bits", lambda path, patch: patch.setattr(_atomic.os, "chmod", refuse), PermissionError),
]


@pytest.mark.parametrize(
    ("step", "make", "cause"), FILE_WORK_FAILURES, ids=[row[0] for row in FILE_WORK_FAILURES]
)
def test_a_failure_of_the_file_work_is_a_quorvale_io_error_naming_the_path(
    old_file, monkeypatch, step, make, cause
):
    changed = make(old_file, monkeypatch)
    target = changed if isinstance(changed, os.PathLike) else old_file
    before = old_file.read_bytes()
    with pytest.raises(QuorvaleIoError) as caught:
        small().write(target)
    error = caught.value
    assert type(error.__cause__) is cause
    assert str(error).startswith(f"{target}: I/O error: ")
    assert (error.kind, error.offset) == ("io", None)
    assert old_file.read_bytes() == before and entries(old_file.parent) == ["net.qvn"]


def test_without_atomic_the_core_s_io_error_names_the_path_too(tmp_path):
    target = tmp_path / "missing" / "net.qvn"
    for atomic in (True, False):
        with pytest.raises(QuorvaleIoError, match=re.escape(str(target))):
            small().write(target, atomic=atomic)


@posix_only
@pytest.mark.parametrize("mode", [0o444, 0o400, 0o555])
def test_a_read_only_file_is_refused_and_kept(old_file, mode):
    # The owner may not write it: refused as open(path, "w") refuses it, for root as well, whom
    # the system would let write (the owner's write bit decides for the superuser).
    os.chmod(old_file, mode)
    before = old_file.read_bytes()
    with pytest.raises(QuorvaleIoError, match="read-only") as caught:
        small().write(old_file)
    assert isinstance(caught.value.__cause__, PermissionError)
    assert caught.value.__cause__.filename == str(old_file)
    assert str(caught.value).startswith(f"{old_file}: ")
    assert old_file.read_bytes() == before and entries(old_file.parent) == ["net.qvn"]
    assert stat.S_IMODE(old_file.stat().st_mode) == mode


@posix_only
@pytest.mark.skipif(
    not hasattr(os, "geteuid") or os.geteuid() != 0, reason="the superuser's own rule"
)
def test_the_superuser_writes_over_a_file_its_owner_may_write(old_file):
    os.chmod(old_file, 0o600)
    os.chown(old_file, 12345, 12345)  # another user's file: open(path, "w") works for root
    small().write(old_file)
    assert qv.read_info(old_file).run_id == "new"


# ------------------------------------------------------------------ temporaries and kills
linux_only = pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="unnamed files (O_TMPFILE) are Linux's"
)


@pytest.mark.parametrize("unnamed", [True, False], ids=["unnamed file", "named temporary"])
@pytest.mark.parametrize("length", [1, 200, 238, 255])
def test_a_name_of_any_legal_length_is_written_atomically(tmp_path, monkeypatch, length, unnamed):
    if not unnamed:
        monkeypatch.delattr(_atomic.os, "O_TMPFILE", raising=False)
    target = tmp_path / ("n" * (length - 4) + ".qvn" if length > 4 else "n")
    small("old").write(target)
    small("new").write(target)
    assert qv.read_info(target).run_id == "new" and entries(tmp_path) == [target.name]


def test_a_long_name_of_many_byte_characters_gets_a_temporary_name_that_fits(tmp_path):
    target = str(tmp_path / ("é" * 127))  # 254 bytes
    name = os.path.basename(_atomic.temporary_name(target))
    assert len(os.fsencode(name)) <= 255
    name.encode("utf-8")  # cut between characters, not inside one


def dead_pid() -> int:
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@posix_only
def test_the_next_write_removes_what_killed_writes_of_that_target_left_and_only_that(tmp_path):
    target = str(tmp_path / "net.qvn")
    dead = dead_pid()
    stale_file = _atomic.temporary_name(target, pid=dead)
    stale_folder = _atomic.temporary_name(target, pid=dead)
    open(stale_file, "wb").close()
    os.mkdir(stale_folder)
    open(os.path.join(stale_folder, "part.csv"), "w").close()
    # A live writer: this process's own temporary, and a dead process's that is locked (as a
    # writer on another machine sharing the folder holds it).
    live = _atomic.temporary_name(target)
    locked = _atomic.temporary_name(target, pid=dead)
    other_target = _atomic.temporary_name(str(tmp_path / "other.qvn"), pid=dead)
    for name in (live, locked, other_target):
        open(name, "wb").close()
    holder = os.open(locked, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    try:
        small().write(target)
    finally:
        os.close(holder)
    left = {os.path.basename(n) for n in (live, locked, other_target)}
    assert set(entries(tmp_path)) == left | {"net.qvn"}


KILLED_WRITER = r"""
import sys
import numpy as np
import quorvale as qv

path = sys.argv[1]
rows = 400_000
net = qv.Network(
    {"N": np.arange(1, rows + 1), "X": np.random.default_rng(1).random(rows)},
    {"A": np.arange(1, rows), "B": np.arange(2, rows + 1), "NAME": ["street"] * (rows - 1)},
)
print("ready", flush=True)
while True:
    net.write(path, threads=1)
"""


@linux_only
def test_a_write_killed_at_any_moment_leaves_no_file_behind(tmp_path):
    target = tmp_path / "big.qvn"
    rng = random.Random(2024)
    for _ in range(20):
        child = subprocess.Popen(
            [sys.executable, "-c", KILLED_WRITER, str(target)], stdout=subprocess.PIPE
        )
        assert child.stdout is not None and child.stdout.readline() == b"ready\n"
        time.sleep(rng.uniform(0.0, 0.6))  # somewhere in one of the writes, not a time check
        child.kill()
        child.wait()
        child.stdout.close()
        assert entries(tmp_path) in ([], ["big.qvn"])
    if target.exists():
        assert qv.read_info(target).link_row_count == 399_999


@pytest.mark.parametrize("swap", [True, False], ids=["swapped in one step", "moved aside"])
def test_a_folder_is_replaced_whole_or_not_at_all(tmp_path, monkeypatch, swap):
    if not swap:
        monkeypatch.setattr(_atomic, "_exchange", lambda first, second: False)
    target = tmp_path / "tables"

    def write(names):
        def fill(folder):
            for name in names:
                (pathlib.Path(folder) / name).write_text(name)
            if "fail" in names:
                raise OSError(28, "No space left on device")

        return fill

    _atomic.replace_directory_atomically(target, write(["a.csv", "b.csv"]))
    with pytest.raises(OSError, match="No space"):
        _atomic.replace_directory_atomically(target, write(["c.csv", "fail"]))
    assert entries(target) == ["a.csv", "b.csv"] and entries(tmp_path) == ["tables"]
    _atomic.replace_directory_atomically(target, write(["c.csv"]))
    assert entries(target) == ["c.csv"] and entries(tmp_path) == ["tables"]
    (tmp_path / "file").write_text("")
    with pytest.raises(QuorvaleIoError, match="file: I/O error: Not a directory"):
        _atomic.replace_directory_atomically(tmp_path / "file", write([]))
