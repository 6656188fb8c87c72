"""``python -m quorvale``: the quorvale command line."""

import sys

from .cli import main

sys.exit(main())
