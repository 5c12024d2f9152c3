"""The set-up scripts of a checkout or an unpacked sdist: which interpreter
`make` picks (tools/find-python), and what the scripts read from
pyproject.toml (tools/pyproject.py)."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
FIND_PYTHON = ROOT / "tools" / "find-python"
BASH = shutil.which("bash")

pytestmark = pytest.mark.skipif(
    not FIND_PYTHON.exists() or BASH is None, reason="needs the tools/ of a checkout and bash"
)

THIS = "%d.%d" % sys.version_info[:2]

# find-python passes over free-threaded builds (they are picked with
# PYTHON=), so such an interpreter cannot stand in for one that it finds.
found_by_search = pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="tools/find-python passes over free-threaded builds",
)


def supported() -> list[str]:
    out = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "pyproject.py"), "versions"],
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    )
    return out.stdout.split()


def find_python(
    bin_dir: Path, *args: str, python: str | None = None
) -> subprocess.CompletedProcess[str]:
    """tools/find-python with nothing but `bin_dir` on PATH, no pyenv and
    no fixed directories to look in."""
    env = {"PATH": str(bin_dir), "HOME": str(bin_dir), "LVDE_PYTHON_DIRS": ""}
    env["PYENV_ROOT"] = str(bin_dir / "no-pyenv")
    if python is not None:
        env["PYTHON"] = python
    assert BASH is not None
    return subprocess.run(
        [BASH, str(FIND_PYTHON), *args], capture_output=True, text=True, env=env, timeout=120
    )


def other_interpreter() -> tuple[str, str] | None:
    """Another supported CPython on this machine, (version, path), if any."""
    for version in reversed(supported()):
        if version == THIS:
            continue
        found = subprocess.run(
            [BASH or "bash", str(FIND_PYTHON), version], capture_output=True, text=True
        )
        if found.returncode == 0:
            return version, found.stdout.strip()
    return None


def link(bin_dir: Path, name: str, target: str) -> Path:
    bin_dir.mkdir(exist_ok=True)
    path = bin_dir / name
    path.symlink_to(target)
    return path


@found_by_search
def test_only_python3_on_path_is_enough(tmp_path):
    python3 = link(tmp_path / "bin", "python3", sys.executable)
    found = find_python(tmp_path / "bin")
    assert (found.returncode, found.stdout, found.stderr) == (0, f"{python3}\n", "")
    for_version = find_python(tmp_path / "bin", THIS)
    assert for_version.stdout == f"{python3}\n"
    # `python` alone, likewise
    only_python = tmp_path / "other"
    link(only_python, "python", sys.executable)
    assert find_python(only_python).stdout == f"{only_python / 'python'}\n"


def test_none_found_is_one_line_saying_what_to_install(tmp_path):
    python3 = link(tmp_path / "bin", "python3", sys.executable)
    missing = "3.99" if THIS != "3.99" else "3.98"
    found = find_python(tmp_path / "bin", missing)
    assert found.returncode == 1 and found.stdout == ""
    assert found.stderr.count("\n") == 1
    assert f"no CPython {missing}" in found.stderr and "PYTHON=" in found.stderr
    assert "venv" in found.stderr  # a python3 without its venv module does not count
    # PYTHON overrides the search, and one that does not run is named
    bad = find_python(tmp_path / "bin", python=str(tmp_path / "nothing"))
    assert bad.returncode == 1 and bad.stderr.count("\n") == 1 and "PYTHON=" in bad.stderr
    assert find_python(tmp_path / "bin", python=str(python3)).stdout == f"{python3}\n"


@found_by_search
def test_the_newest_wins_whatever_its_name(tmp_path):
    other = other_interpreter()
    if other is None:
        pytest.skip("needs a second supported CPython on this machine")
    version, path = other
    newest = max(
        (THIS, sys.executable), (version, path), key=lambda v: tuple(map(int, v[0].split(".")))
    )
    older = path if newest[1] == sys.executable else sys.executable
    older_version = version if newest[1] == sys.executable else THIS
    # the newest as plain python3 beside an older pythonX.Y, and the other
    # way round: the version decides, not the name
    for newest_name, older_name in (
        ("python3", f"python{older_version}"),
        (f"python{newest[0]}", "python3"),
    ):
        bin_dir = tmp_path / newest_name
        chosen = link(bin_dir, newest_name, newest[1])
        link(bin_dir, older_name, older)
        assert find_python(bin_dir).stdout == f"{chosen}\n", (newest_name, older_name)
        # a version asked for is found under either name
        assert find_python(bin_dir, older_version).stdout == f"{bin_dir / older_name}\n"


ODD_LAYOUT = """\
[project]
name = 'demo_pkg'
version = '1.2.3'  # single quotes, a comment
classifiers = ['Programming Language :: Python :: 3.10', "Programming Language :: Python :: 3.9",
  "Programming Language :: Python :: 3 :: Only", "Programming Language :: Python :: 3.11"]

