"""A second interpreter of the process imports the module after the main
one: it is refused, and prints why."""

import _testcapi

import lv_debug_engine

code = """
try:
    import lv_debug_engine
except ImportError as exc:
    print("refused:", exc)
"""
assert _testcapi.run_in_subinterp(code) == 0
assert lv_debug_engine.Position(1, 2, 3).x == 1
