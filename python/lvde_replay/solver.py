"""From checked range rows to epochs, from epochs to fixes.

An epoch is one tag at one time: the range rows that share `tag` and `time`.
Each is solved with the anchors in the order of its rows. A tag's fixes are
solved in time order, each starting from the one before; the first starts
from the centroid of the anchors heard in it. So a tag's fixes depend on
one another and are solved in one place, in order, while different tags are
independent: the unit of work that the runners hand out is a chunk of whole
tags.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
import pandas as pd
from numpy.typing import NDArray

import lv_debug_engine as lde

from .options import Duplicates, Options
from .tables import Anchors, Dataset, LogError, Ranges, read_partition, write_part

MIN_RANGES = 3  # fewer leave a planar fix undetermined


class TagWork(NamedTuple):
    """One tag's epochs, in time order."""

    tag: str
    time: NDArray[np.float64]  # (epochs,)
    bounds: NDArray[np.int64]  # (epochs + 1,): epoch i is rows bounds[i]:bounds[i + 1]
    anchor: NDArray[np.int64]  # (rows,), index into the anchors table
    range: NDArray[np.float64]  # (rows,)

    @property
    def fixes(self) -> int:
        return len(self.time)


class Epochs(NamedTuple):
    work: list[TagWork]  # one per tag with a fix, by tag name
    # (epochs, 2) per entry of work, from each epoch's first row
    truth: list[NDArray[np.float64]] | None
    skipped: int  # epochs with fewer than MIN_RANGES anchors
    tags: int  # tags in the log, with a fix or not
    duplicates: int  # rows dropped: exact copies of an earlier row, or resolved conflicts


def epochs(ranges: Ranges, *, skip_short: bool = True, duplicates: Duplicates = "error") -> Epochs:
    """Groups the rows into epochs, one row per anchor.

    A row that repeats an earlier one of the same epoch and anchor with the
    same range (and truth) is dropped and counted. One with another range
    is a conflict: by `duplicates`, an error naming both rows, the first
    row's range kept, or the median of the epoch's ranges from that anchor
    (at the first row's place). Epochs with fewer than MIN_RANGES anchors
    are then skipped and counted, or, with `skip_short` false, raise
    LogError naming the first such epoch's first row."""
    rows = len(ranges.time)
    origin = ranges.origin
    # the names as the exact strings they are: NumPy's own strings would drop
    # a trailing NUL and merge 'T1' with 'T1\0'
    tag_names, tag_code = np.unique(ranges.tag, return_inverse=True)
    tag_code = tag_code.reshape(-1)
    # by tag, time and anchor, then input order: the copies of a row follow it
    order = np.lexsort((np.arange(rows), ranges.anchor, ranges.time, tag_code))
    same = np.zeros(rows, dtype=bool)
    same[1:] = (
        (tag_code[order][1:] == tag_code[order][:-1])
        & (ranges.time[order][1:] == ranges.time[order][:-1])
        & (ranges.anchor[order][1:] == ranges.anchor[order][:-1])
    )
    measured = ranges.range.copy()
    if same.any():
        lead = order[np.maximum.accumulate(np.where(same, 0, np.arange(rows)))]  # first copy
        copies, leads = order[same], lead[same]
        exact = measured[copies] == measured[leads]
        if ranges.truth is not None:
            exact &= (ranges.truth[copies] == ranges.truth[leads]).all(axis=1)
        if not exact.all():
            if duplicates == "error":
                k = int(np.flatnonzero(~exact)[copies[~exact].argmin()])
                a, b = int(leads[k]), int(copies[k])
                if measured[a] != measured[b] or ranges.truth is None:
                    differ = f"range {float(measured[a])!r} and {float(measured[b])!r}"
                else:
                    ta, tb = (tuple(float(v) for v in ranges.truth[r]) for r in (a, b))
                    differ = f"the same range, true position {ta!r} and {tb!r}"
                conflict = LogError(
                    f"{origin.pair(a, b)}: tag {str(ranges.tag[a])!r} at time "
                    f"{float(ranges.time[a])!r} has two rows for anchor "
                    f"{ranges.anchor_names[ranges.anchor[a]]!r} that differ "
                    f"({differ}); --duplicates first or median chooses"
                )
                conflict.kind, conflict.row = 0, origin.row_of(b)  # which fault comes first
                raise conflict
            if duplicates == "median":
                for first in np.unique(leads[~exact]):
                    group = np.append(first, copies[leads == first])
                    measured[first] = np.median(ranges.range[group])
        order = np.sort(order[~same])  # input order again
    dropped = int(same.sum())
    # by tag, then time, then input order (so each epoch keeps its rows' order)
    order = order[np.lexsort((order, ranges.time[order], tag_code[order]))]
    n = len(order)
    code, time = tag_code[order], ranges.time[order]
    first = np.ones(n, dtype=bool)
    first[1:] = (code[1:] != code[:-1]) | (time[1:] != time[:-1])
    starts = np.flatnonzero(first)
    counts = np.diff(np.append(starts, n))
    short = counts < MIN_RANGES
    if short.any() and not skip_short:
        firsts = order[starts]  # each epoch's first row in the input
        e = int(np.flatnonzero(short)[firsts[short].argmin()])
        tag, at = str(tag_names[code[starts[e]]]), float(time[starts[e]])
        short_epoch = LogError(
            f"{origin.name(int(firsts[e]))}, columns 'tag' and 'time': the epoch of "
            f"tag {tag!r} at time {at!r} "
            f"has {counts[e]} anchor{'s' if counts[e] != 1 else ''}; a fix needs at "
            f"least {MIN_RANGES} (--short-epochs skip skips such epochs)"
        )
        short_epoch.kind, short_epoch.row = 1, origin.row_of(int(firsts[e]))
        raise short_epoch
    keep_epoch = ~short
    kept_rows = order[np.repeat(keep_epoch, counts)]
    epoch_tag = code[starts][keep_epoch]
    epoch_time = time[starts][keep_epoch]
    epoch_first_row = order[starts][keep_epoch]
    bounds = np.concatenate([[0], np.cumsum(counts[keep_epoch])]).astype(np.int64)
    anchor, measured = ranges.anchor[kept_rows], measured[kept_rows]
    edges = np.searchsorted(epoch_tag, np.arange(len(tag_names) + 1))
    work, truth = [], []
    for t, (e0, e1) in enumerate(zip(edges[:-1], edges[1:])):
        if e0 == e1:
            continue
        r0, r1 = bounds[e0], bounds[e1]
        work.append(
            TagWork(
                str(tag_names[t]),
                epoch_time[e0:e1],
                bounds[e0 : e1 + 1] - r0,
                anchor[r0:r1],
                measured[r0:r1],
            )
        )
        if ranges.truth is not None:
            truth.append(ranges.truth[epoch_first_row[e0:e1]])
    return Epochs(
        work,
        truth if ranges.truth is not None else None,
        int(short.sum()),
        len(tag_names),
        dropped,
    )


