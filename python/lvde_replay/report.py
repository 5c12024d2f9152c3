"""What the fixes say about the anchors: the residuals of every range (the
measured range minus the planar distance from the fix to the anchor),
summed per anchor into the anchor report and its flags, the largest
residual of each fix, and how far the planar fit alone puts the fixes off
when the anchors stand far above or below the tags.

The sums are made where the fixes are solved, one task or partition at a
time, and combined afterwards. Each is exact (every float is split into
integers that are added without rounding), so the report does not depend
on how the work was cut: every runner, from a file or a dataset, gives the
same report to the bit.
"""

from __future__ import annotations

import math
import unicodedata
from collections.abc import Sequence
from fractions import Fraction
from typing import Any, NamedTuple

import numpy as np
import pandas as pd
from numpy.typing import NDArray

import lv_debug_engine as lde

from .solver import Solved, TagWork, solve_tags

# The quantities summed per anchor over its ranges, r being the residual and
# (ux, uy) the unit vector from the anchor to the fix.
QUANTITIES = ("r", "r2", "ux", "uy", "uxux", "uyuy", "uxuy", "rux", "ruy")

# Residual histogram of each anchor, for the site's robust threshold: bins
# of 1 mm over -10 m to 10 m, the ends holding everything beyond.
BIN = 1e-3
HALF = 10_000
BINS = 2 * HALF + 2

EXPONENT_BIAS = 1100  # frexp exponents are -1073 to 1024
EXPONENTS = 2200
SCALE = 1126  # every double is an integer times 2**-SCALE
BLOCK = 1 << 24  # rows summed at once: float sums of 27-bit halves stay exact

# Up to SAMPLES fixes of each tag, spread over its time (its first and last
# included), are kept for the estimate of the geometry's own error, and at
# most GEOMETRY_SOLVES of them are solved again.
SAMPLES = 4
GEOMETRY_SOLVES = 200

# The flags' rules (README, "Reading the anchor report").
FEW_RANGES = 30  # fewer ranges are too few to judge
OUTLIER_FLOOR = 0.1  # m: the robust threshold is never tighter than this
OUTLIER_SIGMAS = 4.0  # the threshold in robust standard deviations of the site
EXCESS_MEAN = 0.15  # m: an anchor's mean residual above the site's median anchor
OFFSET = 0.3  # m: the residuals' swing with the direction to the fix
OFFSET_EXPLAINS = 0.6  # the share of the residuals' variance that the swing explains
GAP_SHOWN = 0.05  # m: the least geometry error that the summary reports
REFUTED = 2.0  # gaps that would leave residuals this many times the log's are not taken


