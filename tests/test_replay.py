"""The log replay tool (examples/replay): its tables, its checks of bad
input, its fixes on every runner, its made-up logs and its command line."""

import faulthandler
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import lv_debug_engine as lde
from engine_support import same, skip_if_plots_abort

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")
pytest.importorskip("tqdm")

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
SCRIPT = EXAMPLES / "replay_log.py"
sys.path.insert(0, str(EXAMPLES))

from replay import cli, core, generate, runners, solver, tables  # noqa: E402

FORMATS = ("csv", "parquet")


def same_table(got, want):
    """Same columns, types and values, floats to the bit."""
    assert list(got.columns) == list(want.columns)
    for column in want.columns:
        a, b = got[column].to_numpy(), want[column].to_numpy()
        assert a.dtype == b.dtype, column
        if a.dtype.kind == "f":
            assert same(a, b), column
        else:
            assert list(a) == list(b), column


def write_log(directory, log, fmt):
    paths = directory / f"anchors.{fmt}", directory / f"ranges.{fmt}"
    for table, path in zip(log, paths):
        tables.write_table(table, path)
    return paths


@pytest.fixture(scope="module")
def small_log():
    """6 tags, 8 s at 10 Hz: about 480 fixes."""
    return generate.generate(seed=5, tags=6, duration=8.0)


@pytest.fixture(scope="module")
def small_paths(small_log, tmp_path_factory):
    return write_log(tmp_path_factory.mktemp("log"), small_log, "csv")


@pytest.fixture(scope="module")
def serial(small_paths):
    with runners.Runner() as runner:
        return core.replay(*small_paths, runner, chunk=50)


# ---------------------------------------------------------------------------
# Tables


@pytest.mark.parametrize("fmt", FORMATS)
def test_tables_round_trip_to_the_bit(small_log, serial, tmp_path, fmt):
    anchors, ranges = write_log(tmp_path, small_log, fmt)
    same_table(tables.read_table(anchors, ("anchor",)), small_log.anchors)
    same_table(tables.read_table(ranges, ("tag", "anchor")), small_log.ranges)
    # names that look like numbers or missing values stay text
    odd = small_log.ranges.head(3).assign(tag=["007", "NA", "1e3"])
    tables.write_table(odd, tmp_path / f"odd.{fmt}")
    same_table(tables.read_table(tmp_path / f"odd.{fmt}", ("tag", "anchor")), odd)

    with runners.Runner() as runner:
        result = core.replay(anchors, ranges, runner, output=tmp_path / f"fixes.{fmt}")
    same_table(result.fixes, serial.fixes)
    same_table(tables.read_table(tmp_path / f"fixes.{fmt}", ("tag",)), serial.fixes)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [f"anchors.{fmt}", f"ranges.{fmt}", f"odd.{fmt}", f"fixes.{fmt}"]
    )


def test_fixes_follow_the_documented_rules(tmp_path):
    """Epochs by (tag, time), anchors in the order of their rows, the first
    fix from the centroid of the anchors heard, the next ones from the fix
    before, epochs with fewer than 3 ranges skipped and counted."""
    anchors = pd.DataFrame(
        {
            "anchor": ["N", "E", "S", "W"],
            "x": [5.0, 10.0, 5.0, 0.0],
            "y": [10.0, 5.0, 0.0, 5.0],
            "z": [2.0, 2.0, 2.0, 2.0],
        }
    )
    rows = [  # (time, tag, anchor, range)
        (0.5, "b", "N", 6.0),
        (0.0, "a", "E", 4.0),
        (0.0, "a", "S", 6.5),
        (0.0, "a", "W", 7.0),
        (0.5, "b", "S", 5.0),  # b at 0.5: 2 ranges
        (0.1, "a", "W", 6.8),
        (0.1, "a", "N", 5.2),
        (0.1, "a", "E", 4.1),
        (0.1, "a", "S", 6.2),
        (0.7, "b", "W", 3.0),
        (0.7, "b", "N", 7.0),
        (0.7, "b", "E", 7.5),
    ]
    frame = pd.DataFrame(rows, columns=["time", "tag", "anchor", "range"])
    paths = write_log(tmp_path, (anchors, frame), "csv")
    with runners.Runner() as runner:
        result = core.replay(*paths, runner)

    where = {n: lde.Position(x, y, z) for n, x, y, z in anchors.itertuples(index=False)}
    engine = lde.DebugPostionEngine(4)
    want = []
    for tag, epochs in (("a", [rows[1:4], rows[5:9]]), ("b", [rows[9:12]])):
        heard = [where[r[2]] for r in epochs[0]]
        start = lde.Position(
            sum(a.x for a in heard) / len(heard), sum(a.y for a in heard) / len(heard), 0
        )
        for epoch in epochs:
            engine.set_anchor_positions([where[r[2]] for r in epoch])
            start = engine.compute_tag_position([r[3] for r in epoch], start)
            want.append((epoch[0][0], tag, start.x, start.y, engine.get_sse(), len(epoch)))
    want.sort(key=lambda w: w[0])
    expected = pd.DataFrame(want, columns=["time", "tag", "x", "y", "sse", "n_ranges"])
    same_table(result.fixes, expected)
    assert (result.skipped, result.tags) == (1, 2)


