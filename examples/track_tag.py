#!/usr/bin/env python3
"""Track a tag walking through a room from noisy ranges to fixed anchors.

Five anchors hang on the walls of a 10 m x 8 m room. A tag walks a closed
loop through it; at every step each anchor measures its horizontal range to
the tag with Gaussian noise (the engine solves in the plane). The engine
turns each set of ranges into a position fix, starting from the previous
fix. The script prints every fix (true and estimated position, error) and
the overall error figures, and draws them.

    python examples/track_tag.py                 # print; plot if matplotlib is there
    python examples/track_tag.py --plot out.png  # choose the picture's path
    python examples/track_tag.py --no-plot
    python examples/track_tag.py --batch 2000    # throughput, 1 process vs a pool

The noise comes from a seeded NumPy generator, so the output is the same at
every run (--seed picks another walk).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import importlib
import math
import os
import sys
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

import lv_debug_engine as lde

ROOM_WIDTH = 10.0  # metres
ROOM_DEPTH = 8.0
# (x, y, z) of the anchors: four corners near the ceiling and one mid-wall
ANCHORS: tuple[tuple[float, float, float], ...] = (
    (0.0, 0.0, 2.5),
    (ROOM_WIDTH, 0.0, 2.5),
    (ROOM_WIDTH, ROOM_DEPTH, 2.5),
    (0.0, ROOM_DEPTH, 2.5),
    (ROOM_WIDTH / 2, ROOM_DEPTH, 2.0),
)
RANGE_NOISE = 0.05  # standard deviation of a measured range, metres
DEFAULT_PLOT = Path(__file__).with_name("track_tag.png")

Point = tuple[float, float]


class Fix(NamedTuple):
    truth: Point
    estimate: Point
    sse: float

    @property
    def error(self) -> float:
        return math.hypot(self.estimate[0] - self.truth[0], self.estimate[1] - self.truth[1])


def make_engine() -> Any:
    """An engine that knows the room's anchors."""
    engine = lde.DebugPostionEngine(len(ANCHORS))
    engine.set_anchor_positions([lde.Position(x, y, z) for x, y, z in ANCHORS])
    return engine


def walk(steps: int) -> list[Point]:
    """The tag's true path: a closed figure-of-eight loop inside the room."""
    path = []
    for i in range(steps):
        t = 2.0 * math.pi * i / steps
        path.append((5.0 + 3.5 * math.sin(t), 4.0 + 2.5 * math.sin(2.0 * t)))
    return path


def measure(rng: np.random.Generator, tag: Point) -> list[float]:
    """Noisy planar ranges from every anchor to `tag`, in anchor order."""
    return [
        math.hypot(tag[0] - ax, tag[1] - ay) + float(rng.normal(0.0, RANGE_NOISE))
        for ax, ay, _ in ANCHORS
    ]


def as_point(position: Any) -> Point:
    return (float(position.x), float(position.y))


def track(engine: Any, path: Sequence[Point], rng: np.random.Generator) -> list[Fix]:
    """Solves one fix per step of `path`, each starting from the previous
    fix; the first starts in the middle of the room."""
    fixes = []
    previous = lde.Position(ROOM_WIDTH / 2, ROOM_DEPTH / 2, 0)
    for truth in path:
        estimate = engine.compute_tag_position(measure(rng, truth), previous)
        fixes.append(Fix(truth, as_point(estimate), float(engine.get_sse())))
        previous = estimate
    return fixes


class Summary(NamedTuple):
    mean: float
    rms: float
    worst: float


def summarise(fixes: Sequence[Fix]) -> Summary:
    errors = np.array([f.error for f in fixes])
    return Summary(float(errors.mean()), float(np.sqrt((errors**2).mean())), float(errors.max()))


def report(fixes: Sequence[Fix]) -> Summary:
    print(
        f"{'fix':>4}  {'true x':>7} {'true y':>7}  {'est x':>7} {'est y':>7}  "
        f"{'error':>6}  {'mse':>8}"
    )
    for i, f in enumerate(fixes):
        print(
            f"{i:4d}  {f.truth[0]:7.3f} {f.truth[1]:7.3f}  "
            f"{f.estimate[0]:7.3f} {f.estimate[1]:7.3f}  {f.error:6.3f}  {f.sse:8.5f}"
        )
    s = summarise(fixes)
    print(
        f"position error over {len(fixes)} fixes: mean {s.mean:.3f} m, "
        f"RMS {s.rms:.3f} m, max {s.worst:.3f} m"
    )
    return s


def load_pyplot() -> Any | None:
    """matplotlib's pyplot on the Agg backend, or None without matplotlib."""
    try:
        matplotlib: Any = importlib.import_module("matplotlib")
    except ImportError:
        return None
    matplotlib.use("Agg")
    pyplot: Any = importlib.import_module("matplotlib.pyplot")
    return pyplot