[dependency-groups]
lint = [
  "ruff==1.0",  # one a line
  "pre-commit>=3.5",
  {include-group = "other"},
]
other = []

[tool.cibuildwheel]
build = 'cp39-* cp310-* cp311-*'
"""


def test_pyproject_is_read_as_toml(tmp_path):
    """The scripts' answers come from the parsed file, so its layout cannot
    change them: a file laid out unlike the project's own gives the same
    kind of answers, and a mismatch is still found."""
    (tmp_path / "tools").mkdir()
    shutil.copy(ROOT / "tools" / "pyproject.py", tmp_path / "tools")
    (tmp_path / "pyproject.toml").write_text(ODD_LAYOUT)
    hooks = tmp_path / ".pre-commit-config.yaml"
    hooks.write_text('additional_dependencies: ["ruff==1.0"]\n')

    def run(command):
        return subprocess.run(
            [sys.executable, str(tmp_path / "tools" / "pyproject.py"), command],
            capture_output=True,
            text=True,
            timeout=60,
        )

    assert run("versions").stdout.split() == ["3.9", "3.10", "3.11"]
    assert run("version").stdout == "1.2.3\n"
    assert (run("check").returncode, run("check").stdout) == (0, "")
    hooks.write_text('additional_dependencies: ["ruff==0.9"]\n')
    (tmp_path / "pyproject.toml").write_text(ODD_LAYOUT.replace(" cp311-*", ""))
    check = run("check")
    assert check.returncode == 1
    assert "the classifiers give" in check.stdout and "does not pin ruff==1.0" in check.stdout
    # and the project's own file passes its checks
    if (ROOT / ".pre-commit-config.yaml").exists():
        own = subprocess.run(
            [sys.executable, str(ROOT / "tools" / "pyproject.py"), "check"],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert (own.returncode, own.stdout) == (0, "")
    assert THIS in supported()


def test_oldest_pins_follow_the_markers_of_this_interpreter(tmp_path):
    pytest.importorskip("packaging")
    wheel = tmp_path / "demo_pkg-1.0-py3-none-any.whl"
    requires = [
        "numpy>=1.22; python_version < '3.11'",
        "numpy>=2.0; python_version >= '3.11'",
        "scipy>=1.8",
        "unbounded",
        "demo_pkg[replay]; extra == 'dask'",
        "pandas>=1.5; extra == 'replay'",
        "dask[distributed]>=2023.1; extra == 'dask'",
        "never>=1; extra == 'other'",
    ]
    meta = "Metadata-Version: 2.1\nName: demo_pkg\nVersion: 1.0\n" + "".join(
        f"Requires-Dist: {r}\n" for r in requires
    )
    with zipfile.ZipFile(wheel, "w") as z:
        z.writestr("demo_pkg-1.0.dist-info/METADATA", meta)
    script = str(ROOT / "tools" / "pyproject.py")
    numpy = "numpy==1.22" if sys.version_info < (3, 11) else "numpy==2.0"
    for extras, want in (
        ([], [numpy, "scipy==1.8"]),
        (["replay"], [numpy, "scipy==1.8", "pandas==1.5"]),
        (["replay", "dask"], [numpy, "scipy==1.8", "pandas==1.5", "dask[distributed]==2023.1"]),
    ):
        out = subprocess.run(
            [sys.executable, script, "oldest-pins", str(wheel), *extras],
            capture_output=True,
            text=True,
            check=True,
            timeout=60,
            env={**os.environ},
        )
        assert out.stdout.split() == want, extras
