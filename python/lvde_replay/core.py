"""A whole replay: check where the fixes go, read and check the log, solve
it with a runner, write the fixes; and the error figures of a replay whose
log carries truth.

A ranges file is read whole here and handed out in chunks of whole tags. A
ranges dataset (a directory of Parquet files) is handed out as partitions
of whole tags that are read where they are solved; into a fixes dataset
each partition writes its own file, so no process holds more than the
partitions it solves."""

from __future__ import annotations

import sys
import time
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple, TextIO

import numpy as np
import pandas as pd
from numpy.typing import NDArray

if TYPE_CHECKING:
    from typing_extensions import TypeGuard

from . import blocks, tables
from .runners import PARTITION_ROWS, Runner, guided
from .solver import (
    MIN_RANGES,
    Part,
    Solved,
    TagWork,
    epochs,
    fixes_table,
    heard,
    solve_partition,
    solve_tags,
    to_plane,
)


class Result(NamedTuple):
    anchors: tables.Anchors
    fixes: pd.DataFrame | None  # one row per fix, by time, then tag; None for a dataset
    errors: NDArray[np.float64] | None  # the fixes' position errors, when the log carries truth
    fix_count: int
    skipped: int  # epochs with too few anchors
    duplicates: int  # rows dropped as copies
    tags: int
    heard: NDArray[np.bool_]  # mask of the anchors that the fixes use
    seconds: float  # solving only (with reading, for a dataset), without writing
    runner: str
    sums: Any = None  # report.Sums: the residuals' sums, when asked for
    solved_tags: int = -1  # tags with a fix (-1: as many as `tags`)
    tag_height: float | None = None  # the ranges were reduced to the plane for this height


def progress_bar(
    total: int, enabled: bool | None = None, stream: TextIO = sys.stderr, unit: str = "fix"
) -> Any:
    """A tqdm bar over `total` units on `stream`; by default only when
    `stream` is a terminal."""
    from tqdm import tqdm

    if enabled is None:
        enabled = stream.isatty()
    return tqdm(
        total=total,
        unit=unit,
        unit_scale=True,
        file=stream,
        disable=not enabled,
        dynamic_ncols=True,
        leave=False,
    )


def is_dataset(output: Path | None) -> TypeGuard[Path]:
    return output is not None and output.suffix.lower() not in tables.FORMATS


