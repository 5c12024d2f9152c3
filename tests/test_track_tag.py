"""The tag-tracking demo, and the pickling that its batch mode relies on."""

import pickle
import runpy
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

import lv_debug_engine as lde
from engine_support import same, skip_if_plots_abort

SCRIPT = Path(__file__).resolve().parent.parent / "examples" / "track_tag.py"


@pytest.fixture(scope="module")
def demo():
    return SimpleNamespace(**runpy.run_path(str(SCRIPT), run_name="track_tag"))


def test_engine_and_positions_pickle():
    engine = lde.DebugPostionEngine(2)
    engine.set_anchor_positions([lde.Position(0.0, 0.0, 1), lde.Position(4.0, 0.0, 1)])
    start = lde.Position(1.0, 1.0, 0)
    copy, solve, start_copy = pickle.loads(
        pickle.dumps((engine, engine.compute_tag_position, start))
    )
    assert type(copy) is lde.DebugPostionEngine and type(start_copy) is lde.Position
    assert vars(copy).keys() == vars(engine).keys()
    assert repr(copy.anchor_positions[1]) == "(4.0, 0.0, 1)"
    assert solve.__func__ is lde.DebugPostionEngine.compute_tag_position
    assert pickle.loads(pickle.dumps(lde.DebugPostionEngine._mse)) is lde.DebugPostionEngine._mse
    want = engine.compute_tag_position([2.0, 3.0], start)
    got = solve([2.0, 3.0], start_copy)
    assert same(got.x, want.x) and same(got.y, want.y) and same(solve.__self__.sse, engine.sse)


def test_batch_results_equal_serial(demo, capsys):
    engine = demo.make_engine()
    _, jobs = demo.batch_jobs(24, np.random.default_rng(3))
    serial = demo.solve_serial(engine, jobs)
    assert demo.solve_pool(engine, jobs, 2) == serial
    assert len(set(serial)) == len(serial)
    assert demo.run_batch(8, 3, 2) == 0
    assert "the pool's fixes equal the serial ones" in capsys.readouterr().out


@skip_if_plots_abort
def test_script_prints_reproducible_fixes(demo, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    picture = tmp_path / "walk.png"
    run = subprocess.run(
        [sys.executable, str(SCRIPT), "--steps", "12", "--seed", "5", "--plot", str(picture)],
        capture_output=True,
        text=True,
        check=True,
    )
    fixes = demo.track(demo.make_engine(), demo.walk(12), np.random.default_rng(5))
    summary = demo.report(fixes)
    assert run.stdout == capsys.readouterr().out + f"picture written to {picture}\n"
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # the noise is small against the room: every fix lands near the walk
    assert summary.worst < 1.0 and summary.rms < 0.5
