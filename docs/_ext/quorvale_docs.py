"""Sphinx helpers of the quorvale documentation.

``quorvale-command``
    Runs one command line of ``quorvale`` while the page is built and shows it as a console
    session, its output and its exit status. The build fails when the status differs from the
    one the page states (``:exit:``, default 0), so the page cannot show output the program no
    longer gives.
``quorvale-script``
    Runs Python code while the page is built and shows it, with what it prints. Commands and
    scripts of one page share one scratch folder (their working directory) and, for scripts, one
    namespace, in page order.
The local link check
    After an HTML build, every relative ``href`` and ``src`` of every page must name a file of the
    build, and every ``#anchor`` an ``id`` in that file. Links to other sites are not checked.
"""

from __future__ import annotations

import contextlib
import html.parser
import io
import os
import posixpath
import shlex
import shutil
import tempfile
import textwrap
import urllib.parse
from collections.abc import Iterator
from typing import Any, ClassVar

from docutils import nodes
from docutils.parsers.rst import directives
from sphinx.application import Sphinx
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

# Command lines are shown and run as the console script, at a fixed terminal width.
COMMAND = "quorvale"
TERMINAL_COLUMNS = "100"


# Per build: the scratch folders and the script namespaces of the pages (never pickled with the
# environment: a namespace holds modules).
_STATE: dict[str, Any] = {"root": None, "folders": {}, "namespaces": {}}


def _scratch(docname: str) -> str:
    """The scratch folder of a page, made on first use, removed when the build ends."""
    folders: dict[str, str] = _STATE["folders"]
    if docname not in folders:
        if _STATE["root"] is None:
            _STATE["root"] = tempfile.mkdtemp(prefix="quorvale-docs-")
        folders[docname] = tempfile.mkdtemp(dir=_STATE["root"])
    return folders[docname]


@contextlib.contextmanager
def _inside(folder: str) -> Iterator[None]:
    previous = os.getcwd()
    columns = os.environ.get("COLUMNS")
    os.chdir(folder)
    os.environ["COLUMNS"] = TERMINAL_COLUMNS
    try:
        yield
    finally:
        os.chdir(previous)
        if columns is None:
            os.environ.pop("COLUMNS", None)
        else:
            os.environ["COLUMNS"] = columns


def _block(text: str, language: str) -> nodes.literal_block:
    block = nodes.literal_block(text, text)
    block["language"] = language
    return block


class QuorvaleCommand(SphinxDirective):
    """``.. quorvale-command:: ARGUMENTS`` with ``:exit: STATUS`` and ``:hide-output:``."""

    required_arguments = 1
    final_argument_whitespace = True
    option_spec: ClassVar[dict[str, Any]] = {
        "exit": directives.nonnegative_int,
        "hide-output": directives.flag,
        "max-lines": directives.positive_int,
    }

    def run(self) -> list[nodes.Node]:
        from quorvale import cli

        line = self.arguments[0]
        expected = self.options.get("exit", 0)
        output = io.StringIO()
        with (
            _inside(_scratch(self.env.docname)),
            contextlib.redirect_stdout(output),
            contextlib.redirect_stderr(output),
        ):
            try:
                status = cli.main(shlex.split(line))
            except SystemExit as stop:  # argparse: --help, usage errors
                status = stop.code if isinstance(stop.code, int) else 1
        shown = output.getvalue()
        if status != expected:
            raise self.error(
                f"'{COMMAND} {line}' exited with {status}, not {expected}; it printed:\n{shown}"
            )
        session = f"$ {COMMAND} {line}\n"
        if "hide-output" not in self.options:
            lines = shown.splitlines()
            limit = self.options.get("max-lines")
            if limit is not None and len(lines) > limit:
                lines = lines[:limit] + ["..."]
            session += "".join(f"{text}\n" for text in lines)
        if "exit" in self.options:
            session += f"$ echo $?\n{status}\n"
        return [_block(session.rstrip("\n"), "console")]


