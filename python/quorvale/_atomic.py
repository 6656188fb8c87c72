"""Replacing a file atomically: write beside it, then move the complete file over it."""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
from collections.abc import Callable, Iterator

from ._errors import io_error


@contextlib.contextmanager
def _file_work(shown: str) -> Iterator[None]:
    """Raise a failure of the file work inside as ``QuorvaleIoError`` naming ``shown``."""
    try:
        yield
    except OSError as error:
        raise io_error(shown, error) from error


def replace_atomically(path: str | os.PathLike[str], write: Callable[[str], object]) -> None:
    """Call ``write`` with a new file's path beside ``path``, then move that file over ``path``.

    Until the move, an existing file at ``path`` stays as it was; if ``write`` (or anything
    before the move) fails, the new file is removed and the error raised. The new file takes
    the permission bits (and, where allowed, the owner) of the file it replaces, or the
    process's default permissions when there was none. A symbolic link at ``path`` is kept:
    the file it points to is the one replaced. ``path`` must be a regular file or not exist;
    pipes and device files cannot be replaced and are refused with ``ValueError``.

    A file the user may not write is refused, as ``open(path, "w")`` would refuse it, and kept
    (see :func:`_may_replace`). Every failure of this file work (the temporary file, its
    permissions, the flush, the move, a folder or a read-only file in the way) raises
    ``QuorvaleIoError`` naming ``path``, with the ``OSError`` as its cause; what ``write``
    raises is raised as it is.
    """
    shown = os.fsdecode(os.fspath(path))
    with _file_work(shown):
        target = os.path.realpath(path)
        try:
            existing: os.stat_result | None = os.stat(target)
        except FileNotFoundError:
            existing = None
        if existing is not None and stat.S_ISDIR(existing.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), shown)
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            raise ValueError(
                f"{shown} is not a regular file and cannot be replaced atomically;"
                " write it with atomic=False"
            )
        if existing is not None and not _may_replace(target, existing):
            raise PermissionError(
                errno.EACCES, f"{os.strerror(errno.EACCES)}: the file is read-only", shown
            )
        temporary = _create_beside(target, shown, None if existing else 0o666)
    try:
        write(temporary)
        with _file_work(shown):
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


def _may_replace(target: str, status: os.stat_result) -> bool:
    """Whether the user may write the file at ``target``, as a plain write over it would ask.

    Where the system refuses the user a write (``os.access``), so does this. The superuser may
    write any file, but a file whose owner may not write it has been made read-only on purpose
    (``chmod a-w``); writing over it is refused for the superuser too, as a careful user expects.
    """
    if not os.access(target, os.W_OK):
        return False
    superuser = hasattr(os, "geteuid") and os.geteuid() == 0
    return not superuser or bool(status.st_mode & stat.S_IWUSR)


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
