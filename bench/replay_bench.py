"""Fixes per second and memory of the log replay (the command lvde).

One made-up log of a fleet (500 tags for 21 s at 10 Hz: about 105,000
fixes, many more tags than cores, as in a day of a real fleet) is replayed
in one process, in a process pool of 1, 2, 4 and all cores, and on a local
Dask cluster of as many single-threaded workers; every run's fixes are
checked to equal the one-process fixes to the bit. Efficiency is the
runner's fixes per second over workers x the one-process fixes per second,
both of solving alone (the runner's run: reading, writing and start-up left
out); a second figure counts the runner's start-up in. Also measured: what a
task costs on a pool and on Dask beyond its work (no-op tasks, and one-fix
tasks against one fix in-process), from which the chunk size follows; and
the cost of a fix against the number of anchors heard. Then memory: the
peak resident set of `lvde replay` in one process on the same log as one
file (so the memory per fix of that path), and a dataset of 10^7 fixes
(made by the generator in pieces, in a temporary directory) replayed by
partitions on all cores into a fixes dataset, with every process's peak
resident set; from the measured rate and memory, a day of a fleet.

The runners are measured as the command runs them: the pool sets its
workers' native thread pools to one thread itself, Dask's workers do so
themselves.

Run with `make bench-replay`, or `python bench/replay_bench.py` in the
project's virtual environment. Writes its section of bench/RESULTS.md and
bench/replay_scaling.png. `--tags` and `--duration` make a smaller log for
a quick look (then nothing is written); `--big 0` leaves out the dataset;
`--cost-only` runs only the one-process cost of the sums and the anchor
report (plain, as the command runs by default, with the report and the
residuals, in turns), and writes only its subsection.
"""

from __future__ import annotations

import argparse
import datetime
import logging
import math
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Sequence
from functools import partial
from importlib import metadata
from pathlib import Path
from typing import Any, Callable, cast

import numpy as np
import pandas as pd
from numpy.typing import NDArray

import lv_debug_engine as lde
from lvde_replay import core, generate, runners, tables
from lvde_replay.solver import TagWork, epochs, solve_tags

HERE = Path(__file__).resolve().parent

RESULTS = HERE / "RESULTS.md"
PLOT = HERE / "replay_scaling.png"
HEADING = "## Log replay: fixes per second"
TASKS = 1000  # for the per-task overhead


def noop(x: int) -> int:
    return x


def identical(a: pd.DataFrame, b: pd.DataFrame) -> bool:
    return all(
        a[c].to_numpy().tobytes() == b[c].to_numpy().tobytes() for c in ("time", "x", "y", "sse")
    ) and list(a["tag"]) == list(b["tag"])


def timed(function: Callable[..., Any], *args: Any) -> tuple[Any, float]:
    """`function`'s answer, and the seconds the worker spent in it."""
    began = time.perf_counter()
    answer = function(*args)
    return answer, time.perf_counter() - began


class Timing:
    """A runner whose tasks also report their time in the worker: their sum
    over workers x the solve time is the share of the workers' time spent
    in tasks, the part of the efficiency that the planning of tasks and
    their dispatch decide (the rest is what a fix costs on a busy core)."""

    def __init__(self, runner: runners.Runner) -> None:
        self.runner = runner
        self.busy = 0.0

    def __getattr__(self, name: str) -> Any:
        return getattr(self.runner, name)

    def run(
        self,
        function: Callable[..., Any],
        tasks: Sequence[runners.Task],
        sizes: Sequence[int],
        done: runners.Done,
    ) -> list[Any]:
        out = self.runner.run(timed, [(function, *t) for t in tasks], sizes, done)
        self.busy += sum(seconds for _, seconds in out)
        return [answer for answer, _ in out]


