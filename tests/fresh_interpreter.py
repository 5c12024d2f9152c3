"""Runs a script of tests/children/ in a new interpreter of the test
environment."""

import os
import subprocess
import sys

from traceback_entries import TESTS

CHILDREN = os.path.join(TESTS, "children")


def child_env(env=None):
    """The environment of a child script: this one's, with `env` and tests/
    last on PYTHONPATH (for traceback_entries and pure_model)."""
    full_env = dict(os.environ, **(env or {}))
    path = [full_env.get("PYTHONPATH"), TESTS]
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in path if p)
    return full_env


def run_script(name, *args, flags=(), cwd=None, env=None, timeout=None):
    """Runs tests/children/`name` with the command-line arguments `args`
    (each made a string) and the interpreter's `flags`, from the directory
    `cwd` (by default this one), and returns its standard output; the script
    must end normally."""
    proc = subprocess.run(
        [sys.executable, *flags, os.path.join(CHILDREN, name), *map(str, args)],
        cwd=cwd,
        env=child_env(env),
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return proc.stdout
