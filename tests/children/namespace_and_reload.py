"""The module's namespace, its classes against the model's, and imports
again: by name, after leaving the registry and by reload."""

import builtins
import importlib
import importlib.machinery
import math
import sys
import warnings

import setups

warnings.simplefilter("error")  # a matching host version warns of nothing
import lv_debug_engine as m  # before NumPy and SciPy

# isort: split
import numpy
import scipy.optimize

names = list(vars(m))
assert names[-7:] == setups.BOUND_NAMES, names
assert m.__builtins__ is builtins and m.minimize is scipy.optimize.minimize
assert m.math is math and m.np is numpy and m.__test__ == {}
assert m.__doc__ is None and m.Position.__doc__ is None
assert m.DebugPostionEngine.__doc__ is None
for cls in (m.Position, m.DebugPostionEngine):
    assert cls.__bases__ == (object,) and type(cls) is type
    assert cls.__module__ == "lv_debug_engine"
import pure_model


# Classes defined in Python gain two bookkeeping entries from 3.13 on.
def python_names(cls):
    return [k for k in vars(cls) if k not in ("__firstlineno__", "__static_attributes__")]


assert list(vars(m.DebugPostionEngine)) == python_names(pure_model.DebugPostionEngine)
assert list(vars(m.Position)) == python_names(pure_model.Position)

before = dict(vars(m))
methods = dict(vars(m.DebugPostionEngine))
import lv_debug_engine as again

assert again is m
del sys.modules["lv_debug_engine"]
import lv_debug_engine as third

assert third is m and sys.modules["lv_debug_engine"] is m
assert third.Position is before["Position"]
assert importlib.reload(m) is m
after = dict(vars(m))
assert after.keys() == before.keys()
assert all(after[k] is before[k] for k in names[-7:])
# The host's extension loaders are equal when they load the same file; an
# editable install's finder makes a new loader of its own at every search,
# so there the loader must be the new ModuleSpec's.
varying = {"__spec__"}
if not isinstance(m.__loader__, importlib.machinery.ExtensionFileLoader):
    varying.add("__loader__")
    assert m.__loader__ is m.__spec__.loader
assert m.__spec__.origin == before["__spec__"].origin == m.__file__
assert all(after[k] == before[k] for k in before if k not in varying)
assert dict(vars(m.DebugPostionEngine)) == methods
