"""What the child scripts do to their interpreter before they import the
module (imports made to fail, a built-in taken away, the host's finders
alone) and the names they expect it to bind. Each script runs as a file
of this directory, which is first on its path; tests/ is on PYTHONPATH
(fresh_interpreter.run_script)."""

import builtins
import importlib.machinery
import os
import sys

# The last names of the module's namespace after a whole initialisation, in
# order: the host's __builtins__, then the names that the module binds.
BOUND_NAMES = [
    "__builtins__",
    "minimize",
    "math",
    "np",
    "Position",
    "DebugPostionEngine",
    "__test__",
]


class Blocker:
    """A finder that makes the import of the names that `blocked` accepts
    fail as a missing module."""

    def __init__(self, blocked):
        self.blocked = blocked

    def find_spec(self, name, path=None, target=None):
        if self.blocked(name):
            raise ModuleNotFoundError("No module named %r" % name, name=name)


def block(name):
    """Makes the import of `name` fail once scipy.optimize is in place;
    returns the function that undoes it."""
    import scipy.optimize  # noqa: F401 - loaded before the block

    saved = sys.modules.pop(name, None)
    blocker = Blocker(lambda found: found == name)
    sys.meta_path.insert(0, blocker)

    def unblock():
        sys.meta_path.remove(blocker)
        if saved is not None:
            sys.modules[name] = saved

    return unblock


def block_scipy():
    sys.meta_path.insert(0, Blocker(lambda name: name.split(".")[0] == "scipy"))


def fake_optimize():
    """A scipy.optimize without `minimize`."""
    import types

    sys.modules["scipy.optimize"] = types.ModuleType("scipy.optimize")


def remove_builtin(name):
    """Takes the built-in `name` away; returns it."""
    saved = getattr(builtins, name)
    delattr(builtins, name)
    return saved


def host_finders_only():
    """For scripts that make allocations fail during the import: an editable
    install's finder, which runs Python code of its own at every import and
    which the host cannot survive running out of memory, is taken out, so
    that the host's own path finder loads the module from the file that the
    editable finder names. Without one this changes nothing."""
    for finder in list(sys.meta_path):
        find = getattr(finder, "find_spec", None)
        found = find("lv_debug_engine", None) if find else None
        if found is not None and not isinstance(
            found.loader, importlib.machinery.ExtensionFileLoader
        ):
            sys.meta_path.remove(finder)
            sys.path.insert(0, os.path.dirname(found.origin))


# The set-ups that a script names on its command line.
BY_NAME = {
    "block scipy": block_scipy,
    "fake optimize": fake_optimize,
    "no enumerate": lambda: remove_builtin("enumerate"),
    "no zip": lambda: remove_builtin("zip"),
    "no minimize": lambda: delattr(__import__("scipy.optimize").optimize, "minimize"),
    "block math": lambda: block("math"),
    "block numpy": lambda: block("numpy"),
}
