"""The command line `lvde`: generate, replay, demo.

Only the standard library is imported until a command runs, so that
--help, --version and a missing optional package never fail with a
traceback: a package that is missing is named, with the extra that
installs it."""

from __future__ import annotations

import argparse
import math
import signal
import sys
import tempfile
from collections.abc import Sequence
from pathlib import Path
from typing import Any, NoReturn

from . import __version__
from .options import DUPLICATES, Options
from .runners import (
    DEFAULT_CHUNK,
    DEFAULT_TIMEOUT,
    PARTITION_ROWS,
    SPREAD,
    ClusterError,
    MissingDependency,
    make_runner,
)

EXTRAS = {"pandas": "replay", "pyarrow": "replay", "tqdm": "replay", "matplotlib": "demo"}
NO_PICTURE = (
    "no picture drawn: matplotlib is not installed (pip install 'lv_debug_engine[demo]' draws it)"
)


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        """One line, without the usage (which --help shows)."""
        self.exit(2, f"{self.prog}: error: {message}\n")


class Stopped(KeyboardInterrupt):
    """SIGTERM, raised where the program is, so that the pool and the
    cluster are stopped on the way out."""


def stop(signum: int, frame: Any) -> None:
    raise Stopped


def checked(kind: type, test: Any, wanted: str) -> Any:
    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            number = "a whole number" if kind is int else "a number"
            raise argparse.ArgumentTypeError(f"{text!r} is not {number}") from None
        if not test(value):
            raise argparse.ArgumentTypeError(f"must be {wanted}, not {text}")
        return value

    return parse


positive = checked(int, lambda v: v >= 1, "at least 1")
above_zero = checked(float, lambda v: 0 < v < float("inf"), "a finite number above 0")
not_negative = checked(float, lambda v: 0 <= v < float("inf"), "a finite number, 0 or more")
chance = checked(float, lambda v: 0 <= v <= 1, "a chance from 0 to 1")
finite = checked(float, math.isfinite, "a finite number")
below_one = checked(float, lambda v: 0 <= v < 1, "a chance from 0 up to (not including) 1")


def add_generator_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("made-up log")
    g.add_argument("--seed", type=int, default=1, help="seed of walks and noise (1)")
    g.add_argument("--tags", type=positive, default=8, help="tags walking (8)")
    g.add_argument("--duration", type=above_zero, default=60.0, help="seconds recorded (60)")
    g.add_argument("--rate", type=above_zero, default=10.0, help="epochs per second per tag (10)")
    g.add_argument("--noise", type=not_negative, default=0.05, help="range noise sigma, m (0.05)")
    g.add_argument("--drop", type=below_one, default=0.1, help="chance a range is lost (0.1)")
    g.add_argument(
        "--outliers",
        type=chance,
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
        "--threads",
        type=positive,
        metavar="N",
        help="solve on N threads of this process (a free-threaded Python with the lock off)",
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
        "--timeout",
        type=above_zero,
        default=DEFAULT_TIMEOUT,
        metavar="SECONDS",
        help=f"Dask: the longest wait for the scheduler, for a first worker, and for "
        f"any worker while none is left ({DEFAULT_TIMEOUT:g})",
    )
    g.add_argument(
        "--short-epochs",
        choices=("skip", "error"),
        default="skip",
        help="epochs with fewer than 3 distinct anchors: skip and count them (default), "
        "or stop with an error naming the first",
    )
    g.add_argument(
        "--duplicates",
        choices=DUPLICATES,
        default=Options.duplicates,
        help="rows of one tag, time and anchor with different ranges: stop naming both "
        "(default), keep the first row's range, or their median; exact copies are "
        "always dropped and counted",
    )
    g.add_argument(
        "--chunk",
        type=positive,
        metavar="FIXES",
        help=f"ranges file: least fixes per task, of whole tags; on a pool or Dask, tasks "
        f"start up to {SPREAD} times larger and shrink towards the end; fewer when the log is too "
        f"short to give each worker 4 tasks (default: on a pool, enough that a task's own cost, "
        f"measured as the pool starts, is 1 %% of its fixes'; else {DEFAULT_CHUNK})",
    )
    g.add_argument(
        "--partition-rows",
        type=positive,
        default=PARTITION_ROWS,
        metavar="ROWS",
        help=f"ranges dataset: most range rows per partition, of whole tags; on a pool or "
        f"Dask they shrink towards the end, down to 1/{SPREAD} of it; fewer when the log is too "
        f"short to give each worker 4 ({PARTITION_ROWS})",
    )
    bar = g.add_mutually_exclusive_group()
    bar.add_argument(
        "--progress",
        action="store_true",
        default=None,
        help="show a progress bar (default: when stderr is a terminal)",
    )
    bar.add_argument("--no-progress", dest="progress", action="store_false")
    g.add_argument(
        "--plot", type=Path, metavar="PATH", help="draw the fixes into PATH (.png, .svg, .pdf)"
    )
    g.add_argument(
        "--tag-height",
        type=finite,
        metavar="METRES",
        help="take each range as measured in space from a tag at this height (z) and reduce "
        "it to the plane that the fit solves in: sqrt(range^2 - (anchor z - METRES)^2)",
    )
    g.add_argument(
        "--anchor-report",
        type=Path,
        metavar="PATH",
        help="residuals per anchor, with a flag for the suspect ones, into PATH (.csv or "
        ".parquet), or printed as a table with -",
    )
    g.add_argument(
        "--residuals",
        action="store_true",
        help="add to each fix its largest residual (worst_residual, m) and that range's "
        "anchor (worst_anchor)",
    )