def replay_with(
    make: Callable[[], runners.Runner], paths: Sequence[Path], serial: core.Result | None = None
) -> tuple[dict[str, Any], core.Result]:
    began = time.perf_counter()
    with make() as runner:
        started = time.perf_counter() - began
        timing = Timing(runner)
        # the runner's stand-in, which forwards all else to it
        result = core.replay(paths[0], paths[1], cast(runners.Runner, timing), progress=False)
    busy = timing.busy / (runner.workers * result.seconds)
    if serial is not None and not identical(
        cast(pd.DataFrame, result.fixes), cast(pd.DataFrame, serial.fixes)
    ):
        raise SystemExit(f"error: {result.runner} gave other fixes than one process")
    n = result.fix_count
    print(
        f"{result.runner:>28}: start-up {started:5.2f} s, {n} fixes in {result.seconds:6.2f} s,"
        f" {n / result.seconds:7.0f} fixes/s, workers busy {busy:.3f}",
        flush=True,
    )
    return {
        "busy": busy,
        "runner": result.runner,
        "workers": runner.workers,
        "startup": started,
        "seconds": result.seconds,
        "rate": n / result.seconds,
        "fixes": n,
    }, result


def report_cost(paths: Sequence[Path], rounds: int = 11) -> dict[str, float]:
    """Seconds of a whole replay in one process (reading, solving, the
    summary): plain (no sums), as the command runs by default (the geometry
    line's sums), and with the anchor report and every fix's worst residual;
    in turns within each round, the median of `rounds` each."""
    from lvde_replay import report

    def replay(**options: Any) -> core.Result:
        with runners.Runner() as runner:
            result = core.replay(paths[0], paths[1], runner, progress=False, **options)
        core.report(result)  # with the geometry line's estimate, where it has sums
        return result

    def measured() -> None:
        result = replay(measured=True, per_fix=True)
        report.anchor_report(result.anchors.names, result.sums)

    runs: dict[str, Callable[[], object]] = {
        "plain": replay,
        "default": partial(replay, geometry=True),
        "report": measured,
    }
    times: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(rounds):
        for name, run in runs.items():
            began = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - began)
    best = {name: statistics.median(t) for name, t in times.items()}
    print(
        f"one process, median of {rounds}: plain {best['plain']:.3f} s, as the command runs "
        f"by default {best['default']:.3f} s (x{best['default'] / best['plain']:.3f}), with "
        f"the anchor report and residuals {best['report']:.3f} s "
        f"(x{best['report'] / best['plain']:.3f})",
        flush=True,
    )
    return {**best, "rounds": rounds}


def in_process(anchor_xyz: NDArray[np.float64], pieces: Sequence[Sequence[TagWork]]) -> float:
    """Seconds per one-fix piece solved here, measured beside the tasks so
    that both see the same load of the machine."""
    began = time.perf_counter()
    for p in pieces:
        solve_tags(anchor_xyz, p)
    return (time.perf_counter() - began) / len(pieces)


