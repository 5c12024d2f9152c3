"""The replay_log command line: generate, replay, demo."""

from __future__ import annotations

import argparse
import sys
import tempfile
from collections.abc import Sequence
from pathlib import Path

from . import core, generate, plot, tables
from .runners import DEFAULT_CHUNK, MissingDependency, make_runner

DEFAULT_PLOT = Path(__file__).resolve().parent.parent / "replay_log.png"


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def add_generator_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("made-up log")
    g.add_argument("--seed", type=int, default=1, help="seed of walks and noise (1)")
    g.add_argument("--tags", type=positive, default=8, help="tags walking (8)")
    g.add_argument("--duration", type=float, default=60.0, help="seconds recorded (60)")
    g.add_argument("--rate", type=float, default=10.0, help="epochs per second per tag (10)")
    g.add_argument("--noise", type=float, default=0.05, help="range noise sigma, m (0.05)")
    g.add_argument("--drop", type=float, default=0.1, help="chance a range is lost (0.1)")
    g.add_argument(
        "--outliers",
        type=float,
        default=0.002,
        help="chance a range carries a 0.5 to 3 m excess (0.002)",
    )
    g.add_argument(
        "--format", choices=("csv", "parquet"), default="csv", help="file format of the log (csv)"
    )


def add_replay_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("replay")
    where = g.add_mutually_exclusive_group()
    where.add_argument(
        "--workers", type=positive, metavar="N", help="solve in a local pool of N processes"
    )
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="solve on the Dask cluster of this scheduler (tcp://host:port)",
    )
    where.add_argument(
        "--dask-workers",
        type=positive,
        metavar="N",
        help="solve on a local Dask cluster of N workers started for it",
    )
    g.add_argument(
        "--short-epochs",
        choices=("skip", "error"),
        default="skip",
        help="epochs with fewer than 3 ranges: skip and count them (default), "
        "or stop with an error naming the first",
    )
    g.add_argument(
        "--chunk",
        type=positive,
        default=DEFAULT_CHUNK,
        help=f"least fixes per task, of whole tags; fewer when the log is too "
        f"short to give each worker 4 tasks ({DEFAULT_CHUNK})",
    )
    bar = g.add_mutually_exclusive_group()
    bar.add_argument(
        "--progress",
        action="store_true",
        default=None,
        help="show a progress bar (default: when stderr is a terminal)",
    )
    bar.add_argument("--no-progress", dest="progress", action="store_false")
    g.add_argument("--plot", type=Path, metavar="PATH", help="draw the fixes into PATH (PNG)")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="replay_log.py", description="Solve recorded ranging logs again, offline."
    )
    sub = p.add_subparsers(dest="command", required=True)

    g = sub.add_parser("generate", help="write a made-up log with ground truth")
    g.add_argument("directory", type=Path, help="writes anchors.EXT and ranges.EXT here")
    add_generator_options(g)

    r = sub.add_parser("replay", help="solve every epoch of a log")
    r.add_argument("anchors", type=Path, help="anchors table: anchor, x, y, z")
    r.add_argument(
        "ranges", type=Path, help="ranges table: time, tag, anchor, range [, true_x, true_y]"
    )
    r.add_argument("-o", "--output", type=Path, help="fixes table to write (.csv, .parquet)")
    add_replay_options(r)

    d = sub.add_parser("demo", help="generate a log, replay it, print the error figures")
    d.add_argument(
        "--dir", type=Path, help="keep the log and fixes here (default: a temporary directory)"
    )
    d.add_argument("--no-plot", action="store_true", help="draw nothing")
    add_generator_options(d)
    add_replay_options(d)
    return p


def write_log(args: argparse.Namespace, directory: Path) -> list[Path]:
    log = generate.generate(
        args.seed, args.tags, args.duration, args.rate, args.noise, args.drop, args.outliers
    )
    directory.mkdir(parents=True, exist_ok=True)
    paths = [directory / f"anchors.{args.format}", directory / f"ranges.{args.format}"]
    for table, path in zip(log, paths):
        tables.write_table(table, path)
    return paths


def run_replay(
    args: argparse.Namespace, anchors: Path, ranges: Path, output: Path | None, picture: Path | None
) -> int:
    pyplot = None
    if picture is not None:
        pyplot = plot.load_pyplot()
        if pyplot is None:
            print("error: --plot needs matplotlib (pip install matplotlib)", file=sys.stderr)
            return 2
    with make_runner(args.workers, args.scheduler, args.dask_workers) as runner:
        result = core.replay(
            anchors, ranges, runner, output, args.short_epochs == "skip", args.chunk, args.progress
        )
    for line in core.report(result):
        print(line)
    if output is not None:
        print(f"fixes written to {output}")
    if pyplot is not None and picture is not None:
        plot.plot(result.anchors, result.fixes, picture, pyplot)
        print(f"picture written to {picture}")
    return 0


def demo(args: argparse.Namespace) -> int:
    picture = args.plot
    if picture is None and not args.no_plot and plot.load_pyplot() is not None:
        picture = DEFAULT_PLOT
    with tempfile.TemporaryDirectory() as scratch:
        if args.dir is None:
            anchors, ranges = write_log(args, Path(scratch))
            print(f"log of {args.tags} tags over {args.duration:g} s made (--dir DIR keeps it)")
            return run_replay(args, anchors, ranges, None, picture)
        anchors, ranges = write_log(args, args.dir)
        print(f"log of {args.tags} tags over {args.duration:g} s written to {ranges}")
        return run_replay(args, anchors, ranges, args.dir / f"fixes.{args.format}", picture)


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        if args.command == "generate":
            for path in write_log(args, args.directory):
                print(f"written {path}")
            return 0
        if args.command == "replay":
            return run_replay(args, args.anchors, args.ranges, args.output, args.plot)
        return demo(args)
    except (tables.LogError, MissingDependency) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(main())
