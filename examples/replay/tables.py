"""Reading and writing the replay's tables, CSV or Parquet, with every cell
checked before any fix is solved.

Every error names the file, the row and the column. Rows are counted from 1
over the data rows; for CSV files the line is given too (the header is line
1, blank lines count as rows, and are empty).
"""

from __future__ import annotations

import os
import tempfile
from collections.abc import Sequence
from pathlib import Path
from typing import Callable, NamedTuple

import numpy as np
import pandas as pd

ANCHOR_COLUMNS = ("anchor", "x", "y", "z")
RANGE_COLUMNS = ("time", "tag", "anchor", "range")
TRUTH_COLUMNS = ("true_x", "true_y")
FORMATS = {".csv": "CSV", ".parquet": "Parquet", ".pq": "Parquet"}
# Floats read back bit for bit as written: pandas 3 parses so by default
# (and deprecates the choice); older releases need the slower parser asked for.
EXACT_FLOATS = {} if int(pd.__version__.split(".")[0]) >= 3 else {"float_precision": "round_trip"}


class LogError(ValueError):
    """Bad input: the message names the file and, where one is at fault, the
    row and the column."""


def table_format(path: Path) -> str:
    """'CSV' or 'Parquet', from the file name's suffix."""
    try:
        return FORMATS[path.suffix.lower()]
    except KeyError:
        raise LogError(
            f"{path}: unknown table format {path.suffix!r}; use one of {', '.join(FORMATS)}"
        ) from None


def row_at(path: Path, row: int) -> str:
    """'FILE: row R (line L)' for the 0-based data row `row`."""
    line = f" (line {row + 2})" if table_format(path) == "CSV" else ""
    return f"{path}: row {row + 1}{line}"


def where(path: Path, row: int, column: str) -> str:
    return f"{row_at(path, row)}, column {column!r}"


def read_table(path: Path, text_columns: Sequence[str]) -> pd.DataFrame:
    """The table at `path`; `text_columns` (names) are read as text, so that
    a name such as '007' or 'NA' stays as written."""
    kind = table_format(path)
    if not path.is_file():
        raise LogError(f"{path}: no such file")
    try:
        if kind == "CSV":
            return pd.read_csv(
                path,
                dtype={c: str for c in text_columns},
                keep_default_na=False,
                na_values=[""],
                skip_blank_lines=False,
                **EXACT_FLOATS,
            )
        return pd.read_parquet(path, engine="pyarrow")
    except (ValueError, OSError, pd.errors.ParserError) as e:
        raise LogError(f"{path}: not a readable {kind} table: {e}") from e


def require_columns(frame: pd.DataFrame, path: Path, needed: Sequence[str], what: str) -> None:
    header = "header (line 1)" if table_format(path) == "CSV" else "schema"
    for column in needed:
        if column not in frame.columns:
            raise LogError(
                f"{path}: {header}: no column {column!r}; the {what} table needs "
                f"the columns {', '.join(needed)}"
            )


def names(frame: pd.DataFrame, path: Path, column: str) -> np.ndarray:
    """The column as an array of non-empty str."""
    values = frame[column]
    missing = values.isna().to_numpy()
    if missing.any():
        raise LogError(f"{where(path, int(missing.argmax()), column)}: empty")
    text = values.astype(str).to_numpy(dtype=object)
    empty = text == ""
    if empty.any():
        raise LogError(f"{where(path, int(empty.argmax()), column)}: empty")
    return text


def numbers(
    frame: pd.DataFrame,
    path: Path,
    column: str,
    ok: Callable[[np.ndarray], np.ndarray] = np.isfinite,
    wanted: str = "a finite number",
) -> np.ndarray:
    """The column as float64, every value passing `ok`."""
    values = frame[column]
    if values.dtype.kind in "fiu":
        array = values.to_numpy(dtype=np.float64)
    elif values.dtype.kind == "b":
        array = np.full(len(values), np.nan)
    else:  # text: what does not parse becomes NaN and fails
        array = pd.to_numeric(values, errors="coerce").to_numpy(dtype=np.float64)
    with np.errstate(invalid="ignore"):
        bad = ~ok(array)
    if bad.any():
        row = int(bad.argmax())
        raw = values.iloc[row]
        shown = (
            "empty"
            if raw is None or (isinstance(raw, float) and np.isnan(raw))
            else repr(raw.item() if isinstance(raw, np.generic) else raw)
        )
        raise LogError(f"{where(path, row, column)}: {shown} is not {wanted}")
    return array


