"""The start of the ``quorvale`` command, apart from the package so that it runs before the
package and its libraries load: a Ctrl-C while they load (a second or more) ends the command
with the one line and the status that a Ctrl-C at any later moment gives, not a traceback."""

from __future__ import annotations

import signal
import sys
from types import FrameType


def main() -> int:
    """Load the command line and run it; 130 and "quorvale: interrupted" on a Ctrl-C."""
    interrupted: list[int] = []

    def note(signum: int, frame: FrameType | None) -> None:
        # A library whose loading is interrupted may raise another error in its place (NumPy's
        # "Failed to access NumPy array API capsule (KeyboardInterrupt)"): the note tells.
        interrupted.append(signum)
        raise KeyboardInterrupt

    try:
        previous = signal.signal(signal.SIGINT, note)
        try:
            from quorvale.cli import main as run
        finally:
            signal.signal(signal.SIGINT, previous)
        status = run()
    except BaseException as error:
        if interrupted or isinstance(error, KeyboardInterrupt):
            sys.stderr.write("quorvale: interrupted\n")
            _settled()
            return 130
        raise
    _settled()
    return status


def _settled() -> None:
    """The status is decided: a Ctrl-C while the interpreter shuts down (joining the workers of
    a conversion, say) changes nothing, so it no longer ends the process by the signal."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


if __name__ == "__main__":
    sys.exit(main())
