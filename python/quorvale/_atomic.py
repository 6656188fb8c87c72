"""Replacing a file or a folder atomically: write beside it, then move the complete result over it.

Where the system can (Linux, on file systems with ``O_TMPFILE``), a file is written into an
unnamed file that is given a name only once it is complete, so that a process killed while it
writes leaves nothing behind. Elsewhere the new file has a temporary name from the start:
``.<name>.<hash of the name>.<process id>.<random>.tmp``, which fits beside any legal name.
Each write of a target first removes what earlier writes of that target left when they were
killed: the temporaries whose process has ended and which no process holds locked; a live
writer locks its temporary for as long as it exists.
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import os
import re
import secrets
import shutil
import stat
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass

from ._errors import io_error

# The longest name a file system takes (in bytes on POSIX systems, in characters on Windows),
# and the part of the target's name that a temporary name keeps to leave room for the rest.
_NAME_LIMIT = 255
_KEPT_NAME_BYTES = 180
_SUFFIX = ".tmp"
_TEMPORARY = re.compile(
    r"\.(?P<key>[0-9a-f]{16})\.(?P<pid>[0-9]+)\.[0-9a-f]{12}\.tmp(-journal|-wal|-shm)?\Z"
)
# File systems (by device number) where an unnamed file could not be given a name: written with
# a named temporary from then on, in this process.
_NO_NAMING: set[int] = set()


@contextlib.contextmanager
def _file_work(shown: str) -> Iterator[None]:
    """Raise a failure of the file work inside as ``QuorvaleIoError`` naming ``shown``."""
    try:
        yield
    except OSError as error:
        raise io_error(shown, error) from error


def replace_atomically(
    path: str | os.PathLike[str], write: Callable[[str], object], *, unnamed: bool = True
) -> None:
    """Call ``write`` with a new file's path beside ``path``, then move that file over ``path``.

    Until the move, an existing file at ``path`` stays as it was; if ``write`` (or anything
    before the move) fails, the new file is removed and the error raised. The new file takes
    the permission bits (and, where allowed, the owner) of the file it replaces, or the
    process's default permissions when there was none. A symbolic link at ``path`` is kept:
    the file it points to is the one replaced. ``path`` must be a regular file or not exist;
    pipes and device files cannot be replaced and are refused with ``ValueError``.

    On Linux the path given to ``write`` names an unnamed file (``/proc/self/fd/N``), named
    only when complete; a process killed before then leaves nothing. Elsewhere, or with
    ``unnamed=False`` (for a writer that makes files beside the one it writes, such as a
    database's journal), it is a hidden temporary file beside ``path``; the next write of
    ``path`` removes the ones that killed writes of it left, and their journals.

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
        remove_stale_temporaries(target)
        staged = _stage(target, shown, 0o600 if existing else 0o666, unnamed)
    try:
        write(staged.path)
        with _file_work(shown):
            staged.follow()
            if existing is not None:
                os.chmod(staged.descriptor, stat.S_IMODE(existing.st_mode))
                owner = os.fstat(staged.descriptor)
                if (existing.st_uid, existing.st_gid) != (owner.st_uid, owner.st_gid) and hasattr(
                    os, "chown"
                ):
                    with contextlib.suppress(OSError):
                        os.chown(staged.descriptor, existing.st_uid, existing.st_gid)
            os.fsync(staged.descriptor)
            _commit(staged, target)
    finally:
        staged.discard()
    _sync_directory(os.path.dirname(target))


@dataclass
class _Staged:
    """A new file being written: the path its writer opens, and this process's descriptor of it
    (which holds its lock); ``name`` is its temporary name once it has one."""

    path: str
    descriptor: int
    name: str | None
    unnamed: bool

    def follow(self) -> None:
        """Take the file at the temporary name, where the writer made a new one in place of the
        one it was given (as a writer that removes an empty file first does)."""
        if self.unnamed or self.name is None:
            return
        current = os.stat(self.name)
        held = os.fstat(self.descriptor)
        if (current.st_dev, current.st_ino) != (held.st_dev, held.st_ino):
            descriptor = os.open(self.name, os.O_RDWR | getattr(os, "O_CLOEXEC", 0))
            _lock(descriptor)
            os.close(self.descriptor)
            self.descriptor = descriptor

    def discard(self) -> None:
        """Close the descriptor and remove the temporary name, if the file still has it."""
        if self.descriptor >= 0:
            with contextlib.suppress(OSError):
                os.close(self.descriptor)
            self.descriptor = -1
        if self.name is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.name)
            self.name = None


