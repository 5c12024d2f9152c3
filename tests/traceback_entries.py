"""The module's traceback entries in an exception, and the lines of the
listing by the statements they hold. Light on purpose: the scripts in
tests/children/ import it in interpreters where NumPy, SciPy or the import
system itself are made to fail, so it imports nothing but the standard
library's."""

import functools
import os
import traceback
import types

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
# The file that the module's introspection records and traceback entries
# name, relative to the checkout: the listing, whose lines they report.
SOURCE = "sources/lv_debug_engine.py"
LISTING = os.path.join(ROOT, SOURCE)
# Set-up failures of the import (before its first statement runs, or where
# no statement is at fault) are reported at the listing's first line.
SET_UP_LINE = 1


@functools.cache
def listing_text():
    with open(LISTING) as f:
        return f.read()


def line(statement):
    """The line of the listing whose code begins with `statement`. Tests name
    the lines they expect by what those lines hold, so that the numbers
    follow the listing; a statement that begins no line, or several, fails
    the calling test."""
    found = [
        n
        for n, text in enumerate(listing_text().splitlines(), 1)
        if text.strip().startswith(statement)
    ]
    assert len(found) == 1, (statement, found)
    return found[0]


# The listing's lines that the tests expect in traceback entries, each
# found by the statement it holds.
LINE = types.SimpleNamespace(
    import_minimize=line("from scipy.optimize import minimize"),
    import_math=line("import math"),
    import_numpy=line("import numpy as np"),
    store_x=line("self.x = x"),
    store_y=line("self.y = y"),
    store_z=line("self.z = z"),
    format=line('return "({}, {}, {})".format('),
    store_sse=line("self.sse = 0"),
    store_nb_anchors=line("self.nb_anchors = nb_anchors"),
    store_anchors=line("self.anchor_positions = anchor_positions"),
    call_optimize=line("return self._optimize("),
    read_sse=line("return self.sse"),
    pairs=line("for location, distance in zip("),
    distance=line("distance_calculated = math.sqrt("),
    add_square=line("mse += "),
    divide=line("return mse / len(distances)"),
    call_minimize=line("result = minimize("),
    read_mse=line("self._mse,"),
    read_anchors=line("args=(self.anchor_positions, measurements)"),
    store_result=line("self.sse = result.fun"),
    build_position=line("pos = Position("),
)


def module_tracebacks(error, filename=SOURCE):
    """The traceback objects of `error` whose frames run code of `filename`
    (by default the module's), outermost first."""
    found, tb = [], error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == filename:
            found.append(tb)
        tb = tb.tb_next
    return found


def module_entries(error, filename=SOURCE):
    """The traceback entries of `error` made by code of `filename`,
    outermost first, as (function name, line) pairs."""
    return [(tb.tb_frame.f_code.co_name, tb.tb_lineno) for tb in module_tracebacks(error, filename)]


def summarised_entries(error, filename=SOURCE):
    """The same entries as the traceback module summarises them."""
    return [
        (s.name, s.lineno)
        for s in traceback.extract_tb(error.__traceback__)
        if s.filename == filename
    ]


def innermost(error):
    """The last traceback object of `error`: where it was raised."""
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb
