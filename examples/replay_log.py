#!/usr/bin/env python3
"""Replay recorded ranging logs through lv_debug_engine.

    python examples/replay_log.py demo                      # made-up log, replay, errors
    python examples/replay_log.py demo --workers 4          # the same on 4 processes
    python examples/replay_log.py generate logs/            # logs/anchors.csv, logs/ranges.csv
    python examples/replay_log.py replay logs/anchors.csv logs/ranges.csv -o fixes.parquet
    python examples/replay_log.py replay A R --dask-workers 4     # local Dask cluster
    python examples/replay_log.py replay A R --scheduler tcp://SCHEDULER:8786

The tool itself is the package replay/ beside this script.
"""

import sys

from replay.cli import main

if __name__ == "__main__":
    sys.exit(main())
