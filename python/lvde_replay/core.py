"""A whole replay: check where the fixes go, read and check the log, solve
it with a runner, write the fixes; and the error figures of a replay whose
log carries truth.

A ranges file is read whole here and handed out in chunks of whole tags. A
ranges dataset (a directory of Parquet files) is handed out as partitions
of whole tags that are read where they are solved; into a fixes dataset
each partition writes its own file, so no process holds more than the
partitions it solves. A ranges file too large to hold is read in buckets of
whole tags (blocks). Each way gives back its parts (solver.Part), from
which gathered() makes the one result."""

from __future__ import annotations

import sys
import time
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple, TextIO

import numpy as np
import pandas as pd
from numpy.typing import NDArray

if TYPE_CHECKING:
    from typing_extensions import TypeGuard

from . import blocks, tables
from .options import DEFAULTS, Duplicates, Options
from .runners import Done, Runner, guided
from .solver import (
    MIN_RANGES,
    Part,
    Solved,
    TagWork,
    checked_epochs,
    measured_part,
    solve_partition,
    solve_tags,
    summed,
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


class Clock:
    """The seconds spent solving, and the progress bar's update."""

    def __init__(self, update: Any) -> None:
        self.update: Done = update
        self.seconds = 0.0

    @contextmanager
    def solving(self) -> Iterator[None]:
        began = time.perf_counter()
        try:
            yield
        finally:
            self.seconds += time.perf_counter() - began


@contextmanager
def progress(total: int, options: Options, unit: str = "fix") -> Iterator[Clock]:
    """A replay's progress bar over `total` units, and its clock."""
    with progress_bar(total, options.progress, unit=unit) as bar:
        yield Clock(bar.update)


def is_dataset(output: Path | None) -> TypeGuard[Path]:
    return output is not None and output.suffix.lower() not in tables.FORMATS


def replay(
    anchors_path: Path,
    ranges_path: Path,
    runner: Runner,
    *,
    output: Path | None = None,
    skip_short: bool = DEFAULTS.skip_short,
    duplicates: Duplicates = DEFAULTS.duplicates,
    chunk: int | None = DEFAULTS.chunk,
    partition_rows: int = DEFAULTS.partition_rows,
    progress: bool | None = DEFAULTS.progress,
    measured: bool = DEFAULTS.measured,
    geometry: bool = DEFAULTS.geometry,
    per_fix: bool = DEFAULTS.per_fix,
    tag_height: float | None = DEFAULTS.tag_height,
) -> Result:
    """Every fix of the log, by the options given (options.Options says
    what each does); written to `output` (a CSV or Parquet file by its
    suffix, else a fixes dataset) only once all are solved. The same as
    replay_with() with the options as one record."""
    options = Options(
        skip_short=skip_short,
        duplicates=duplicates,
        chunk=chunk,
        partition_rows=partition_rows,
        progress=progress,
        measured=measured,
        geometry=geometry,
        per_fix=per_fix,
        tag_height=tag_height,
    )
    return replay_with(anchors_path, ranges_path, runner, output=output, options=options)


def replay_with(
    anchors_path: Path,
    ranges_path: Path,
    runner: Runner,
    *,
    output: Path | None = None,
    options: Options = DEFAULTS,
) -> Result:
    """Every fix of the log; written to `output` (a CSV or Parquet file by
    its suffix, else a fixes dataset) only once all are solved. A task
    holds whole tags, at least `options.chunk` fixes (by default the
    runner's) and at most the runner's spread times as many; a partition
    at most `options.partition_rows` rows: both shrink towards the end of
    the work (runners.guided)."""
    if output is not None:
        tables.check_output(output, [anchors_path, ranges_path])
        tables.sweep(output)  # what a killed replay into it left
    anchors = tables.read_anchors(anchors_path)
    if ranges_path.is_file() and ranges_path.stat().st_size > blocks.BLOCKS_ABOVE:
        return blocks.replay_blocks(
            anchors, anchors_path, ranges_path, runner, output=output, options=options
        )
    if ranges_path.is_dir():
        dataset = tables.open_dataset(ranges_path)
        return replay_dataset(
            anchors, anchors_path, dataset, runner, output=output, options=options
        )
    return replay_file(anchors, anchors_path, ranges_path, runner, output=output, options=options)


def replay_file(
    anchors: tables.Anchors,
    anchors_path: Path,
    ranges_path: Path,
    runner: Runner,
    *,
    output: Path | None,
    options: Options,
) -> Result:
    """A ranges file held whole: read and checked here, solved in tasks."""
    ranges = tables.read_ranges(ranges_path, anchors, anchors_path)
    ep = checked_epochs(ranges, anchors, options)
    del ranges
    total = sum(w.fixes for w in ep.work)
    if total == 0:
        raise no_fix(ranges_path, ep.skipped)
    work = tasks(ep.work, total, runner, options)
    with progress(total, options) as clock, clock.solving():
        solved, sums, extra = solve_chunks(
            runner, anchors, work, [sum(w.fixes for w in c) for c in work], clock.update, options
        )
    part = measured_part(anchors, ep, solved, sums, extra)
    assert part.fixes is not None  # made here
    write_fixes(part.fixes, output)
    return gathered(
        anchors,
        [part],
        fixes=part.fixes,
        errors=part.errors,
        seconds=clock.seconds,
        runner=runner,
        options=options,
    )


def tasks(
    work: Sequence[TagWork], total: int, runner: Runner, options: Options
) -> list[Sequence[TagWork]]:
    """The tags `work` of `total` fixes cut into tasks of whole tags."""
    # a short log still gives every worker several tasks
    least = max(1, min(options.chunk or runner.chunk, total // (4 * runner.workers)))
    ends = guided([w.fixes for w in work], runner.workers, least, runner.spread * least)
    return [work[a:b] for a, b in zip([0, *ends], ends)]


def solve_chunks(
    runner: Runner,
    anchors: tables.Anchors,
    work: Sequence[Sequence[TagWork]],
    sizes: Sequence[int],
    done: Any,
    options: Options,
) -> tuple[list[Solved], Any, dict[str, NDArray[Any]] | None]:
    """The fixes of the chunks of whole tags `work` on `runner`, in the
    tags' order; with the options' sums, also the residuals' sums
    (report.Sums, or None), with `per_fix` each fix's worst-residual
    columns (or None)."""
    quantities = summed(options)
    if quantities is None and not options.per_fix:
        solved = runner.run(solve_tags, [(anchors.xyz, c) for c in work], sizes, done)
        return [s for chunk_result in solved for s in chunk_result], None, None
    from . import report as residual_report

    parts = runner.run(
        residual_report.measure,
        [(anchors.xyz, c, options.per_fix, quantities) for c in work],
        sizes,
        done,
    )
    extra = None
    if options.per_fix:
        worst = [w for m in parts for w in m.worst or ()]
        extra = residual_report.worst_columns(anchors.names, worst)
    return (
        [s for m in parts for s in m.solved],
        residual_sums([m.sums for m in parts]),
        extra,
    )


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


def gathered(
    anchors: tables.Anchors,
    parts: Sequence[Part],
    *,
    fixes: pd.DataFrame | None,
    errors: NDArray[np.float64] | None,
    seconds: float,
    runner: Runner,
    options: Options,
) -> Result:
    """The result of a replay from its parts (of a file, a dataset's
    partitions, a large file's buckets), with the fixes table and the
    errors in the order that the way of reading gives them."""
    return Result(
        anchors=anchors,
        fixes=fixes,
        errors=errors,
        fix_count=sum(p.fix_count for p in parts),
        skipped=sum(p.skipped for p in parts),
        duplicates=sum(p.duplicates for p in parts),
        tags=sum(p.tags for p in parts),
        heard=np.logical_or.reduce([p.heard for p in parts]),
        seconds=seconds,
        runner=runner.name,
        sums=residual_sums([p.sums for p in parts]),
        solved_tags=sum(p.solved_tags for p in parts),
        tag_height=options.tag_height,
    )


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
    *,
    output: Path | None,
    options: Options,
) -> Result:
    """A ranges dataset: partitions of whole tags, each read, checked and
    solved where it runs, and written there into a fixes dataset."""
    rows, where = tables.tag_rows(dataset)
    total = sum(rows.values())
    if total == 0:
        raise no_fix(dataset.path, 0)
    most = max(1, min(options.partition_rows, total // (4 * runner.workers)))
    parts = partitions(rows, where, runner.workers, most, runner.spread)
    made = tables.new_dataset(output) if is_dataset(output) else None
    try:
        work = [
            (
                dataset,
                files,
                tags,
                anchors,
                anchors_path,
                None if made is None else made / tables.PART.format(i),
                options,
            )
            for i, (files, tags, _) in enumerate(parts)
        ]
        with progress(total, options, unit="row") as clock, clock.solving():
            done: Sequence[Part] = runner.run(
                solve_partition, work, [size for _, _, size in parts], clock.update
            )
        if sum(p.fix_count for p in done) == 0:
            raise no_fix(dataset.path, sum(p.skipped for p in done))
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
    return gathered(
        anchors,
        done,
        fixes=table,
        errors=errors,
        seconds=clock.seconds,
        runner=runner,
        options=options,
    )


def residual_sums(parts: Sequence[Any]) -> Any:
    """The residuals' sums of a replay's tasks or parts combined (None
    where none were made)."""
    made = [p for p in parts if p is not None]
    if not made:
        return None
    from . import report as residual_report

    return residual_report.combine(made)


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
