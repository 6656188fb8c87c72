"""The quorvale command line: describe, sample, show, convert, compare, check and draw networks.

Run ``quorvale --help`` (or ``python -m quorvale --help``) for the commands. Exit status: 0 on
success, 1 when ``diff`` finds a difference, ``validate`` a finding or ``info`` a file too short
for the rows it declares, 2 on an error (a conflict of ``apply`` included), which is printed as
one line naming the file and the problem. ``quorvale --version`` prints the version.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import json
import multiprocessing
import multiprocessing.connection
import os
import re
import signal
import sys
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any, TypeVar

from . import convert, gmns
from ._apply import apply_changes
from ._demo import demo_network
from ._diff import diff
from ._frames import STRUCTURAL
from ._framing import shortfall as rows_shortfall
from ._info import NetworkInfo
from ._io import read_info, read_network
from ._network import Network, check_table
from ._optional import import_optional
from ._paths import expand_paths
from ._quorvale import FieldDef, QuorvaleIoError
from ._version import VERSION

DEFAULT_DEMO_PATH = "demo.qvn"
# The output suffix of each format when convert writes into a directory (--to).
SUFFIXES = {
    "qvn": "network",
    "parquet": "parquet",
    "csv": "csv",
    "geoparquet": "geoparquet",
    "gpkg": "geopackage",
    "gmns": "gmns",
}


def shown(path: str) -> str:
    r"""A path as messages print it: control characters, line breaks and undecodable bytes
    escaped as Python writes them in a string, so that every message stays one line.

    >>> print(shown("runs/new\nfile\x1b.qvn"))
    runs/new\nfile\x1b.qvn
    """
    if path.isprintable():
        return path
    return "".join(
        char if char.isprintable() else char.encode("unicode_escape", "backslashreplace").decode()
        for char in path
    )


class CommandError(Exception):
    """A failure of one command, with the file it concerns."""

    def __init__(self, path: str, message: str) -> None:
        # The library's own errors may name the file already, or a file in the folder.
        named = shown(path)
        already = message.startswith((f"{named}: ", os.path.join(named, "")))
        super().__init__(message if already else f"{named}: {message}")


def _describe(error: BaseException, path: str | None = None) -> str:
    """The one-line message of an error; ``path``, wherever the error's text names it, shown
    escaped rather than folded into the line."""
    # The package's file errors carry the OSError they come from: its reason is the message.
    cause = error.__cause__ if isinstance(error, QuorvaleIoError) else error
    if isinstance(cause, OSError) and cause.strerror:
        return cause.strerror
    text = str(error).strip() or type(error).__name__
    parts = text.split(path) if path else [text]
    folded = shown(path or "").join(re.sub(r"\s+", " ", part) for part in parts).strip()
    return shown(folded)


class Outputs:
    """The files a command writes, each as it was before the command began, so that an
    interrupt can say which of them it left new (written whole: every output is replaced in
    one step) and which as they were."""

    def __init__(self) -> None:
        self.before: dict[str, tuple[int, int, int] | None] = {}

    def watch(self, *paths: str) -> None:
        for path in paths:
            self.before.setdefault(path, _identity(path))

    def written(self) -> list[str]:
        return [path for path, was in self.before.items() if _identity(path) != was]


def _identity(path: str) -> tuple[int, int, int] | None:
    # A replaced file is a new file: its inode changes, whatever its size or time.
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino, status.st_mtime_ns


def interrupted(outputs: Outputs) -> str:
    """What an interrupt leaves: "interrupted" when nothing new was written, else which
    outputs were written in full before it came."""
    written = outputs.written()
    if not written:
        return "interrupted"
    if len(written) > 3:
        where = os.path.dirname(written[0]) or "."
        return (
            f"interrupted; {len(written)} of {len(outputs.before)} outputs in {shown(where)}"
            " were written in full before it"
        )
    return f"interrupted; written in full before it: {', '.join(map(shown, written))}"


@contextlib.contextmanager
def concerning(path: str) -> Iterator[None]:
    """Report any failure inside as a CommandError naming ``path``."""
    try:
        yield
    except CommandError:
        raise
    except Exception as error:
        raise CommandError(path, _describe(error, path)) from error


def format_of(path: str) -> str:
    if path.lower().endswith(".zip"):
        return "gmns"
    with concerning(path):
        return convert.format_of(path)


@contextlib.contextmanager
def recorded_warnings() -> Iterator[list[str]]:
    """Collect the warnings raised inside as one-line messages, each once, in order."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        messages: list[str] = []
        try:
            yield messages
        finally:
            messages += dict.fromkeys(_describe(Exception(str(w.message))) for w in caught)