def task_overhead(workers_all: int) -> dict[tuple[str, int, str], float]:
    """Wall time per task for no-op tasks and for one-fix tasks, submitted
    one by one as the runners do, on 1 worker and on all."""
    import distributed

    log = generate.generate(seed=3, tags=1, duration=TASKS / 10.0)
    with tempfile.TemporaryDirectory() as d:
        paths = [Path(d) / "a.parquet", Path(d) / "r.parquet"]
        for t, p in zip(log, paths):
            tables.write_table(t, p)
        anchors = tables.read_anchors(paths[0])
        ep = epochs(tables.read_ranges(paths[1], anchors, paths[0]))
    # one task per fix: split the tag into one-epoch pieces
    w = ep.work[0]
    pieces = [
        [
            w._replace(
                time=w.time[i : i + 1],
                bounds=w.bounds[i : i + 2] - w.bounds[i],
                anchor=w.anchor[w.bounds[i] : w.bounds[i + 1]],
                range=w.range[w.bounds[i] : w.bounds[i + 1]],
            )
        ]
        for i in range(w.fixes)
    ]
    out: dict[tuple[str, int, str], float] = {}
    for n in sorted({1, workers_all}):
        cluster = distributed.LocalCluster(
            n_workers=n,
            threads_per_worker=1,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=logging.CRITICAL,
        )
        client = distributed.Client(cluster)
        try:
            client.gather([client.submit(noop, i, pure=False) for i in range(4 * n)])
            out[("dask", n, "here")] = in_process(anchors.xyz, pieces)
            began = time.perf_counter()
            client.gather([client.submit(noop, i, pure=False) for i in range(TASKS)])
            out[("dask", n, "noop")] = (time.perf_counter() - began) / TASKS
            began = time.perf_counter()
            client.gather([client.submit(solve_tags, anchors.xyz, p, pure=False) for p in pieces])
            out[("dask", n, "fix")] = (time.perf_counter() - began) / len(pieces)
        finally:
            client.close()
            cluster.close()
        runner = runners.PoolRunner(n)
        with runner:
            pool = runner.pool
            out[("pool", n, "here")] = in_process(anchors.xyz, pieces)
            began = time.perf_counter()
            for f in [pool.submit(noop, i) for i in range(TASKS)]:
                f.result()
            out[("pool", n, "noop")] = (time.perf_counter() - began) / TASKS
            began = time.perf_counter()
            for solving in [pool.submit(solve_tags, anchors.xyz, p) for p in pieces]:
                solving.result()
            out[("pool", n, "fix")] = (time.perf_counter() - began) / len(pieces)
    for (kind, n, what), seconds in sorted(out.items()):
        print(f"{kind} of {n}: {what} task {seconds * 1e3:.3f} ms", flush=True)
    return out


def anchor_cost(
    counts: Sequence[int] = (3, 4, 6, 8, 16, 32, 64), fixes: int = 300
) -> dict[int, float]:
    """Seconds per fix in one process for epochs hearing n anchors."""
    rng = np.random.default_rng(9)
    out: dict[int, float] = {}
    for n in counts:
        xy = rng.uniform(0.0, 30.0, (n, 2))
        engine = lde.DebugPostionEngine(n)
        engine.set_anchor_positions([lde.Position(float(x), float(y), 2.5) for x, y in xy])
        path = 10.0 + np.cumsum(rng.normal(0.0, 0.05, (fixes, 2)), axis=0)
        ranges = [list(np.hypot(*(p - xy).T) + rng.normal(0.0, 0.05, n)) for p in path]
        start = lde.Position(15.0, 15.0, 0)
        began = time.perf_counter()
        for r in ranges:
            start = engine.compute_tag_position(r, start)
        out[n] = (time.perf_counter() - began) / fixes
        print(f"{n:3d} anchors: {out[n] * 1e3:.3f} ms per fix", flush=True)
    return out


