"""The engine written as plain Python: the reference the module is checked
against, and the baseline of the benchmarks. It is the listing
sources/lv_debug_engine.py, whose lines are those that the module's
traceback entries name, run under this module's name: importing pure_model
gives that listing's module, with its classes' __module__ "pure_model"."""

import importlib.util
import os
import sys

# The same path as engine_support.LISTING, made here: this module imports
# nothing of the suite's, since tests import it with math or NumPy blocked.
LISTING = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sources", "lv_debug_engine.py"
)

_spec = importlib.util.spec_from_file_location(__name__, LISTING)
_model = importlib.util.module_from_spec(_spec)
# The import of this module returns what the registry holds once it has run.
sys.modules[__name__] = _model
_spec.loader.exec_module(_model)