def warn_lines(command: str, path: str, messages: Sequence[str]) -> None:
    """Write each warning as one line naming the command and the file it concerns."""
    for message in dict.fromkeys(messages):
        sys.stderr.write(f"quorvale {command}: {shown(path)}: {message}\n")


class Progress:
    """A one-line progress bar on a terminal; silent when the stream is not one."""

    def __init__(self, total: int, stream: IO[str] | None = None, width: int = 24) -> None:
        self.total, self.done, self.width = total, 0, width
        self.stream = sys.stderr if stream is None else stream
        self.shown = self.stream.isatty()

    def step(self, label: str) -> None:
        """Show that the next step, ``label``, begins."""
        self._draw(label)
        self.done += 1

    def advance(self, label: str) -> None:
        """Show that one more step is done, ``label`` being the one that just finished."""
        self.done += 1
        self._draw(label)

    def _draw(self, label: str) -> None:
        if self.shown:
            filled = self.width * self.done // self.total
            bar = "#" * filled + "." * (self.width - filled)
            self.stream.write(f"\r[{bar}] {self.done}/{self.total} {label}\033[K")
            self.stream.flush()

    def close(self) -> None:
        if self.shown:
            self.stream.write(f"\r[{'#' * self.width}] {self.total}/{self.total} done\033[K\n")
            self.stream.flush()


# ---------------------------------------------------------------------------------------- info
def _fields(fields: list[FieldDef]) -> list[dict[str, Any]]:
    return [{"name": f.name, "field_type": f.field_type, "max_size": f.max_size} for f in fields]


def command_info(args: argparse.Namespace, out: IO[str]) -> int:
    with concerning(args.path):
        info = read_info(args.path)
        # The head alone says nothing of the rows: a cut file must not look whole.
        shortfall = rows_shortfall(args.path, info.node_row_count, info.link_row_count)
    status = _write_info(args, info, out)
    if shortfall is not None:
        sys.stderr.write(
            f"quorvale info: {shown(args.path)}: the file is cut short: {shortfall};"
            " the counts above are what its head declares\n"
        )
        return 1
    return status


def _write_info(args: argparse.Namespace, info: NetworkInfo, out: IO[str]) -> int:
    if args.json:
        summary = {
            "path": args.path,
            "banner": info.header.banner,
            "run_id": info.header.run_id,
            "zones": info.header.zones,
            "left_drive": info.header.left_drive,
            "node_row_count": info.node_row_count,
            "link_row_count": info.link_row_count,
            "node_fields": _fields(info.node_fields),
            "link_fields": _fields(info.link_fields),
        }
        out.write(json.dumps(summary, indent=2) + "\n")
        return 0
    lines = [
        f"file:       {shown(args.path)}",
        f"banner:     {info.header.banner}",
        f"run id:     {info.header.run_id}",
        f"zones:      {info.header.zones}",
        f"driving:    {'left' if info.header.left_drive else 'right'}",
        f"node rows:  {info.node_row_count}",
        f"link rows:  {info.link_row_count}",
    ]
    for title, fields in (("node", info.node_fields), ("link", info.link_fields)):
        lines.append(f"{title} fields ({len(fields)}):")
        for field in fields:
            size = "" if field.max_size is None else f" (max {field.max_size} bytes)"
            lines.append(f"  {field.name}: {field.field_type}{size}")
    out.write("\n".join(lines) + "\n")
    return 0


# ---------------------------------------------------------------------------------------- demo
def command_demo(args: argparse.Namespace, out: IO[str]) -> int:
    args.outputs.watch(args.path)
    with concerning(args.path):
        net = demo_network()
        net.write(args.path)
    out.write(
        f"wrote {shown(args.path)}: {len(net.nodes)} nodes, {len(net.links)} links"
        " (a grid of two-way streets, coordinates in metres)\n"
    )
    return 0


