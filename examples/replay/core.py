"""A whole replay: read and check the log, solve it with a runner, write
the fixes; and the error figures of a replay whose log carries truth."""

from __future__ import annotations

import sys
import time
from pathlib import Path
from typing import Any, NamedTuple, TextIO

import numpy as np
import pandas as pd

from . import tables
from .runners import DEFAULT_CHUNK, Runner
from .solver import chunks, epochs, fixes_table


class Result(NamedTuple):
    anchors: tables.Anchors
    fixes: pd.DataFrame  # one row per fix, by time, then tag
    skipped: int  # epochs with too few ranges
    tags: int
    seconds: float  # solving only, without reading and writing
    runner: str


def progress_bar(total: int, enabled: bool | None = None, stream: TextIO = sys.stderr) -> Any:
    """A tqdm bar over `total` fixes on `stream`; by default only when
    `stream` is a terminal."""
    from tqdm import tqdm

    if enabled is None:
        enabled = stream.isatty()
    return tqdm(
        total=total,
        unit="fix",
        unit_scale=True,
        file=stream,
        disable=not enabled,
        dynamic_ncols=True,
        leave=False,
    )


def replay(
    anchors_path: Path,
    ranges_path: Path,
    runner: Runner,
    output: Path | None = None,
    skip_short: bool = True,
    chunk: int = DEFAULT_CHUNK,
    progress: bool | None = None,
) -> Result:
    """Every fix of the log; written to `output` (CSV or Parquet by its
    suffix) only once all are solved."""
    if output is not None:
        tables.check_output(output)
    anchors = tables.read_anchors(anchors_path)
    ranges = tables.read_ranges(ranges_path, anchors, anchors_path)
    ep = epochs(ranges, ranges_path, skip_short)
    total = sum(w.fixes for w in ep.work)
    # a short log still gives every worker several tasks
    work = chunks(ep.work, max(1, min(chunk, total // (4 * runner.workers))))
    with progress_bar(total, progress) as bar:
        began = time.perf_counter()
        solved = runner.solve(anchors.xyz, work, bar.update)
        seconds = time.perf_counter() - began
    table = fixes_table(ep, [s for chunk_result in solved for s in chunk_result])
    if output is not None:
        tables.write_table(table, output)
    return Result(anchors, table, ep.skipped, ep.tags, seconds, runner.name)


class Summary(NamedTuple):
    fixes: int
    mean: float
    median: float
    rms: float
    p95: float
    worst: float


def summarise(errors: np.ndarray) -> Summary:
    if len(errors) == 0:
        return Summary(0, *(float("nan"),) * 5)
    return Summary(
        len(errors),
        float(errors.mean()),
        float(np.median(errors)),
        float(np.sqrt((errors**2).mean())),
        float(np.percentile(errors, 95)),
        float(errors.max()),
    )


def report(result: Result) -> list[str]:
    n, skipped = len(result.fixes), result.skipped
    lines = [
        f"{n} fixes of {result.tags} tags "
        f"({skipped} epoch{'s' if skipped != 1 else ''} with fewer than 3 ranges skipped), "
        f"{result.runner}: {result.seconds:.2f} s, "
        f"{n / result.seconds if result.seconds else 0.0:.0f} fixes/s"
    ]
    if "error" in result.fixes and n:
        s = summarise(result.fixes["error"].to_numpy())
        lines.append(
            f"position error over {s.fixes} fixes: mean {s.mean:.3f} m, "
            f"median {s.median:.3f} m, RMS {s.rms:.3f} m, "
            f"95th percentile {s.p95:.3f} m, max {s.worst:.3f} m"
        )
    return lines