def parser() -> argparse.ArgumentParser:
    p = Parser(prog="lvde", description="Solve recorded ranging logs again, offline.")
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = p.add_subparsers(dest="command", required=True, parser_class=Parser)

    g = sub.add_parser("generate", help="write a made-up log with ground truth")
    g.add_argument("directory", type=Path, help="writes anchors.EXT and ranges.EXT here")
    add_generator_options(g)

    r = sub.add_parser("replay", help="solve every epoch of a log")
    r.add_argument("anchors", type=Path, help="anchors table: anchor, x, y, z")
    r.add_argument(
        "ranges",
        type=Path,
        help="ranges table: time, tag, anchor, range [, true_x, true_y]; a file, or a "
        "directory of Parquet files (hive-style partitions allowed)",
    )
    r.add_argument(
        "-o",
        "--output",
        type=Path,
        help="fixes to write: a .csv or .parquet file, or, without a suffix, a directory "
        "of Parquet files",
    )
    add_replay_options(r)

    d = sub.add_parser("demo", help="generate a log, replay it, print the error figures")
    d.add_argument(
        "--dir", type=Path, help="keep the log and fixes here (default: a temporary directory)"
    )
    d.add_argument(
        "--no-plot",
        action="store_true",
        help="draw nothing (default: lvde-demo.png in --dir or here, with matplotlib)",
    )
    add_generator_options(d)
    add_replay_options(d)
    return p


def write_log(args: argparse.Namespace, directory: Path) -> list[Path]:
    from . import generate, tables

    log = generate.generate(
        seed=args.seed,
        tags=args.tags,
        duration=args.duration,
        rate=args.rate,
        noise=args.noise,
        drop=args.drop,
        outliers=args.outliers,
    )
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise tables.LogError(f"{directory}: cannot make the directory: {e.strerror}") from e
    paths = [directory / f"anchors.{args.format}", directory / f"ranges.{args.format}"]
    for table, path in zip(log, paths):
        tables.write_table(table, path)
    return paths


def arrow_on_the_system_allocator() -> None:
    """Arrow's default pool becomes the system's allocator, unless the
    environment chooses one: Arrow's own (mimalloc) keeps what a partition
    or a bucket freed, and the next one adds to it, so that the command
    grows with the log. The choice is read when pyarrow starts, so it is
    set for that moment only; this process's environment stays as it was."""
    import os

    if "pyarrow" in sys.modules or "ARROW_DEFAULT_MEMORY_POOL" in os.environ:
        return
    os.environ["ARROW_DEFAULT_MEMORY_POOL"] = "system"
    try:
        import pyarrow

        pyarrow.default_memory_pool()
    except ImportError:  # named when the replay needs it
        pass
    finally:
        del os.environ["ARROW_DEFAULT_MEMORY_POOL"]


def run_replay(
    args: argparse.Namespace, anchors: Path, ranges: Path, output: Path | None, picture: Path | None
) -> int:
    arrow_on_the_system_allocator()
    from . import core, plot, tables

    anchor_report = args.anchor_report
    if anchor_report is not None and str(anchor_report) != "-":
        check_report_path(anchor_report, [anchors, ranges], [output, picture])
    pyplot = None
    if picture is not None:
        pyplot = plot.load_pyplot()
        tables.check_picture(picture, [anchors, ranges], plot.kinds(pyplot))
        if core.is_dataset(output):
            raise tables.LogError(
                f"{picture}: --plot draws the fixes of a file output, not of a fixes dataset"
            )
    with make_runner(
        workers=args.workers,
        scheduler=args.scheduler,
        dask_workers=args.dask_workers,
        timeout=args.timeout,
        threads=args.threads,
    ) as runner:
        result = core.replay_with(
            anchors, ranges, runner, output=output, options=replay_options(args)
        )
    for line in core.report(result):
        print(line)
    if output is not None:
        print(f"fixes written to {output}")
    flagged = None
    if anchor_report is not None:
        from . import report

        table = report.anchor_report(result.anchors.names, result.sums)
        flagged = table
        if str(anchor_report) == "-":
            print("residuals per anchor (m):")
            for line in report.format_report(table):
                print(line)
        else:
            tables.write_table(table, anchor_report)
            print(f"anchor report written to {anchor_report}")
    if pyplot is not None and picture is not None and result.fixes is not None:
        try:
            plot.plot(
                result.anchors,
                result.heard,
                result.fixes,
                picture,
                pyplot,
                tags=result.tags,
                flags=None if flagged is None else list(flagged["flag"]),
            )
        except OSError as e:  # a full disk: the fixes are written, the picture is not
            raise tables.LogError(
                f"{picture}: cannot write the picture: {e.strerror or e}"
                + (f"; the fixes are in {output}" if output is not None else "")
            ) from e
        print(f"picture written to {picture}")
    return 0