class QuorvaleScript(SphinxDirective):
    """``.. quorvale-script::`` with Python code as content; ``:hide-code:`` runs it unseen."""

    has_content = True
    option_spec: ClassVar[dict[str, Any]] = {"hide-code": directives.flag}

    def run(self) -> list[nodes.Node]:
        code = textwrap.dedent("\n".join(self.content))
        namespaces: dict[str, dict[str, Any]] = _STATE["namespaces"]
        namespace = namespaces.setdefault(self.env.docname, {"__name__": "__docs__"})
        output = io.StringIO()
        with _inside(_scratch(self.env.docname)), contextlib.redirect_stdout(output):
            try:
                # The page's own example code, run as the page shows it.
                exec(compile(code, f"<{self.env.docname}>", "exec"), namespace)  # noqa: S102
            except Exception as error:
                raise self.error(f"the script raised {type(error).__name__}: {error}") from error
        shown: list[nodes.Node] = []
        if "hide-code" not in self.options:
            shown.append(_block(code, "python"))
        if output.getvalue():
            shown.append(_block(output.getvalue().rstrip("\n"), "text"))
        return shown


class _Links(html.parser.HTMLParser):
    """The ids of a page and its relative links."""

    def __init__(self) -> None:
        super().__init__()
        self.ids: set[str] = set()
        self.links: list[str] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        for name, value in attrs:
            if value is None:
                continue
            if name in ("id", "name"):
                self.ids.add(value)
            elif (name == "href" and tag in ("a", "link")) or (name == "src" and tag == "img"):
                self.links.append(value)


def _check_local_links(app: Sphinx, error: Exception | None) -> None:
    if error is not None or app.builder.format != "html":
        return
    root = app.outdir
    pages: dict[str, _Links] = {}
    for folder, subfolders, files in os.walk(root):
        # The theme's own templates and the page sources are not pages.
        subfolders[:] = [name for name in subfolders if name not in ("_static", "_sources")]
        for name in files:
            if name.endswith(".html"):
                path = os.path.join(folder, name)
                parsed = _Links()
                with open(path, encoding="utf-8") as page:
                    parsed.feed(page.read())
                pages[os.path.relpath(path, root).replace(os.sep, "/")] = parsed
    broken = 0
    for page, parsed in sorted(pages.items()):
        for link in parsed.links:
            parts = urllib.parse.urlsplit(link)
            if parts.scheme or parts.netloc or link.startswith(("mailto:", "javascript:")):
                continue  # another site: not checked (and not reachable here)
            target = page
            if parts.path:
                target = posixpath.normpath(
                    posixpath.join(posixpath.dirname(page), urllib.parse.unquote(parts.path))
                )
                if target.endswith("/") or os.path.isdir(os.path.join(root, target)):
                    target = posixpath.join(target, "index.html")
                if not os.path.isfile(os.path.join(root, target)):
                    logger.warning("%s: broken link %r (no file %s)", page, link, target)
                    broken += 1
                    continue
            anchor = urllib.parse.unquote(parts.fragment)
            if anchor and target in pages and anchor not in pages[target].ids:
                logger.warning("%s: broken link %r (no id %r in %s)", page, link, anchor, target)
                broken += 1
    logger.info("local links: %d pages checked, %d broken links", len(pages), broken)


def _remove_scratch(app: Sphinx, error: Exception | None) -> None:
    if _STATE["root"] is not None:
        shutil.rmtree(_STATE["root"], ignore_errors=True)
    _STATE.update(root=None, folders={}, namespaces={})


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_directive("quorvale-command", QuorvaleCommand)
    app.add_directive("quorvale-script", QuorvaleScript)
    app.connect("build-finished", _check_local_links)
    app.connect("build-finished", _remove_scratch)
    return {"version": "1", "parallel_read_safe": False, "parallel_write_safe": True}
