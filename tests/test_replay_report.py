"""What the replay tells about a misbehaving site: the anchor report and its
flags on logs with faults planted, the residuals of each fix, the error of
the planar fit at a site whose anchors hang far above the tags, the same
report from every runner, and the picture for a fleet."""

import importlib.util
import math
from fractions import Fraction

import numpy as np
import pytest

from engine_support import same, skip_if_plots_abort

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")
pytest.importorskip("tqdm")

from lvde_replay import cli, core, generate, report, runners, tables  # noqa: E402

# twelve anchors around the hall: with more anchors, one that lies pulls
# the fixes, and so its neighbours' residuals, less
WALLS = tuple(
    (f"B{i + 1}", float(x), float(y), 3.0)
    for i, (x, y) in enumerate(
        [(0, 0), (5, 0), (10, 0), (15, 0), (20, 0), (20, 6)]
        + [(20, 12), (15, 12), (10, 12), (5, 12), (0, 12), (0, 6)]
    )
)
# the hall's corners and long walls, 8 to 12.5 m up
CEILING = (
    ("C1", 0.0, 0.0, 8.0),
    ("C2", 10.0, 0.0, 12.5),
    ("C3", 20.0, 0.0, 9.0),
    ("C4", 20.0, 12.0, 11.0),
    ("C5", 10.0, 12.0, 8.5),
    ("C6", 0.0, 12.0, 12.0),
)

# the hall's six on the floor, the tags carried 3 m above them
FLOOR = tuple((name, x, y, 0.0) for name, x, y, _ in generate.ANCHORS)


def write_log(directory, log, fmt="csv"):
    directory.mkdir(parents=True, exist_ok=True)
    paths = directory / f"anchors.{fmt}", directory / f"ranges.{fmt}"
    for table, path in zip(log, paths):
        tables.write_table(table, path)
    return paths


def plant(log, nlos=(), bias=(), moved=(), unheard=(), few=(), seed=0):
    """The log with faults: a non-line-of-sight excess of 0.5 to 3 m on a
    third of an anchor's ranges (nlos), a constant excess (bias: anchor,
    metres), a surveyed position off (moved: anchor, dx, dy), anchors that
    are listed and never heard (unheard), and an anchor at A1's place that
    takes over ten of A1's ranges (few)."""
    rng = np.random.default_rng(seed)
    ranges, anchors = log.ranges.copy(), log.anchors.copy()
    for name in nlos:
        hit = (ranges["anchor"] == name).to_numpy() & (rng.random(len(ranges)) < 1 / 3)
        ranges.loc[hit, "range"] += np.round(rng.uniform(0.5, 3.0, int(hit.sum())), 3)
    for name, excess in bias:
        ranges.loc[ranges["anchor"] == name, "range"] += excess
    for name, dx, dy in moved:
        at = anchors["anchor"] == name
        anchors.loc[at, "x"] += dx
        anchors.loc[at, "y"] += dy
    extra = [(name, 30.0 + i, 5.0, 3.0) for i, name in enumerate(unheard)]
    for name in few:
        first = anchors.iloc[0]
        extra.append((name, first["x"], first["y"], first["z"]))
        rows = np.flatnonzero((ranges["anchor"] == first["anchor"]).to_numpy())[:10]
        ranges.loc[rows, "anchor"] = name
    if extra:
        anchors = pd.concat(
            [anchors, pd.DataFrame(extra, columns=list(anchors.columns))], ignore_index=True
        )
    return generate.Log(anchors, ranges)


def measured(paths, runner=None, **options):
    with runner or runners.Runner() as run:
        return core.replay(*paths, run, measured=True, **options)


def flags(result):
    table = report.anchor_report(result.anchors.names, result.sums)
    return {a: f for a, f in zip(table["anchor"], table["flag"]) if f}


HALL = dict(tags=8, duration=30.0)

