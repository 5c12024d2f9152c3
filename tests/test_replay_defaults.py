"""What the replay picks by itself: the pool's least task, from costs it
measures as it starts, the options record that the command line makes,
and what `lvde demo` says when it draws nothing."""

import dataclasses
import pickle
import subprocess
import sys

import pytest

pytest.importorskip("pandas")
pytest.importorskip("pyarrow")
pytest.importorskip("tqdm")

from lvde_replay import cli, options, runners  # noqa: E402


@pytest.mark.parametrize(
    "overhead, fix, least",
    [
        (0.5e-3, 0.15e-3, 334),  # a pool task against a fix of today's solve
        (0.5e-3, 6e-6, 8334),  # a fix 25 times cheaper: tasks grow alike
        (5e-3, 0.6e-3, 834),  # a Dask task against the old solve
        (0.0, 0.15e-3, 1),  # nothing to spread: one fix a task
        (1e-4, 0.0, 1),  # a clock too coarse to see a fix
    ],
)
def test_least_task_keeps_its_own_cost_to_a_share(overhead, fix, least):
    got = runners.least_fixes(overhead, fix)
    assert got == least
    # the least such task: one fix fewer would cost more than the share
    if got > 1:
        assert overhead > runners.OVERHEAD_SHARE * fix * (got - 1) * (1 - 1e-9)


def test_the_pool_measures_its_least_task():
    assert runners.timed_fixes(3) > 0.0
    with runners.PoolRunner(2) as pool:
        chunk = pool.chunk
        # what the pool's tasks do is unchanged by the measurement
        assert pool.run(pow, [(2, 3), (3, 2)], [1, 1], lambda n: None) == [8, 9]
    assert isinstance(chunk, int) and chunk >= 1
    # measured, not the class's default (which a pool would otherwise keep)
    assert "chunk" in vars(pool)


@pytest.mark.parametrize(
    "argv, changes",
    [
        ([], {}),
        # planar ranges need no sums for the summary's geometry line
        (["--tag-height", "0.5"], {"tag_height": 0.5, "geometry": False}),
        (["--anchor-report", "-"], {"measured": True}),
        (
            ["--residuals", "--duplicates", "median", "--short-epochs", "error", "--no-progress"],
            {"per_fix": True, "duplicates": "median", "skip_short": False, "progress": False},
        ),
        (
            ["--chunk", "7", "--partition-rows", "9", "--progress"],
            {"chunk": 7, "partition_rows": 9},
        ),
    ],
    ids=["defaults", "tag height", "anchor report", "choices", "sizes"],
)
def test_the_command_line_makes_one_options_record(argv, changes):
    """What `lvde replay` passes down, against the record's own defaults
    (the command makes the geometry line's sums unless told otherwise);
    the record crosses to the pool's and Dask's workers as it is."""
    if "--progress" in argv:
        changes = {**changes, "progress": True}
    args = cli.parser().parse_args(["replay", "a.csv", "r.csv", *argv])
    made = cli.replay_options(args)
    assert made == dataclasses.replace(options.Options(), **{"geometry": True, **changes})
    assert pickle.loads(pickle.dumps(made)) == made
    assert cli.parser().parse_args(["replay", "a", "r"]).duplicates in options.DUPLICATES


def test_demo_without_matplotlib_says_what_it_did_not_draw(tmp_path):
    """One line, naming the extra that draws it; --no-plot asks for none."""
    script = (
        "import sys; sys.modules['matplotlib'] = None; from lvde_replay.cli import main; "
        "sys.exit(main(sys.argv[1:]))"
    )
    argv = ["demo", "--tags", "1", "--duration", "2"]
    for more, last in (([], cli.NO_PICTURE), (["--no-plot"], None)):
        run = subprocess.run(
            [sys.executable, "-c", script, *argv, *more],
            capture_output=True,
            text=True,
            timeout=120,
            cwd=tmp_path,
        )
        assert (run.returncode, run.stderr) == (0, "")
        lines = run.stdout.splitlines()
        assert lines[-1].startswith("position error over ") if last is None else lines[-1] == last
        assert sum("picture" in line for line in lines) == (last is not None)
    assert "lv_debug_engine[demo]" in cli.NO_PICTURE
    assert not list(tmp_path.iterdir())  # nothing drawn, nothing left
