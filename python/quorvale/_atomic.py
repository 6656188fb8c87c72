"""Replacing a file atomically: write beside it, then move the complete file over it."""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
from collections.abc import Callable


def replace_atomically(path: str | os.PathLike[str], write: Callable[[str], object]) -> None:
    """Call ``write`` with a new file's path beside ``path``, then move that file over ``path``.

    Until the move, an existing file at ``path`` stays as it was; if ``write`` (or anything
    before the move) fails, the new file is removed and the error raised. The new file takes
    the permission bits (and, where allowed, the owner) of the file it replaces, or the
    process's default permissions when there was none. A symbolic link at ``path`` is kept:
    the file it points to is the one replaced. ``path`` must be a regular file or not exist;
    pipes and device files cannot be replaced and are refused with ``ValueError``.
    """
    target = os.path.realpath(path)
    try:
        existing: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        existing = None
    if existing is not None and stat.S_ISDIR(existing.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fspath(path))
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        raise ValueError(
            f"{os.fspath(path)} is not a regular file and cannot be replaced atomically;"
            " write it with atomic=False"
        )
    temporary = _create_beside(target, path, None if existing else 0o666)
    try:
        write(temporary)
        if existing is not None:
            os.chmod(temporary, stat.S_IMODE(existing.st_mode))
            if (existing.st_uid, existing.st_gid) != _owner(temporary) and hasattr(os, "chown"):
                with contextlib.suppress(OSError):
                    os.chown(temporary, existing.st_uid, existing.st_gid)
        _sync_file(temporary)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    _sync_directory(os.path.dirname(target))


def _create_beside(target: str, shown: str | os.PathLike[str], mode: int | None) -> str:
    """Create a new, empty, uniquely named file in the target's directory and return its path.

    A new file is created with ``mode`` (the umask applies), a replacement with 0600 until it
    takes the old file's bits.
    """
    directory, name = os.path.split(target)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(100):
        temporary = os.path.join(directory, f".{name}.{secrets.token_hex(6)}.tmp")
        try:
            descriptor = os.open(temporary, flags, 0o600 if mode is None else mode)
        except FileExistsError:
            continue
        except OSError as error:
            # Name the file the caller asked for, not the temporary one.
            raise type(error)(error.errno, error.strerror, os.fspath(shown)) from None
        os.close(descriptor)
        return temporary
    raise FileExistsError(f"could not create a temporary file beside {os.fspath(shown)}")


def _owner(path: str) -> tuple[int, int]:
    status = os.stat(path)
    return status.st_uid, status.st_gid


def _sync_file(path: str) -> None:
    """Flush the file's data to its disk.

    POSIX systems flush any open file; Windows (``FlushFileBuffers``) only one opened for writing,
    which a read-only file cannot be (nor can Windows move a file over a read-only one).
    """
    descriptor = os.open(path, os.O_RDWR if os.name == "nt" else os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _sync_directory(directory: str) -> None:
    """Make the rename itself durable, where the platform can open a directory."""
    if not hasattr(os, "O_DIRECTORY"):
        return
    with contextlib.suppress(OSError):
        descriptor = os.open(directory or ".", os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