def to_plane(ep: Epochs, anchor_xyz: NDArray[np.float64], height: float | None) -> Epochs:
    """With `height`, each range taken as measured in space from a tag at
    that height and reduced to the plane that the fit solves in:
    sqrt(range**2 - (z - height)**2), 0 where the range is shorter than
    the vertical gap. Without, `ep` as it is."""
    if height is None:
        return ep
    work = []
    for w in ep.work:
        gap = anchor_xyz[w.anchor, 2] - height
        planar = np.sqrt(np.maximum(w.range * w.range - gap * gap, 0.0))
        work.append(w._replace(range=planar))
    return ep._replace(work=work)


# x, y, sse per epoch of one tag
Solved = tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]


def solve_tags(anchor_xyz: NDArray[np.float64], tags: Sequence[TagWork]) -> list[Solved]:
    """The fixes of each tag in `tags`: what every runner runs, in whichever
    process it runs."""
    positions = [lde.Position(float(x), float(y), float(z)) for x, y, z in anchor_xyz]
    engine = lde.DebugPostionEngine(len(positions))
    solved = []
    for work in tags:
        xs, ys, sses = (np.empty(work.fixes) for _ in range(3))
        bounds, anchor, ranges = work.bounds.tolist(), work.anchor.tolist(), work.range.tolist()
        previous = None
        for i in range(work.fixes):
            a, b = bounds[i], bounds[i + 1]
            heard = [positions[k] for k in anchor[a:b]]
            engine.set_anchor_positions(heard)
            if previous is None:
                previous = centroid([positions[k] for k in dict.fromkeys(anchor[a:b])])
            previous = engine.compute_tag_position(ranges[a:b], previous)
            xs[i], ys[i], sses[i] = previous.x, previous.y, engine.get_sse()
        solved.append((xs, ys, sses))
    return solved


def centroid(anchors: Sequence[Any]) -> Any:
    """The mean of the anchors' x and y. The sums are math.fsum's, correctly
    rounded, so that they are the same on every interpreter: the built-in
    sum() of floats is compensated from 3.12 on and plain before, which
    would start a tag's fixes from another point on each."""
    n = len(anchors)
    return lde.Position(math.fsum(a.x for a in anchors) / n, math.fsum(a.y for a in anchors) / n, 0)


