"""The log replay (the package lvde_replay and its command lvde): its
tables and their checks, its input rules, its fixes on every runner and
from datasets, its made-up logs and its command line."""

import faulthandler
import heapq
import importlib.util
import io
import logging
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import lv_debug_engine as lde
from engine_support import PLOTS_ABORT, same, skip_if_plots_abort

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")
pytest.importorskip("tqdm")

from lvde_replay import cli, core, generate, runners, tables  # noqa: E402

LVDE = [sys.executable, "-m", "lvde_replay"]  # what the installed command lvde runs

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
# Tables and input rules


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
    # read back as the README says: Parquet as is, CSV with the exact float parser
    fixes = tmp_path / f"fixes.{fmt}"
    if fmt == "csv":  # float_precision="round_trip" before pandas 3.1, its default since
        back = pd.read_csv(fixes, **tables.EXACT_FLOATS)
    else:
        back = pd.read_parquet(fixes)
    same_table(back, serial.fixes)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [f"anchors.{fmt}", f"ranges.{fmt}", f"odd.{fmt}", f"fixes.{fmt}"]
    )


ROOM = pd.DataFrame(
    {
        "anchor": ["N", "E", "S", "W", "spare"],
        "x": [5.0, 10.0, 5.0, 0.0, 900.0],
        "y": [10.0, 5.0, 0.0, 5.0, 900.0],
        "z": [2.0, 2.0, 2.0, 2.0, 2.0],
    }
)


def test_fixes_follow_the_documented_rules(tmp_path):
    """Epochs by (tag, time), anchors in the order of their rows, the first
    fix from the centroid of the anchors heard, the next ones from the fix
    before; epochs with fewer than 3 distinct anchors skipped and counted,
    exact copies of a row dropped and counted."""
    rows = [  # (time, tag, anchor, range)
        (0.5, "b", "N", 6.0),
        (0.0, "a", "E", 4.0),
        (0.0, "a", "S", 6.5),
        (0.0, "a", "W", 7.0),
        (0.5, "b", "S", 5.0),  # b at 0.5: 2 anchors, 3 rows
        (0.5, "b", "S", 5.0),
        (0.1, "a", "W", 6.8),
        (0.1, "a", "N", 5.2),
        (0.1, "a", "E", 4.1),
        (0.1, "a", "W", 6.8),  # an exact copy
        (0.1, "a", "S", 6.2),
        (0.7, "b", "W", 3.0),
        (0.7, "b", "N", 7.0),
        (0.7, "b", "E", 7.5),
    ]
    frame = pd.DataFrame(rows, columns=["time", "tag", "anchor", "range"])
    paths = write_log(tmp_path, (ROOM, frame), "csv")
    with runners.Runner() as runner:
        result = core.replay(*paths, runner)

    where = {n: lde.Position(x, y, z) for n, x, y, z in ROOM.itertuples(index=False)}
    engine = lde.DebugPostionEngine(4)
    want = []
    for tag, epochs in (("a", [rows[1:4], rows[6:9] + rows[10:11]]), ("b", [rows[11:14]])):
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
    assert (result.skipped, result.tags, result.duplicates) == (1, 2, 2)
    assert list(result.heard) == [True, True, True, True, False]