def _stage(target: str, shown: str, mode: int, unnamed_allowed: bool) -> _Staged:
    """A new, empty file to write ``target``'s content into: unnamed where the system can.

    ``mode`` is the file's permission bits (the umask applies).
    """
    directory = os.path.dirname(target) or "."
    unnamed = getattr(os, "O_TMPFILE", 0)
    if unnamed and unnamed_allowed and os.path.isdir("/proc/self/fd"):
        try:
            device = os.stat(directory).st_dev
            if device not in _NO_NAMING:
                descriptor = os.open(
                    directory, unnamed | os.O_RDWR | getattr(os, "O_CLOEXEC", 0), mode
                )
                _lock(descriptor)
                return _Staged(f"/proc/self/fd/{descriptor}", descriptor, None, True)
        except OSError as error:
            # File systems without unnamed files refuse them with one of these.
            if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL, errno.ENOTSUP):
                raise type(error)(error.errno, error.strerror, shown) from None
    name, descriptor = _create_temporary(target, shown, mode)
    return _Staged(name, descriptor, name, False)


def _commit(staged: _Staged, target: str) -> None:
    """Move the complete file over ``target``: named first if it has no name yet."""
    if staged.unnamed:
        name, _ = _name_unnamed(staged, target)
        staged.name = name
    assert staged.name is not None
    if os.name == "nt":
        # Windows moves no file that is open.
        os.close(staged.descriptor)
        staged.descriptor = -1
    os.replace(staged.name, target)
    staged.name = None


def _name_unnamed(staged: _Staged, target: str) -> tuple[str, bool]:
    """Give the unnamed file a temporary name beside ``target``; copy it into a named temporary
    where the system will not name it (a sandbox's ``/proc``, a user without the right)."""
    for _ in range(100):
        name = temporary_name(target)
        try:
            _link_descriptor(staged.descriptor, name)
        except FileExistsError:
            continue
        except OSError:
            break
        return name, True
    _NO_NAMING.add(os.fstat(staged.descriptor).st_dev)
    name, descriptor = _create_temporary(target, target, 0o600)
    try:
        os.chmod(descriptor, stat.S_IMODE(os.fstat(staged.descriptor).st_mode))
        offset, size = 0, os.fstat(staged.descriptor).st_size
        while offset < size:
            chunk = os.pread(staged.descriptor, min(1 << 24, size - offset), offset)
            if not chunk:
                break
            offset += os.write(descriptor, chunk)
        os.fsync(descriptor)
    except BaseException:
        os.close(descriptor)
        with contextlib.suppress(OSError):
            os.unlink(name)
        raise
    os.close(staged.descriptor)
    staged.descriptor = descriptor
    return name, False


def _link_descriptor(descriptor: int, name: str) -> None:
    """Give the open unnamed file ``descriptor`` the name ``name``."""
    try:
        os.link(f"/proc/self/fd/{descriptor}", name, follow_symlinks=True)
        return
    except FileExistsError:
        raise
    except OSError as error:
        refused = error
    # Where /proc's links cross a mount of their own, name the descriptor itself (a right of
    # the superuser's).
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, at_empty_path = -100, 0x1000
    if libc.linkat(descriptor, b"", at_fdcwd, os.fsencode(name), at_empty_path) != 0:
        code = ctypes.get_errno()
        if code == errno.EEXIST:
            raise FileExistsError(code, os.strerror(code), name)
        raise refused


def temporary_name(target: str, pid: int | None = None) -> str:
    """A new temporary name beside ``target``, for the process ``pid`` (this one by default).

    The name keeps the start of the target's name (at most 180 bytes of it), so that it fits
    beside a name of any legal length, and a hash of the whole name, which tells the
    temporaries of one target from another's.

    >>> import re
    >>> name = temporary_name("/data/run.qvn", pid=42)
    >>> re.sub("[0-9a-f]{12}.tmp$", "…", name)
    '/data/.run.qvn.a6bbe3df6ac1b6e7.42.…'
    """
    directory, base = os.path.split(target)
    kept = os.fsencode(base)[:_KEPT_NAME_BYTES]
    while kept:  # not in the middle of a character
        try:
            kept.decode("utf-8")
            break
        except UnicodeDecodeError:
            kept = kept[:-1]
    prefix = os.fsdecode(kept) if kept else os.fsdecode(os.fsencode(base)[:_KEPT_NAME_BYTES])
    key = _key(base)
    name = f".{prefix}.{key}.{os.getpid() if pid is None else pid}.{secrets.token_hex(6)}{_SUFFIX}"
    return os.path.join(directory, name)


def _key(base: str) -> str:
    return hashlib.sha256(os.fsencode(base)).hexdigest()[:16]


def _create_temporary(target: str, shown: str, mode: int) -> tuple[str, int]:
    """Create a new, empty temporary file beside ``target``, locked; its name and descriptor."""
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(100):
        name = temporary_name(target)
        try:
            descriptor = os.open(name, flags, mode)
        except FileExistsError:
            continue
        except OSError as error:
            # Name the file the caller asked for, not the temporary one.
            raise type(error)(error.errno, error.strerror, os.fspath(shown)) from None
        _lock(descriptor)
        return name, descriptor
    raise FileExistsError(f"could not create a temporary file beside {os.fspath(shown)}")


def _lock(descriptor: int) -> None:
    """Hold a lock on the open file for as long as it is open: it is in use."""
    if os.name == "posix":
        import fcntl

        with contextlib.suppress(OSError):  # a file system without locks
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)


def remove_stale_temporaries(target: str) -> list[str]:
    """Remove the temporaries that killed writes of ``target`` left beside it; their names.

    A temporary is removed only when the process that made it has ended and no process holds
    it locked; on Windows, where an open file cannot be removed, only when nothing has it open.
    Files and folders of other names, other targets' temporaries included, are kept.
    """
    directory, base = os.path.split(target)
    key = _key(base)
    removed: list[str] = []
    try:
        entries = list(os.scandir(directory or "."))
    except OSError:
        return removed
    for entry in entries:
        match = _TEMPORARY.search(entry.name)
        if match is None or match["key"] != key or not entry.name.startswith("."):
            continue
        if _process_lives(int(match["pid"])):
            continue
        if _remove_if_unlocked(entry.path):
            removed.append(entry.path)
    return removed


def _process_lives(pid: int) -> bool:
    if os.name != "posix":
        return False  # Windows keeps an open file from removal instead
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:  # another user's process
        return True
    return True


def _remove_if_unlocked(path: str) -> bool:
    """Remove a temporary file or folder unless a process holds it locked."""
    try:
        if os.name != "posix":
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
            return True
        import fcntl

        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        status = os.fstat(descriptor)
        if (status.st_dev, status.st_ino) != (os.lstat(path).st_dev, os.lstat(path).st_ino):
            return False
        if stat.S_ISDIR(status.st_mode):
            shutil.rmtree(path)
        else:
            os.unlink(path)
        return True
    except OSError:
        return False
    finally:
        os.close(descriptor)


def replace_directory_atomically(
    path: str | os.PathLike[str], write: Callable[[str], object]
) -> None:
    """Call ``write`` with a new, empty folder beside ``path``, then put it in place of ``path``.

    Until then, an existing folder at ``path`` stays as it was; if ``write`` fails, the new
    folder is removed and the error raised. On Linux the two folders swap in one step; elsewhere
    the old one is moved aside, the new one moved in, and the old one removed. A folder that a
    killed write left is removed by the next write of ``path``. A file at ``path`` is refused.

    >>> import os, tempfile
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     out = os.path.join(folder, "tables")
    ...     write = lambda new: open(os.path.join(new, "a.csv"), "w").close()
    ...     replace_directory_atomically(out, write)
    ...     os.listdir(out)
    ['a.csv']
    """
    shown = os.fsdecode(os.fspath(path))
    with _file_work(shown):
        target = os.path.realpath(path)
        exists = os.path.lexists(target)
        if exists and not os.path.isdir(target):
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), shown)
        remove_stale_temporaries(target)
        for _ in range(100):
            temporary = temporary_name(target)
            try:
                os.mkdir(temporary, 0o777)
                break
            except FileExistsError:
                continue
            except OSError as error:
                raise type(error)(error.errno, error.strerror, shown) from None
        else:
            raise FileExistsError(f"could not create a temporary folder beside {shown}")
        lock = _lock_folder(temporary)
    try:
        write(temporary)
        with _file_work(shown):
            if not exists:
                os.rename(temporary, target)
            elif not _exchange(temporary, target):
                # Not a temporary's name: a kill between the two moves leaves the old folder
                # here, for the user to find, and no later write removes it.
                aside = temporary_name(target)[: -len(_SUFFIX)] + ".old"
                os.rename(target, aside)
                try:
                    os.rename(temporary, target)
                except BaseException:
                    os.rename(aside, target)
                    raise
                temporary = aside
            _sync_directory(os.path.dirname(target))
    finally:
        if lock >= 0:
            os.close(lock)
        with contextlib.suppress(OSError):
            shutil.rmtree(temporary)


def _lock_folder(path: str) -> int:
    if os.name != "posix":
        return -1
    try:
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return -1
    _lock(descriptor)
    return descriptor


def _exchange(first: str, second: str) -> bool:
    """Swap two paths in one step where the system can (Linux's ``renameat2``)."""
    if not sys.platform.startswith("linux"):
        return False
    import ctypes

    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    at_fdcwd, rename_exchange = -100, 2
    done = renameat2(at_fdcwd, os.fsencode(first), at_fdcwd, os.fsencode(second), rename_exchange)
    return bool(done == 0)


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
