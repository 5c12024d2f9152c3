"""python -m lvde_replay: the same as the command lvde."""

import sys

from .cli import main

sys.exit(main())