def finite_non_negative(a: np.ndarray) -> np.ndarray:
    return np.isfinite(a) & (a >= 0)


class Anchors(NamedTuple):
    names: list[str]
    xyz: np.ndarray  # (n, 3) float64
    index: dict[str, int]


def read_anchors(path: Path) -> Anchors:
    frame = read_table(path, ("anchor",))
    require_columns(frame, path, ANCHOR_COLUMNS, "anchors")
    anchor_names = names(frame, path, "anchor")
    index: dict[str, int] = {}
    for row, name in enumerate(anchor_names):
        if name in index:
            raise LogError(
                f"{where(path, row, 'anchor')}: anchor {name!r} is listed again "
                f"(first in row {index[name] + 1})"
            )
        index[name] = row
    xyz = np.column_stack([numbers(frame, path, c) for c in ("x", "y", "z")])
    return Anchors(list(anchor_names), xyz.reshape(len(anchor_names), 3), index)


class Ranges(NamedTuple):
    """One entry per range row, in file order."""

    time: np.ndarray  # float64
    tag: np.ndarray  # object (str)
    anchor: np.ndarray  # int64, index into the anchors table
    range: np.ndarray  # float64
    truth: np.ndarray | None  # (n, 2) float64, or None without truth columns


def read_ranges(path: Path, anchors: Anchors, anchors_path: Path) -> Ranges:
    frame = read_table(path, ("tag", "anchor"))
    require_columns(frame, path, RANGE_COLUMNS, "ranges")
    time = numbers(frame, path, "time")
    tag = names(frame, path, "tag")
    anchor_names = names(frame, path, "anchor")
    anchor = np.empty(len(anchor_names), dtype=np.int64)
    for row, name in enumerate(anchor_names):
        try:
            anchor[row] = anchors.index[name]
        except KeyError:
            raise LogError(
                f"{where(path, row, 'anchor')}: anchor {name!r} is not in the "
                f"anchors table {anchors_path}"
            ) from None
    ranges = numbers(frame, path, "range", finite_non_negative, "a finite non-negative number")
    truth = None
    present = [c for c in TRUTH_COLUMNS if c in frame.columns]
    if present:
        require_columns(frame, path, TRUTH_COLUMNS, "ranges (with true positions)")
        truth = np.column_stack([numbers(frame, path, c) for c in TRUTH_COLUMNS])
    return Ranges(time, tag, anchor, ranges, truth)


# ---------------------------------------------------------------------------
# Writing: a temporary file in the target's directory, renamed over the
# target only once it is complete.


def write_table(frame: pd.DataFrame, path: Path) -> None:
    """Writes `frame` to `path` (format from the suffix) atomically: readers
    see the old file or the complete new one, never a part."""
    kind = table_format(path)
    directory = path.parent if str(path.parent) else Path(".")
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=f".{path.name}.", suffix=".part")
    os.close(handle)
    try:
        write_now(frame, Path(temporary), kind)
        with open(temporary, "rb") as f:
            os.fsync(f.fileno())
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)  # mkstemp's 0600 would stick otherwise
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def write_now(frame: pd.DataFrame, path: Path, kind: str) -> None:
    if kind == "CSV":
        frame.to_csv(path, index=False)  # floats as repr: they read back exactly
    else:
        frame.to_parquet(path, engine="pyarrow", index=False)


def check_output(path: Path) -> None:
    """Fails early, before a long replay, on an output path that cannot be
    written."""
    table_format(path)
    directory = path.parent if str(path.parent) else Path(".")
    if not directory.is_dir():
        raise LogError(f"{path}: no such directory {directory}")
    if not os.access(directory, os.W_OK):
        raise LogError(f"{path}: directory {directory} is not writable")
