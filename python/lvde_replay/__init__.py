"""Replays recorded ranging logs through lv_debug_engine: the tables and
their checks (tables), epochs and fixes (solver), the runners that spread
tags over processes or a Dask cluster (runners), a whole replay and its
error figures (core), a made-up log with ground truth (generate), the
picture (plot) and the command line `lvde` (cli)."""

from importlib import metadata

try:
    __version__ = metadata.version("lv_debug_engine")
except metadata.PackageNotFoundError:  # run from a checkout, not installed
    __version__ = "unknown"
