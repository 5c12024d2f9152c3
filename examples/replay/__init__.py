"""Replays recorded ranging logs through lv_debug_engine: the tables and
their checks (tables), epochs and fixes (solver), the runners that spread
tags over processes or a Dask cluster (runners), a whole replay and its
error figures (core), a made-up log with ground truth (generate), the
picture (plot) and the command line (cli, run as examples/replay_log.py)."""