def not_a_scheduler(reply):
    """The port of a server on 127.0.0.1 that accepts connections and sends
    `reply` (or nothing), then holds them open; it stops by itself after
    30 s."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen()
    server.settimeout(1.0)

    def serve():
        held = []
        end = time.monotonic() + 30
        try:
            while time.monotonic() < end:
                try:
                    peer, _ = server.accept()
                except socket.timeout:
                    continue
                held.append(peer)
                if reply:
                    peer.sendall(reply)
        finally:
            for peer in held:
                peer.close()
            server.close()

    threading.Thread(target=serve, daemon=True).start()
    return server.getsockname()[1]


# some releases of matplotlib warn of pyparsing's deprecations as they draw
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@skip_if_plots_abort
def test_the_picture_spans_what_was_heard(tmp_path):
    """The spare anchor 900 m away is left out of the site; a tag with one
    fix is drawn as a point."""
    pytest.importorskip("matplotlib")
    from lvde_replay import plot

    rows = [
        (t, tag, a, r, 5.0, 5.0)
        for t, tag, ranges in (
            (0.0, "a", (5.1, 5.0, 5.2)),
            (0.1, "a", (5.0, 5.1, 5.0)),
            (0.0, "b", (4.9, 5.0, 5.1)),
        )
        for a, r in zip(("N", "E", "S"), ranges)
    ]
    frame = pd.DataFrame(rows, columns=[*tables.RANGE_COLUMNS, *tables.TRUTH_COLUMNS])
    with runners.Runner() as runner:
        result = core.replay(*write_log(tmp_path, (ROOM, frame), "csv"), runner)
    pyplot, kept = plot.load_pyplot(), []

    class Keeping:  # pyplot, but the figure is kept open for a look
        def __getattr__(self, name):
            return getattr(pyplot, name)

        def close(self, figure):
            kept.append(figure)

    plot.plot(result.anchors, result.heard, result.fixes, tmp_path / "p.png", Keeping())
    room = kept[0].axes[0]
    assert room.get_xlim()[1] < 100 and room.get_ylim()[1] < 100
    assert [line.get_marker() for line in room.get_lines() if line.get_label() == "b"] == ["o"]
    pyplot.close(kept[0])


@pytest.mark.parametrize("choice, kept", [("first", 4.0), ("median", 4.2)])
def test_conflicting_rows_are_resolved_as_asked(tmp_path, choice, kept):
    rows = [(0.0, "a", "E", 4.0), (0.0, "a", "S", 6.5), (0.0, "a", "W", 7.0)]
    conflicting = rows + [(0.0, "a", "E", 4.4), (0.0, "a", "E", 4.2)]
    resolved = [(0.0, "a", "E", kept)] + rows[1:]
    got, want = (tmp_path / "conflicting", tmp_path / "resolved")
    for directory, r in ((got, conflicting), (want, resolved)):
        directory.mkdir()
        write_log(directory, (ROOM, pd.DataFrame(r, columns=list(tables.RANGE_COLUMNS))), "csv")
    with runners.Runner() as runner:
        a = core.replay(got / "anchors.csv", got / "ranges.csv", runner, duplicates=choice)
        b = core.replay(want / "anchors.csv", want / "ranges.csv", runner)
    same_table(a.fixes, b.fixes)
    assert (a.duplicates, b.duplicates) == (2, 0)


def test_timestamps_are_seconds_since_the_epoch(small_log, tmp_path):
    """Any unit, any time zone: the same seconds since 1970-01-01 UTC, to
    within a unit in the last place of the exact value."""
    ranges = small_log.ranges
    ms = 1_735_689_600_000 + np.round(ranges["time"].to_numpy() * 1000).astype(np.int64)
    utc = pd.Series(pd.to_datetime(ms, unit="ms"))
    got = []
    for unit in ("ms", "us", "ns"):
        for zone in (None, "UTC", "Europe/Berlin"):
            stamps = utc.astype(f"datetime64[{unit}]")
            if zone is not None:
                stamps = stamps.dt.tz_localize("UTC").dt.tz_convert(zone)
            paths = write_log(tmp_path, (small_log.anchors, ranges.assign(time=stamps)), "parquet")
            anchors = tables.read_anchors(paths[0])
            got.append(tables.read_ranges(paths[1], anchors, paths[0]).time)
    assert all(same(g, got[0]) for g in got)
    assert np.all(np.abs(got[0] - ms / 1000) <= np.spacing(ms / 1000))

    # dates that nanoseconds since 1970 cannot hold, in whole seconds and
    # in microseconds: converted in their own unit
    import pyarrow as pa
    import pyarrow.parquet as pq

    far = [-(2**40), 2**40 + 1]  # some 34,800 years either side of 1970
    for unit, per in (("s", 1), ("us", 10**6)):
        stamps = pa.array(
            [t * per + (per // 2 if unit == "us" else 0) for t in far], pa.timestamp(unit)
        )
        frame = pa.table(
            {"time": stamps, "tag": ["T1", "T1"], "anchor": ["A1", "A2"], "range": [1.0, 2.0]}
        )
        pq.write_table(frame, tmp_path / "far.parquet")
        anchors = tables.read_anchors(paths[0])
        got = tables.read_ranges(tmp_path / "far.parquet", anchors, paths[0]).time
        assert list(got) == [t + (0.5 if unit == "us" else 0.0) for t in map(float, far)]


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
        "range too large to solve",
        "ranges",
        "range",
        1,
        1e154,
        "row 2{line2}, column 'range': 1e+154 is not a finite non-negative number of at most 1e+12",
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
        "2025-01-01T00:00:00Z",
        "row 2{line2}, column 'time': '2025-01-01T00:00:00Z' is not a finite number "
        "(times in CSV are seconds; dates and times only as Parquet timestamps)",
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
        "row 4{line4}, columns 'tag' and 'time': the epoch of tag 'T1' at time 0.1 has 2 "
        "anchors; a fix needs at least 3 (--short-epochs skip skips such epochs)",
    ),
    (
        "conflicting rows",
        "ranges",
        "anchor",
        4,
        "A3",
        "rows 4{line4} and 5{line5}: tag 'T1' at time 0.1 has two rows for anchor 'A3' that "
        "differ (range 3.1 and 5.1); --duplicates first or median chooses",
    ),
]


@pytest.fixture
def in_blocks(monkeypatch):
    """Every ranges file read in blocks of 4 rows into buckets of whole tags,
    as a file too large to hold whole is read."""
    from lvde_replay import blocks

    monkeypatch.setattr(blocks, "BLOCKS_ABOVE", -1)
    monkeypatch.setattr(blocks, "BLOCK_ROWS", 4)
    monkeypatch.setattr(blocks, "BUCKET_BYTES", 2000)


@pytest.mark.parametrize("reading", ["whole", "in blocks"])
@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize(
    "case, table, column, row, value, message", BAD_INPUT, ids=[c[0] for c in BAD_INPUT]
)
def test_bad_input_is_named_and_nothing_is_written(
    tmp_path, fmt, case, table, column, row, value, message, reading, request
):
    if reading == "in blocks":
        request.getfixturevalue("in_blocks")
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


TRUTH = BASE_RANGES.assign(true_x=[1.0] * 6, true_y=[2.0] * 6)


def stamped(frame):
    return frame.assign(time=pd.to_datetime(frame["time"], unit="s"))


# A dataset of two files, a.parquet and b.parquet (under tag=T1/ where the
# directory gives the tag): (case, rows of a, rows of b, message after
# "{a}: " or "{b}: ")
DATASET_FAULTS = [
    (
        "times as numbers and as timestamps",
        BASE_RANGES,
        stamped(BASE_RANGES),
        "{b}: schema: column 'time' holds timestamps, in {a} numbers; every file of a "
        "dataset needs the same types",
    ),
    (
        "truth in a later file only",
        BASE_RANGES,
        TRUTH,
        "{a}: schema: no column 'true_x', which {b} has; every file of a dataset needs the "
        "same columns",
    ),
    (
        "truth in the first file only",
        TRUTH,
        BASE_RANGES,
        "{b}: schema: no column 'true_x', which {a} has; every file of a dataset needs the "
        "same columns",
    ),
    (
        "a tag of another type",
        BASE_RANGES,
        BASE_RANGES.assign(tag=[7] * 6),
        "{b}: schema: column 'tag' holds numbers, in {a} text; every file of a dataset needs "
        "the same types",
    ),
    (
        "the tag in the file and in its directory",
        BASE_RANGES.drop(columns=["tag"]),
        BASE_RANGES,
        "{b}: schema: column 'tag' is in the file and in its directory name tag=...; keep one",
    ),
]


@pytest.mark.parametrize(
    "case, first, second, message", DATASET_FAULTS, ids=[c[0] for c in DATASET_FAULTS]
)
def test_dataset_faults_are_named_before_any_solve(tmp_path, case, first, second, message):
    anchors = write_log(tmp_path, (BASE_ANCHORS, BASE_RANGES), "csv")[0]
    hive = "tag" not in first
    where = tmp_path / "ranges" / ("tag=T1" if hive else "")
    where.mkdir(parents=True)
    a, b = where / "a.parquet", where / "b.parquet"
    first.to_parquet(a, index=False)
    second.to_parquet(b, index=False)
    output = tmp_path / "fixes"
    with pytest.raises(tables.LogError) as caught, runners.Runner() as runner:
        core.replay(anchors, tmp_path / "ranges", runner, output)
    assert str(caught.value) == message.format(a=a, b=b)
    assert not output.exists() and [p.name for p in tmp_path.iterdir() if p.name[0] == "."] == []


def test_names_are_the_exact_text_they_are(tmp_path):
    """Hive directory values stay text, however they look; tags that differ
    in a trailing NUL alone are two tags, in a file and in a dataset."""
    anchors = write_log(tmp_path, (BASE_ANCHORS, BASE_RANGES), "csv")[0]
    names = ["007", "7", "NA", "1e3", "T1", "T1\x00"]
    for name in names[:5]:
        (tmp_path / "hive" / f"tag={name}").mkdir(parents=True)
        BASE_RANGES.drop(columns=["tag"]).to_parquet(
            tmp_path / "hive" / f"tag={name}" / "a.parquet"
        )
    nul = pd.concat([BASE_RANGES, BASE_RANGES.assign(tag="T1\x00")], ignore_index=True)
    nul.to_parquet(tmp_path / "nul.parquet", index=False)
    (tmp_path / "nul").mkdir()
    nul.to_parquet(tmp_path / "nul" / "a.parquet", index=False)
    with runners.Runner() as runner:
        for ranges, want in (("hive", names[:5]), ("nul.parquet", names[4:]), ("nul", names[4:])):
            result = core.replay(anchors, tmp_path / ranges, runner, partition_rows=6)
            assert (result.tags, result.fix_count) == (len(want), 2 * len(want)), ranges
            assert sorted(set(result.fixes["tag"])) == sorted(want), ranges


def test_times_need_only_be_finite_and_conflicts_say_what_differs(tmp_path):
    anchors = write_log(tmp_path, (BASE_ANCHORS, BASE_RANGES), "csv")[0]
    ms = BASE_RANGES.assign(time=BASE_RANGES["time"] * 1000 + 1_735_689_600_000)  # epoch ms
    tables.write_table(ms, tmp_path / "ms.csv")
    conflict = pd.concat([TRUTH, TRUTH.iloc[[4]].assign(true_y=2.5)], ignore_index=True)
    tables.write_table(conflict, tmp_path / "conflict.csv")
    with runners.Runner() as runner:
        result = core.replay(anchors, tmp_path / "ms.csv", runner)
        assert list(result.fixes["time"]) == [1_735_689_600_000.0, 1_735_689_600_100.0]
        with pytest.raises(tables.LogError) as caught:
            core.replay(anchors, tmp_path / "conflict.csv", runner)
    assert str(caught.value) == (
        f"{tmp_path}/conflict.csv: rows 5 (line 6) and 7 (line 8): tag 'T1' at time 0.1 has two "
        "rows for anchor 'A2' that differ (the same range, true position (1.0, 2.0) and "
        "(1.0, 2.5)); --duplicates first or median chooses"
    )


def lvde(argv, capsys):
    """Exit status and standard error of the command line, run here."""
    try:
        status = cli.main([str(a) for a in argv])
    except SystemExit as e:  # the argument parser's errors
        status = e.code
    out = capsys.readouterr()
    return status, out.err


# some releases of matplotlib warn of pyparsing's deprecations as they draw
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_user_errors_are_one_line_and_nothing_is_lost(tmp_path, capsys):
    d = tmp_path
    anchors, ranges = write_log(d, (BASE_ANCHORS, BASE_RANGES), "csv")
    os.link(ranges, d / "same-ranges.csv")  # another name for the input
    (d / "taken.csv").mkdir()
    (d / "locked.csv").write_text("x\n")
    (d / "locked.csv").chmod(0o444)
    (d / "dataset").mkdir()
    BASE_RANGES.to_parquet(d / "dataset" / "part.parquet")
    (d / "short").mkdir()
    short = write_log(d / "short", (BASE_ANCHORS, BASE_RANGES.head(2)), "csv")
    A, R = str(anchors), str(ranges)
    cases = [  # (arguments, standard error or its start)
        (
            ["replay", A, R, "-o", d / "same-ranges.csv"],
            f"error: {d}/same-ranges.csv: is the input {R}; the output never overwrites an input",
        ),
        (
            ["replay", A, R, "-o", A],
            f"error: {A}: is the input {A}; the output never overwrites an input",
        ),
        (
            ["replay", A, d / "dataset", "-o", d / "dataset" / "fixes"],
            f"error: {d}/dataset/fixes: is inside the input dataset {d}/dataset; "
            "write the fixes elsewhere",
        ),
        (["replay", A, R, "-o", d], f"error: {d}: holds the input {A}; write the fixes elsewhere"),
        (
            ["replay", A, R, "-o", d / "taken.csv"],
            f"error: {d}/taken.csv: is a directory; a fixes dataset has no table suffix",
        ),
        (
            ["replay", A, R, "-o", d / "missing" / "f.csv"],
            f"error: {d}/missing/f.csv: no such directory {d}/missing",
        ),
        (
            ["replay", A, R, "-o", d / "f.txt"],
            f"error: {d}/f.txt: unknown table format '.txt'; use one of .csv, .parquet, .pq",
        ),
        (
            ["replay", A, R, "--plot", d / "missing" / "p.png"],
            f"error: {d}/missing/p.png: no such directory {d}/missing",
        ),
        (["replay", d, R], f"error: {d}: is a directory; this table is one file"),
        (
            ["replay", *short, "-o", d / "f.csv"],
            f"error: {short[1]}: no fix: each of its 1 epochs has fewer than 3 anchors",
        ),
        (
            ["generate", d / "g", "--duration", "-5"],
            "lvde generate: error: argument --duration: must be a finite number above 0, not -5",
        ),
        (
            ["generate", d / "g", "--rate", "0"],
            "lvde generate: error: argument --rate: must be a finite number above 0, not 0",
        ),
        (
            ["generate", d / "g", "--noise", "-1"],
            "lvde generate: error: argument --noise: must be a finite number, 0 or more, not -1",
        ),
        (
            ["generate", d / "g", "--drop", "2"],
            "lvde generate: error: argument --drop: must be a chance from 0 up to (not including) "
            "1, not 2",
        ),
    ]
    if importlib.util.find_spec("distributed"):
        cases.append(
            (
                ["replay", A, R, "--scheduler", "tcp://127.0.0.1:1", "--timeout", "1"],
                "error: cannot reach the scheduler at tcp://127.0.0.1:1 within 1 s (--timeout): ",
            )
        )
        # what is not a scheduler: a web server waiting for its request, and
        # a peer that speaks first with other bytes
        for reply, what in (
            (None, "no handshake within 1 s (--timeout)"),
            (b"HTTP/1.1 400 Bad Request\r\n\r\n", "its first bytes are not a handshake"),
        ):
            address = f"tcp://127.0.0.1:{not_a_scheduler(reply)}"
            cases.append(
                (
                    ["replay", A, R, "--scheduler", address, "--timeout", "1"],
                    f"error: {address}: not a Dask scheduler: {what}",
                )
            )
    if importlib.util.find_spec("matplotlib"):
        cases.append(
            (
                ["replay", A, R, "--plot", d / "p.foo"],
                f"error: {d}/p.foo: unknown picture format '.foo'; use one of ",
            )
        )
        cases.append(
            (
                ["replay", A, d / "dataset", "--plot", d / "dataset" / "p.png"],
                f"error: {d}/dataset/p.png: is inside the input dataset {d}/dataset; "
                "draw the picture elsewhere",
            )
        )
    if os.geteuid() != 0:  # root writes read-only files
        cases.append(
            (["replay", A, R, "-o", d / "locked.csv"], f"error: {d}/locked.csv: is read-only")
        )
    if PLOTS_ABORT:  # --plot loads pyplot in this process
        cases = [(argv, message) for argv, message in cases if "--plot" not in argv]
    before = {p: p.read_bytes() for p in d.rglob("*") if p.is_file()}
    for argv, message in cases:
        began = time.monotonic()
        status, err = lvde(argv, capsys)
        assert time.monotonic() - began < 20, argv
        assert status == 2, argv
        assert err.count("\n") == 1 and (err == message + "\n" or err.startswith(message)), err
    assert {p: p.read_bytes() for p in d.rglob("*") if p.is_file()} == before


@skip_if_plots_abort
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_picture_that_cannot_be_written_is_named(tmp_path, capsys, monkeypatch):
    pytest.importorskip("matplotlib")
    from lvde_replay import plot

    def full(*args, **options):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(plot, "plot", full)
    anchors, ranges = write_log(tmp_path, (BASE_ANCHORS, BASE_RANGES), "csv")
    fixes, picture = tmp_path / "fixes.csv", tmp_path / "p.png"
    status, err = lvde(["replay", anchors, ranges, "-o", fixes, "--plot", picture], capsys)
    assert (status, err) == (
        2,
        f"error: {picture}: cannot write the picture: No space left on device; "
        f"the fixes are in {fixes}\n",
    )


def test_memory_running_out_is_one_line(tmp_path, capsys, monkeypatch):
    def short_of_memory(*args, **kwargs):
        raise MemoryError

    monkeypatch.setattr(core, "replay", short_of_memory)
    anchors, ranges = write_log(tmp_path, (BASE_ANCHORS, BASE_RANGES), "csv")
    status, err = lvde(["replay", anchors, ranges, "-o", tmp_path / "fixes.csv"], capsys)
    assert status == 1 and err.startswith("error: out of memory; ") and err.count("\n") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["anchors.csv", "ranges.csv"]


def test_missing_packages_name_the_extra(tmp_path):
    block = (
        "import sys; sys.modules['{}'] = None; from lvde_replay.cli import main; "
        "sys.exit(main({!r}))"
    )
    for package, argv, extra in (
        ("pandas", ["replay", "a.csv", "r.csv"], "replay"),
        ("distributed", ["replay", "a.csv", "r.csv", "--dask-workers", "2"], "dask"),
    ):
        run = subprocess.run(
            [sys.executable, "-c", block.format(package, argv)],
            capture_output=True,
            text=True,
            timeout=60,
            cwd=tmp_path,
        )
        assert run.returncode == 2
        assert run.stderr.count("\n") == 1 and f"lv_debug_engine[{extra}]" in run.stderr
    help_text = subprocess.run(
        [sys.executable, "-c", block.format("pandas", ["replay", "--help"])],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert help_text.returncode == 0 and "--duplicates" in help_text.stdout


@pytest.mark.parametrize("fmt", FORMATS)
def test_output_appears_only_when_complete(small_log, tmp_path, monkeypatch, fmt):
    output = tmp_path / f"fixes.{fmt}"
    output.write_bytes(b"the previous replay")
    real = tables.write_now

    def fail_halfway(frame, path, kind):
        real(frame.head(10), path, kind)
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(tables, "write_now", fail_halfway)
    with pytest.raises(tables.LogError, match=": cannot write: No space left on device$"):
        tables.write_table(small_log.ranges, output)
    assert output.read_bytes() == b"the previous replay"
    assert [p.name for p in tmp_path.iterdir()] == [output.name]  # no part file left
    monkeypatch.undo()
    tables.write_table(small_log.ranges, output)
    same_table(tables.read_table(output, ("tag", "anchor")), small_log.ranges)
    assert oct(output.stat().st_mode & 0o777) == oct(0o666 & ~tables.current_umask())


# ---------------------------------------------------------------------------
# Datasets and runners


def write_dataset(directory, ranges):
    """Hive-style partitions by tag, each tag's epochs split over two files,
    the second in reverse time order (an epoch's rows keep their order)."""
    for tag, rows in ranges.groupby("tag"):
        part = directory / f"tag={tag}"
        part.mkdir(parents=True)
        rows = rows.drop(columns=["tag"])
        even = (rows.groupby("time").ngroup() % 2 == 0).to_numpy()
        rows[even].to_parquet(part / "a.parquet", index=False)
        later = rows[~even].sort_values("time", ascending=False, kind="stable")
        later.to_parquet(part / "b.parquet", index=False)


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_file_read_in_blocks_gives_the_same_fixes(
    small_log, serial, tmp_path, in_blocks, monkeypatch, fmt
):
    """Blocks of 97 rows into buckets of whole tags: the same fixes, counts
    and output as the file read whole; faults across rows of two buckets
    are the whole file's first; nothing is left in the scratch space."""
    from lvde_replay import blocks

    monkeypatch.setattr(blocks, "BLOCK_ROWS", 97)
    monkeypatch.setenv("TMPDIR", str(tmp_path / "scratch"))
    (tmp_path / "scratch").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", None)
    paths = write_log(tmp_path, small_log, fmt)
    with runners.Runner() as runner:
        result = core.replay(*paths, runner, output=tmp_path / "fixes.parquet", chunk=50)
    same_table(result.fixes, serial.fixes)
    same_table(pd.read_parquet(tmp_path / "fixes.parquet"), serial.fixes)
    assert same(np.sort(result.errors), np.sort(serial.errors))
    assert result[3:7] == serial[3:7] and list(result.heard) == list(serial.heard)
    assert list((tmp_path / "scratch").iterdir()) == []
    # into a fixes dataset, a part per bucket, each by time and then tag
    with runners.PoolRunner(2) as runner:
        result = core.replay(*paths, runner, output=tmp_path / "fixes", chunk=50)
    parts = [pd.read_parquet(p) for p in sorted((tmp_path / "fixes").iterdir())]
    assert len(parts) > 1 and result.fixes is None
    for part in parts:
        assert part.equals(part.sort_values(["time", "tag"], ignore_index=True))
    written = pd.concat(parts).sort_values(["time", "tag"], ignore_index=True)
    same_table(written, serial.fixes)
    assert same(np.sort(result.errors), np.sort(serial.errors))

    # two conflicts, in tags of different buckets, in either order, and a
    # short epoch: the fault named is the one the whole file names
    tags = sorted(set(small_log.ranges["tag"]))
    assert len({int(b) for b in blocks.bucket_of(np.array(tags, dtype=object), 4)}) > 1
    rows = [int(small_log.ranges.index[small_log.ranges["tag"] == t][200]) for t in tags[::5]]
    for order in (rows, rows[::-1]):
        copies = small_log.ranges.loc[order].assign(range=99.0)
        ranges = pd.concat([small_log.ranges, copies], ignore_index=True)
        paths = write_log(tmp_path, (small_log.anchors, ranges), fmt)
        messages = []
        for above in (-1, 1 << 60):
            monkeypatch.setattr(blocks, "BLOCKS_ABOVE", above)
            for skip in (True, False):
                with pytest.raises(tables.LogError) as caught, runners.Runner() as runner:
                    core.replay(*paths, runner, skip_short=skip)
                messages.append(str(caught.value))
        assert messages[:2] == messages[2:] and "differ" in messages[0], messages
    assert list((tmp_path / "scratch").glob("lvde-*")) == []


def test_a_dataset_gives_the_same_fixes_by_partitions(small_log, small_paths, serial, tmp_path):
    write_dataset(tmp_path / "ranges", small_log.ranges)
    with runners.Runner() as runner:
        to_file = core.replay(
            small_paths[0],
            tmp_path / "ranges",
            runner,
            tmp_path / "fixes.parquet",
            partition_rows=700,
        )
        to_dataset = core.replay(
            small_paths[0], tmp_path / "ranges", runner, tmp_path / "fixes", partition_rows=700
        )
    same_table(to_file.fixes, serial.fixes)
    same_table(pd.read_parquet(tmp_path / "fixes.parquet"), serial.fixes)
    parts = sorted((tmp_path / "fixes").iterdir())
    assert all(p.name.startswith("part-") for p in parts)
    tags = [set(pd.read_parquet(p)["tag"]) for p in parts]
    assert len(parts) > 1 and sum(map(len, tags)) == len(set.union(*tags)) == 6  # whole tags
    written = pd.concat([pd.read_parquet(p) for p in parts], ignore_index=True)
    written = written.sort_values(["time", "tag"], kind="stable", ignore_index=True)
    same_table(written, serial.fixes)
    assert same(np.sort(to_dataset.errors), np.sort(serial.errors))
    assert (to_dataset.fix_count, to_dataset.skipped, to_dataset.tags) == (
        serial.fix_count,
        serial.skipped,
        serial.tags,
    )

    # a bad cell names its file and its row there
    bad = tmp_path / "ranges" / "tag=T03" / "b.parquet"
    frame = pd.read_parquet(bad)
    frame.loc[7, "range"] = -1.0
    frame.to_parquet(bad, index=False)
    with pytest.raises(tables.LogError) as caught, runners.Runner() as runner:
        core.replay(small_paths[0], tmp_path / "ranges", runner, tmp_path / "fixes")
    assert str(caught.value) == (
        f"{bad}: row 8, column 'range': -1.0 is not a finite non-negative number"
    )
    assert sorted((tmp_path / "fixes").iterdir()) == parts  # the old dataset stays


@pytest.fixture
def bounded():
    """Ends the whole run, with every thread's traceback, if a cluster hangs."""
    faulthandler.dump_traceback_later(180, exit=True, file=sys.__stderr__)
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


def test_every_runner_gives_the_same_fixes(small_log, small_paths, serial, tmp_path, bounded):
    write_dataset(tmp_path / "ranges", small_log.ranges)
    environment = dict(os.environ)
    with runners.PoolRunner(2) as runner:
        pooled = core.replay(*small_paths, runner, chunk=50)
        from_dataset = core.replay(small_paths[0], tmp_path / "ranges", runner)
        names = runners.ONE_THREAD
        threads = runner.run(os.getenv, [(n,) for n in names], [1] * len(names), lambda n: None)
    # one thread per native pool in the workers alone, unless asked otherwise
    assert threads == [os.environ.get(n, "1") for n in names]
    assert dict(os.environ) == environment
    same_table(pooled.fixes, serial.fixes)
    same_table(from_dataset.fixes, serial.fixes)
    assert len(serial.fixes) > 400 and serial.fixes["tag"].nunique() == 6

    pytest.importorskip("distributed")
    # the tool's own local cluster, stopped when the replay ends
    with runners.make_runner(dask_workers=2) as runner:
        assert runner.cluster.scheduler_address.startswith("tcp://127.0.0.1:")
        pids = list(runner.client.run(os.getpid).values())
        on_dask = core.replay(*small_paths, runner, chunk=50)
        from_dataset = core.replay(small_paths[0], tmp_path / "ranges", runner)
    same_table(on_dask.fixes, serial.fixes)
    same_table(from_dataset.fixes, serial.fixes)
    assert stopped(pids)


def test_a_cluster_of_other_versions_is_refused(monkeypatch, bounded):
    """What decides the bits must be the same on every worker as here: the
    worker runs its own interpreter's answer, this process a changed one."""
    pytest.importorskip("distributed")
    import platform

    here = runners.deciding_versions()
    assert set(here) == {"Python", "NumPy", "SciPy", "lv_debug_engine"}
    monkeypatch.setattr(platform, "python_version", lambda: "3.0.1")
    with pytest.raises(runners.ClusterError) as caught:
        runners.DaskRunner(workers=1)
    message = str(caught.value)
    assert "\n" not in message and message.startswith("worker tcp://127.0.0.1:")
    assert message.endswith(
        f" of the local cluster runs Python {here['Python']}, this replay 3.0.1; the fixes "
        "depend on it: run the same Python, NumPy, SciPy and lv_debug_engine on every worker"
    )


# Interpreters to replay the same log on, each with lvde_replay, NumPy and
# SciPy installed (make test-replay-interpreters names two).
REPLAY_PYTHONS = os.environ.get("LVDE_REPLAY_PYTHONS", "").split()


@pytest.mark.skipif(len(REPLAY_PYTHONS) < 2, reason="LVDE_REPLAY_PYTHONS names no two interpreters")
def test_every_interpreter_gives_the_same_fixes(tmp_path):
    """A log whose first fixes start from centroids that a compensated sum
    and a plain one round apart (anchors off the whole metres), replayed by
    each interpreter's own lvde; the same NumPy, SciPy and package on all."""
    log = generate.generate(seed=11, tags=20, duration=20.0)
    shifted = log.anchors.assign(x=log.anchors["x"] + 0.1, y=log.anchors["y"] + 0.7)
    anchors, ranges = write_log(tmp_path, (shifted, log.ranges), "parquet")
    outputs, versions = [], []
    for i, python in enumerate(REPLAY_PYTHONS):
        fixes = tmp_path / f"fixes-{i}.parquet"
        subprocess.run(
            [python, "-m", "lvde_replay", "replay", str(anchors), str(ranges), "-o", str(fixes)],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        outputs.append(pd.read_parquet(fixes))
        found = subprocess.run(
            [python, "-c", "from lvde_replay import runners; print(runners.deciding_versions())"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        versions.append(eval(found))
    pythons = {v.pop("Python") for v in versions}
    assert len(pythons) == len(REPLAY_PYTHONS) and all(v == versions[0] for v in versions)
    for other in outputs[1:]:
        same_table(other, outputs[0])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_real_cluster_checks_its_workers(small_paths, serial, tmp_path, capsys, bounded):
    """A scheduler and two worker processes on 127.0.0.1, one of which
    cannot import the package: the replay stops before any task, naming
    that worker; without it, the fixes are the same. Every process stops by
    itself within minutes if the test does not stop it."""
    pytest.importorskip("distributed")
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    scheduler = [sys.executable, "-m", "distributed.cli.dask_scheduler"]
    worker = [  # `without`: lvde_replay cannot be imported
        "-c",
        "import sys\nif sys.argv.pop(1) == 'without': sys.modules['lvde_replay'] = None\n"
        "from distributed.cli.dask_worker import main\nmain()",
    ]
    common = [
        address,
        "--no-nanny",
        "--nthreads",
        "1",
        "--host",
        "127.0.0.1",
        "--death-timeout",
        "60",
        "--no-dashboard",
    ]
    bad_port = free_port()
    processes = [
        subprocess.Popen(
            scheduler
            + [
                "--host",
                "127.0.0.1",
                "--port",
                str(port),
                "--dashboard-address",
                "127.0.0.1:0",
                "--idle-timeout",
                "120",
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        ),
    ]
    try:
        import distributed

        # the scheduler up first, so that the 2 s are all spent waiting for workers
        with distributed.Client(address, timeout=60):
            pass
        status, err = lvde(
            ["replay", *small_paths, "--scheduler", address, "--timeout", "2"], capsys
        )
        assert (status, err) == (
            2,
            f"error: no worker joined the scheduler at {address} within 2 s (--timeout)\n",
        )
        for kind, more in (("with", []), ("without", ["--worker-port", str(bad_port)])):
            processes.append(
                subprocess.Popen(
                    [sys.executable, *worker[:2], kind, *common, *more],
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                )
            )
        with distributed.Client(address, timeout=30) as client:
            client.wait_for_workers(2, timeout=60)
        status, err = lvde(["replay", *small_paths, "--scheduler", address], capsys)
        assert status == 2 and err.count("\n") == 1
        assert err.startswith(
            f"error: worker tcp://127.0.0.1:{bad_port} of the scheduler at {address} "
            "cannot import lvde_replay (ModuleNotFoundError: "
        )
        bad = processes.pop()
        bad.terminate()
        bad.wait(timeout=30)
        with distributed.Client(address, timeout=30) as client:
            while len(client.nthreads()) != 1:
                time.sleep(0.1)
        # Dask's client logs its attempts to reach a lost scheduler, tracebacks
        # and all, through the "distributed" logger's handlers; the runner says
        # in one line what went wrong, so while it lives they show critical
        # records alone, and afterwards what they showed before
        seen = io.StringIO()
        handler = logging.StreamHandler(seen)
        handler.setLevel(logging.INFO)
        logging.getLogger("distributed").addHandler(handler)
        try:
            with runners.DaskRunner(address) as runner:
                logging.getLogger("distributed.client").error("lost while it lives")
                result = core.replay(*small_paths, runner, chunk=50)
                plugins = runner.client.run_on_scheduler(
                    lambda dask_scheduler: list(dask_scheduler.plugins)
                )
            assert (seen.getvalue(), handler.level) == ("", logging.INFO)
            logging.getLogger("distributed.client").error("lost afterwards")
            assert seen.getvalue() == "lost afterwards\n"
        finally:
            logging.getLogger("distributed").removeHandler(handler)
        same_table(result.fixes, serial.fixes)
        assert not any("upload" in p.lower() for p in plugins)

        # the last worker killed while it solves: one line once --timeout has passed
        longer = write_log(tmp_path, generate.generate(seed=3, tags=8, duration=60.0), "parquet")
        last = processes[-1]

        def kill_when_busy():
            deadline = time.monotonic() + 60
            with distributed.Client(address, timeout=30) as client:
                while not any(client.processing().values()) and time.monotonic() < deadline:
                    time.sleep(0.01)
            last.kill()

        killer = threading.Thread(target=kill_when_busy)
        killer.start()
        began = time.monotonic()
        status, err = lvde(["replay", *longer, "--scheduler", address, "--timeout", "2"], capsys)
        killer.join()
        assert (status, err) == (
            2,
            f"error: every worker of the scheduler at {address} is gone and none came back "
            "within 2 s (--timeout)\n",
        )
        assert time.monotonic() - began < 30
    finally:
        for p in processes:
            p.terminate()
        for p in processes:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=20)


def group(pgid):
    """The live processes of a process group, each with its parent."""
    found = {}
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.getpgid(int(entry)) == pgid:
                stat = Path(f"/proc/{entry}/stat").read_text()
                found[int(entry)] = int(stat.rpartition(")")[2].split()[1])
        except (ProcessLookupError, FileNotFoundError):
            pass
    return found


@pytest.mark.skipif(not Path("/proc/self").exists(), reason="lists processes from /proc")
def test_sigterm_stops_the_pool(tmp_path):
    paths = write_log(tmp_path, generate.generate(seed=3, tags=8, duration=120.0), "parquet")
    run = subprocess.Popen(
        [*LVDE, "replay", *map(str, paths), "--workers", "3"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,  # its own process group, which its pool joins
    )
    try:
        # the workers are the server's children: the command's are the server
        # and the resource tracker
        def workers():
            return [
                p for p, parent in group(run.pid).items() if parent not in (os.getpid(), run.pid)
            ]

        deadline = time.monotonic() + 60
        while len(workers()) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        below = list(group(run.pid))
        assert len(below) >= 5
        run.send_signal(signal.SIGTERM)
        out, err = run.communicate(timeout=60)
    finally:
        run.kill()
    assert (run.returncode, err) == (128 + signal.SIGTERM, "stopped (SIGTERM)\n")
    assert stopped(below)


def living(pids):
    """Those of `pids` that run: not ended, not left as a zombie."""
    alive = []
    for pid in pids:
        try:
            if Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0] != "Z":
                alive.append(pid)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return alive


@pytest.mark.skipif(not Path("/proc/self").exists(), reason="lists processes from /proc")
def test_sigkill_leaves_no_process_and_the_next_run_sweeps(tmp_path, bounded):
    """Killed as the out-of-memory killer kills, the command can stop
    nothing: its pool's server and workers must end by themselves, and the
    temporary dataset it was making is removed by the next replay into the
    same output, not by one into another, nor while its owner lives."""
    log = generate.generate(seed=3, tags=12, duration=200.0)
    write_dataset(tmp_path / "ranges", log.ranges)
    anchors = write_log(tmp_path, log, "parquet")[0]
    fixes = tmp_path / "fixes"
    argv = [*LVDE, "replay", str(anchors), str(tmp_path / "ranges"), "--partition-rows", "2000"]
    run = subprocess.Popen(
        [*argv, "--workers", "3", "--progress", "-o", str(fixes)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    try:
        run.stderr.read(1)  # the progress bar: the pool has started, the tasks are out
        below = [p for p in group(run.pid) if p != run.pid]
        assert len(below) >= 4  # the server, the resource tracker, the workers
        left = [p for p in tmp_path.iterdir() if p.name.startswith(".fixes.")]
        held = tmp_path / ".other.abcdefgh.part"
        held.mkdir()
        run.kill()
        run.wait(timeout=30)
    finally:
        run.kill()
        run.stderr.close()
    deadline = time.monotonic() + 30
    while living(below) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert living(below) == []
    assert [p.name.endswith(".part") for p in left] == [True]
    # a run into another output leaves it; one into this output removes it,
    # and what is not a replay's own (another name) stays
    (tmp_path / "small").mkdir()
    small = write_log(tmp_path / "small", (BASE_ANCHORS, BASE_RANGES), "csv")
    subprocess.run(
        [*LVDE, "replay", *map(str, small), "-o", str(tmp_path / "f.csv")],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    assert left[0].exists()
    subprocess.run(
        [*LVDE, "replay", *map(str, small), "-o", str(fixes)], check=True, stdout=subprocess.DEVNULL
    )
    assert not left[0].exists() and held.exists()
    assert sorted(p.name for p in fixes.iterdir()) == ["part-00000.parquet"]


def test_a_temporary_output_is_swept_only_when_its_owner_is_gone(tmp_path):
    """The lock, not the name, says whether a run still makes it."""
    target = tmp_path / "fixes"
    made = tables.new_dataset(target)
    tables.sweep(target)  # this process holds it
    assert made.exists()
    tables.release(made)
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import sys, fcntl, os\n"
            "h = os.open(sys.argv[1], os.O_RDONLY); fcntl.flock(h, fcntl.LOCK_EX)\n"
            "print(flush=True); sys.stdin.read()",
            str(made),
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        holder.stdout.readline()
        tables.sweep(target)  # another live process holds it
        assert made.exists()
    finally:
        holder.communicate(timeout=30)
    tables.sweep(target)
    assert not made.exists()


@pytest.mark.skipif(not Path("/proc/self").exists(), reason="lists processes from /proc")
def test_a_worker_lost_mid_run_ends_the_replay(tmp_path, bounded):
    paths = write_log(tmp_path, generate.generate(seed=3, tags=8, duration=60.0), "parquet")
    fixes = tmp_path / "fixes.csv"
    run = subprocess.Popen(
        [*LVDE, "replay", *map(str, paths), "--workers", "2", "--progress", "-o", str(fixes)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        run.stderr.read(1)  # the progress bar: the pool has started, the tasks are out
        below = group(run.pid)
        worker = min(p for p, parent in below.items() if parent not in (os.getpid(), run.pid))
        os.kill(worker, signal.SIGKILL)
        out, err = run.communicate(timeout=60)
    finally:
        run.kill()
    assert (run.returncode, out, fixes.exists()) == (2, "", False), err
    assert [line for line in err.splitlines() if line.strip()] == [  # the bar cleared
        f"error: the pool of 2 lost a worker while it solved (ended: {worker} by SIGKILL): "
        "killed, or short of memory (see the system's log); no fix was written"
    ]
    assert stopped(below)


@pytest.mark.parametrize(
    "sizes, workers, least, most",
    [
        ([1750] * 60, 15, 100, 1600),  # tags longer than a task: one each
        ([210] * 500, 15, 100, 1600),  # a fleet: many tags per worker
        ([3, 500, 1, 1, 40000, 2, 7, 900] * 9, 4, 50, 800),  # unequal, some huge
        ([5] * 7, 1, 100, 1600),  # shorter than one task
    ],
)
def test_tasks_hold_whole_tags_and_end_together(sizes, workers, least, most):
    """Tasks of whole tags, in order, of at most `most` (but a bigger tag
    alone); run as the runners run them (largest first, the next to the
    first worker free), they end within one tag or one least task of an
    even share."""
    ends = runners.guided(sizes, workers, least, most)
    tasks = [sum(sizes[a:b]) for a, b in zip([0, *ends], ends)]
    assert ends == sorted(set(ends)) and ends[-1] == len(sizes)  # every tag once, in order
    assert all(t <= most or b - a == 1 for t, a, b in zip(tasks, [0, *ends], ends))
    busy = [0] * workers
    for i in runners.largest_first(tasks):
        heapq.heapreplace(busy, busy[0] + tasks[i])
    assert max(busy) <= sum(sizes) / workers + max(max(sizes), least)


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
# The installed command


@skip_if_plots_abort
def test_demo_command(tmp_path):
    pytest.importorskip("matplotlib")
    command = Path(sys.executable).parent / "lvde"
    assert command.exists()  # installed with the package
    picture = tmp_path / "replay.png"
    argv = [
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
        tmp_path,
        "--plot",
        picture,
        "--workers",
        "2",
    ]
    run = subprocess.run(
        [str(command), *map(str, argv)], capture_output=True, text=True, check=True, timeout=120
    )
    lines = run.stdout.splitlines()
    assert lines[0] == f"log of 3 tags over 4 s written to {tmp_path / 'ranges.parquet'}"
    assert lines[1].startswith(
        "120 fixes of 3 tags (0 epochs with fewer than 3 anchors skipped), pool of 2: "
    )
    assert lines[2].startswith("position error over 120 fixes: mean ")
    assert lines[3:] == [
        f"fixes written to {tmp_path / 'fixes.parquet'}",
        f"picture written to {picture}",
    ]
    assert run.stderr == ""  # no progress bar when stderr is not a terminal
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(tables.read_table(tmp_path / "fixes.parquet", ("tag",))) == 120
    version = subprocess.run([str(command), "--version"], capture_output=True, text=True)
    assert version.stdout == f"lvde {lde_version()}\n"


def lde_version():
    from importlib import metadata

    return metadata.version("lv_debug_engine")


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
                [*LVDE, "replay", *map(str, small_paths)],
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


def test_threads_give_the_same_fixes_or_are_refused(small_paths, serial, capsys, tmp_path):
    """--threads solves on threads of this process where the interpreter
    lock is off, to the bit as one process does; where it is on, it is
    refused in one line, before anything is read or written."""
    output = tmp_path / "fixes.csv"
    argv = ["replay", *small_paths, "-o", output, "--threads", "3"]
    if runners.lock_is_on():
        status, err = lvde(argv, capsys)
        assert status == 2 and err.count("\n") == 1, err
        assert "--threads needs a free-threaded Python with the interpreter lock off" in err
        assert not output.exists()
        return
    with runners.make_runner(threads=3) as runner:
        assert runner.name == "3 threads"
        threaded = core.replay(*small_paths, runner, chunk=50)
    same_table(threaded.fixes, serial.fixes)
    status, err = lvde(argv, capsys)
    assert (status, err) == (0, "")
    same_table(pd.read_csv(output, **tables.EXACT_FLOATS), serial.fixes)