def keyed(
    outer: NDArray[np.int64], inner: NDArray[np.int64], span: int, weights: Sequence[NDArray[Any]]
) -> tuple[NDArray[np.int64], list[NDArray[np.float64]]]:
    """The keys outer * span + inner that occur, sorted, and the sums of
    each of `weights` (counts when empty) per key. Where the keys that
    occur fill a range densely enough, a bincount over the range, else a
    sort; either gives the same keys and the same float sums."""
    if len(outer) == 0:
        return np.zeros(0, dtype=np.int64), [np.zeros(0) for _ in weights or (None,)]
    lo_outer, hi_outer = int(outer.min()), int(outer.max())
    lo_inner, hi_inner = int(inner.min()), int(inner.max())
    width = hi_inner - lo_inner + 1
    size = (hi_outer - lo_outer + 1) * width
    if size <= 4 * len(outer) + 1024:  # else a sort of the keys costs less
        dense = (outer - lo_outer) * width + (inner - lo_inner)
        counts = np.bincount(dense, minlength=size)
        at = np.flatnonzero(counts)
        keys = (at // width + lo_outer) * span + (at % width + lo_inner)
        if not weights:
            return keys, [counts[at].astype(np.float64)]
        return keys, [
            np.bincount(dense, weights=w, minlength=size)[at].astype(np.float64, copy=False)
            for w in weights
        ]
    if not weights:
        unique, counts = np.unique(outer * span + inner, return_counts=True)
        return unique, [counts.astype(np.float64)]
    unique, inverse = np.unique(outer * span + inner, return_inverse=True)
    inverse = inverse.reshape(-1)
    return unique, [
        np.bincount(inverse, weights=w, minlength=len(unique)).astype(np.float64, copy=False)
        for w in weights
    ]


def exact_sums(
    group: NDArray[np.int64], values: NDArray[np.float64], groups: int
) -> NDArray[np.int64]:
    """The sums of the columns of `values` per `group`, without rounding:
    (keys, high, low), where a key names group, column and binary exponent
    and the sum of its values is (high * 2**26 + low) * 2**(exponent - 53).
    Halves of 26 and 27 bits add exactly in doubles within a block."""
    return column_sums(group, np.ascontiguousarray(values.T))


def column_sums(group: NDArray[np.int64], columns: NDArray[np.float64]) -> NDArray[np.int64]:
    """exact_sums() of the columns laid out as rows, (columns, rows): each
    step then runs along the rows."""
    k, rows = columns.shape
    if rows == 0:
        return np.zeros((3, 0), dtype=np.int64)
    low, exponent = np.frexp(columns)
    # mantissa * 2**53 is an integer: its high half floor(mantissa * 2**27)
    # and its low half the rest, 2**26 * (mantissa * 2**27 - high), each
    # step exact in doubles (in place: the arrays are large)
    low *= 2.0**27
    high = np.floor(low)
    low -= high
    low *= 2.0**26
    parts: list[NDArray[np.int64]] = []
    hi: NDArray[Any]
    lw: NDArray[Any]
    for a in range(0, rows, BLOCK):
        g, e = group[a : a + BLOCK], exponent[:, a : a + BLOCK]
        h, lo = high[:, a : a + BLOCK].ravel(), low[:, a : a + BLOCK].ravel()
        g0, e0 = int(g.min()), int(e.min())
        width = int(e.max()) - e0 + 1
        size = (int(g.max()) - g0 + 1) * k * width
        if size <= 4 * e.size + 65536:  # sums over every key in reach
            # ((group - g0) * k + column) * width + exponent - e0
            dense = e.astype(np.int64)
            dense += (np.arange(k) * width - e0)[:, None]
            dense += ((g - g0) * (k * width))[None, :]
            dense = dense.ravel()
            every_hi, every_lw = add_at(dense, h, size), add_at(dense, lo, size)
            at = np.flatnonzero((every_hi != 0) | (every_lw != 0))
            outer, exp = np.divmod(at, width)
            keys = (outer + g0 * k) * EXPONENTS + (exp + (e0 + EXPONENT_BIAS))
            hi, lw = every_hi[at], every_lw[at]
        else:
            outer = g[None, :] * k + np.arange(k)[:, None]
            inner = e.astype(np.int64) + EXPONENT_BIAS
            keys, (hi, lw) = keyed(outer.ravel(), inner.ravel(), EXPONENTS, [h, lo])
        parts.append(nonzero(np.stack([keys, hi.astype(np.int64), lw.astype(np.int64)])))
    if len(parts) == 1:  # its keys are unique and sorted already
        return parts[0]
    return merge_keyed(parts)


# np.add.at runs faster than a weighted bincount from NumPy 1.25 on, and
# slower before; both add exactly here (integers below 2**53), so alike.
FAST_ADD_AT = np.lib.NumpyVersion(np.__version__) >= "1.25.0"


def add_at(index: NDArray[np.int64], weights: NDArray[np.float64], size: int) -> NDArray[Any]:
    """The sums of `weights` at each of `size` places."""
    if FAST_ADD_AT:
        out = np.zeros(size)
        np.add.at(out, index, weights)
        return out
    return np.bincount(index, weights=weights, minlength=size)


def nonzero(sums: NDArray[np.int64]) -> NDArray[np.int64]:
    """Exact sums keyed (rows: keys, then one row per sum) without the
    keys whose sums are all 0: they add nothing, and without them the sums
    are the same arrays however the rows were cut."""
    keep = (sums[1:] != 0).any(axis=0)
    return sums if keep.all() else sums[:, keep]


def merge_keyed(parts: Sequence[NDArray[np.int64]]) -> NDArray[np.int64]:
    """Keyed integer sums (rows: keys, then one row per sum) combined."""
    joined = np.concatenate(parts, axis=1)
    unique, inverse = np.unique(joined[0], return_inverse=True)
    out = np.zeros((len(joined), len(unique)), dtype=np.int64)
    out[0] = unique
    for row in range(1, len(joined)):
        np.add.at(out[row], inverse.reshape(-1), joined[row])
    return nonzero(out)


class Sums(NamedTuple):
    """One task's or partition's share of the anchor report and of the
    geometry estimate; combined by combine()."""

    anchors: int
    ranges: NDArray[np.int64]  # (anchors,): ranges in fixes
    sums: NDArray[np.int64]  # exact_sums() of `quantities`, keyed as all QUANTITIES
    histogram: NDArray[np.int64]  # (2, bins touched): anchor * BINS + bin, count
    nearest: NDArray[np.float64]  # (anchors,): the shortest range (inf: none)
    # sampled fixes: tag, time, x, y and the epoch's anchors (for geometry)
    samples: list[tuple[str, float, float, float, tuple[int, ...]]]
    # what was summed: every quantity (the anchor report's sums), or only r2
    # (GEOMETRY: the geometry estimate's, without the histogram)
    quantities: tuple[str, ...] = QUANTITIES


# The geometry estimate reads only the squared residuals' sums of the
# quantities, beside the counts, the shortest ranges and the samples.
GEOMETRY = ("r2",)

# Range rows whose sums are made at a time: the arrays of a slice stay in
# the processor's caches, where those of a whole task would be paged in
# afresh for each step. The exact sums do not depend on the cut.
ROWS = 1 << 15


class Measured(NamedTuple):
    """What a task gives back when the residuals are asked for."""

    solved: list[Solved]
    sums: Sums | None
    worst: list[tuple[NDArray[np.float64], NDArray[np.int64]]] | None  # per tag


def offsets(
    anchor_xyz: NDArray[np.float64],
    work: TagWork,
    x: NDArray[np.float64],
    y: NDArray[np.float64],
    epoch: NDArray[np.int64],
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """Per range row (of epoch `epoch`): the fix's offset from the anchor,
    and its length."""
    dx = x[epoch] - anchor_xyz[work.anchor, 0]
    dy = y[epoch] - anchor_xyz[work.anchor, 1]
    with np.errstate(over="ignore", invalid="ignore"):  # a fix far off: dropped from the sums
        return dx, dy, np.sqrt(dx * dx + dy * dy)


def unit(
    dx: NDArray[np.float64], dy: NDArray[np.float64], planar: NDArray[np.float64]
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    with np.errstate(invalid="ignore", divide="ignore"):
        ux = np.where(planar > 0, dx / planar, 0.0)
        uy = np.where(planar > 0, dy / planar, 0.0)
    return ux, uy


def measure(
    anchor_xyz: NDArray[np.float64],
    tags: Sequence[TagWork],
    per_fix: bool,
    quantities: tuple[str, ...] | None = QUANTITIES,
) -> Measured:
    """solve_tags() and the residuals' share of the report: the task that
    every runner runs when the residuals are asked for."""
    solved = solve_tags(anchor_xyz, tags)
    return Measured(solved, *residual_sums(anchor_xyz, tags, solved, per_fix, quantities))


def residual_sums(
    anchor_xyz: NDArray[np.float64],
    tags: Sequence[TagWork],
    solved: Sequence[Solved],
    per_fix: bool,
    quantities: tuple[str, ...] | None = QUANTITIES,
) -> tuple[Any, list[tuple[NDArray[np.float64], NDArray[np.int64]]] | None]:
    """The residuals' share of the report for a task's tags, all at once:
    the tags' rows side by side, every operation elementwise or a sum that
    is exact, so the same figures as tag by tag. `quantities`: QUANTITIES
    for the anchor report's sums, GEOMETRY for the geometry estimate's
    alone (the same counts, squares' sums, shortest ranges and samples),
    None for none (Sums is then None: only the per-fix worst residuals)."""
    n = len(anchor_xyz)
    if tags:
        anchor = np.concatenate([w.anchor for w in tags]).astype(np.int64, copy=False)
        measured_range = np.concatenate([w.range for w in tags])
        x = np.concatenate([s[0] for s in solved])
        y = np.concatenate([s[1] for s in solved])
        # the tags' epochs side by side: each tag's bounds moved past the
        # rows of the tags before it
        start = np.cumsum([0, *(int(w.bounds[-1]) for w in tags)])
        bounds = np.concatenate(
            [*(w.bounds[:-1] + s for w, s in zip(tags, start.tolist())), start[-1:]]
        ).astype(np.int64, copy=False)
    else:
        anchor, measured_range = np.zeros(0, dtype=np.int64), np.zeros(0)
        x, y, bounds = np.zeros(0), np.zeros(0), np.zeros(1, dtype=np.int64)
    sizes = np.diff(bounds)
    work = TagWork("", np.zeros(len(sizes)), bounds, anchor, measured_range)
    epoch = np.repeat(np.arange(len(sizes)), sizes)
    dx, dy, planar = offsets(anchor_xyz, work, x, y, epoch)
    r = measured_range - planar
    worst: list[tuple[NDArray[np.float64], NDArray[np.int64]]] = []
    if per_fix and len(sizes):
        size = np.abs(r)
        # the first row of each epoch's largest residual
        largest = np.maximum.reduceat(size, work.bounds[:-1])
        at = np.flatnonzero(size == largest[epoch])
        first = at[np.flatnonzero(np.diff(epoch[at], prepend=-1))]
        worst.append((r[first], anchor[first]))
    if quantities is None:
        return None, worst if per_fix else None
    counts = np.zeros(n, dtype=np.int64)
    sums: list[NDArray[np.int64]] = []
    histogram: list[NDArray[np.int64]] = []
    for a in range(0, max(len(r), 1), ROWS):  # once when there are no rows
        b = a + ROWS
        if quantities == GEOMETRY:
            with np.errstate(over="ignore", invalid="ignore"):
                r2 = r[a:b] * r[a:b]
            # r * r is finite exactly where all nine quantities are: r and the
            # fix's offset are then finite, so the unit vector is, and r
            # times one of its parts is at most about r
            finite = np.isfinite(r2)
            kept = anchor[a:b][finite] if not finite.all() else anchor[a:b]
            counts += np.bincount(kept, minlength=n)
            # keyed as r2's column of all QUANTITIES
            column = QUANTITIES.index("r2")
            sums.append(column_sums(kept * len(QUANTITIES) + column, r2[finite][None, :]))
            continue
        ux, uy = unit(dx[a:b], dy[a:b], planar[a:b])
        q = r[a:b]
        # one row per quantity
        # inf * 0 where a fix was lost, squares beyond the largest double: dropped below
        with np.errstate(over="ignore", invalid="ignore"):
            values = np.stack([q, q * q, ux, uy, ux * ux, uy * uy, ux * uy, q * ux, q * uy])
        # a fix the minimiser left at infinity or NaN says nothing of its anchors
        finite = np.isfinite(values).all(axis=0)
        if not finite.all():
            values, kept = values[:, finite], anchor[a:b][finite]
        else:
            kept = anchor[a:b]
        counts += np.bincount(kept, minlength=n)
        bins = np.clip(np.floor(values[0] / BIN) + (HALF + 1), 0, BINS - 1).astype(np.int64)
        keys, (binned,) = keyed(kept, bins, BINS, [])
        histogram.append(np.stack([keys, binned.astype(np.int64)]))
        sums.append(column_sums(kept, values))
    nearest = np.full(n, np.inf)
    np.minimum.at(nearest, anchor, measured_range)
    return (
        Sums(
            anchors=n,
            ranges=counts,
            sums=joined(sums),
            histogram=joined(histogram) if histogram else np.zeros((2, 0), dtype=np.int64),
            nearest=nearest,
            samples=sampled(tags, x, y, work),
            quantities=quantities,
        ),
        worst if per_fix else None,
    )


def joined(parts: Sequence[NDArray[np.int64]]) -> NDArray[np.int64]:
    return parts[0] if len(parts) == 1 else merge_keyed(parts)


def picks(fixes: NDArray[np.int64]) -> NDArray[np.int64]:
    """(tags, SAMPLES): the epochs sampled of tags of `fixes` fixes, each
    tag's np.linspace(0, fixes - 1, SAMPLES) truncated, in integers: the
    floats' steps never cross an integer, so the two agree for every
    length, whichever of its formulas linspace takes for the other tags
    beside it (another when one of them has a single fix)."""
    return np.arange(SAMPLES) * (fixes - 1)[:, None] // (SAMPLES - 1)


def sampled(
    tags: Sequence[TagWork],
    x: NDArray[np.float64],
    y: NDArray[np.float64],
    work: TagWork,
) -> list[tuple[str, float, float, float, tuple[int, ...]]]:
    """Up to SAMPLES fixes of each tag, spread over its time, in the tags'
    order and each tag's time order: those with a finite fix. `x`, `y`
    and `work` are the tags' fixes and rows side by side."""
    if not tags:
        return []
    fixes = np.array([w.fixes for w in tags], dtype=np.int64)
    first = np.concatenate([[0], np.cumsum(fixes)[:-1]])
    # a tag's picks ascend and lie within it, so that they ascend
    # throughout, and repeats (of a short tag) follow one another
    chosen = (first[:, None] + picks(fixes)).ravel()
    chosen = chosen[np.diff(chosen, prepend=-1) > 0]
    chosen = chosen[np.isfinite(x[chosen]) & np.isfinite(y[chosen])]
    owner = (np.searchsorted(first, chosen, side="right") - 1).tolist()
    times = np.concatenate([w.time for w in tags])[chosen].tolist()
    lo, hi = work.bounds[chosen].tolist(), work.bounds[chosen + 1].tolist()
    return [
        (tags[t].tag, at, fx, fy, tuple(work.anchor[a:b].tolist()))
        for t, at, fx, fy, a, b in zip(owner, times, x[chosen].tolist(), y[chosen].tolist(), lo, hi)
    ]


def combine(parts: Sequence[Sums]) -> Sums:
    return Sums(
        anchors=parts[0].anchors,
        ranges=np.sum([p.ranges for p in parts], axis=0).astype(np.int64),
        sums=merge_keyed([p.sums for p in parts]),
        histogram=merge_keyed([p.histogram for p in parts]),
        nearest=np.minimum.reduce([p.nearest for p in parts]),
        samples=sorted(s for p in parts for s in p.samples),
        quantities=parts[0].quantities,
    )


def totals(s: Sums, k: int = len(QUANTITIES)) -> NDArray[np.float64]:
    """(anchors, k quantities): each exact sum, rounded once to a float."""
    exact = [[0] * k for _ in range(s.anchors)]
    for key, high, low in zip(*(row.tolist() for row in s.sums)):
        group, exponent = divmod(key, EXPONENTS)
        anchor, column = divmod(group, k)
        shift = exponent - EXPONENT_BIAS - 53 + SCALE
        exact[anchor][column] += ((high << 26) + low) << shift
    return np.array(
        [[float(Fraction(v, 1 << SCALE)) for v in row] for row in exact], dtype=np.float64
    ).reshape(s.anchors, k)


class Spread(NamedTuple):
    """An anchor's residuals, robustly: their median and their robust
    standard deviation (1.4826 times the median absolute deviation), from
    its histogram, at the bins' resolution."""

    median: float
    sigma: float


def weighted_median(values: NDArray[np.float64], weights: NDArray[np.float64]) -> float:
    order = np.argsort(values, kind="stable")
    cumulative = np.cumsum(weights[order])
    return float(values[order][np.searchsorted(cumulative, cumulative[-1] / 2, side="left")])


def spreads(s: Sums) -> list[Spread | None]:
    """Per anchor of the table (None where it has no range)."""
    owner = s.histogram[0] // BINS
    centre = (s.histogram[0] % BINS - HALF - 0.5) * BIN
    weight = s.histogram[1].astype(np.float64)
    edges = np.searchsorted(owner, np.arange(s.anchors + 1))  # keys are sorted
    out: list[Spread | None] = []
    for a, b in zip(edges[:-1].tolist(), edges[1:].tolist()):
        if a == b:
            out.append(None)
            continue
        median = weighted_median(centre[a:b], weight[a:b])
        mad = weighted_median(np.abs(centre[a:b] - median), weight[a:b])
        out.append(Spread(median, 1.4826 * mad))
    return out


class Site(NamedTuple):
    """The site's residuals: the median of its anchors' medians, and the
    robust threshold from its median anchor's spread."""

    median: float
    threshold: float


def site(each: Sequence[Spread | None], counts: NDArray[np.int64]) -> Site:
    judged = [e for e, n in zip(each, counts.tolist()) if e is not None and n >= FEW_RANGES]
    if not judged:
        return Site(0.0, OUTLIER_FLOOR)
    median = float(np.median([e.median for e in judged]))
    sigma = float(np.median([e.sigma for e in judged]))
    return Site(median, max(OUTLIER_FLOOR, OUTLIER_SIGMAS * sigma))


def solve3(m: list[list[float]], v: list[float]) -> list[float] | None:
    """m x = v for a 3 x 3 system, in Python floats (the same bits on every
    interpreter), or None when it is nearly singular."""
    a = [row[:] + [b] for row, b in zip(m, v)]
    scale = max(abs(a[i][i]) for i in range(3)) or 1.0
    for c in range(3):
        p = max(range(c, 3), key=lambda i: abs(a[i][c]))
        if abs(a[p][c]) <= 1e-9 * scale:
            return None
        a[c], a[p] = a[p], a[c]
        for i in range(c + 1, 3):
            f = a[i][c] / a[c][c]
            for j in range(c, 4):
                a[i][j] -= f * a[c][j]
    out = [0.0, 0.0, 0.0]
    for i in (2, 1, 0):
        out[i] = (a[i][3] - sum(a[i][j] * out[j] for j in range(i + 1, 3))) / a[i][i]
    return out


class Swing(NamedTuple):
    """r = c + bx ux + by uy fitted over an anchor's ranges: how much its
    residuals grow towards one direction, and the share of their variance
    that this explains."""

    size: float
    explains: float


def swing(t: dict[str, float]) -> Swing:
    n = t["n"]
    m = [
        [n, t["ux"], t["uy"]],
        [t["ux"], t["uxux"], t["uxuy"]],
        [t["uy"], t["uxuy"], t["uyuy"]],
    ]
    beta = solve3(m, [t["r"], t["rux"], t["ruy"]])
    variance = t["r2"] - t["r"] * t["r"] / n
    if beta is None or variance <= 0:
        return Swing(0.0, 0.0)
    explained = beta[0] * t["r"] + beta[1] * t["rux"] + beta[2] * t["ruy"] - t["r"] * t["r"] / n
    return Swing(math.hypot(beta[1], beta[2]), max(0.0, min(1.0, explained / variance)))


COLUMNS = ("anchor", "ranges", "mean_residual", "rms_residual", "outlier_share", "flag")


def anchor_report(names: Sequence[str], s: Sums) -> pd.DataFrame:
    """One row per anchor of the anchors table, in its order."""
    if s.quantities != QUANTITIES:
        raise ValueError("the anchor report needs the sums of every quantity (measured=True)")
    t = totals(s)
    count = s.ranges
    each = spreads(s)
    where = site(each, count)
    owner, centre = s.histogram[0] // BINS, (s.histogram[0] % BINS - HALF - 0.5) * BIN
    high = centre > where.median + where.threshold
    low = centre < where.median - where.threshold
    above = np.bincount(owner[high], weights=s.histogram[1][high], minlength=s.anchors)
    below = np.bincount(owner[low], weights=s.histogram[1][low], minlength=s.anchors)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(count > 0, t[:, 0] / count, np.nan)
        rms = np.where(count > 0, np.sqrt(t[:, 1] / count), np.nan)
        share = np.where(count > 0, (above + below) / count, np.nan)
    judged = count >= FEW_RANGES
    typical = float(np.median(mean[judged])) if judged.any() else 0.0
    flags = []
    for i in range(s.anchors):
        n = int(count[i])
        if n == 0:
            flags.append("never heard")
            continue
        if n < FEW_RANGES:
            flags.append("few ranges")
            continue
        spread = each[i]
        assert spread is not None  # it has ranges
        q = dict(zip(QUANTITIES, t[i].tolist()))
        q["n"] = float(n)
        turn = swing(q)
        if turn.size >= OFFSET and turn.explains >= OFFSET_EXPLAINS:
            flags.append("position off")
        elif mean[i] - typical >= EXCESS_MEAN and spread.median >= where.median:
            flags.append("excess range")
        else:
            flags.append("")
    return pd.DataFrame(
        {
            "anchor": pd.Series(list(names), dtype=object),
            "ranges": count.astype(np.int64),
            "mean_residual": mean,
            "rms_residual": rms,
            "outlier_share": share,
            "flag": pd.Series(flags, dtype=object),
        }
    )


def format_report(table: pd.DataFrame) -> list[str]:
    """The anchor report as a plain-text table."""

    def number(v: float, digits: int) -> str:
        return "-" if math.isnan(v) else f"{v:.{digits}f}"

    rows = [list(COLUMNS)]
    numbers = [table[c].to_numpy(dtype=np.float64) for c in COLUMNS[2:5]]
    for i, (anchor, ranges, flag) in enumerate(
        zip(table["anchor"], table["ranges"].tolist(), table["flag"])
    ):
        rows.append(
            [printable(str(anchor)), str(ranges), *(number(float(n[i]), 3) for n in numbers)]
            + [str(flag)]
        )
    widths = [max(width(row[c]) for row in rows) for c in range(len(COLUMNS))]
    lines = []
    for row in rows:
        cells = []
        for c, (cell, w) in enumerate(zip(row, widths)):
            pad = " " * (w - width(cell))
            cells.append(cell + pad if c in (0, len(COLUMNS) - 1) else pad + cell)
        lines.append("  ".join(cells).rstrip())
    return lines


def printable(name: str) -> str:
    """A name with its control characters (a tab, a line break) escaped,
    so that its row stays one line of the table."""
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode() for c in name)


def width(text: str) -> int:
    """Columns that `text` takes on a terminal: two for a wide character
    (CJK), none for a combining one."""
    return sum(
        0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
        for c in text
    )


class Geometry(NamedTuple):
    """The vertical gaps between the anchors heard and the tags, and the
    error that taking slant ranges as planar distances alone gives."""

    low: float  # m: the least and largest gap of an anchor heard
    high: float
    median_error: float  # m
    p95_error: float
    height: float  # m: the tags' height taken
    side: str  # where the anchors heard stand: "above", "below", or "above or below"


def tag_height(z: NDArray[np.float64], nearest: NDArray[np.float64]) -> float | None:
    """The tags' height, taken as one for all: no range can be shorter than
    the vertical gap, so the height lies within z - nearest and z + nearest
    of every anchor heard. Tags ranged by anchors above them (on walls and
    ceilings) pass close to some anchor, where the lowest of these bounds is
    near the truth: that one is taken. None when the bounds disagree: the
    ranges are shorter than any one height allows, as planar distances
    (ranges already projected to the plane) are."""
    low, high = float(np.max(z - nearest)), float(np.min(z + nearest))
    if low > high:
        return None
    return low


def geometry(anchor_xyz: NDArray[np.float64], s: Sums) -> Geometry | None:
    """None where the anchors heard stand too close to the tags' height to
    matter. The gaps come from the anchors' heights and their shortest
    ranges (tag_height); the error from solving sampled epochs again with
    the ranges that those gaps give, each from the fix itself."""
    heard = s.ranges > 0
    if heard.sum() < 3 or not s.samples:
        return None
    t = totals(s)
    height = tag_height(anchor_xyz[heard, 2], s.nearest[heard])
    if height is None:
        return None
    gaps = np.abs(anchor_xyz[:, 2] - height)
    if float(np.max(gaps[heard])) < 0.5:  # adds at most a few cm to a range beyond 2 m
        return None
    step = max(1, -(-len(s.samples) // GEOMETRY_SOLVES))
    positions = [lde.Position(float(x), float(y), float(z)) for x, y, z in anchor_xyz]
    engine = lde.DebugPostionEngine(len(positions))
    errors, squares, ranges_made = [], 0.0, 0
    for _, _, x, y, heard_in in s.samples[::step]:
        ranges = [
            math.sqrt((x - anchor_xyz[k, 0]) ** 2 + (y - anchor_xyz[k, 1]) ** 2 + gaps[k] ** 2)
            for k in heard_in
        ]
        engine.set_anchor_positions([positions[k] for k in heard_in])
        fix = engine.compute_tag_position(ranges, lde.Position(x, y, 0))
        errors.append(math.hypot(fix.x - x, fix.y - y))
        squares += engine.get_sse() * len(heard_in)
        ranges_made += len(heard_in)
    # The shortest ranges only bound the gaps: where the tags never came
    # close to an anchor they allow gaps that the log refutes, its residuals
    # being far smaller than such gaps would leave.
    observed = math.sqrt(float(t[heard, 1].sum()) / float(s.ranges[heard].sum()))
    if math.sqrt(squares / ranges_made) > REFUTED * observed:
        return None
    e = np.array(errors)
    median, p95 = float(np.median(e)), float(np.percentile(e, 95))
    if median < GAP_SHOWN:
        return None
    z = anchor_xyz[heard, 2]
    # anchors all at one height give the same gaps above the tags as below
    if float(z.max() - z.min()) < 0.5:
        side = "above or below"
    else:
        side = "above" if float(np.median(z)) >= height else "below"
    return Geometry(float(gaps[heard].min()), float(gaps[heard].max()), median, p95, height, side)


def geometry_line(g: Geometry) -> str:
    return (
        "geometry: the fit is planar and takes each range as a planar distance, but the "
        f"anchors heard stand {g.low:.1f} to {g.high:.1f} m {g.side} the tags "
        "(from their heights and shortest ranges): that alone puts fixes about "
        f"{g.median_error:.2f} m off (median; 95th percentile {g.p95_error:.2f} m); "
        f"--tag-height {g.height:.1f} reduces the ranges to the plane"
    )


def worst_columns(
    names: Sequence[str], worst: Sequence[tuple[NDArray[np.float64], NDArray[np.int64]]]
) -> dict[str, NDArray[Any]]:
    """The per-fix columns, in the tags' order (solver.fixes_table orders
    them with the rest)."""
    if worst:
        value = np.concatenate([w[0] for w in worst])
        index = np.concatenate([w[1] for w in worst])
    else:
        value, index = np.empty(0), np.empty(0, dtype=np.int64)
    return {
        "worst_residual": value.astype(np.float64),
        "worst_anchor": np.asarray(names, dtype=object)[index],
    }
