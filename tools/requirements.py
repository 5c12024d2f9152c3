"""Prints, as a requirements file, what `pip install ".[EXTRA,...]"` would
install besides the project itself: the project's dependencies and those of
the extras named, read from pyproject.toml. An extra that names the project
(`lv_debug_engine[test]`) is replaced by that extra's own list.

    python tools/requirements.py [--extras-only] EXTRA...

The development environments install the module with --no-deps (see the
Makefile), so their other packages are installed from this list first;
pip itself cannot install a project's extras without building the project.
`--extras-only` leaves out the project's dependencies (the formatters'
environment needs none of them).
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

if sys.version_info >= (3, 11):
    import tomllib
else:  # pip reads pyproject.toml with this same parser
    from pip._vendor import tomli as tomllib

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"
REQUIREMENT = re.compile(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[([^\]]*)\])?\s*(.*)")


def canonical(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def expand(extras: dict[str, list[str]], name: str, project: str, seen: set[str]) -> list[str]:
    if name not in extras:
        raise SystemExit("pyproject.toml has no extra %r (it has: %s)" % (name, ", ".join(extras)))
    if name in seen:
        return []
    seen.add(name)
    out = []
    for line in extras[name]:
        match = REQUIREMENT.fullmatch(line)
        if match is None:
            raise SystemExit("cannot read requirement %r of extra %r" % (line, name))
        if canonical(match.group(1)) != canonical(project):
            out.append(line)
            continue
        if match.group(3):
            raise SystemExit("extra %r names the project with a condition: %r" % (name, line))
        for inner in (match.group(2) or "").split(","):
            if inner.strip():
                out.extend(expand(extras, inner.strip(), project, seen))
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--extras-only", action="store_true")
    parser.add_argument("extras", nargs="+", metavar="EXTRA")
    args = parser.parse_args()
    with open(PYPROJECT, "rb") as f:
        project = tomllib.load(f)["project"]
    extras = project.get("optional-dependencies", {})
    lines = [] if args.extras_only else list(project.get("dependencies", []))
    seen: set[str] = set()
    for name in args.extras:
        lines.extend(expand(extras, name, project["name"], seen))
    sys.stdout.write("".join(line + "\n" for line in dict.fromkeys(lines)))


if __name__ == "__main__":
    main()