def tree(pid: int) -> list[int]:
    """`pid` and the processes below it, from /proc."""
    children: dict[int, list[int]] = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(stat.parent.name))
    found, todo = [pid], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def peak_rss(pid: int) -> int | None:
    """The process's peak resident set (VmHWM) in bytes, or None once gone."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


def run_measured(argv: Sequence[str]) -> tuple[float, int, list[int], str]:
    """Runs a command; its wall time and the peak resident set of each of
    its processes (sampled every 0.2 s: VmHWM only grows), by role."""
    began = time.perf_counter()
    run = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    peaks: dict[int, int] = {}
    while run.poll() is None:
        for pid in tree(run.pid):
            rss = peak_rss(pid)
            if rss is not None:
                peaks[pid] = max(peaks.get(pid, 0), rss)
        time.sleep(0.2)
    assert run.stdout is not None  # stdout=PIPE
    out = run.stdout.read()
    seconds = time.perf_counter() - began
    if run.returncode != 0:
        raise SystemExit(f"error: {argv} failed ({run.returncode})")
    main = peaks.pop(run.pid, 0)
    return seconds, main, sorted(peaks.values()), out


LVDE = [sys.executable, "-m", "lvde_replay"]
BASELINE = "import lvde_replay.core, lvde_replay.solver, pandas, pyarrow, scipy.optimize, time"


def single_file_memory(paths: Sequence[Path], fixes: int) -> dict[str, float]:
    """Peak resident set of a one-process replay of one file, against the
    same imports alone: bytes per fix."""
    _, base, _, _ = run_measured([sys.executable, "-c", BASELINE + "; time.sleep(0.5)"])
    with tempfile.TemporaryDirectory() as d:
        out = Path(d) / "fixes.parquet"
        seconds, main, _, _ = run_measured([*LVDE, "replay", *map(str, paths), "-o", str(out)])
    per_fix = (main - base) / fixes
    print(
        f"one file, one process: peak {main / 2**20:.0f} MiB, imports alone "
        f"{base / 2**20:.0f} MiB: {per_fix:.0f} bytes per fix",
        flush=True,
    )
    return {"peak": main, "base": base, "per_fix": per_fix, "seconds": seconds}


def big_dataset(directory: Path, fixes: int, group_tags: int = 25) -> tuple[Path, Path, int, float]:
    """A dataset of about `fixes` fixes at 10 Hz: groups of tags, one
    generator call and one file each, with tag names unique across groups."""
    groups = max(1, round(fixes / (group_tags * 20000)))
    duration = fixes / (groups * group_tags * 10.0)
    ranges = directory / "ranges"
    ranges.mkdir()
    for g in range(groups):
        log = generate.generate(seed=1000 + g, tags=group_tags, duration=duration)
        part = log.ranges.assign(tag="G%03d-" % g + log.ranges["tag"])
        part.to_parquet(ranges / f"part-{g:04d}.parquet", index=False)
    tables.write_table(log.anchors, directory / "anchors.parquet")
    return directory / "anchors.parquet", ranges, groups * group_tags, duration


def dataset_run(fixes: int, workers: int) -> dict[str, Any]:
    with tempfile.TemporaryDirectory() as d:
        began = time.perf_counter()
        anchors, ranges, tags, duration = big_dataset(Path(d), fixes)
        made = time.perf_counter() - began
        rows = sum(pq_rows(f) for f in sorted(ranges.iterdir()))
        print(
            f"dataset of {tags} tags over {duration:g} s ({rows} rows) made in {made:.0f} s",
            flush=True,
        )
        seconds, main, workers_rss, out = run_measured(
            [
                *LVDE,
                "replay",
                str(anchors),
                str(ranges),
                "--workers",
                str(workers),
                "-o",
                str(Path(d) / "fixes"),
                "--no-progress",
            ]
        )
    solved = int(out.split(" fixes of ", 1)[0])
    print(out.strip())
    print(
        f"dataset: {solved} fixes in {seconds:.1f} s (wall, with start-up and writing): "
        f"{solved / seconds:.0f} fixes/s; peak RSS main {main / 2**20:.0f} MiB, workers "
        f"{min(workers_rss) / 2**20:.0f} to {max(workers_rss) / 2**20:.0f} MiB",
        flush=True,
    )
    return {
        "fixes": solved,
        "rows": rows,
        "tags": tags,
        "duration": duration,
        "seconds": seconds,
        "main": main,
        "workers": workers_rss,
        "n": workers,
        "solve_line": out.splitlines()[0],
    }


def pq_rows(path: Path) -> int:
    import pyarrow.parquet as pq

    rows: int = pq.ParquetFile(path).metadata.num_rows
    return rows


def plot(rows: Sequence[dict[str, Any]], serial_rate: float, path: Path) -> None:
    try:
        import matplotlib
    except ImportError:
        print("(matplotlib is not installed: no plot)")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (rate, efficiency) = plt.subplots(1, 2, figsize=(12, 4.5))
    sizes = sorted({r["workers"] for r in rows})
    rate.plot(
        sizes,
        [serial_rate * n for n in sizes],
        ":",
        color="0.5",
        label="ideal (one process x workers)",
    )
    for kind, marker in (("pool", "o-"), ("Dask", "s-")):
        mine = [r for r in rows if kind in r["runner"]]
        rate.plot([r["workers"] for r in mine], [r["rate"] for r in mine], marker, label=kind)
        efficiency.plot(
            [r["workers"] for r in mine],
            [r["rate"] / (r["workers"] * serial_rate) for r in mine],
            marker,
            label=kind,
        )
    rate.axhline(serial_rate, color="k", linewidth=0.8, label="one process")
    rate.set_xlabel("workers")
    rate.set_ylabel("fixes/s")
    rate.set_title("Replay throughput")
    rate.legend(fontsize="small")
    rate.grid(True, alpha=0.3)
    efficiency.axhline(1.0, color="0.5", linestyle=":")
    efficiency.set_ylim(0, 1.2)
    efficiency.set_xlabel("workers")
    efficiency.set_ylabel("fixes/s per worker / one process")
    efficiency.set_title("Scaling efficiency")
    efficiency.legend(fontsize="small")
    efficiency.grid(True, alpha=0.3)
    figure.tight_layout()
    figure.savefig(str(path), dpi=100)
    plt.close(figure)


FLEET = (500, 10.0, 86400.0)  # tags, fixes per second per tag, seconds


def memory_lines(
    serial: dict[str, Any],
    rows: Sequence[dict[str, Any]],
    single: dict[str, float],
    big: dict[str, Any] | None,
) -> list[str]:
    tags, rate, day = FLEET
    fixes = tags * rate * day
    best = max(rows, key=lambda r: r["rate"])
    lines = [
        "",
        "### Memory, and a day of a fleet",
        "",
        f"Peak resident set (VmHWM, sampled every 0.2 s) of `lvde replay` in one process on "
        f"the log above as one Parquet file, output one Parquet file: "
        f"{single['peak'] / 2**20:.0f} MiB, of which {single['base'] / 2**20:.0f} MiB are the "
        f"imports alone: **{single['per_fix']:.0f} bytes per fix** on the one-file path (the "
        f"log, its checked columns, the epochs and the fixes table are all in one process).",
    ]
    if big is not None:
        w = big["workers"]
        lines += [
            "",
            f"A dataset of {big['fixes']:,} fixes ({big['tags']} tags over {big['duration']:g} "
            f"s at 10 Hz, {big['rows']:,} range rows in {big['tags'] // 25} Parquet files, made "
            f"by the generator and removed after), `lvde replay ANCHORS DIR --workers "
            f"{big['n']} -o FIXES_DIR`: {big['seconds']:.0f} s wall with start-up, reading and "
            f"writing, **{big['fixes'] / big['seconds']:,.0f} fixes/s** "
            f"(efficiency {big['fixes'] / big['seconds'] / (big['n'] * serial['rate']):.2f} "
            f"against the one-process rate above). Peak resident set per process: "
            f"main {big['main'] / 2**20:.0f} MiB, the others (workers, the pool's server) "
            f"{min(w) / 2**20:.0f} to "
            f"{max(w) / 2**20:.0f} MiB (each holds the partitions it solves, at most "
            f"{runners.PARTITION_ROWS:,} range rows each).",
            f"The command's summary line: `{big['solve_line']}`",
        ]
    day_rate = big["fixes"] / big["seconds"] if big is not None else best["rate"]
    hours = fixes / day_rate / 3600
    lines += [
        "",
        f"A day of {tags} tags at {rate:g} Hz is {fixes / 1e6:.0f} million epochs. At "
        f"{day_rate:,.0f} fixes/s (measured above, {big['n'] if big else best['workers']} "
        f"workers) it replays in about **{hours:.1f} hours** on this machine. As one file in "
        f"one process it would need about {single['per_fix'] * fixes / 2**30:,.0f} GiB "
        f"({single['per_fix']:.0f} bytes per fix): too much for any one machine; as a "
        "dataset each process holds its partitions only",
    ]
    if big is not None:
        total = big["main"] + sum(big["workers"])
        lines[-1] += (
            f", {total / 2**30:.1f} GiB for all {big['n'] + 1} processes together, whatever "
            "the length of the log."
        )
    else:
        lines[-1] += "."
    return lines


def cpu_model() -> str:
    """The processor's model name, as the system gives it."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "processor model unknown"


