"""How a log is replayed: the options of `lvde replay`, as one record that
the command line makes once and every step below it reads (core, blocks,
solver), on whichever process or worker the step runs.

Only the standard library is imported here, so that the command line can
name the choices before any command runs."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal, get_args

from .runners import PARTITION_ROWS

# What a replay does with rows of one tag, time and anchor that carry
# different ranges: stops naming both, keeps the first row's range, or
# takes their median.
Duplicates = Literal["error", "first", "median"]
DUPLICATES: tuple[Duplicates, ...] = get_args(Duplicates)


@dataclass(frozen=True)
class Options:
    """A replay's options, each with the command's default. Made by
    keyword: Options(chunk=50, duplicates="median")."""

    # epochs with fewer than solver.MIN_RANGES anchors: skipped and counted,
    # or an error naming the first
    skip_short: bool = True
    duplicates: Duplicates = "error"
    # a ranges file: the least fixes per task, of whole tags (None: the
    # runner's); tasks shrink towards the end of the work (runners.guided)
    chunk: int | None = None
    # a ranges dataset: the most range rows per partition, of whole tags
    partition_rows: int = PARTITION_ROWS
    progress: bool | None = None  # a progress bar (None: when stderr is a terminal)
    # the residuals' sums of the anchor report (Result.sums), which serve
    # the geometry line too
    measured: bool = False
    # only the sums that the summary's geometry line reads (report.GEOMETRY)
    geometry: bool = False
    # each fix's largest residual and its anchor, as columns of the fixes
    per_fix: bool = False
    # the ranges taken as measured in space from tags at this height and
    # reduced to the plane (solver.to_plane)
    tag_height: float | None = None


DEFAULTS = Options()
