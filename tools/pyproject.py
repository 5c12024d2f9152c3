#!/usr/bin/env python3
"""What the Makefile, tools/ and CI read from pyproject.toml, parsed as TOML
(tomllib, or tomli before 3.11), so that the file's layout cannot change the
answers. Runs on any CPython 3.9 or later: where neither parser is there, it
installs tomli once into .venv/tools-pyX.Y and runs itself from there.

    tools/pyproject.py versions          the supported CPython versions, oldest
                                         first, one a line (the version classifiers)
    tools/pyproject.py check             fails unless cibuildwheel's `build` names
                                         exactly those versions (and their free-threaded
                                         builds from 3.13 on) and the pre-commit
                                         hooks pin the lint group's versions
    tools/pyproject.py version           the project's version
    tools/pyproject.py oldest-pins WHEEL [EXTRA...]
                                         NAME==LOWEST for each requirement of the
                                         wheel (and of the extras named) that applies
                                         to the running interpreter; needs packaging
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
PYPROJECT = ROOT / "pyproject.toml"
CLASSIFIER = re.compile(r"Programming Language :: Python :: (3\.\d+)")


def fail(message: str) -> None:
    print("pyproject: %s" % message, file=sys.stderr)
    raise SystemExit(1)


def toml_parser() -> Any:
    try:
        import tomllib

        return tomllib
    except ImportError:
        pass
    try:
        import tomli

        return tomli
    except ImportError:
        pass
    if os.environ.get("LVDE_TOOLS_BOOTSTRAPPED"):
        fail("tomli could not be installed into %s" % sys.prefix)
    # A small environment of this interpreter's own, holding tomli only.
    # Made beside its place and renamed into it, so that scripts running
    # at the same time never see half of it (only its python and tomli are
    # used, which do not depend on where the environment lies).
    env = ROOT / ".venv" / ("tools-py%d.%d" % sys.version_info[:2])
    python = env / "bin" / "python"
    if not python.exists():
        made = env.with_name("%s.%d" % (env.name, os.getpid()))
        quiet = {"stdout": subprocess.DEVNULL}
        subprocess.run([sys.executable, "-m", "venv", str(made)], check=True, **quiet)
        subprocess.run(
            [str(made / "bin" / "python"), "-m", "pip", "--disable-pip-version-check", "-q"]
            + ["install", "tomli"],
            check=True,
            **quiet,
        )
        try:
            os.rename(made, env)
        except OSError:  # another one got there first
            shutil.rmtree(made, ignore_errors=True)
    os.environ["LVDE_TOOLS_BOOTSTRAPPED"] = "1"
    os.execv(str(python), [str(python), __file__, *sys.argv[1:]])


def load() -> dict[str, Any]:
    with open(PYPROJECT, "rb") as f:
        data: dict[str, Any] = toml_parser().load(f)
    return data


def versions(project: dict[str, Any]) -> list[str]:
    found = [
        m.group(1)
        for c in project["project"].get("classifiers", [])
        for m in [CLASSIFIER.fullmatch(c)]
        if m
    ]
    if not found:
        fail("no version classifiers in %s" % PYPROJECT)
    return sorted(found, key=lambda v: tuple(map(int, v.split("."))))


def check(project: dict[str, Any]) -> int:
    status = 0
    supported = versions(project)
    # Every supported version, then its free-threaded build from 3.13 on.
    free = [v for v in supported if tuple(map(int, v.split("."))) >= (3, 13)]
    want = " ".join(
        ["cp%s-*" % v.replace(".", "") for v in supported]
        + ["cp%st-*" % v.replace(".", "") for v in free]
    )
    have = project.get("tool", {}).get("cibuildwheel", {}).get("build")
    if have != want:
        print(
            'pyproject: [tool.cibuildwheel] build = "%s", the classifiers give "%s"' % (have, want)
        )
        status = 1
    hooks = (ROOT / ".pre-commit-config.yaml").read_text()
    for pin in project.get("dependency-groups", {}).get("lint", []):
        if isinstance(pin, str) and "==" in pin and '"%s"' % pin not in hooks:
            print("pyproject: .pre-commit-config.yaml does not pin %s" % pin)
            status = 1
    return status


def oldest_pins(wheel: str, extras: list[str]) -> list[str]:
    import zipfile

    from packaging.requirements import Requirement

    with zipfile.ZipFile(wheel) as z:
        meta = next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))
        lines = z.read(meta).decode().splitlines()
    name = next(line.split(": ", 1)[1] for line in lines if line.startswith("Name: "))
    pins = []
    for line in lines:
        if not line.startswith("Requires-Dist: "):
            continue
        req = Requirement(line[len("Requires-Dist: ") :])
        if req.name == name:  # an extra that includes another: its own lines follow
            continue
        wanted = [""] + extras
        if req.marker is not None and not any(req.marker.evaluate({"extra": e}) for e in wanted):
            continue
        lowest = [s.version for s in req.specifier if s.operator == ">="]
        if lowest:
            extra = "[%s]" % ",".join(sorted(req.extras)) if req.extras else ""
            pins.append("%s%s==%s" % (req.name, extra, lowest[0]))
    return pins


def main(argv: list[str]) -> int:
    command = argv[0] if argv else ""
    if command == "oldest-pins" and len(argv) >= 2:
        print("\n".join(oldest_pins(argv[1], argv[2:])))
        return 0
    if command not in ("versions", "check", "version") or len(argv) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    project = load()
    if command == "versions":
        print("\n".join(versions(project)))
    elif command == "version":
        print(project["project"]["version"])
    else:
        return check(project)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
