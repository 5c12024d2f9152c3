"""Helpers shared by the engine tests: strict value comparison, outcomes of a
call, and the module's own traceback entries."""
import struct
from decimal import Decimal

import numpy as np

PREFIX = "lv_debug_engine.DebugPostionEngine."


def same(a, b):
    """True when `a` and `b` have the same type and the same value, to the bit
    for floating-point numbers and arrays."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, np.generic):
        return a.dtype == b.dtype and a.tobytes() == b.tobytes()
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, Decimal):
        return str(a) == str(b)
    return a == b


def outcome(function, *args, **kwargs):
    """("value", result) or ("raised", (exception type, message))."""
    try:
        return "value", function(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - every error is compared
        return "raised", (type(error), str(error))


def same_outcome(got, want):
    if got[0] != want[0]:
        return False
    if got[0] == "raised":
        return got[1] == want[1]
    return same(got[1], want[1])


def entries(error):
    """The module's traceback entries of `error`, outermost first, as
    (method name, line) pairs."""
    found = []
    tb = error.__traceback__
    while tb is not None:
        name = tb.tb_frame.f_code.co_name
        if name.startswith(PREFIX):
            found.append((name[len(PREFIX):], tb.tb_lineno))
        tb = tb.tb_next
    return found