def replay(
    anchors_path: Path,
    ranges_path: Path,
    runner: Runner,
    output: Path | None = None,
    skip_short: bool = True,
    chunk: int | None = None,
    progress: bool | None = None,
    duplicates: str = "error",
    partition_rows: int = PARTITION_ROWS,
    measured: bool = False,
    per_fix: bool = False,
    tag_height: float | None = None,
    geometry: bool = False,
) -> Result:
    """Every fix of the log; written to `output` (a CSV or Parquet file by
    its suffix, else a fixes dataset) only once all are solved. A task
    holds whole tags, at least `chunk` fixes (by default the runner's)
    and at most the runner's spread times as many; a partition at most
    `partition_rows` rows: both shrink towards the end of the work
    (runners.guided). `measured` sums the residuals for the anchor
    report (Result.sums), `geometry` only those that the geometry line
    reads (report.GEOMETRY; the anchor report refuses them); `per_fix`
    adds each fix's largest residual and its anchor to the fixes
    (lvde_replay.report); `tag_height` reduces the ranges to the plane
    for tags at that height (solver.to_plane)."""
    if output is not None:
        tables.check_output(output, [anchors_path, ranges_path])
        tables.sweep(output)  # what a killed replay into it left
    anchors = tables.read_anchors(anchors_path)
    if ranges_path.is_file() and ranges_path.stat().st_size > blocks.BLOCKS_ABOVE:
        return blocks.replay_blocks(
            anchors,
            anchors_path,
            ranges_path,
            runner,
            output,
            skip_short,
            chunk,
            progress,
            duplicates,
            measured=measured,
            per_fix=per_fix,
            tag_height=tag_height,
            geometry=geometry,
        )
    if ranges_path.is_dir():
        return replay_dataset(
            anchors,
            anchors_path,
            tables.open_dataset(ranges_path),
            runner,
            output,
            skip_short,
            progress,
            duplicates,
            partition_rows,
            measured,
            per_fix,
            tag_height,
            geometry,
        )
    ranges = tables.read_ranges(ranges_path, anchors, anchors_path)
    ep = to_plane(epochs(ranges, skip_short, duplicates), anchors.xyz, tag_height)
    del ranges
    total = sum(w.fixes for w in ep.work)
    if total == 0:
        raise no_fix(ranges_path, ep.skipped)
    # a short log still gives every worker several tasks
    least = max(1, min(chunk or runner.chunk, total // (4 * runner.workers)))
    ends = guided([w.fixes for w in ep.work], runner.workers, least, runner.spread * least)
    work = [ep.work[a:b] for a, b in zip([0, *ends], ends)]
    sizes = [sum(w.fixes for w in c) for c in work]
    with progress_bar(total, progress) as bar:
        began = time.perf_counter()
        solved, sums, extra = solve_chunks(
            runner, anchors, work, sizes, bar.update, measured, per_fix, geometry
        )
        seconds = time.perf_counter() - began
    table = fixes_table(ep, solved, extra)
    write_fixes(table, output)
    errors = table["error"].to_numpy() if "error" in table else None
    mask = heard(ep, len(anchors.names))
    return Result(
        anchors,
        table,
        errors,
        total,
        ep.skipped,
        ep.duplicates,
        ep.tags,
        mask,
        seconds,
        runner.name,
        sums,
        len(ep.work),
        tag_height,
    )


def solve_chunks(
    runner: Runner,
    anchors: tables.Anchors,
    work: Sequence[Sequence[TagWork]],
    sizes: Sequence[int],
    done: Any,
    measured: bool,
    per_fix: bool,
    geometry: bool = False,
) -> tuple[list[Solved], Any, dict[str, NDArray[Any]] | None]:
    """The fixes of the chunks of whole tags `work` on `runner`, in the
    tags' order; with `measured` or `geometry`, also the residuals' sums
    (report.Sums, or None), with `per_fix` each fix's worst-residual
    columns (or None)."""
    if not (measured or geometry or per_fix):
        solved = runner.run(solve_tags, [(anchors.xyz, c) for c in work], sizes, done)
        return [s for chunk_result in solved for s in chunk_result], None, None
    from . import report as residual_report

    quantities = summed(measured, geometry)
    parts = runner.run(
        residual_report.measure,
        [(anchors.xyz, c, per_fix, quantities) for c in work],
        sizes,
        done,
    )
    extra = None
    if per_fix:
        worst = [w for m in parts for w in m.worst or ()]
        extra = residual_report.worst_columns(anchors.names, worst)
    return (
        [s for m in parts for s in m.solved],
        None if quantities is None else residual_report.combine([m.sums for m in parts]),
        extra,
    )


def summed(measured: bool, geometry: bool) -> tuple[str, ...] | None:
    """The quantities whose sums a replay makes (report.residual_sums)."""
    from . import report as residual_report

    if measured:
        return residual_report.QUANTITIES
    return residual_report.GEOMETRY if geometry else None


def write_fixes(table: pd.DataFrame, output: Path | None) -> None:
    """The fixes of a ranges file, into `output` if any."""
    if output is None:
        return
    if is_dataset(output):
        made = tables.new_dataset(output)
        try:
            tables.write_part(table, made / tables.PART.format(0))
        except BaseException:
            tables.drop_dataset(made)
            raise
        tables.finish_dataset(made, output)
    else:
        tables.write_table(table, output)


def no_fix(path: Path, skipped: int) -> tables.LogError:
    if skipped:
        return tables.LogError(
            f"{path}: no fix: each of its {skipped} epochs has fewer than {MIN_RANGES} anchors"
        )
    return tables.LogError(f"{path}: no fix: the log has no range rows")


def partitions(
    rows: dict[str, int], where: dict[str, set[int]], workers: int, most: int, spread: int
) -> list[tuple[list[int], list[str], int]]:
    """Whole tags, by name, in partitions of at most `most` rows (a tag with
    more is a partition of its own) that shrink towards the end of the work,
    down to `most` / `spread` (runners.guided): (files, tags, rows) each."""
    tags = sorted(rows)
    ends = guided([rows[t] for t in tags], workers, max(1, most // spread), most)
    out = []
    for a, b in zip([0, *ends], ends):
        part = tags[a:b]
        files = sorted(set().union(*(where[t] for t in part)))
        out.append((files, part, sum(rows[t] for t in part)))
    return out


def replay_dataset(
    anchors: tables.Anchors,
    anchors_path: Path,
    dataset: tables.Dataset,
    runner: Runner,
    output: Path | None,
    skip_short: bool,
    progress: bool | None,
    duplicates: str,
    partition_rows: int,
    measured: bool = False,
    per_fix: bool = False,
    tag_height: float | None = None,
    geometry: bool = False,
) -> Result:
    rows, where = tables.tag_rows(dataset)
    total = sum(rows.values())
    if total == 0:
        raise no_fix(dataset.path, 0)
    most = max(1, min(partition_rows, total // (4 * runner.workers)))
    parts = partitions(rows, where, runner.workers, most, runner.spread)
    made = tables.new_dataset(output) if is_dataset(output) else None
    try:
        tasks = [
            (
                dataset,
                files,
                tags,
                anchors,
                anchors_path,
                skip_short,
                duplicates,
                None if made is None else made / tables.PART.format(i),
                summed(measured, geometry),
                per_fix,
                tag_height,
            )
            for i, (files, tags, _) in enumerate(parts)
        ]
        with progress_bar(total, progress, unit="row") as bar:
            began = time.perf_counter()
            done: Sequence[Part] = runner.run(
                solve_partition, tasks, [size for _, _, size in parts], bar.update
            )
            seconds = time.perf_counter() - began
        count = sum(p.fix_count for p in done)
        skipped = sum(p.skipped for p in done)
        if count == 0:
            raise no_fix(dataset.path, skipped)
        table = None
        if made is None:
            table = pd.concat([p.fixes for p in done], ignore_index=True)
            table = table.iloc[np.argsort(table["time"].to_numpy(), kind="stable")]
            table = table.reset_index(drop=True)
            if output is not None:
                tables.write_table(table, output)
        else:
            assert output is not None  # a dataset is made only for one
            tables.finish_dataset(made, output)
            made = None
    finally:
        if made is not None:
            tables.drop_dataset(made)
    errors = None
    if done[0].errors is not None:
        errors = np.concatenate([p.errors for p in done])
    return Result(
        anchors,
        table,
        errors,
        count,
        skipped,
        sum(p.duplicates for p in done),
        sum(p.tags for p in done),
        np.logical_or.reduce([p.heard for p in done]),
        seconds,
        runner.name,
        residual_sums([p.sums for p in done]),
        sum(p.solved_tags for p in done),
        tag_height,
    )


def residual_sums(parts: Sequence[Any]) -> Any:
    if parts[0] is None:
        return None
    from . import report as residual_report

    return residual_report.combine(parts)


class Summary(NamedTuple):
    fixes: int
    mean: float
    median: float
    rms: float
    p95: float
    worst: float


def summarise(errors: NDArray[np.float64]) -> Summary:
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


def plural(n: int, word: str) -> str:
    return f"{n} {word}{'s' if n != 1 else ''}"


def report(result: Result) -> list[str]:
    n = result.fix_count
    dropped = f", {plural(result.duplicates, 'duplicate row')} dropped" if result.duplicates else ""
    unfixed = result.tags - result.solved_tags if result.solved_tags >= 0 else 0
    without = f"{plural(unfixed, 'tag')} without a fix, " if unfixed else ""
    lines = [
        f"{n} fixes of {result.tags} tags "
        f"({without}{plural(result.skipped, 'epoch')} with fewer than {MIN_RANGES} anchors skipped"
        f"{dropped}), {result.runner}: {result.seconds:.2f} s, "
        f"{n / result.seconds if result.seconds else 0.0:.0f} fixes/s"
    ]
    if result.errors is not None and n:
        s = summarise(result.errors)
        lines.append(
            f"position error over {s.fixes} fixes: mean {s.mean:.3f} m, "
            f"median {s.median:.3f} m, RMS {s.rms:.3f} m, "
            f"95th percentile {s.p95:.3f} m, max {s.worst:.3f} m"
        )
    if result.sums is not None and result.tag_height is None:  # else planar already
        from . import report as residual_report

        g = residual_report.geometry(result.anchors.xyz, result.sums)
        if g is not None:
            lines.append(residual_report.geometry_line(g))
    return lines
