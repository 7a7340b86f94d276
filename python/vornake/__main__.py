"""python -m vornake: the command line (see vornake.cli)."""

import sys

from .cli import main

sys.exit(main(prog="python -m vornake"))