# ---------------------------------------------------------------------------
# Bad input: each case names the file, the row and the column.

BASE_ANCHORS = pd.DataFrame(
    {"anchor": ["A1", "A2", "A3"], "x": [0.0, 8.0, 0.0], "y": [0.0, 0.0, 6.0], "z": [2.5, 2.5, 2.5]}
)
BASE_RANGES = pd.DataFrame(
    {
        "time": [0.0, 0.0, 0.0, 0.1, 0.1, 0.1],
        "tag": ["T1"] * 6,
        "anchor": ["A1", "A2", "A3", "A3", "A2", "A1"],
        "range": [5.0, 5.0, 3.0, 3.1, 5.1, 4.9],
    }
)


def change(table, column, row, value):
    def apply(frame):
        frame = frame.copy()
        if row is None:
            return frame.drop(columns=[column])
        if isinstance(value, str) and frame[column].dtype.kind == "f":
            frame[column] = frame[column].astype(str)  # one type per Parquet column
        frame.loc[row, column] = value
        return frame

    return apply


# (case, table, column, row, new value, message after "FILE: ")
BAD_INPUT = [
    (
        "no range column",
        "ranges",
        "range",
        None,
        None,
        "{header}: no column 'range'; the ranges table needs the columns time, tag, anchor, range",
    ),
    (
        "no z column",
        "anchors",
        "z",
        None,
        None,
        "{header}: no column 'z'; the anchors table needs the columns anchor, x, y, z",
    ),
    (
        "negative range",
        "ranges",
        "range",
        4,
        -0.5,
        "row 5{line5}, column 'range': -0.5 is not a finite non-negative number",
    ),
    (
        "NaN range",
        "ranges",
        "range",
        2,
        float("nan"),
        "row 3{line3}, column 'range': empty is not a finite non-negative number",
    ),
    (
        "infinite range",
        "ranges",
        "range",
        1,
        float("inf"),
        "row 2{line2}, column 'range': inf is not a finite non-negative number",
    ),
    (
        "text range",
        "ranges",
        "range",
        3,
        "3.1m",
        "row 4{line4}, column 'range': '3.1m' is not a finite non-negative number",
    ),
    (
        "unknown anchor",
        "ranges",
        "anchor",
        5,
        "A9",
        "row 6{line6}, column 'anchor': anchor 'A9' is not in the anchors table {anchors}",
    ),
    ("empty tag", "ranges", "tag", 0, "", "row 1{line1}, column 'tag': empty"),
    (
        "text time",
        "ranges",
        "time",
        1,
        "noon",
        "row 2{line2}, column 'time': 'noon' is not a finite number",
    ),
    (
        "text coordinate",
        "anchors",
        "y",
        2,
        "six",
        "row 3{line3}, column 'y': 'six' is not a finite number",
    ),
    (
        "anchor listed twice",
        "anchors",
        "anchor",
        2,
        "A1",
        "row 3{line3}, column 'anchor': anchor 'A1' is listed again (first in row 1)",
    ),
    (
        "short epoch",
        "ranges",
        "time",
        5,
        0.2,
        "row 4{line4}, columns 'tag' and 'time': the epoch of tag 'T1' at time 0.1 has 2 ranges; "
        "a fix needs at least 3 (--short-epochs skip skips such epochs)",
    ),
]


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize(
    "case, table, column, row, value, message", BAD_INPUT, ids=[c[0] for c in BAD_INPUT]
)
def test_bad_input_is_named_and_nothing_is_written(
    tmp_path, fmt, case, table, column, row, value, message
):
    frames = {"anchors": BASE_ANCHORS, "ranges": BASE_RANGES}
    frames[table] = change(table, column, row, value)(frames[table])
    paths = write_log(tmp_path, (frames["anchors"], frames["ranges"]), fmt)
    output = tmp_path / f"fixes.{fmt}"
    csv = fmt == "csv"
    fields = {f"line{r}": f" (line {r + 1})" if csv else "" for r in range(1, 7)}
    fields.update(header="header (line 1)" if csv else "schema", anchors=paths[0])
    with pytest.raises(tables.LogError) as caught, runners.Runner() as runner:
        core.replay(*paths, runner, output=output, skip_short=False)
    assert str(caught.value) == f"{paths[table == 'ranges']}: {message.format(**fields)}"
    assert not output.exists()


