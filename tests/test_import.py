"""Import of the module, each scenario in a fresh interpreter running a
script of tests/children/."""

import os
import shutil
import subprocess
import sys
from typing import NamedTuple

import pytest

import lv_debug_engine as lde
from fresh_interpreter import CHILDREN, run_script
from traceback_entries import LINE, SET_UP_LINE

SO_PATH = lde.__file__


def test_namespace_identity_and_reload(tmp_path):
    run_script("namespace_and_reload.py", cwd=tmp_path)


@pytest.fixture
def package(tmp_path):
    """A package `pkg` holding a copy of the built module."""
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    shutil.copy(SO_PATH, pkg)
    return tmp_path


def test_import_under_package_name(package):
    run_script("package_name.py", cwd=package)


def test_failed_initialisation_then_success(tmp_path):
    run_script("failed_then_success.py", cwd=tmp_path)


def test_failed_initialisation_under_package_name(package):
    run_script("failed_under_package_name.py", cwd=package)


class InitFailure(NamedTuple):
    """An import after the set-up `set_up` (children/setups.py) fails with
    `error`("`text`") at `line` of the module's initialisation."""

    set_up: str
    error: str
    text: str
    line: int


INIT_FAILURES = {
    "no-scipy": InitFailure(
        "block scipy", "ModuleNotFoundError", "No module named 'scipy'", LINE.import_minimize
    ),
    "no-minimize": InitFailure(
        "fake optimize", "ImportError", "cannot import name minimize", LINE.import_minimize
    ),
    "no-enumerate": InitFailure(
        "no enumerate", "NameError", "name 'enumerate' is not defined", SET_UP_LINE
    ),
    "no-zip": InitFailure("no zip", "NameError", "name 'zip' is not defined", SET_UP_LINE),
}


@pytest.mark.parametrize("case", INIT_FAILURES.values(), ids=INIT_FAILURES)
def test_initialisation_failures(tmp_path, case):
    run_script("initialisation_failure.py", *case, cwd=tmp_path)


def test_built_ins_restored_then_import_succeeds(tmp_path):
    run_script("builtins_restored.py", cwd=tmp_path)


def test_second_interpreter_refused(tmp_path):
    pytest.importorskip("_testcapi")
    out = run_script("second_interpreter.py", cwd=tmp_path)
    assert out == "refused: " + INTERPRETER_CHANGE + "\n"


INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


def test_first_interpreter_stays_recorded_after_a_failed_import(tmp_path):
    pytest.importorskip("_testcapi")
    out = run_script("first_interpreter_recorded.py", cwd=tmp_path)
    assert out == "sub: ModuleNotFoundError\n" + ("main: " + INTERPRETER_CHANGE + "\n") * 2


def test_creation_copies_import_attributes(tmp_path):
    run_script("creation.py", SO_PATH, cwd=tmp_path)


@pytest.fixture
def fake_version(tmp_path):
    compiler = shutil.which("gcc") or shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler")
    source = os.path.join(CHILDREN, "fake_version.c")
    lib = tmp_path / "fake_version.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(lib), str(source), "-ldl"], check=True)
    # Libraries preloaded already (a sanitizer's runtime) stay first.
    env = {"LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(lib)]))}
    # An interpreter linked statically into its executable binds the C API
    # there, before any preloaded library.
    probe = (
        "import ctypes\nf = ctypes.pythonapi.Py_GetVersion\nf.restype = ctypes.c_char_p\n"
        "print(f().decode())"
    )
    seen = subprocess.run(
        [sys.executable, "-c", probe],
        env=dict(os.environ, **env, LVDE_FAKE_VERSION="fake"),
        capture_output=True,
        text=True,
        check=True,
    )
    if seen.stdout.strip() != "fake":
        pytest.skip("this interpreter's executable holds the C API itself, before any preload")
    return env


def test_version_mismatch_warns(tmp_path, fake_version):
    run_script("version_mismatch.py", cwd=tmp_path, env=fake_version)


def test_version_mismatch_as_error_records_nothing(tmp_path, fake_version):
    run_script(
        "version_mismatch.py", "error", flags=("-W", "error"), cwd=tmp_path, env=fake_version
    )


@pytest.mark.skipif(
    sys.version_info >= (3, 11),
    reason=(
        "from 3.11 on the host's own import machinery loops when allocations fail "
        "(the import of a plain Python module of the standard library hangs alike)"
    ),
)
def test_import_survives_memory_running_out_anywhere(tmp_path):
    pytest.importorskip("_testcapi")
    run_script("import_memory.py", cwd=tmp_path)