PLANTED = [  # (case, log, faults, flags expected)
    ("none", HALL, {}, {}),
    (
        "few and unheard",
        HALL,
        dict(unheard=["A7"], few=["A8"]),
        {"A7": "never heard", "A8": "few ranges"},
    ),
    ("nlos", HALL, dict(nlos=["A4"]), {"A4": "excess range"}),
    ("bias", HALL, dict(bias=[("A3", 0.4)]), {"A3": "excess range"}),
    ("moved", HALL, dict(moved=[("A2", 1.0, 0.0)]), {"A2": "position off"}),
    (
        "three at once",
        dict(HALL, anchors=WALLS),
        dict(nlos=["B4"], moved=[("B9", -1.0, 0.0)], unheard=["X9"]),
        {"B4": "excess range", "B9": "position off", "X9": "never heard"},
    ),
    (
        "three more",
        dict(HALL, anchors=WALLS),
        dict(bias=[("B7", 0.5)], moved=[("B12", 0.0, 1.0)], nlos=["B4"]),
        {"B4": "excess range", "B7": "excess range", "B12": "position off"},
    ),
]


@pytest.mark.parametrize("seed", [3, 4])
@pytest.mark.parametrize(
    "log, faults, expected", [c[1:] for c in PLANTED], ids=[c[0] for c in PLANTED]
)
def test_the_report_flags_what_was_planted_and_nothing_else(tmp_path, seed, log, faults, expected):
    made = plant(generate.generate(seed=seed, **log), seed=seed, **faults)
    result = measured(write_log(tmp_path, made))
    assert flags(result) == expected


def test_residuals_are_those_of_the_fixes(tmp_path):
    """Every figure of the report and every fix's worst residual, computed
    again from the fixes and the log, range by range, in plain Python."""
    made = plant(generate.generate(seed=2, tags=3, duration=5.0), unheard=["A9"])
    paths = write_log(tmp_path, made)
    result = measured(paths, per_fix=True)
    fixes, anchors = result.fixes, made.anchors.set_index("anchor")
    by_fix = {
        (t, tag): (x, y)
        for t, tag, x, y in fixes[["time", "tag", "x", "y"]].itertuples(index=False)
    }
    each = {a: [] for a in made.anchors["anchor"]}
    worst = {}
    for t, tag, anchor, measured_range in made.ranges[
        ["time", "tag", "anchor", "range"]
    ].itertuples(index=False):
        if (t, tag) not in by_fix:  # an epoch skipped
            continue
        x, y = by_fix[(t, tag)]
        dx, dy = x - anchors.at[anchor, "x"], y - anchors.at[anchor, "y"]
        r = measured_range - math.sqrt(dx * dx + dy * dy)
        each[anchor].append(r)
        if (t, tag) not in worst or abs(r) > abs(worst[(t, tag)][0]):
            worst[(t, tag)] = (r, anchor)
    table = report.anchor_report(result.anchors.names, result.sums)
    assert list(table.columns) == list(report.COLUMNS)
    assert list(table["anchor"]) == list(made.anchors["anchor"])
    assert list(table["ranges"]) == [len(each[a]) for a in table["anchor"]]
    heard = [a for a in table["anchor"] if each[a]]
    want_mean = [math.fsum(each[a]) / len(each[a]) for a in heard]
    want_rms = [math.sqrt(math.fsum(r * r for r in each[a]) / len(each[a])) for a in heard]
    rows = table.set_index("anchor").loc[heard]
    assert same(rows["mean_residual"].to_numpy(), np.array(want_mean))
    assert same(rows["rms_residual"].to_numpy(), np.array(want_rms))
    assert table.set_index("anchor").loc["A9"].isna()[["mean_residual", "rms_residual"]].all()
    got = list(zip(fixes["worst_residual"], fixes["worst_anchor"]))
    assert got == [worst[k] for k in zip(fixes["time"], fixes["tag"])]
    # and without them the fixes are as they were
    with runners.Runner() as runner:
        plain = core.replay(*paths, runner)
    assert list(plain.fixes.columns) == list(fixes.columns[:-2])
    assert same(plain.fixes["x"].to_numpy(), fixes["x"].to_numpy())