# ---------------------------------------------------------------------------------------- head
def command_head(args: argparse.Namespace, out: IO[str]) -> int:
    table = args.table
    listed = [name for item in args.columns or () for name in item.split(",") if name]
    structural = STRUCTURAL[table]
    selection = None if args.columns is None else [n for n in listed if n not in structural]
    with concerning(args.path):
        if table == "nodes":
            net = read_network(args.path, node_columns=selection, link_columns=[])
            frame = net.nodes
        else:
            net = read_network(args.path, node_columns=[], link_columns=selection)
            frame = net.links
    if args.columns is not None:
        shown = [n for n in structural if n not in listed] + list(dict.fromkeys(listed))
        frame = frame[shown]
    out.write(frame.head(args.n).to_string() + "\n")
    return 0


# ------------------------------------------------------------------------------------- convert
GEOMETRY_FORMATS = ("geoparquet", "geopackage")
NO_CRS = "written without a coordinate reference system (give one with --crs, e.g. EPSG:27700)"


def _network_to_file(net: Network[Any], table: str, kind: str, out: str, crs: str | None) -> None:
    if kind == "network":
        net.write(out)
    elif kind == "gmns":
        net.to_gmns(out)
    else:
        convert.write_table(net, out, table, crs=crs)


def read_source(path: str, threads: int | None = None) -> Network[Any]:
    """The network of an input: a folder or zip (GMNS), else a network file."""
    if os.path.isdir(path) or gmns.is_gmns(path):
        return gmns.read_gmns(path)
    return read_network(path, threads=threads)


def is_directory_target(path: str) -> bool:
    """An output that is a directory: one that exists, or a path that ends in a separator."""
    return os.path.isdir(path) or path.endswith(("/", os.sep))


def convert_file(
    source: str, target: str, kind: str, table: str, crs: str | None
) -> tuple[str | None, list[str]]:
    """Convert one network file: None or the one-line message of its failure, and the warnings.

    Runs in a worker process of ``convert`` into a directory: the messages, not the exception
    and the warnings, come back, so that what any library says reaches the user however it
    pickles, and each warning once for all the files.
    """
    failure = None
    with recorded_warnings() as messages:
        try:
            with concerning(source):
                # One decoding thread: the other cores convert other files.
                net = read_source(source, threads=1)
            with concerning(target):
                _network_to_file(net, table, kind, target, crs)
        except CommandError as error:
            failure = str(error)
    return failure, messages


def _targets(sources: Sequence[str], directory: str, kind: str) -> list[tuple[str, str]]:
    """Each input with its output in ``directory``: the input's name with the format's suffix."""
    suffix = next(key for key, value in SUFFIXES.items() if value == kind)
    pairs: list[tuple[str, str]] = []
    claimed: dict[str, str] = {}
    for pattern in sources:
        with concerning(pattern):
            files = [pattern] if gmns.is_gmns(pattern) else expand_paths(pattern)
        for source in files:
            stem = os.path.splitext(os.path.basename(os.path.normpath(source)))[0]
            # A GMNS network is a folder named after its input.
            name = stem if kind == "gmns" else f"{stem}.{suffix}"
            target = os.path.join(directory, name)
            key = os.path.abspath(target)
            if key in claimed:
                raise CommandError(
                    source, f"its output {shown(target)} would also be {shown(claimed[key])}'s"
                )
            if key == os.path.abspath(source):
                raise CommandError(source, "its output would replace it; choose another directory")
            claimed[key] = source
            pairs.append((source, target))
    return pairs


