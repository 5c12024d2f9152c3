#!/usr/bin/env python3
"""Replay recorded ranging logs through lv_debug_engine, from Python.

The command `lvde` (pip install 'lv_debug_engine[replay]') does the same
from a shell; this shows the package lvde_replay behind it:

    python examples/replay_log.py logs/anchors.csv logs/ranges.csv
"""

import sys
from pathlib import Path

from lvde_replay import core, runners

if __name__ == "__main__":
    anchors, ranges = map(Path, sys.argv[1:3])
    with runners.PoolRunner(4) as runner:
        result = core.replay(anchors, ranges, runner)
    print("\n".join(core.report(result)))
    if result.fixes is not None:  # None where the ranges are a dataset, solved by partitions
        print(result.fixes.head())