@pytest.mark.parametrize(
    "values",
    [
        [0.1, 0.2, 0.3, -0.6, 1e16, -1e16, 5e-324, -5e-324],
        [1e300, 1e-300, -1e300, 3.0, 2.0**-1074, 1.5, -0.0],
        list(np.random.default_rng(0).normal(0, 1e3, 500) * 10.0 ** np.arange(-250, 250)),
    ],
)
def test_exact_sums_do_not_depend_on_the_cut(values):
    """The sum of each group, split anyhow and merged in any order, is the
    exact sum rounded once."""
    values = np.array(values)
    group = np.arange(len(values)) % 3
    columns = np.stack([values, -values], axis=1)
    one = report.exact_sums(group, columns, 3)
    cuts = [0, 1, len(values) // 2, len(values)]
    pieces = [report.exact_sums(group[a:b], columns[a:b], 3) for a, b in zip(cuts, cuts[1:])]
    merged = report.merge_keyed(pieces[::-1])
    assert (merged == one).all()
    for g in range(3):
        exact = float(sum(Fraction(v) for v in values[group == g]))
        sums = report.Sums(
            3, np.ones(3, dtype=np.int64), one, np.zeros((2, 0), np.int64), np.zeros(3), []
        )
        totals = report.totals(sums._replace(sums=merged), 2)
        assert same(totals[g, :2], np.array([exact, -exact]))
        assert math.fsum(values[group == g]) == exact


@pytest.mark.parametrize(
    "anchors, height, explained",
    [
        (CEILING, 0.3, True),
        (FLOOR, 3.0, True),
        (CEILING, None, False),
        (generate.ANCHORS, None, False),
    ],
    ids=["ceiling", "floor", "ranges already planar", "the demo's hall"],
)
def test_the_geometry_line_explains_a_ceiling_site(tmp_path, anchors, height, explained):
    log = generate.generate(seed=2, tags=6, duration=20.0, anchors=anchors, height=height)
    result = measured(write_log(tmp_path, log))
    lines = [line for line in core.report(result) if line.startswith("geometry:")]
    assert len(lines) == int(explained)
    g = report.geometry(result.anchors.xyz, result.sums)
    assert (g is not None) == explained
    if explained:
        assert lines == [report.geometry_line(g)]
        gaps = np.abs(np.array([a[3] for a in anchors]) - height)
        assert gaps.min() - 0.5 < g.low <= g.high < gaps.max() + 0.5
        assert g.side == ("above" if anchors is CEILING else "above or below")
        actual = float(np.median(result.errors))
        assert actual / 3 < g.median_error < actual * 3  # explains the metres, not cm
        assert lines[0].endswith(f"; --tag-height {g.height:.1f} reduces the ranges to the plane")
        # from one height the ranges cannot tell above from below
        assert abs(abs(g.height - anchors[0][3]) - abs(height - anchors[0][3])) < 0.5
        if anchors is CEILING:  # heights apart: the side is known
            assert abs(g.height - height) < 0.5
        # and the cure: the ranges reduced to the plane for that height
        cured = measured(write_log(tmp_path, log), tag_height=g.height)
        assert float(np.median(cured.errors)) < 0.1
        assert not [line for line in core.report(cured) if line.startswith("geometry:")]


def test_at_a_ceiling_site_the_height_given_finds_the_lying_anchors(tmp_path):
    """The site of the issue in small: 30 anchors 8 to 12.5 m up over the
    hall, tags near the floor, three anchors with non-line-of-sight excess
    and two never heard. The geometry swamps the residuals until the
    ranges are reduced to the plane; then those five are flagged, and no
    other."""
    rng = np.random.default_rng(7)
    grid = [(x, y) for x in np.linspace(0, 20, 6) for y in np.linspace(0, 12, 5)]
    anchors = tuple(
        (f"W{i + 1:02d}", float(x), float(y), float(np.round(rng.uniform(8, 12.5), 2)))
        for i, (x, y) in enumerate(grid)
    )
    log = generate.generate(seed=3, tags=10, duration=10.0, anchors=anchors, height=0.3)
    log = plant(log, nlos=["W05", "W12", "W20"], unheard=["W31", "W32"])
    paths = write_log(tmp_path, log)
    swamped = measured(paths)
    g = report.geometry(swamped.anchors.xyz, swamped.sums)
    assert g is not None and g.median_error > 1.0
    planar = measured(paths, tag_height=g.height)
    assert flags(planar) == {
        **dict.fromkeys(["W05", "W12", "W20"], "excess range"),
        **dict.fromkeys(["W31", "W32"], "never heard"),
    }


def test_the_report_is_the_same_from_every_runner(tmp_path, monkeypatch):
    """A file in one process, in tasks of another size, on a pool, read in
    blocks as a file too large to hold, and a dataset by partitions: the
    same report, worst residuals and geometry to the bit."""
    log = plant(
        generate.generate(seed=6, tags=6, duration=10.0, anchors=CEILING, height=0.5),
        nlos=["C2"],
        unheard=["C9"],
    )
    paths = write_log(tmp_path, log)
    dataset = tmp_path / "ranges"
    for tag, rows in log.ranges.groupby("tag"):
        (dataset / f"tag={tag}").mkdir(parents=True)
        rows.drop(columns=["tag"]).to_parquet(dataset / f"tag={tag}" / "a.parquet", index=False)
    results = [
        measured(paths, per_fix=True),
        measured(paths, per_fix=True, chunk=37),
        measured((paths[0], dataset), per_fix=True, partition_rows=900),
        measured(paths, runners.PoolRunner(2), per_fix=True, chunk=50),
    ]
    from lvde_replay import blocks

    with monkeypatch.context() as m:
        m.setattr(blocks, "BLOCKS_ABOVE", -1)
        m.setattr(blocks, "BLOCK_ROWS", 64)
        m.setattr(blocks, "BUCKET_BYTES", 20000)
        results.append(measured(paths, per_fix=True))
    if importlib.util.find_spec("distributed") is not None:
        results.append(measured(paths, runners.make_runner(dask_workers=2), per_fix=True))

    def seen(result):
        table = report.anchor_report(result.anchors.names, result.sums)
        worst = result.fixes[["time", "tag", "worst_residual", "worst_anchor"]]
        return table, worst, report.geometry(result.anchors.xyz, result.sums)

    first = seen(results[0])
    assert first[2] is not None
    for other in map(seen, results[1:]):
        for got, want in zip(other[:2], first[:2]):
            assert list(got.columns) == list(want.columns)
            for column in want.columns:
                a, b = got[column].to_numpy(), want[column].to_numpy()
                assert same(a, b) if a.dtype.kind == "f" else list(a) == list(b), column
        assert other[2] == first[2]


def lvde(argv, capsys):
    try:
        status = cli.main([str(a) for a in argv])
    except SystemExit as e:
        status = e.code
    out = capsys.readouterr()
    return status, out.out, out.err


def test_the_command_prints_or_writes_the_report(tmp_path, capsys):
    anchors, ranges = write_log(
        tmp_path, plant(generate.generate(seed=3, **HALL), nlos=["A4"], unheard=["A7"])
    )
    status, out, err = lvde(["replay", anchors, ranges, "--anchor-report", "-"], capsys)
    assert (status, err) == (0, "")
    table = out[out.index("residuals per anchor (m):") :].splitlines()[1:]
    assert table[0].split() == list(report.COLUMNS)
    assert [line.split()[0] for line in table[1:]] == [f"A{i}" for i in range(1, 8)]
    assert table[4].endswith("excess range") and table[7].endswith("never heard")

    for name in ("report.csv", "report.parquet"):
        status, out, err = lvde(
            [
                "replay",
                anchors,
                ranges,
                "--anchor-report",
                tmp_path / name,
                "--residuals",
                "-o",
                tmp_path / "fixes.parquet",
            ],
            capsys,
        )
        assert (status, err) == (0, "")
        assert f"anchor report written to {tmp_path / name}" in out
        back = tables.read_table(tmp_path / name, ("anchor", "flag"))
        assert list(back.columns) == list(report.COLUMNS)
        assert dict(zip(back["anchor"], back["flag"].fillna(""))) == {
            **{f"A{i}": "" for i in range(1, 7)},
            "A4": "excess range",
            "A7": "never heard",
        }
    fixes = pd.read_parquet(tmp_path / "fixes.parquet")
    assert set(fixes["worst_anchor"]) <= {f"A{i}" for i in range(1, 7)}

    status, out, err = lvde(["replay", anchors, ranges, "--tag-height", "nan"], capsys)
    assert (
        status == 2
        and err == "lvde replay: error: argument --tag-height: must be a finite number, not nan\n"
    )

    before = ranges.read_bytes()
    for target, says in [
        (ranges, "the output never overwrites an input"),
        (tmp_path / "report.txt", "use a .csv or .parquet suffix, or - to print it"),
        (tmp_path / "fixes.parquet", "is also given as another output"),
    ]:
        status, out, err = lvde(
            [
                "replay",
                anchors,
                ranges,
                "--anchor-report",
                target,
                "-o",
                tmp_path / "fixes.parquet",
            ],
            capsys,
        )
        assert status == 2 and err.count("\n") == 1 and says in err, err
        assert out == ""  # refused before anything is read
    assert ranges.read_bytes() == before


# some releases of matplotlib warn of pyparsing's deprecations as they draw
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@skip_if_plots_abort
@pytest.mark.parametrize("tags", [5, 40])
def test_the_picture_of_a_fleet(tmp_path, tags):
    """Builds with warnings as errors whatever the names' script; names the
    worst tags first (the 20 worst, then the rest as one row, past 30);
    counts the tags without a fix; marks the flagged anchors."""
    pytest.importorskip("matplotlib")
    from lvde_replay import plot

    log = plant(generate.generate(seed=4, tags=tags, duration=4.0), nlos=["A4"])
    ranges = log.ranges.copy()
    ranges["tag"] = "倉庫" + ranges["tag"] + "\t$"  # a tab no font draws either
    lonely = ranges.iloc[:2].assign(tag="孤独")  # two anchors: no fix
    ranges = pd.concat([ranges, lonely], ignore_index=True)
    result = measured(write_log(tmp_path, generate.Log(log.anchors, ranges)))
    table = report.anchor_report(result.anchors.names, result.sums)
    pyplot, kept = plot.load_pyplot(), []

    class Keeping:  # pyplot, but the figure is kept open for a look
        def __getattr__(self, name):
            return getattr(pyplot, name)

        def close(self, figure):
            kept.append(figure)

    plot.plot(
        result.anchors,
        result.heard,
        result.fixes,
        tmp_path / "p.png",
        Keeping(),
        tags=result.tags,
        flags=list(table["flag"]),
    )
    room, spread = kept[0].axes
    assert room.get_title() == f"{len(result.fixes)} fixes of {tags + 1} tags (1 without a fix)"
    assert core.report(result)[0].startswith(
        f"{len(result.fixes)} fixes of {tags + 1} tags (1 tag without a fix, "
    )
    assert spread.get_title().endswith(f"({tags} tags)")
    names = [t.get_text() for t in spread.get_yticklabels()]
    medians = (
        result.fixes.groupby("tag")["error"].median().sort_values(ascending=False, kind="stable")
    )
    shown, family = plot.legible(list(medians.index))
    if tags <= plot.NAMED_ALL:
        assert names == shown
    else:
        assert names == shown[: plot.NAMED] + [f"other {tags - plot.NAMED} tags"]
    assert all("$" not in n.replace(r"\$", "") for n in names)  # no mathematics
    if family is None:  # no font here draws these names: written as codes
        assert shown[0].startswith(r"\u5009\u5eab")
    flagged = [t.get_text() for t in room.texts if t.get_color() == "tab:red"]
    assert flagged == ["A4: excess range"]
    pyplot.close(kept[0])


def test_the_printed_report_keeps_its_columns_in_any_script():
    """Wide (CJK) and combining characters take their own room on a
    terminal, a tab is escaped: every row's numbers end in the same
    column."""
    table = pd.DataFrame(
        {
            "anchor": ["天井A1", "A\t2", "e\u0301te\u0301"],
            "ranges": [1, 20, 300],
            "mean_residual": [0.1, np.nan, -0.3],
            "rms_residual": [0.1, np.nan, 0.2],
            "outlier_share": [0.0, np.nan, 0.5],
            "flag": ["few ranges", "never heard", ""],
        }
    )
    lines = report.format_report(table)
    assert [line.split()[1:5] for line in lines[1:]] == [
        ["1", "0.100", "0.100", "0.000"],
        ["20", "-", "-", "-"],
        ["300", "-0.300", "0.200", "0.500"],
    ]
    header = lines[0]
    end = report.width(header[: header.index("outlier_share") + len("outlier_share")])
    for line, flag in zip(lines[1:], table["flag"]):
        assert report.width(line[: len(line) - len(flag)].rstrip()) == end


@pytest.mark.parametrize("lost", [None, 0, 2], ids=["all fixes", "first tag lost", "last tag lost"])
def test_a_task_sums_as_its_tags_one_by_one(tmp_path, lost):
    """The sums of a task's tags taken at once are those of each tag alone,
    combined: no epoch runs into the next tag's, and a fix the minimiser
    lost drops only its own ranges."""
    from lvde_replay import solver

    paths = write_log(tmp_path, generate.generate(seed=7, tags=3, duration=6.0))
    anchors = tables.read_anchors(paths[0])
    work = solver.epochs(tables.read_ranges(paths[1], anchors, paths[0])).work
    solved = solver.solve_tags(anchors.xyz, work)
    if lost is not None:
        x, y, rest = solved[lost]
        x, y = x.copy(), y.copy()
        x[1], y[-1] = np.nan, np.inf
        solved[lost] = (x, y, rest)
    whole, worst = report.residual_sums(anchors.xyz, work, solved, True)
    alone = [report.residual_sums(anchors.xyz, [w], [s], True) for w, s in zip(work, solved)]
    combined = report.combine([a[0] for a in alone])
    assert (whole.ranges == combined.ranges).all()
    assert np.array_equal(whole.sums, combined.sums)
    assert np.array_equal(whole.histogram, combined.histogram)
    assert same(whole.nearest, combined.nearest)
    assert sorted(whole.samples) == combined.samples
    each = [w for a in alone for w in a[1]]
    assert same(np.concatenate([w[0] for w in worst]), np.concatenate([w[0] for w in each]))
    assert (np.concatenate([w[1] for w in worst]) == np.concatenate([w[1] for w in each])).all()


@pytest.mark.parametrize(
    "fault",
    [None, "nan", "inf", "far", "long range"],
    ids=["all fixes", "a fix at NaN", "a fix at infinity", "a fix far off", "a range far beyond"],
)
def test_the_geometry_sums_hold_what_the_report_sums_give_it(tmp_path, fault):
    """The sums that the command makes without the anchor report (those the
    geometry line reads) hold the same counts, squared residuals, shortest
    ranges and samples as the report's, and so the same geometry, also
    where a fix is lost or a residual too large to square; from a file and
    from a dataset alike. The anchor report refuses them."""
    from lvde_replay import solver

    log = generate.generate(seed=6, tags=4, duration=8.0, anchors=CEILING, height=0.5)
    paths = write_log(tmp_path, log)
    anchors = tables.read_anchors(paths[0])
    work = solver.epochs(tables.read_ranges(paths[1], anchors, paths[0])).work
    solved = solver.solve_tags(anchors.xyz, work)
    x, y, rest = solved[1]
    x, y = x.copy(), y.copy()
    if fault == "nan":
        x[3] = np.nan
    elif fault == "inf":
        y[0] = -np.inf
    elif fault == "far":  # its squares overflow
        x[2], y[2] = 1e160, 1e155
    elif fault == "long range":  # the residual's square alone overflows
        work[1] = work[1]._replace(range=np.where(np.arange(len(work[1].range)) == 4, 1e200, 1.0))
    solved[1] = (x, y, rest)
    full, _ = report.residual_sums(anchors.xyz, work, solved, False)
    light, _ = report.residual_sums(anchors.xyz, work, solved, False, report.GEOMETRY)
    assert (full.ranges == light.ranges).all()
    assert same(report.totals(full)[:, 1], report.totals(light)[:, 1])
    assert not report.totals(light)[:, [0, *range(2, len(report.QUANTITIES))]].any()
    assert same(full.nearest, light.nearest)
    assert full.samples == light.samples
    assert report.geometry(anchors.xyz, full) == report.geometry(anchors.xyz, light)
    with pytest.raises(ValueError, match="the sums of every quantity"):
        report.anchor_report(anchors.names, light)
    if fault is None:
        dataset = tmp_path / "ranges"
        dataset.mkdir()
        log.ranges.to_parquet(dataset / "a.parquet", index=False)
        g = report.geometry(anchors.xyz, measured(paths).sums)
        assert g is not None
        for source in (paths[1], dataset):
            with runners.Runner() as runner:
                result = core.replay(paths[0], source, runner, geometry=True)
            assert result.sums.quantities == report.GEOMETRY
            assert report.geometry(anchors.xyz, result.sums) == g


@pytest.mark.parametrize(
    "fixes",
    [[1], [2, 3, 4], [1, 7, 10, 12345], [5, 6, 99, 3 * 2**40 + 1, 2**52], [1, 2**52 + 2]],
    ids=["one fix", "short tags", "beside a single fix", "long tags", "longest"],
)
def test_the_samples_are_linspace_s(fixes):
    """The fixes sampled of each tag are those that np.linspace picks for
    it alone and for all the tags at once, whatever their lengths."""
    fixes = np.array(fixes, dtype=np.int64)
    alone = [np.linspace(0, f - 1, report.SAMPLES).astype(np.int64) for f in fixes]
    at_once = np.linspace(0, fixes - 1, report.SAMPLES, axis=1).astype(np.int64)
    assert (report.picks(fixes) == np.array(alone)).all()
    assert (report.picks(fixes) == at_once).all()


def test_both_ways_of_adding_give_the_same_sums(monkeypatch):
    """The exact sums add with np.add.at or a weighted bincount, by the
    NumPy release: the same keys and sums either way."""
    rng = np.random.default_rng(3)
    values = rng.normal(0, 1, (4000, 3)) * 10.0 ** rng.integers(-30, 30, (4000, 3))
    values[::7] = 0.0
    group = rng.integers(0, 5, 4000)
    got = []
    for fast in (True, False):
        monkeypatch.setattr(report, "FAST_ADD_AT", fast)
        got.append(report.exact_sums(group, values, 5))
    assert np.array_equal(*got)
    assert (got[0][1:] != 0).any(axis=0).all()  # no key without a sum
