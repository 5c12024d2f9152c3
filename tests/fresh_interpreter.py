"""Runs a script in a new interpreter of the test environment."""

import os
import subprocess
import sys
import textwrap

from engine_support import module_entries, module_tracebacks, script_source

# Prelude of every script: module_entries(exc) finds the module's traceback
# entries in an exception, those of its initialisation among them.
PRELUDE = "import sys\n" + script_source(module_tracebacks, module_entries)


# Set-up for scripts that make allocations fail during the import: an
# editable install's finder, which runs Python code of its own at every
# import and which the host cannot survive running out of memory, is taken
# out, so that the host's own path finder loads the module from the file that
# the editable finder names. Without one this changes nothing.
HOST_FINDERS_ONLY = """
import importlib.machinery, os, sys
for finder in list(sys.meta_path):
    find = getattr(finder, "find_spec", None)
    found = find("lv_debug_engine", None) if find else None
    if found is not None and not isinstance(found.loader, importlib.machinery.ExtensionFileLoader):
        sys.meta_path.remove(finder)
        sys.path.insert(0, os.path.dirname(found.origin))
"""


def run_script(code, *flags, cwd, env=None, setup=""):
    """Runs `setup`, then `code`, with `flags` and returns the standard
    output; the script must end normally."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, *flags, "-c", PRELUDE + textwrap.dedent(setup) + textwrap.dedent(code)],
        cwd=str(cwd),
        env=full_env,
        capture_output=True,
        text=True,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout
