# Type information for the lv_debug_engine extension module.
#
# The engine is duck-typed: anchors and starting positions need only numeric
# `x` and `y` attributes, measurement lists need only iteration and a length,
# and the minimiser's parameter vectors need only integer indexing.
import math as math
from typing import Any, Callable, Dict, Iterable, Iterator, Optional, Protocol, Tuple

import numpy
import numpy.typing

np = numpy

class _PlanarPoint(Protocol):
    # Read-only members, so that classes with plain attributes, properties
    # or __getattr__ all qualify.
    @property
    def x(self) -> float: ...
    @property
    def y(self) -> float: ...

class _Ranges(Protocol):
    # A measurement list: entry i is the measured range to anchor i.
    def __iter__(self) -> Iterator[float]: ...
    def __len__(self) -> int: ...

class _Vector(Protocol):
    # A candidate (x, y) of the minimiser: a list, tuple or NumPy array.
    def __getitem__(self, index: int, /) -> float: ...

class _OptimizeResult(Protocol):
    @property
    def fun(self) -> Any: ...
    @property
    def x(self) -> Any: ...

def minimize(
    fun: Callable[..., Any],
    x0: numpy.typing.ArrayLike,
    args: Tuple[Any, ...] = ...,
    method: Optional[str] = ...,
    jac: Any = ...,
    hess: Any = ...,
    hessp: Any = ...,
    bounds: Any = ...,
    constraints: Any = ...,
    tol: Optional[float] = ...,
    callback: Optional[Callable[..., Any]] = ...,
    options: Optional[Dict[str, Any]] = ...,
) -> _OptimizeResult: ...

class Position:
    x: float
    y: float
    z: float
    def __init__(self, x: float, y: float, z: float) -> None: ...
    def __repr__(self) -> str: ...

class DebugPostionEngine:
    sse: float
    nb_anchors: int
    anchor_positions: Iterable[_PlanarPoint]
    def __init__(self, nb_anchors: int) -> None: ...
    def set_anchor_positions(self, anchor_positions: Iterable[_PlanarPoint]) -> None: ...
    def compute_tag_position(
        self, measurements: _Ranges, initial_position: _PlanarPoint
    ) -> Position: ...
    def get_sse(self) -> float: ...
    def _mse(self, x: _Vector, locations: Iterable[_PlanarPoint], distances: _Ranges) -> float: ...
    def _optimize(
        self, measurements: _Ranges, initial_position: numpy.typing.ArrayLike
    ) -> Position: ...

__test__: Dict[str, Any]