def replay_options(args: argparse.Namespace) -> Options:
    """The replay's options from the command line."""
    return Options(
        skip_short=args.short_epochs == "skip",
        duplicates=args.duplicates,
        chunk=args.chunk,
        partition_rows=args.partition_rows,
        progress=args.progress,
        measured=args.anchor_report is not None,
        # the summary's geometry line, which planar ranges do not need
        geometry=args.tag_height is None,
        per_fix=args.residuals,
        tag_height=args.tag_height,
    )


def check_report_path(path: Path, inputs: Sequence[Path], outputs: Sequence[Path | None]) -> None:
    from . import tables

    if path.suffix.lower() not in tables.FORMATS:
        raise tables.LogError(
            f"{path}: the anchor report is a table: use a .csv or .parquet suffix, or - to print it"
        )
    tables.check_output(path, inputs)
    for other in outputs:
        if other is not None and path.resolve() == other.resolve():
            raise tables.LogError(f"{path}: is also given as another output")


def demo(args: argparse.Namespace) -> int:
    from . import plot

    picture = args.plot
    # without matplotlib the demo still replays, and says what it did not draw
    undrawn = picture is None and not args.no_plot and not plot.have_pyplot()
    if picture is None and not args.no_plot and not undrawn:
        picture = (args.dir or Path(".")) / "lvde-demo.png"
    with tempfile.TemporaryDirectory() as scratch:
        if args.dir is None:
            anchors, ranges = write_log(args, Path(scratch))
            print(f"log of {args.tags} tags over {args.duration:g} s made (--dir DIR keeps it)")
            status = run_replay(args, anchors, ranges, None, picture)
        else:
            anchors, ranges = write_log(args, args.dir)
            print(f"log of {args.tags} tags over {args.duration:g} s written to {ranges}")
            status = run_replay(args, anchors, ranges, args.dir / f"fixes.{args.format}", picture)
    if undrawn and status == 0:
        print(NO_PICTURE)
    return status


def command(args: argparse.Namespace) -> int:
    if args.command == "generate":
        for path in write_log(args, args.directory):
            print(f"written {path}")
        return 0
    if args.command == "replay":
        return run_replay(args, args.anchors, args.ranges, args.output, args.plot)
    return demo(args)


def main(argv: Sequence[str] | None = None) -> int:
    """The command. SIGTERM is handled from its first line on, inside the
    try, so that no signal falls between the handler and what catches its
    exception; before that line the interpreter's own start-up and this
    module's imports run, where SIGTERM ends the process by the signal
    (status -15) as it ends any program that has started nothing yet."""
    previous = signal.getsignal(signal.SIGTERM)
    try:
        signal.signal(signal.SIGTERM, stop)
        args = parser().parse_args(argv)
        try:
            return command(args)
        except ModuleNotFoundError as e:
            top = (e.name or "").partition(".")[0]
            if top not in EXTRAS:
                raise
            print(
                f"error: lvde {args.command} needs {top}, which is not installed: "
                f"pip install 'lv_debug_engine[{EXTRAS[top]}]'",
                file=sys.stderr,
            )
            return 2
        except Exception as e:
            from .tables import LogError

            # OSError: what the system refused (a file gone, a full disk), as it said it
            if not isinstance(e, (LogError, MissingDependency, ClusterError, OSError)):
                raise
            print(f"error: {e}", file=sys.stderr)
            return 2
    except MemoryError:
        # what is held is released on the way here (the pool and the cluster
        # stopped, temporary outputs removed); the line needs no memory of note
        print(
            "error: out of memory; a ranges dataset, or a smaller --partition-rows, "
            "holds less at a time",
            file=sys.stderr,
        )
        return 1
    except Stopped:
        print("stopped (SIGTERM)", file=sys.stderr)
        return 128 + signal.SIGTERM
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        if previous is not None:  # None: set outside Python, cannot be restored from here
            signal.signal(signal.SIGTERM, previous)
        sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(main())