def test_command_line_reports_bad_input(tmp_path, capsys):
    frame = BASE_RANGES.assign(range=[5.0, 5.0, -3.0, 3.1, 5.1, 4.9])
    anchors, ranges = write_log(tmp_path, (BASE_ANCHORS, frame), "csv")
    assert cli.main(["replay", str(anchors), str(ranges), "-o", str(tmp_path / "f.csv")]) == 2
    assert capsys.readouterr().err == (
        f"error: {ranges}: row 3 (line 4), column 'range': "
        "-3.0 is not a finite non-negative number\n"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["anchors.csv", "ranges.csv"]


@pytest.mark.parametrize("fmt", FORMATS)
def test_output_appears_only_when_complete(small_log, tmp_path, monkeypatch, fmt):
    output = tmp_path / f"fixes.{fmt}"
    output.write_bytes(b"the previous replay")
    real = tables.write_now

    def fail_halfway(frame, path, kind):
        real(frame.head(10), path, kind)
        raise OSError("disk full")

    monkeypatch.setattr(tables, "write_now", fail_halfway)
    with pytest.raises(OSError, match="disk full"):
        tables.write_table(small_log.ranges, output)
    assert output.read_bytes() == b"the previous replay"
    assert [p.name for p in tmp_path.iterdir()] == [output.name]  # no part file left
    monkeypatch.undo()
    tables.write_table(small_log.ranges, output)
    same_table(tables.read_table(output, ("tag", "anchor")), small_log.ranges)
    assert oct(output.stat().st_mode & 0o777) == oct(0o666 & ~current_umask())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# ---------------------------------------------------------------------------
# Runners


def test_pool_gives_the_same_fixes(small_paths, serial):
    with runners.PoolRunner(2) as runner:
        pooled = core.replay(*small_paths, runner, chunk=50)
    same_table(pooled.fixes, serial.fixes)
    assert len(serial.fixes) > 400 and serial.fixes["tag"].nunique() == 6


@pytest.fixture
def bounded():
    """Ends the whole run, with every thread's traceback, if a cluster hangs."""
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def stopped(pids, within=30.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        alive = []
        for pid in pids:
            try:
                os.kill(pid, 0)
                alive.append(pid)
            except ProcessLookupError:
                pass
        if not alive:
            return True
        time.sleep(0.1)
    return False


def test_dask_gives_the_same_fixes(small_paths, serial, bounded):
    distributed = pytest.importorskip("distributed")
    import logging

    cluster = distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        silence_logs=logging.CRITICAL,
    )
    try:
        assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
        with runners.DaskRunner(scheduler=cluster.scheduler_address) as runner:
            assert runner.workers == 2
            pids = list(runner.client.run(os.getpid).values())
            result = core.replay(*small_paths, runner, chunk=50)
            took_tags = runner.client.run(lambda: "replay.solver" in sys.modules)
        same_table(result.fixes, serial.fixes)
        assert list(took_tags.values()) == [True, True]
    finally:
        cluster.close(timeout=30)
    assert stopped(pids)

    # the tool's own local cluster, stopped when the replay ends
    with runners.make_runner(dask_workers=2) as runner:
        assert runner.cluster.scheduler_address.startswith("tcp://127.0.0.1:")
        pids = list(runner.client.run(os.getpid).values())
        result = core.replay(*small_paths, runner, chunk=50)
    same_table(result.fixes, serial.fixes)
    assert stopped(pids)


def test_without_dask_the_tool_says_how_to_install_it(small_paths, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "distributed", None)  # import fails
    assert cli.main(["replay", *map(str, small_paths), "--dask-workers", "2"]) == 2
    assert capsys.readouterr().err == f"error: {runners.INSTALL_DASK}\n"
    assert "pip install 'dask[distributed]'" in runners.INSTALL_DASK


def test_chunks_hold_whole_tags_in_order(serial, small_paths):
    anchors = tables.read_anchors(small_paths[0])
    ep = solver.epochs(tables.read_ranges(small_paths[1], anchors, small_paths[0]), small_paths[1])
    sizes = [w.fixes for w in ep.work]
    for least in (1, 100, 250, 10**6):
        chunks = solver.chunks(ep.work, least)
        assert [w.tag for c in chunks for w in c] == [w.tag for w in ep.work]
        assert all(runners.fixes(c) >= least for c in chunks[:-1])
        assert all(runners.fixes(c[:-1]) < least for c in chunks)
    assert len(solver.chunks(ep.work, 1)) == len(sizes)


# ---------------------------------------------------------------------------
# The made-up log and its error figures


def test_generator_is_seeded_and_realistic():
    log = generate.generate(seed=11, tags=5, duration=30.0, noise=0.05, drop=0.1, outliers=0.01)
    again = generate.generate(seed=11, tags=5, duration=30.0, noise=0.05, drop=0.1, outliers=0.01)
    same_table(again.ranges, log.ranges)
    assert not log.ranges.equals(generate.generate(seed=12, tags=5, duration=30.0).ranges)

    r = log.ranges
    assert r["time"].is_monotonic_increasing and r["tag"].nunique() == 5
    xy = log.anchors.set_index("anchor").loc[r["anchor"], ["x", "y"]].to_numpy()
    excess = r["range"].to_numpy() - np.hypot(r["true_x"] - xy[:, 0], r["true_y"] - xy[:, 1])
    outlier = excess > 0.4
    assert 0.005 < outlier.mean() < 0.02  # about 1 % outliers
    assert abs(excess[~outlier].std() - 0.05) < 0.005  # Gaussian noise, 5 cm
    assert abs(excess[~outlier].mean()) < 0.005
    per_epoch = r.groupby(["tag", "time"]).size()
    assert len(per_epoch) == 5 * 300
    assert abs(1 - per_epoch.sum() / (6 * len(per_epoch)) - 0.1) < 0.01  # 10 % dropped
    step = np.hypot(
        *np.diff(
            r.drop_duplicates(["tag", "time"])
            .query("tag == 'T01'")[["true_x", "true_y"]]
            .to_numpy()
            .T
        )
    )
    assert step.max() <= 0.14 + 1e-3  # walking, 1.4 m/s at 10 Hz


def test_error_summary_of_a_seeded_log(tmp_path):
    """8 tags, 30 s, 5 cm noise, 10 % of ranges lost, 0.2 % outliers: the
    median fix lies within 6 cm of the truth, the RMS error under 15 cm and
    99 % of fixes within 30 cm."""
    paths = write_log(tmp_path, generate.generate(seed=1, tags=8, duration=30.0), "parquet")
    with runners.Runner() as runner:
        result = core.replay(*paths, runner)
    errors = result.fixes["error"].to_numpy()
    s = core.summarise(errors)
    assert s.fixes + result.skipped == 8 * 300
    assert s.median < 0.06 and s.rms < 0.15 and np.percentile(errors, 99) < 0.3
    lines = core.report(result)
    assert lines[1].startswith(
        f"position error over {s.fixes} fixes: mean {s.mean:.3f} m, "
        f"median {s.median:.3f} m, RMS {s.rms:.3f} m"
    )


# ---------------------------------------------------------------------------
# The command line


@skip_if_plots_abort
def test_demo_command(tmp_path):
    pytest.importorskip("matplotlib")
    picture = tmp_path / "replay.png"
    run = subprocess.run(
        [
            sys.executable,
            str(SCRIPT),
            "demo",
            "--tags",
            "3",
            "--duration",
            "4",
            "--seed",
            "2",
            "--format",
            "parquet",
            "--dir",
            str(tmp_path),
            "--plot",
            str(picture),
            "--workers",
            "2",
        ],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    )
    lines = run.stdout.splitlines()
    assert lines[0] == f"log of 3 tags over 4 s written to {tmp_path / 'ranges.parquet'}"
    assert lines[1].startswith(
        "120 fixes of 3 tags (0 epochs with fewer than 3 ranges skipped), pool of 2: "
    )
    assert lines[2].startswith("position error over 120 fixes: mean ")
    assert lines[3:] == [
        f"fixes written to {tmp_path / 'fixes.parquet'}",
        f"picture written to {picture}",
    ]
    assert run.stderr == ""  # no progress bar when stderr is not a terminal
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(tables.read_table(tmp_path / "fixes.parquet", ("tag",))) == 120


@pytest.mark.skipif(not hasattr(os, "openpty"), reason="needs a pseudo-terminal")
def test_progress_bar_on_a_terminal(small_paths, serial):
    import fcntl
    import struct
    import termios

    main, terminal = os.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))  # 80 columns
    try:
        try:
            run = subprocess.run(
                [sys.executable, str(SCRIPT), "replay", *map(str, small_paths)],
                stdout=subprocess.PIPE,
                stderr=terminal,
                text=True,
                check=True,
                timeout=120,
            )
        finally:
            os.close(terminal)
        shown = b""
        while True:
            try:
                part = os.read(main, 65536)
            except OSError:  # the terminal's other side is closed
                break
            if not part:
                break
            shown += part
    finally:
        os.close(main)
    assert b"fix/s" in shown or b"s/fix" in shown
    assert run.stdout.startswith(f"{len(serial.fixes)} fixes of 6 tags")