def convert_many(args: argparse.Namespace, out: IO[str]) -> int:
    """Convert each input (files, glob patterns, directories of .qvn files) into a directory,
    on ``--jobs`` processes, with a progress bar on a terminal."""
    *sources, directory = args.files
    to = args.to or "parquet"
    kind = SUFFIXES[to]
    if args.crs is not None and kind not in GEOMETRY_FORMATS:
        raise CommandError(directory, "--crs applies to GeoParquet and GeoPackage output only")
    pairs = _targets(sources, directory, kind)
    args.outputs.watch(*(target for _, target in pairs))
    with concerning(directory):
        os.makedirs(directory, exist_ok=True)
    jobs = min(args.jobs or os.cpu_count() or 1, len(pairs))
    progress = Progress(len(pairs))
    failures: list[str] = []
    notes: list[str] = []
    if jobs == 1:
        for source, target in pairs:
            failure, said = convert_file(source, target, kind, args.table, args.crs)
            failures += [failure] if failure else []
            notes += said
            progress.advance(shown(source))
    else:
        # Fresh interpreters rather than forks of this one, whose threads (pyarrow's, a
        # caller's) a fork would copy in whatever state they are in.
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(
            jobs, mp_context=context, initializer=_worker_start
        ) as pool:
            try:
                # The workers start with Ctrl-C blocked, which they keep: this process alone
                # answers it, in one line, and ends them.
                with _ctrl_c_held():
                    running = {
                        pool.submit(
                            _in_worker, convert_file, source, target, kind, args.table, args.crs
                        ): source
                        for source, target in pairs
                    }
                for finished in concurrent.futures.as_completed(running):
                    source = running[finished]
                    try:
                        failure, said = finished.result()
                    except Exception as error:  # noqa: BLE001  (a worker that died, say)
                        failure, said = f"{shown(source)}: {_describe(error)}", []
                    failures += [failure] if failure else []
                    notes += said
                    progress.advance(shown(source))
            except BaseException:
                # A worker ended midway leaves its output as it was: each is replaced whole.
                workers = list(getattr(pool, "_processes", {}).values())
                for worker in workers:
                    worker.terminate()
                # Each worker's end is read from its sentinel: the pool's own thread may be
                # reaping it meanwhile, which can leave is_alive() saying yes a while longer.
                deadline = time.monotonic() + WORKER_CLEAN_UP_WAIT
                waiting = {worker.sentinel: worker for worker in workers}
                while waiting and (left := deadline - time.monotonic()) > 0:
                    for ended in multiprocessing.connection.wait(list(waiting), left):
                        del waiting[ended]
                for worker in waiting.values():
                    worker.kill()  # stuck: its temporary file is left rather than the command
                pool.shutdown(wait=True, cancel_futures=True)
                raise
    progress.close()
    for failure in sorted(failures):
        sys.stderr.write(f"quorvale convert: {failure}\n")
    if kind in GEOMETRY_FORMATS and args.crs is None:
        notes.append(NO_CRS)
    warn_lines("convert", directory, notes)
    done = len(pairs) - len(failures)
    written = "networks" if kind in ("network", "gmns") else f"{args.table} tables"
    out.write(
        f"wrote the {written} of {done} of {len(pairs)} files to {shown(directory)}"
        f" ({to}, {jobs} process{'es' if jobs > 1 else ''})\n"
    )
    return 2 if failures else 0


# The options that build a network from a GIS layer, by their argparse names.
LAYER_OPTIONS = {name: f"--{name}" for name in ("direction", "tolerance", "a", "b", "n")}


def _layer_options(args: argparse.Namespace) -> list[str]:
    """The layer options given on the command line."""
    return [flag for name, flag in LAYER_OPTIONS.items() if getattr(args, name) is not None]


def layer_network(path: str, args: argparse.Namespace) -> Network[Any]:
    """A network from a GeoPackage or GeoParquet file of lines, with the layer options."""
    given = {name: getattr(args, name) for name in LAYER_OPTIONS}
    return convert.network_from_layers(
        path, **{name: value for name, value in given.items() if value is not None}
    )


T = TypeVar("T")

# How long a worker of ``convert`` told to end may take to remove what it was writing: its
# handler runs once the library call it is in returns.
WORKER_CLEAN_UP_WAIT = 30.0


class _WorkerEnded(SystemExit):
    """Raised in a worker of ``convert`` that was told to end."""


def _worker_start() -> None:
    """In a worker of ``convert``: ended midway, it removes what it was writing, as an error
    would (a temporary file that a writer could not leave unnamed)."""
    signal.signal(signal.SIGTERM, _end_worker)


def _end_worker(signum: int, frame: object) -> None:
    raise _WorkerEnded(128 + signum)


def _in_worker(task: Callable[..., T], *args: Any) -> T:
    """``task(*args)`` in a worker of ``convert``, which leaves once its clean-up has run if it
    is told to end midway: the pool's loop would take the exit for the task's failure and wait
    for more work, and the command would wait for the worker."""
    try:
        return task(*args)
    except _WorkerEnded as ended:
        os._exit(ended.code if isinstance(ended.code, int) else 1)


