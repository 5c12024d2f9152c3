"""Planar position of a tag from anchor positions and measured ranges.

`DebugPostionEngine` (sic: Postion) fits the tag's (x, y) to ranges
measured from it to fixed anchors, by least squares through SciPy's
`minimize` (method L-BFGS-B, "ftol" 0.1, at most 10 iterations). Distances
are in whatever unit the anchor coordinates and the ranges share (metres in
the examples); the fit is planar, so only `x` and `y` take part.

No method catches or translates an exception: every failing method adds one
traceback entry "lv_debug_engine.<qualified name>" at the line of the
failing statement in sources/lv_debug_engine.py, the engine written as plain
Python, and passes the exception on. Calls that do not bind raise the
`TypeError` that a Python function would.

The protocol classes below (`PlanarPoint`, `Ranges`, `Vector`,
`OptimizeResult`) exist for type checkers only: the module does not define
them at run time, so import them under `typing.TYPE_CHECKING`.
"""

import math as math
from collections.abc import Iterator, Sequence
from fractions import Fraction
from typing import Any, Callable, Protocol

import numpy
import numpy.typing

np = numpy

# What Position() takes for a coordinate: a Python number (int and float,
# and Fraction, which the engine's arithmetic takes as well) or a NumPy
# scalar, named as such (NumPy's stubs make float64 a float subclass only
# from NumPy 2.1 on).
_Number = float | Fraction | numpy.floating[Any] | numpy.integer[Any]

class PlanarPoint(Protocol):
    """Anything with numeric `x` and `y`: an anchor or a starting position.

    Only `x` and `y` are read, at every use; `z` is never read. The members
    are read-only here, so classes with plain attributes, properties or
    `__getattr__` all qualify.
    """

    @property
    def x(self) -> float: ...
    @property
    def y(self) -> float: ...

class Ranges(Protocol):
    """A measurement list: entry i is the measured range to anchor i.

    It is iterated once per error-function call and its length is taken
    after that iteration; a list, tuple or NumPy array fits.
    """

    def __iter__(self) -> Iterator[float]: ...
    def __len__(self) -> int: ...

class Vector(Protocol):
    """A candidate (x, y) of the minimiser: a list, tuple or NumPy array.

    Only items 0 and 1 are read.
    """

    def __getitem__(self, index: int, /) -> float: ...

class OptimizeResult(Protocol):
    """What the minimiser returns; the engine reads only `fun` and `x`."""

    @property
    def fun(self) -> Any: ...
    @property
    def x(self) -> Any: ...

def minimize(
    fun: Callable[..., Any],
    x0: numpy.typing.ArrayLike,
    args: tuple[Any, ...] = ...,
    method: str | None = ...,
    jac: Any = ...,
    hess: Any = ...,
    hessp: Any = ...,
    bounds: Any = ...,
    constraints: Any = ...,
    tol: float | None = ...,
    callback: Callable[..., Any] | None = ...,
    options: dict[str, Any] | None = ...,
) -> OptimizeResult:
    """`scipy.optimize.minimize`, as bound in the module at import.

    The engine looks this name up in the module at every solve, so rebinding
    `lv_debug_engine.minimize` changes the minimiser of the next solve.
    """

class Position:
    """A point record: `x`, `y` and `z`, stored as given.

    Nothing is converted, copied or checked. The printed form is
    `"({}, {}, {})".format(x, y, z)`.
    """

    x: float
    y: float
    z: float
    def __init__(self, x: _Number, y: _Number, z: _Number) -> None:
        """Store `x`, `y` and `z` in this order, unconverted.

        Raises whatever storing an attribute raises (on an instance of a
        subclass that refuses it); the attributes stored before stay.
        """

    def __repr__(self) -> str:
        """`"({}, {}, {})".format(self.x, self.y, self.z)`.

        Raises `AttributeError` when an attribute is missing, and whatever
        formatting a value raises.
        """

class DebugPostionEngine:
    """A least-squares position engine (Postion, not Position).

    Its whole state is three attributes: `sse`, `nb_anchors` and, once
    set, `anchor_positions`.
    """

    sse: float
    """Final mean squared range residual of the last solve (squared distance
    units), as the minimiser returned it; the integer 0 before any solve."""
    nb_anchors: int
    """The constructor's argument, as given; the engine never reads it."""
    anchor_positions: Sequence[PlanarPoint]
    """The caller's own anchor collection, kept as given (not copied)."""
    def __init__(self, nb_anchors: int) -> None:
        """Set `sse` to the integer 0 and store `nb_anchors` unchecked.

        No anchors are set: a solve before `set_anchor_positions` raises
        `AttributeError`.
        """

    def set_anchor_positions(self, anchor_positions: Sequence[PlanarPoint]) -> None:
        """Keep `anchor_positions` itself as the anchor collection.

        Anchor i pairs with entry i of each measurement list. The object is
        kept, not copied: later changes to it are seen by the next solve.
        Its length is not checked against `nb_anchors`, and `sse` is kept.

        Pass a sequence (list, tuple) that can be iterated again and again:
        every error-function call iterates it afresh, so a one-shot iterator
        or generator is used up by the first call, and the solve then returns
        the starting guess with `get_sse()` 0.0 and no error.
        """

    def compute_tag_position(self, measurements: Ranges, initial_position: PlanarPoint) -> Position:
        """Solve for the tag's position from one set of measured ranges.

        `measurements[i]` is the measured range to anchor i, in the unit of
        the anchor coordinates. The search starts from
        `(initial_position.x, initial_position.y)`; nothing else of it is
        read, so the previous fix serves to track a moving tag. Returns
        `Position(x, y, 0)` (z is always the integer 0) and stores the final
        error value as `sse`.

        Raises `AttributeError` when the anchors were never set or
        `initial_position` lacks `x` or `y`, `ZeroDivisionError` for empty
        measurements, and whatever the error function or the minimiser
        raises, unchanged.
        """

    def get_sse(self) -> float:
        """The final error value of the last solve (`sse`): the mean squared
        range residual, in squared distance units; 0 before any solve.

        Raises `AttributeError` when `sse` was deleted.
        """

    def _mse(self, x: Vector, locations: Sequence[PlanarPoint], distances: Ranges) -> float:
        """The error function: the mean squared range residual at (x[0], x[1]).

        The sum of `(math.sqrt((x[0] - a.x) ** 2 + (x[1] - a.y) ** 2) - d) ** 2`
        over the pairs `a, d` of `zip(locations, distances)`, divided by
        `len(distances)`, in squared distance units. Python's own arithmetic
        throughout, so the result's type follows the inputs'.

        Raises `ZeroDivisionError` for empty `distances`, `TypeError` for
        values that do not compute or a `distances` without a length (after
        every pair has been used), `IndexError` for an `x` of one item, and
        `NameError` when `math` is no longer bound in the module.
        """

    def _optimize(self, measurements: Ranges, initial_position: numpy.typing.ArrayLike) -> Position:
        """Run the minimiser from `initial_position` and build the fix.

        Calls `minimize(self._mse, initial_position, args=(self.anchor_positions,
        measurements), method="L-BFGS-B", options={"ftol": 0.1, "maxiter": 10})`,
        stores `result.fun` as `sse` and returns
        `Position(result.x[0], result.x[1], 0)`.

        Raises `AttributeError` when the anchors were never set, `NameError`
        when `minimize` or `Position` is no longer bound in the module, and
        whatever the minimiser raises; `sse` is stored before the `Position`
        is built.
        """

__test__: dict[str, Any]
"""An empty dictionary."""