def fixes_table(
    ep: Epochs, solved: Sequence[Solved], extra: dict[str, NDArray[Any]] | None = None
) -> pd.DataFrame:
    """One row per fix, by time, then tag; `extra` columns, in the tags'
    order like `solved`, follow the rest."""

    def join(parts: Sequence[NDArray[Any]], dtype: Any = np.float64) -> NDArray[Any]:
        return np.concatenate(parts) if parts else np.empty(0, dtype)

    columns = {
        "time": join([w.time for w in ep.work]),
        # np.full would pass the name through NumPy's strings, which drop a trailing NUL
        "tag": join([np.array([w.tag] * w.fixes, dtype=object) for w in ep.work], object),
    }
    for name, i in (("x", 0), ("y", 1), ("sse", 2)):
        columns[name] = join([s[i] for s in solved])
    columns["n_ranges"] = join([np.diff(w.bounds) for w in ep.work], np.int64)
    if ep.truth is not None:
        truth = join(ep.truth).reshape(-1, 2)
        columns["true_x"], columns["true_y"] = truth[:, 0], truth[:, 1]
        columns["error"] = np.hypot(columns["x"] - truth[:, 0], columns["y"] - truth[:, 1])
    columns.update(extra or {})
    order = np.argsort(columns["time"], kind="stable")  # tags are already in order
    return pd.DataFrame({k: v[order] for k, v in columns.items()})


def heard(ep: Epochs, anchors: int) -> NDArray[np.bool_]:
    """Which anchors the solved epochs use, as a mask."""
    mask = np.zeros(anchors, dtype=bool)
    for w in ep.work:
        mask[w.anchor] = True
    return mask


class Part(NamedTuple):
    """What a partition of a dataset gives back."""

    fixes: pd.DataFrame | None  # None when written to the dataset being made
    errors: NDArray[np.float64] | None  # the fixes' errors, when the log carries truth
    fix_count: int
    skipped: int
    tags: int
    duplicates: int
    heard: NDArray[np.bool_]
    sums: Any = None  # report.Sums, when the residuals are asked for
    solved_tags: int = 0  # tags with a fix


def checked_epochs(ranges: Ranges, anchors: Anchors, options: Options) -> Epochs:
    """The epochs of checked range rows, by the options (epochs()), with
    the ranges reduced to the plane where a tag height is given."""
    ep = epochs(ranges, skip_short=options.skip_short, duplicates=options.duplicates)
    return to_plane(ep, anchors.xyz, options.tag_height)


def measured_part(
    anchors: Anchors,
    ep: Epochs,
    solved: Sequence[Solved],
    sums: Any,
    extra: dict[str, NDArray[Any]] | None,
) -> Part:
    """The part of a replay that the epochs `ep` make, solved: their
    fixes table (with the `extra` columns) and figures, and the residuals'
    sums `sums` (or None)."""
    table = fixes_table(ep, solved, extra)
    return Part(
        fixes=table,
        errors=table["error"].to_numpy() if "error" in table else None,
        fix_count=len(table),
        skipped=ep.skipped,
        tags=ep.tags,
        duplicates=ep.duplicates,
        heard=heard(ep, len(anchors.names)),
        sums=sums,
        solved_tags=len(ep.work),
    )


def solve_partition(
    dataset: Dataset,
    files: Sequence[int],
    tags: Sequence[str],
    anchors: Anchors,
    anchors_path: Path,
    written: Path | None,
    options: Options,
) -> Part:
    """Reads, checks and solves the tags `tags` of a dataset where it runs;
    with `written` (a file in the dataset being made), writes the fixes
    there and gives back only their figures; with the options' sums, the
    residuals' share of them (report.residual_sums) and each fix's largest
    residual as columns."""
    ranges = read_partition(dataset, files, tags, anchors, anchors_path)
    ep = checked_epochs(ranges, anchors, options)
    del ranges
    solved = solve_tags(anchors.xyz, ep.work)
    sums, extra = None, None
    quantities = summed(options)
    if quantities is not None or options.per_fix:
        from . import report

        sums, worst = report.residual_sums(
            anchors.xyz, ep.work, solved, options.per_fix, quantities
        )
        extra = report.worst_columns(anchors.names, worst) if worst is not None else None
    part = measured_part(anchors, ep, solved, sums, extra)
    if written is None:
        return part
    if part.fixes is not None and len(part.fixes):
        write_part(part.fixes, written)
    return part._replace(fixes=None)


def summed(options: Options) -> tuple[str, ...] | None:
    """The quantities whose sums a replay makes (report.residual_sums):
    all of them for the anchor report, the geometry line's alone, or none."""
    from . import report

    if options.measured:
        return report.QUANTITIES
    return report.GEOMETRY if options.geometry else None