def section(
    info: dict[str, Any],
    rows: Sequence[dict[str, Any]],
    serial: dict[str, Any],
    overhead: dict[tuple[str, int, str], float],
    anchors: dict[int, float],
    chunk_from_overhead: int,
    single: dict[str, float],
    big: dict[str, Any] | None,
    reporting: dict[str, float] | None = None,
) -> str:
    import pandas

    lines = [
        HEADING,
        "",
        f"Latest run: {info['when']}; CPython {platform.python_version()}, NumPy "
        f"{np.__version__}, pandas {pandas.__version__}, Dask {metadata.version('dask')}, "
        f"{platform.machine()}, {cpu_model()}, {os.cpu_count()} CPUs, on a shared machine: "
        f"other jobs ran beside it (load average {info['load'][0]:.1f} before the run, "
        f"{info['load'][1]:.1f} after it), so the figures carry their noise, most of all "
        f"where the workers are as many as the cores.",
        f"Produced by `make bench-replay` (bench/replay_bench.py). One made-up log: "
        f"{info['tags']} tags, {info['duration']:g} s at 10 Hz, {serial['fixes']} fixes "
        f"({info['rows']} range rows, {info['skipped']} short epochs skipped); reading and "
        f"checking it takes {info['read']:.2f} s ({info['read'] / info['rows'] * 1e6:.1f} us "
        f"per row). Solve time only: start-up is its own column, reading and writing are "
        f"left out. Tasks of whole tags, of at least the fixes that make a task's own cost, "
        f"measured as the pool starts, {runners.OVERHEAD_SHARE:.0%} of its work on a pool "
        f"and {runners.DEFAULT_CHUNK} on Dask, up to {runners.SPREAD} times as many while "
        f"much is left (the largest start first). Every run's fixes equal the one-process "
        f"fixes to the bit.",
        "Efficiency = fixes/s / (workers x one-process fixes/s), solving alone; with "
        "start-up: the runner's start-up added to its solve time. Busy: the seconds "
        "spent in tasks, summed over the workers, / (workers x solve time), the part of "
        "the efficiency that the planning and dispatch of tasks decide; the rest is the "
        "cost of a fix on a busy machine. Plot: bench/replay_scaling.png.",
        "",
        "| runner | workers | start-up | solve | fixes/s | speed-up | efficiency "
        "| with start-up | busy |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for r in [serial, *rows]:
        ideal = r["workers"] * serial["rate"]
        lines.append(
            f"| {r['runner']} | {r['workers']} | {r['startup']:.2f} s | "
            f"{r['seconds']:.2f} s | {r['rate']:.0f} | {r['rate'] / serial['rate']:.2f} | "
            f"{r['rate'] / ideal:.2f} | "
            f"{r['fixes'] / (r['startup'] + r['seconds']) / ideal:.2f} | {r['busy']:.3f} |"
        )
    lines += [
        "",
        "### What a task costs beyond its work",
        "",
        f"{TASKS} tasks submitted one by one and gathered, as the runners do (wall time per "
        "task); one-fix tasks against the same fixes solved in this process just before; "
        "on one worker the difference is the overhead of a task. On all workers the tasks "
        "run side by side, so the time per task is the inverse of the throughput, and the "
        "no-op figure is the most tasks per second that the scheduler passes.",
        "",
        "| where | no-op task | one-fix task | one fix in-process | overhead of a task |",
        "|---|---|---|---|---|",
    ]
    for kind in ("dask", "pool"):
        for n in sorted({k[1] for k in overhead if k[0] == kind}):
            noop_s, fix_s = overhead[(kind, n, "noop")], overhead[(kind, n, "fix")]
            here = overhead[(kind, n, "here")]
            extra = f"{max(fix_s - here, 0.0) * 1e3:.3f} ms" if n == 1 else ""
            lines.append(
                f"| {'Dask' if kind == 'dask' else 'pool'}, {n} worker"
                f"{'s' if n > 1 else ''} | {noop_s * 1e3:.3f} ms | {fix_s * 1e3:.3f} ms | "
                f"{here * 1e3:.3f} ms | {extra} |"
            )
    lines += [
        "",
        f"Chunk size: a task of N fixes carries the overhead once, so for at most 1 % "
        f"of overhead on one Dask worker N >= overhead / (0.01 x fix), with the fix of "
        f"one process above ({1e3 / serial['rate']:.3f} ms; a tag's first fix, from the "
        f"centroid, costs more): "
        f"{chunk_from_overhead} in this run; the runners use {runners.DEFAULT_CHUNK}.",
        "",
        "### Cost of a fix against the anchors heard",
        "",
        "One process, 300 fixes each, every fix from the one before.",
        "",
        "| anchors | per fix |",
        "|---|---|",
    ]
    lines += [f"| {n} | {s * 1e3:.3f} ms |" for n, s in anchors.items()]
    if reporting is not None:
        lines += cost_lines(reporting)
    lines += memory_lines(serial, rows, single, big)
    return "\n".join(lines) + "\n"


COST_HEADING = "### Cost of the anchor report and the residuals"


def cost_lines(reporting: dict[str, float], when: str | None = None) -> list[str]:
    """The cost subsection; `when`: the run's date and machine, where it
    was made apart from the rest of the section."""
    plain = reporting["plain"]
    lines = [
        "",
        COST_HEADING,
        "",
        "One process, the whole replay (reading, solving, the summary): plain (no sums), as "
        "`lvde replay` runs by default (the sums that the summary's geometry line reads), and "
        "with the anchor report and each fix's worst residual (`--anchor-report`, "
        f"`--residuals`); the three in turns in each round, the median of "
        f"{reporting['rounds']:.0f} rounds each.",
    ]
    if when is not None:
        lines.append(when)
    lines += [
        "",
        "| replay | seconds | against plain |",
        "|---|---|---|",
        f"| plain | {plain:.3f} s | 1.000 |",
        f"| as the command runs by default | {reporting['default']:.3f} s | "
        f"{reporting['default'] / plain:.3f} |",
        f"| with the report and residuals | {reporting['report']:.3f} s | "
        f"{reporting['report'] / plain:.3f} |",
    ]
    return lines


def write_cost(lines: Sequence[str]) -> None:
    """The cost subsection alone, into the replay's section of RESULTS.md:
    in place of the one there, else before the memory's."""
    old = RESULTS.read_text()
    start = old.index(HEADING)
    end = old.find("\n## ", start)
    end = len(old) if end < 0 else end + 1
    body = old[start:end]
    text = "\n".join(lines[1:]) + "\n"
    at = body.find(COST_HEADING)
    if at >= 0:
        stop = body.find("\n### ", at + 1)
        body = body[:at] + text + (body[stop:] if stop >= 0 else "\n")
    else:
        at = body.index("### Memory, and a day of a fleet")
        body = body[:at] + text + "\n" + body[at:]
    RESULTS.write_text(old[:start] + body + old[end:])


def write_section(text: str) -> None:
    old = RESULTS.read_text() if RESULTS.exists() else ""
    pattern = re.compile(rf"^{re.escape(HEADING)}\n.*?(?=^## (?!#)|\Z)", re.S | re.M)
    if pattern.search(old):
        new = pattern.sub(lambda m: text + ("\n" if m.group(0).endswith("\n\n") else ""), old)
    else:
        new = old.rstrip("\n") + "\n\n" + text
    RESULTS.write_text(new)


def cost_only(tags: int, duration: float, rounds: int, full: bool) -> int:
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as d:
        log = generate.generate(seed=2026, tags=tags, duration=duration)
        paths = [Path(d) / "anchors.parquet", Path(d) / "ranges.parquet"]
        for t, p in zip(log, paths):
            tables.write_table(t, p)
        reporting = report_cost(paths, rounds)
    if not full:
        print("(smaller log than the benchmark's: nothing written)")
        return 0
    write_cost(
        cost_lines(
            reporting,
            f"Measured apart (`make bench-replay REPLAY_BENCH_ARGS=--cost-only`): {when}; CPython "
            f"{platform.python_version()}, NumPy {np.__version__}, {platform.machine()}, "
            f"{cpu_model()}, {os.cpu_count()} CPUs, pinned to {len(os.sched_getaffinity(0))} of "
            f"them; load average {load_before:.1f} before the run, {os.getloadavg()[0]:.1f} "
            "after it.",
        )
    )
    print(f"cost written to {RESULTS}")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    # a fleet: many more tags than workers, each one atomic
    parser.add_argument("--tags", type=int, default=500)
    parser.add_argument("--duration", type=float, default=21.0)
    parser.add_argument("--big", type=int, default=10**7, help="fixes of the dataset (0: none)")
    parser.add_argument(
        "--cost-only",
        action="store_true",
        help="only the one-process cost of the sums and the anchor report (about a minute); "
        "on the benchmark's log, written into its subsection of RESULTS.md",
    )
    parser.add_argument("--rounds", type=int, default=11, help="rounds of the cost (11)")
    args = parser.parse_args()
    full = (args.tags, args.duration) == (500, 21.0)
    if args.cost_only:
        return cost_only(args.tags, args.duration, args.rounds, full)
    cores = os.cpu_count() or 1
    sizes = sorted({1, 2, 4, cores})
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load_before = os.getloadavg()[0]

    with tempfile.TemporaryDirectory() as d:
        log = generate.generate(seed=2026, tags=args.tags, duration=args.duration)
        paths = [Path(d) / "anchors.parquet", Path(d) / "ranges.parquet"]
        for t, p in zip(log, paths):
            tables.write_table(t, p)
        began = time.perf_counter()
        anchors = tables.read_anchors(paths[0])
        tables.read_ranges(paths[1], anchors, paths[0])
        read = time.perf_counter() - began

        serial_row, serial = replay_with(runners.Runner, paths)
        rows = []
        for n in sizes:
            rows.append(replay_with(partial(runners.PoolRunner, n), paths, serial)[0])
        for n in sizes:
            rows.append(replay_with(partial(runners.DaskRunner, workers=n), paths, serial)[0])
        single = single_file_memory(paths, serial.fix_count)
        reporting = report_cost(paths)

    overhead = task_overhead(cores)
    per_task = max(overhead[("dask", 1, "fix")] - overhead[("dask", 1, "here")], 0.0)
    fix = 1.0 / serial_row["rate"]  # a fix within a tag, from the fix before
    chunk_from_overhead = math.ceil(per_task / (0.01 * fix))
    print(
        f"Dask overhead per task {per_task * 1e3:.3f} ms -> chunk >= {chunk_from_overhead} "
        f"fixes for 1 %",
        flush=True,
    )
    anchors_cost = anchor_cost()
    big = dataset_run(args.big, cores) if args.big else None
    if not full:
        print("(smaller log than the benchmark's: nothing written)")
        return 0
    info = {
        "when": when,
        "tags": args.tags,
        "duration": args.duration,
        "rows": len(log.ranges),
        "skipped": serial.skipped,
        "read": read,
        "load": (load_before, os.getloadavg()[0]),
    }
    write_section(
        section(
            info,
            rows,
            serial_row,
            overhead,
            anchors_cost,
            chunk_from_overhead,
            single,
            big,
            reporting,
        )
    )
    plot(rows, serial_row["rate"], PLOT)
    print(f"results written to {RESULTS} and {PLOT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