def plot(fixes: Sequence[Fix], path: Path, pyplot: Any) -> None:
    """Map of anchors, true path and fixes, and the error of every fix."""
    figure, (room, errors) = pyplot.subplots(1, 2, figsize=(12, 5))
    room.plot(
        [a[0] for a in ANCHORS], [a[1] for a in ANCHORS], "k^", markersize=10, label="anchors"
    )
    truth = [f.truth for f in fixes] + [fixes[0].truth]
    room.plot(
        [p[0] for p in truth], [p[1] for p in truth], "-", color="tab:blue", label="true path"
    )
    room.plot(
        [f.estimate[0] for f in fixes],
        [f.estimate[1] for f in fixes],
        ".",
        color="tab:red",
        label="fixes",
    )
    room.set_xlim(-0.5, ROOM_WIDTH + 0.5)
    room.set_ylim(-0.5, ROOM_DEPTH + 0.5)
    room.set_aspect("equal")
    room.set_xlabel("x (m)")
    room.set_ylabel("y (m)")
    room.set_title("Room")
    room.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=3, fontsize="small")
    errors.plot(range(len(fixes)), [f.error for f in fixes], "-o", markersize=3)
    errors.set_xlabel("fix")
    errors.set_ylabel("position error (m)")
    errors.set_title("Error per fix")
    errors.grid(True)
    figure.tight_layout()
    figure.savefig(str(path), dpi=100, bbox_inches="tight")
    pyplot.close(figure)


# ---------------------------------------------------------------------------
# Batch mode: many independent fixes, one process against a process pool.

Job = tuple[list[float], Any]  # (ranges, starting Position)


def batch_jobs(count: int, rng: np.random.Generator) -> tuple[list[Point], list[Job]]:
    """`count` tag positions anywhere in the room, each with its ranges and a
    starting position half a metre off."""
    truths: list[Point] = []
    jobs: list[Job] = []
    for _ in range(count):
        tag = (float(rng.uniform(0.5, ROOM_WIDTH - 0.5)), float(rng.uniform(0.5, ROOM_DEPTH - 0.5)))
        start = lde.Position(tag[0] + 0.5, tag[1] - 0.5, 0)
        truths.append(tag)
        jobs.append((measure(rng, tag), start))
    return truths, jobs


def solve_serial(engine: Any, jobs: Sequence[Job]) -> list[Point]:
    return [as_point(engine.compute_tag_position(ranges, start)) for ranges, start in jobs]


def solve_pool(engine: Any, jobs: Sequence[Job], workers: int) -> list[Point]:
    """The same fixes through a process pool. The bound method, the engine
    with its anchors and the Positions travel to the workers by pickling,
    and the fixes come back the same way."""
    chunk = max(1, len(jobs) // (4 * workers))
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        fixes = pool.map(
            engine.compute_tag_position, [j[0] for j in jobs], [j[1] for j in jobs], chunksize=chunk
        )
        return [as_point(p) for p in fixes]


def run_batch(count: int, seed: int, workers: int) -> int:
    engine = make_engine()
    truths, jobs = batch_jobs(count, np.random.default_rng(seed))

    began = time.perf_counter()
    serial = solve_serial(engine, jobs)
    serial_time = time.perf_counter() - began

    began = time.perf_counter()
    pooled = solve_pool(engine, jobs, workers)
    pool_time = time.perf_counter() - began

    fixes = [Fix(t, e, 0.0) for t, e in zip(truths, serial)]
    s = summarise(fixes)
    print(
        f"{count} fixes, position error: mean {s.mean:.3f} m, RMS {s.rms:.3f} m, "
        f"max {s.worst:.3f} m"
    )
    print(f"1 process:   {count / serial_time:9.0f} fixes/s")
    print(
        f"{workers} processes: {count / pool_time:9.0f} fixes/s "
        f"({serial_time / pool_time:.2f}x, pool start-up included)"
    )
    if pooled != serial:
        print("error: the pool's fixes differ from the serial ones", file=sys.stderr)
        return 1
    print("the pool's fixes equal the serial ones")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--steps", type=int, default=60, help="fixes along the walk (60)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the range noise (7)")
    parser.add_argument(
        "--plot",
        type=Path,
        metavar="PATH",
        help=f"write the picture here (default {DEFAULT_PLOT.name} beside "
        "this script, when matplotlib is installed)",
    )
    parser.add_argument("--no-plot", action="store_true", help="draw nothing")
    parser.add_argument(
        "--batch",
        type=int,
        metavar="N",
        help="solve N independent fixes serially and in a process pool",
    )
    parser.add_argument(
        "--workers",
        type=int,
        default=os.cpu_count() or 1,
        help="processes of the pool in batch mode (all cores)",
    )
    args = parser.parse_args(argv)

    if args.batch is not None:
        return run_batch(args.batch, args.seed, args.workers)

    fixes = track(make_engine(), walk(args.steps), np.random.default_rng(args.seed))
    report(fixes)
    if args.no_plot:
        return 0
    pyplot = load_pyplot()
    if pyplot is None:
        if args.plot is not None:
            print("error: --plot needs matplotlib", file=sys.stderr)
            return 1
        print("no picture drawn: matplotlib is not installed (pip install matplotlib draws it)")
        return 0
    target = args.plot if args.plot is not None else DEFAULT_PLOT
    plot(fixes, target, pyplot)
    print(f"picture written to {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