@contextlib.contextmanager
def _ctrl_c_held() -> Iterator[None]:
    """Hold back SIGINT inside (processes started here inherit that), then take it as usual."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def command_convert(args: argparse.Namespace, out: IO[str]) -> int:
    *sources, target = args.files
    # One network to GMNS: the output is the GMNS folder (or zip) itself.
    to_gmns = args.to == "gmns" and len(sources) == 1
    if (is_directory_target(target) or len(sources) > 1 or to_gmns) and _layer_options(args):
        raise CommandError(target, f"{_layer_options(args)[0]} applies to IN.gpkg OUT.qvn only")
    if is_directory_target(target) and not to_gmns:
        return convert_many(args, out)
    if args.to is not None and not to_gmns:
        raise CommandError(target, "--to applies when the output is a directory")
    kind = "gmns" if to_gmns else format_of(target)
    if len(sources) == 1:
        (source,) = sources
        args.outputs.watch(target)
        if args.crs is not None and kind not in GEOMETRY_FORMATS:
            raise CommandError(target, "--crs applies to GeoParquet and GeoPackage output only")
        layers = (
            kind == "network"
            and not (os.path.isdir(source) or gmns.is_gmns(source))
            and format_of(source) in GEOMETRY_FORMATS
        )
        if not layers and _layer_options(args):
            raise CommandError(source, f"{_layer_options(args)[0]} applies to a GIS layer input")
        with concerning(source):
            net = layer_network(source, args) if layers else read_source(source)
        if layers:
            with concerning(source):
                for table in ("nodes", "links"):
                    check_table(net, table)
            with concerning(target):
                net.write(target)
            out.write(
                f"wrote {shown(target)} from the layers of {shown(source)}:"
                f" {len(net.nodes)} nodes, {len(net.links)} links\n"
            )
            return 0
        with recorded_warnings() as notes, concerning(target):
            _network_to_file(net, args.table, kind, target, args.crs)
        written = "network" if kind in ("network", "gmns") else f"{args.table} table"
        out.write(f"wrote the {written} of {shown(source)} to {shown(target)}\n")
        if kind in GEOMETRY_FORMATS and args.crs is None:
            notes.append(NO_CRS)
        warn_lines("convert", target, notes)
        return 0
    if kind != "network":
        raise CommandError(target, "two tables (nodes, links) convert to a network file (.qvn)")
    args.outputs.watch(target)
    progress = Progress(3)
    tables = []
    for path, table in zip(sources, ("nodes", "links")):
        progress.step(f"reading {shown(path)}")
        with concerning(path):
            tables.append(convert.read_table(path, table))
    with concerning(target):
        net = convert.network_from_tables(tables[0], tables[1])
    # A value the network cannot hold is reported against the input file that holds it.
    for path, table in zip(sources, ("nodes", "links")):
        with concerning(path):
            check_table(net, table)
    progress.step(f"writing {shown(target)}")
    with concerning(target):
        net.write(target)
    progress.close()
    out.write(f"wrote {shown(target)} from {shown(sources[0])} and {shown(sources[1])}\n")
    return 0


# ---------------------------------------------------------------------------------------- diff
def command_diff(args: argparse.Namespace, out: IO[str]) -> int:
    with concerning(args.old):
        old = read_network(args.old)
    with concerning(args.new):
        new = read_network(args.new)
    with concerning(args.new):
        difference = diff(old, new, atol=args.atol)
    if args.output is not None:
        args.outputs.watch(args.output)
        with concerning(args.output):
            difference.write(args.output)
    out.write(difference.summary().rstrip("\n") + "\n")
    return 1 if difference else 0


# --------------------------------------------------------------------------------------- apply
def command_apply(args: argparse.Namespace, out: IO[str]) -> int:
    *changes, target = args.changes
    if format_of(target) != "network":
        raise CommandError(target, "a scenario is written as a network file (.qvn)")
    args.outputs.watch(target)
    with concerning(args.base):
        base = read_network(args.base)
    try:
        scenario = apply_changes(base, changes, strict=not args.force)
    except (ValueError, OSError) as error:
        # The error begins with the change set it concerns.
        if isinstance(error, OSError) and error.filename is not None:
            named = os.fsdecode(error.filename)
        else:
            named = next((p for p in changes if str(error).startswith(f"{p}: ")), args.base)
        raise CommandError(named, _describe(error)) from error
    with concerning(target):
        scenario.write(target)
    count = f"{len(changes)} change set{'s' if len(changes) != 1 else ''}"
    out.write(f"wrote {shown(target)} from {shown(args.base)} and {count}\n")
    return 0


# ------------------------------------------------------------------------------------ validate
def command_validate(args: argparse.Namespace, out: IO[str]) -> int:
    with concerning(args.path):
        findings = read_network(args.path, node_columns=[], link_columns=[]).validate()
    if findings.empty:
        out.write(f"{shown(args.path)}: no findings\n")
        return 0
    out.write(findings.to_string(index=False) + "\n")
    count = len(findings)
    out.write(f"{shown(args.path)}: {count} finding{'s' if count != 1 else ''}\n")
    return 1


# ---------------------------------------------------------------------------------------- plot
def command_plot(args: argparse.Namespace, out: IO[str]) -> int:
    with concerning(args.output):
        matplotlib = import_optional("matplotlib", "plot")
        matplotlib.use("Agg")
    with concerning(args.path):
        net = read_network(
            args.path, node_columns=["X", "Y"], link_columns=[args.column] if args.column else []
        )
        ax = net.plot(args.column, crs=args.crs)
    from matplotlib.figure import Figure

    figure = ax.figure if isinstance(ax.figure, Figure) else ax.figure.figure
    with concerning(args.output):
        figure.savefig(args.output, dpi=args.dpi, bbox_inches="tight")
    out.write(f"wrote {shown(args.output)}\n")
    return 0


def parser() -> argparse.ArgumentParser:
    """The argument parser of the command line."""
    main_parser = argparse.ArgumentParser(
        prog="quorvale",
        description="Describe, sample, show, convert, compare, check and draw"
        " transport-network files.",
    )
    main_parser.add_argument("--version", action="version", version=f"quorvale {VERSION}")
    commands = main_parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    info = commands.add_parser("info", help="the header, row counts and fields of a network")
    info.add_argument("path")
    info.add_argument("--json", action="store_true", help="print JSON")
    info.set_defaults(run=command_info)

    demo = commands.add_parser("demo", help="write a sample network (a grid of streets)")
    demo.add_argument("path", nargs="?", default=DEFAULT_DEMO_PATH)
    demo.set_defaults(run=command_demo)

    head = commands.add_parser("head", help="the first rows of a table")
    head.add_argument("path")
    head.add_argument("--table", choices=("links", "nodes"), default="links")
    head.add_argument("-n", type=int, default=10, help="number of rows (default 10)")
    head.add_argument("--columns", nargs="+", metavar="NAME", help="the attributes to show")
    head.set_defaults(run=command_head)

    convert = commands.add_parser(
        "convert",
        help="a network to Parquet, CSV, GeoParquet, GeoPackage or GMNS, or two tables to a"
        " network",
        description="IN OUT: a network to the format of OUT's suffix (.parquet, .csv,"
        " .geoparquet, .gpkg, .zip for a zipped GMNS folder, or .qvn for a network); with"
        " --to gmns, OUT is the GMNS folder (node.csv, link.csv) to write. IN may be a network"
        " file or a GMNS folder or zip. NODES LINKS OUT.qvn: a nodes table and"
        " a links table (Parquet, CSV, GeoParquet or GeoPackage) to a network; Parquet files"
        " written by convert carry the header and lookup tables along. IN... DIR/: networks"
        " (files, quoted glob patterns such as 'runs/*.qvn', or directories of .qvn files) into"
        " the directory DIR (an existing one, or one to make when it ends in /), each named"
        " after its input with the suffix of --to, converted in parallel on --jobs processes."
        " LINES.gpkg OUT.qvn (or .geoparquet): a layer of lines (and the file's layer of points,"
        " if any) to a network: ends from the columns of --a/--b or the lines' end points"
        " within --tolerance, two-way links by --direction.",
    )
    convert.add_argument(
        "files", nargs="+", metavar="FILE", help="IN OUT, NODES LINKS OUT, or IN... DIR/"
    )
    convert.add_argument("--table", choices=("links", "nodes"), default="links")
    convert.add_argument("--crs", help="coordinate reference system of X and Y, e.g. EPSG:27700")
    convert.add_argument(
        "--to",
        choices=tuple(SUFFIXES),
        help="the format of the files written into a directory (default parquet); gmns: a"
        " GMNS folder, OUT itself for one input, else one folder per input in the directory",
    )
    convert.add_argument(
        "-j",
        "--jobs",
        type=int,
        metavar="N",
        help="processes converting into a directory (default: one per core)",
    )
    convert.add_argument(
        "--direction",
        metavar="COLUMN",
        help="layer input: the column of directions, 1 (A to B), -1 (B to A) or 0 (both ways);"
        " columns ending in _ab and _ba become one column per direction",
    )
    convert.add_argument(
        "--tolerance",
        type=float,
        metavar="T",
        help="layer input: line end points within T (in the layer's units) are one node"
        " (default 0: equal points)",
    )
    convert.add_argument("--a", metavar="COLUMN", help="layer input: the column of the A ends")
    convert.add_argument("--b", metavar="COLUMN", help="layer input: the column of the B ends")
    convert.add_argument(
        "--n", metavar="COLUMN", help="layer input: the node number column of the nodes layer"
    )
    convert.set_defaults(run=command_convert)

    compare = commands.add_parser("diff", help="compare two networks (exit 1 if they differ)")
    compare.add_argument("old")
    compare.add_argument("new")
    compare.add_argument("--atol", type=float, default=0.0, help="tolerance for numbers")
    compare.add_argument(
        "--output", metavar="CHANGES.json", help="write the differences as a change set"
    )
    compare.set_defaults(run=command_diff)

    scenario = commands.add_parser(
        "apply",
        help="apply change sets to a network (exit 2 on a conflict, writing nothing)",
        description="BASE CHANGES.json [MORE.json ...] OUT.qvn: apply the change sets that"
        " 'quorvale diff --output' wrote to BASE, one after another, and write the scenario.",
    )
    scenario.add_argument("base", metavar="BASE")
    scenario.add_argument(
        "changes", nargs="+", metavar="FILE", help="CHANGES.json [MORE.json ...] OUT.qvn"
    )
    scenario.add_argument(
        "--force",
        action="store_true",
        help="skip the changes that conflict with the base (with a warning) instead of failing",
    )
    scenario.set_defaults(run=command_apply)

    check = commands.add_parser("validate", help="check a network (exit 1 on findings)")
    check.add_argument("path")
    check.set_defaults(run=command_validate)

    draw = commands.add_parser("plot", help="draw the links to an image")
    draw.add_argument("path")
    draw.add_argument("output", metavar="OUT.png")
    draw.add_argument(
        "--column", help="colour the links by this column (numeric: colour bar; text: legend)"
    )
    draw.add_argument(
        "--crs", help="coordinate reference system of X and Y, e.g. EPSG:4326 (axes in degrees)"
    )
    draw.add_argument("--dpi", type=int, default=150)
    draw.set_defaults(run=command_plot)
    return main_parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with ``argv`` (default: the process's arguments); the exit status.

    A Ctrl-C at any moment ends it with status 130 and one line: "interrupted" when nothing new
    was written, else which outputs were written in full before it.

    >>> main(["validate", "no-such-file.qvn"])  # the error goes to the standard error
    2
    """
    command = ""
    outputs = Outputs()
    try:
        args = parser().parse_args(argv)
        command = f" {args.command}"
        args.outputs = outputs
        return _run(args)
    except KeyboardInterrupt:
        sys.stderr.write(f"quorvale{command}: {interrupted(outputs)}\n")
        return 130


def _run(args: argparse.Namespace) -> int:
    if args.command == "convert":
        if not is_directory_target(args.files[-1]) and len(args.files) not in (2, 3):
            parser().error("convert takes IN OUT, NODES LINKS OUT, or IN... DIR/")
        if args.jobs is not None and args.jobs < 1:
            parser().error("--jobs must be 1 or more")
    if args.command == "apply" and len(args.changes) < 2:
        parser().error("apply takes BASE CHANGES.json [MORE.json ...] OUT.qvn")
    try:
        # Warnings, the package's or a library's, as one line each, never Python's two.
        with recorded_warnings() as messages:
            status: int = args.run(args, sys.stdout)
        sys.stdout.flush()
        for message in messages:
            sys.stderr.write(f"quorvale {args.command}: {message}\n")
        return status
    except CommandError as error:
        sys.stderr.write(f"quorvale {args.command}: {error}\n")
        return 2
    except BrokenPipeError:
        # The reader of our output went away (quorvale head ... | head -3): not an error.
        with contextlib.suppress(OSError):
            sys.stdout = open(os.devnull, "w")  # noqa: SIM115
        return 0


if __name__ == "__main__":
    sys.exit(main())
