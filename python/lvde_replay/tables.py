"""Reading and writing the replay's tables, CSV or Parquet, with every cell
checked before any fix is solved.

Every error names the file, the row and the column. Rows are counted from 1
over the data rows of each file; for CSV files the line is given too (the
header is line 1, blank lines count as rows, and are empty).

The ranges may be one file or a dataset: a directory of Parquet files, in
hive-style partition directories (`tag=T01/part-0.parquet`) or not. A
dataset is read a partition at a time (`read_partition`): the rows of some
tags, from whichever files hold them.

Times are seconds. A timestamp column (Parquet) is taken as seconds since
1970-01-01 00:00 UTC, a timestamp without a time zone as UTC.
"""

from __future__ import annotations

import fcntl
import os
import re
import shutil
import tempfile
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import Any, Literal, NamedTuple, TypedDict

import numpy as np
import pandas as pd
from numpy.typing import NDArray

ANCHOR_COLUMNS = ("anchor", "x", "y", "z")
RANGE_COLUMNS = ("time", "tag", "anchor", "range")
TRUTH_COLUMNS = ("true_x", "true_y")
FORMATS = {".csv": "CSV", ".parquet": "Parquet", ".pq": "Parquet"}


class CsvFloats(TypedDict, total=False):
    """read_csv's choice of float parser, when one is asked for."""

    float_precision: Literal["round_trip"]


# Floats read back bit for bit as written: pandas 3.1 parses so by default
# (and deprecates the choice); older releases, 3.0 included, need the exact
# parser asked for (their default reads 15.254491620000001 as its neighbour).
EXACT_FLOATS: CsvFloats = (
    {}
    if tuple(int(p) for p in pd.__version__.split(".")[:2]) >= (3, 1)
    else {"float_precision": "round_trip"}
)
# Coordinates and ranges beyond this (metres) are refused: no site is that
# large, and their squares would overflow in the solver long before 1e308.
LARGEST = 1e12
PART = "part-{:05d}.parquet"  # the files of a fixes dataset


class LogError(ValueError):
    """Bad input: the message names the file and, where one is at fault, the
    row and the column. A fault found across rows says which it is (`kind`:
    0 a conflict, 1 a short epoch) and its row in its file (`row`), so that
    of several the one that comes first is reported."""

    kind = 9
    row = 0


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


class Origin:
    """Where each row of a table came from: `files[file[i]]`, data row
    `row[i]`; by default row i of one file."""

    def __init__(
        self,
        files: Sequence[Path],
        file: NDArray[np.int64] | None = None,
        row: NDArray[np.int64] | None = None,
    ) -> None:
        self.files, self.file, self.row = list(files), file, row

    def path(self, i: int) -> Path:
        return self.files[0 if self.file is None else int(self.file[i])]

    def row_of(self, i: int) -> int:
        """Row i's 0-based data row in its file."""
        return i if self.row is None else int(self.row[i])

    def name(self, i: int) -> str:
        return row_at(self.path(i), self.row_of(i))

    def cell(self, i: int, column: str) -> str:
        return f"{self.name(i)}, column {column!r}"

    def pair(self, i: int, j: int) -> str:
        """Two rows, the file named once when they share it."""
        first, second = self.name(i), self.name(j)
        if self.path(i) == self.path(j):
            second = second.split(": ", 1)[1].replace("row ", "", 1)
            return first.replace(": row ", ": rows ", 1) + " and " + second
        return f"{first} and {second}"


def read_table(path: Path, text_columns: Sequence[str]) -> pd.DataFrame:
    """The table at `path`; `text_columns` (names) are read as text, so that
    a name such as '007' or 'NA' stays as written."""
    if path.is_dir():
        raise LogError(f"{path}: is a directory; this table is one file")
    kind = table_format(path)
    if not path.exists():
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
        import pyarrow.parquet as pq

        frame: pd.DataFrame = timestamps_as_seconds(pq.read_table(path)).to_pandas()
        return frame
    except (ValueError, OSError, pd.errors.ParserError) as e:
        raise LogError(f"{path}: not a readable {kind} table: {e}") from e


def require_columns(present: Iterable[str], path: Path, needed: Sequence[str], what: str) -> None:
    header = "header (line 1)" if path.suffix.lower() == ".csv" else "schema"
    present = set(present)
    for column in needed:
        if column not in present:
            raise LogError(
                f"{path}: {header}: no column {column!r}; the {what} table needs "
                f"the columns {', '.join(needed)}"
            )


def names(frame: pd.DataFrame, origin: Origin, column: str) -> NDArray[np.object_]:
    """The column as an array of non-empty str."""
    values = frame[column]
    missing = values.isna().to_numpy()
    if missing.any():
        raise LogError(f"{origin.cell(int(missing.argmax()), column)}: empty")
    text = values.astype(str).to_numpy(dtype=object)
    empty = text == ""
    if empty.any():
        raise LogError(f"{origin.cell(int(empty.argmax()), column)}: empty")
    return text


SUBSECOND = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}


def seconds(column: Any) -> Any:
    """A timestamp column (Arrow) as float64 seconds since the epoch (UTC):
    the whole seconds exactly, the fraction rounded once, null as NaN. Read
    in the column's own unit, so any date that the file holds converts."""
    import pyarrow as pa
    import pyarrow.compute as pc

    per = SUBSECOND[column.type.unit]
    missing = pc.is_null(column).to_numpy(zero_copy_only=False)
    ticks = pc.fill_null(column.cast(pa.int64()), 0).to_numpy(zero_copy_only=False)
    ticks = ticks.astype(np.int64)  # Arrow stores UTC, whatever the zone shown
    whole, part = np.divmod(ticks, per)
    out = whole.astype(np.float64) + part.astype(np.float64) / per
    out[missing] = np.nan
    return pa.array(out, pa.float64())


def timestamps_as_seconds(table: Any) -> Any:
    """`table` (Arrow) with each timestamp column as float64 seconds."""
    import pyarrow as pa

    for i, field in enumerate(table.schema):
        if pa.types.is_timestamp(field.type):
            table = table.set_column(i, field.name, seconds(table.column(i)))
    return table


def numbers(
    frame: pd.DataFrame,
    origin: Origin,
    column: str,
    low: float = -LARGEST,
    wanted: str = "a finite number",
    most: float = LARGEST,
) -> NDArray[np.float64]:
    """The column as float64, every value finite and in [low, most]."""
    values = frame[column]
    if values.dtype.kind in "fiu":
        array = values.to_numpy(dtype=np.float64)
    elif values.dtype.kind == "b":
        array = np.full(len(values), np.nan)
    else:  # text: what does not parse becomes NaN and fails
        array = pd.to_numeric(values, errors="coerce").to_numpy(dtype=np.float64)
    with np.errstate(invalid="ignore"):
        bad = ~(np.isfinite(array) & (array >= low) & (array <= most))
    if bad.any():
        row = int(bad.argmax())
        raw = values.iloc[row]
        shown = (
            "empty"
            if raw is None or (isinstance(raw, float) and np.isnan(raw))
            else repr(raw.item() if isinstance(raw, np.generic) else raw)
        )
        limit = (
            f" of at most {most:g}" if np.isfinite(array[row]) and abs(array[row]) > most else ""
        )
        hint = ""
        if column == "time" and isinstance(raw, str):
            hint = " (times in CSV are seconds; dates and times only as Parquet timestamps)"
        raise LogError(f"{origin.cell(row, column)}: {shown} is not {wanted}{limit}{hint}")
    return array


class Anchors(NamedTuple):
    names: list[str]
    xyz: NDArray[np.float64]  # (n, 3)
    row_of: dict[str, int]  # name -> row


def read_anchors(path: Path) -> Anchors:
    frame = read_table(path, ("anchor",))
    require_columns(frame.columns, path, ANCHOR_COLUMNS, "anchors")
    origin = Origin([path])
    anchor_names = names(frame, origin, "anchor")
    index: dict[str, int] = {}
    for row, name in enumerate(anchor_names):
        if name in index:
            raise LogError(
                f"{origin.cell(row, 'anchor')}: anchor {name!r} is listed again "
                f"(first in row {index[name] + 1})"
            )
        index[name] = row
    xyz = np.column_stack([numbers(frame, origin, c) for c in ("x", "y", "z")])
    return Anchors(list(anchor_names), xyz.reshape(len(anchor_names), 3), index)


class Ranges(NamedTuple):
    """One entry per range row, in input order."""

    time: NDArray[np.float64]
    tag: NDArray[np.object_]  # of str
    anchor: NDArray[np.int64]  # index into the anchors table
    range: NDArray[np.float64]
    truth: NDArray[np.float64] | None  # (n, 2), or None without truth columns
    origin: Origin
    anchor_names: list[str]


def check_ranges(
    frame: pd.DataFrame, origin: Origin, anchors: Anchors, anchors_path: Path
) -> Ranges:
    time = numbers(frame, origin, "time", -np.inf, most=np.inf)  # only finite
    tag = names(frame, origin, "tag")
    anchor_names = names(frame, origin, "anchor")
    anchor = np.empty(len(anchor_names), dtype=np.int64)
    for row, name in enumerate(anchor_names):
        try:
            anchor[row] = anchors.row_of[name]
        except KeyError:
            raise LogError(
                f"{origin.cell(row, 'anchor')}: anchor {name!r} is not in the "
                f"anchors table {anchors_path}"
            ) from None
    ranges = numbers(frame, origin, "range", 0.0, "a finite non-negative number")
    truth = None
    if any(c in frame.columns for c in TRUTH_COLUMNS):
        truth = np.column_stack([numbers(frame, origin, c) for c in TRUTH_COLUMNS])
    return Ranges(time, tag, anchor, ranges, truth, origin, anchors.names)


def read_ranges(path: Path, anchors: Anchors, anchors_path: Path) -> Ranges:
    frame = read_table(path, ("tag", "anchor"))
    require_columns(frame.columns, path, RANGE_COLUMNS, "ranges")
    if any(c in frame.columns for c in TRUTH_COLUMNS):
        require_columns(frame.columns, path, TRUTH_COLUMNS, "ranges (with true positions)")
    return check_ranges(frame, Origin([path]), anchors, anchors_path)


# ---------------------------------------------------------------------------
# Datasets: a directory of Parquet files, read a partition of whole tags at
# a time.


class Dataset(NamedTuple):
    path: Path
    files: list[Path]
    columns: list[str]  # those read: the range columns and, if present, truth
    # per file: the columns that its directory names give (hive-style), as
    # text, None for a missing value; the file itself holds the others
    keys: list[dict[str, str | None]]


HIVE_NULL = "__HIVE_DEFAULT_PARTITION__"  # pyarrow's and Hive's missing value


def hive_keys(base: Path, file: Path) -> dict[str, str | None]:
    """The `name=value` directories between `base` and `file`, values as the
    text they are (`tag=007` is '007'), percent-escapes decoded."""
    from urllib.parse import unquote

    keys: dict[str, str | None] = {}
    for part in file.relative_to(base).parts[:-1]:
        name, is_key, value = part.partition("=")
        if is_key and name:
            keys[name] = None if value == HIVE_NULL else unquote(value)
    return keys


def kind_of(arrow_type: Any) -> str:
    """What a column holds, as the checks see it."""
    import pyarrow as pa

    if pa.types.is_dictionary(arrow_type):
        arrow_type = arrow_type.value_type
    if pa.types.is_integer(arrow_type) or pa.types.is_floating(arrow_type):
        return "numbers"
    if pa.types.is_timestamp(arrow_type):
        return "timestamps"
    if pa.types.is_string(arrow_type) or pa.types.is_large_string(arrow_type):
        return "text"
    return str(arrow_type)


def open_dataset(path: Path) -> Dataset:
    """The files of the dataset at `path`, their schemas compared: each
    column read is in every file or in none, and of one kind (numbers,
    timestamps, text) in all."""
    import pyarrow.dataset as ds
    import pyarrow.parquet as pq

    try:
        listed = ds.dataset(str(path), format="parquet", partitioning=None)
    except (OSError, ValueError) as e:  # pyarrow's errors derive from these
        raise LogError(f"{path}: not a readable Parquet dataset: {e}") from e
    files = sorted(Path(f) for f in listed.files)
    if not files:
        raise LogError(f"{path}: no Parquet files in this directory")
    keys = [hive_keys(path, f) for f in files]
    kinds: list[dict[str, str]] = []
    for file, hive in zip(files, keys):
        try:
            schema = pq.read_schema(file)
        except (OSError, ValueError) as e:
            raise LogError(f"{file}: not a readable Parquet file: {e}") from e
        both = [name for name in hive if name in schema.names]
        if both:
            raise LogError(
                f"{file}: schema: column {both[0]!r} is in the file and in its directory "
                f"name {both[0]}=...; keep one"
            )
        found = {name: kind_of(schema.field(name).type) for name in schema.names}
        found.update({name: "text" for name in hive})
        kinds.append(found)
    require_columns(kinds[0], files[0], RANGE_COLUMNS, "ranges")
    columns = list(RANGE_COLUMNS)
    if any(c in kinds[0] for c in TRUTH_COLUMNS):
        require_columns(kinds[0], files[0], TRUTH_COLUMNS, "ranges (with true positions)")
        columns += TRUTH_COLUMNS
    for column in (*RANGE_COLUMNS, *TRUTH_COLUMNS):
        having = [i for i, k in enumerate(kinds) if column in k]
        if not having:
            continue
        if len(having) != len(files):
            lacking = min(set(range(len(files))) - set(having))
            raise LogError(
                f"{files[lacking]}: schema: no column {column!r}, which {files[having[0]]} "
                "has; every file of a dataset needs the same columns"
            )
        first = kinds[0][column]
        for i in having:
            if kinds[i][column] != first:
                raise LogError(
                    f"{files[i]}: schema: column {column!r} holds {kinds[i][column]}, in "
                    f"{files[0]} {first}; every file of a dataset needs the same types"
                )
    return Dataset(path, files, columns, keys)


def read_file(dataset: Dataset, i: int, columns: Sequence[str]) -> Any:
    """The `columns` of file `i` (Arrow), those of its directory names as
    text, timestamps as seconds."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    hive = dataset.keys[i]
    try:
        table = pq.read_table(
            dataset.files[i], columns=[c for c in columns if c not in hive], partitioning=None
        )
    except (OSError, ValueError) as e:
        raise LogError(f"{dataset.files[i]}: not a readable Parquet file: {e}") from e
    for name in columns:
        if name in hive:
            table = table.append_column(name, pa.array([hive[name]] * table.num_rows, pa.string()))
    return timestamps_as_seconds(table.select(list(columns)))


def tag_rows(dataset: Dataset) -> tuple[dict[str, int], dict[str, set[int]]]:
    """Rows per tag and the files that hold each tag, reading only the tag
    column, one file at a time."""
    import pyarrow as pa
    import pyarrow.compute as pc

    rows: dict[str, int] = {}
    where: dict[str, set[int]] = {}
    for i in range(len(dataset.files)):
        tags = pc.cast(read_file(dataset, i, ["tag"]).column("tag"), pa.string())
        counts = tags.value_counts()
        for value, count in zip(counts.field(0).to_pylist(), counts.field(1).to_pylist()):
            name = "" if value is None else value
            rows[name] = rows.get(name, 0) + count
            where.setdefault(name, set()).add(i)
    return rows, where


def read_partition(
    dataset: Dataset,
    files: Sequence[int],
    tags: Sequence[str],
    anchors: Anchors,
    anchors_path: Path,
) -> Ranges:
    """The rows of `tags` from the files numbered `files`, in file order."""
    import pyarrow as pa
    import pyarrow.compute as pc

    wanted = pa.array(list(tags), pa.string())
    parts, file_of, row_of = [], [], []
    for i in files:
        table = read_file(dataset, i, dataset.columns)
        tag = pc.cast(table.column("tag"), pa.string())
        keep = pc.fill_null(pc.is_in(tag, value_set=wanted), False).to_numpy(zero_copy_only=False)
        if "" in tags:  # a missing tag is reported, with its row
            keep |= pc.is_null(tag).to_numpy(zero_copy_only=False)
        rows = np.flatnonzero(keep)
        parts.append(table.take(pa.array(rows)).to_pandas())
        file_of.append(np.full(len(rows), i, dtype=np.int64))
        row_of.append(rows)
    frame = pd.concat(parts, ignore_index=True)
    origin = Origin(dataset.files, np.concatenate(file_of), np.concatenate(row_of))
    return check_ranges(frame, origin, anchors, anchors_path)


# ---------------------------------------------------------------------------
# Writing: a temporary file (or directory) beside the target, renamed over
# the target only once it is complete.


# The temporary file or directory of an output being made is held locked
# (flock) by the process that makes it, from its creation to its rename or
# removal. The system drops the lock with the process, however it ends, so
# a later replay into the same output removes one that no one holds: what a
# killed run left (sweep()).
TEMPORARY = r"\.{}\.[A-Za-z0-9_]{{8}}\.part"


def locked_temporary(path: Path, directory: bool) -> tuple[Path, int]:
    """A new temporary file (or directory) beside `path`, and the open
    descriptor that holds its lock."""
    parent = path.parent
    while True:
        try:
            if directory:
                made = tempfile.mkdtemp(dir=parent, prefix=f".{path.name}.", suffix=".part")
                handle = os.open(made, os.O_RDONLY | os.O_DIRECTORY)
            else:
                handle, made = tempfile.mkstemp(dir=parent, prefix=f".{path.name}.", suffix=".part")
        except OSError as e:
            raise LogError(f"{path}: cannot write: {e.strerror}") from e
        fcntl.flock(handle, fcntl.LOCK_EX)
        if os.fstat(handle).st_nlink > 0:  # not swept between its creation and the lock
            return Path(made), handle
        os.close(handle)


def sweep(path: Path) -> None:
    """Removes the temporary files and directories beside `path` that a
    replay into `path` made and no live process holds: those of a killed
    run."""
    parent = path.parent
    pattern = re.compile(TEMPORARY.format(re.escape(path.name)))
    try:
        entries = [e for e in os.scandir(parent) if pattern.fullmatch(e.name)]
    except OSError:
        return
    for entry in entries:
        try:
            handle = os.open(entry.path, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:  # its owner is alive
            os.close(handle)
            continue
        try:
            if entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.path, ignore_errors=True)
            else:
                os.unlink(entry.path)
        except OSError:
            pass
        finally:
            os.close(handle)


def write_table(frame: pd.DataFrame, path: Path) -> None:
    """Writes `frame` to `path` (format from the suffix) atomically: readers
    see the old file or the complete new one, never a part."""
    kind = table_format(path)
    temporary, handle = locked_temporary(path, directory=False)
    try:
        write_now(frame, temporary, kind)
        os.fsync(handle)
        os.chmod(temporary, 0o666 & ~current_umask())  # mkstemp's 0600 would stick otherwise
        os.replace(temporary, path)
    except OSError as e:
        os.unlink(temporary)
        raise LogError(f"{path}: cannot write: {e.strerror or e}") from e
    except BaseException:
        os.unlink(temporary)
        raise
    finally:
        os.close(handle)


def current_umask() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return umask


def write_now(frame: pd.DataFrame, path: Path, kind: str) -> None:
    if kind == "CSV":
        frame.to_csv(path, index=False)  # floats as repr: they read back exactly
    else:
        frame.to_parquet(path, engine="pyarrow", index=False)


def write_part(frame: pd.DataFrame, path: Path) -> None:
    """One file of a fixes dataset being made."""
    try:
        write_now(frame, path, "Parquet")
    except OSError as e:
        raise LogError(f"{path}: cannot write: {e.strerror or e}") from e


# the lock of each temporary dataset of this process (locked_temporary)
HELD: dict[Path, int] = {}


def new_dataset(path: Path) -> Path:
    """A hidden directory beside `path` that becomes the dataset at `path`
    when complete (finish_dataset), or is removed (drop_dataset)."""
    made, handle = locked_temporary(path, directory=True)
    HELD[made] = handle
    try:
        os.chmod(made, 0o777 & ~current_umask())
    except OSError as e:
        drop_dataset(made)
        raise LogError(f"{path}: cannot write: {e.strerror}") from e
    return made


def drop_dataset(temporary: Path) -> None:
    """Removes a temporary dataset that will not be finished, then its lock."""
    shutil.rmtree(temporary, ignore_errors=True)
    release(temporary)


def release(temporary: Path) -> None:
    handle = HELD.pop(temporary, None)
    if handle is not None:
        os.close(handle)


def finish_dataset(temporary: Path, path: Path) -> None:
    """Moves a complete dataset into place; a previous one at `path` is
    removed only after the new one is in place."""
    old = None
    try:
        if path.exists():
            old = Path(tempfile.mkdtemp(dir=path.parent, prefix=f".{path.name}.", suffix=".old"))
            os.replace(path, old / "fixes")
        os.replace(temporary, path)
    except OSError as e:
        drop_dataset(temporary)
        raise LogError(f"{path}: cannot write: {e.strerror}") from e
    release(temporary)  # now the dataset at `path`: never swept
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)


def is_fixes_dataset(path: Path) -> bool:
    return all(p.is_file() and p.name.startswith("part-") for p in path.iterdir())


def within(path: Path, directory: Path) -> bool:
    path, directory = path.resolve(), directory.resolve()
    return path == directory or directory in path.parents


def check_output(path: Path, inputs: Sequence[Path]) -> None:
    """Fails early, before anything is read, on an output that would
    overwrite an input or that cannot be written. An output with a table
    suffix is one file; any other is a fixes dataset (a directory)."""
    for given in inputs:
        if path.exists() and given.exists() and os.path.samefile(path, given):
            raise LogError(f"{path}: is the input {given}; the output never overwrites an input")
        if given.is_dir() and within(path, given):
            raise LogError(
                f"{path}: is inside the input dataset {given}; write the fixes elsewhere"
            )
        if path.is_dir() and within(given, path):
            raise LogError(f"{path}: holds the input {given}; write the fixes elsewhere")
    directory = path.parent
    if not directory.is_dir():
        raise LogError(f"{path}: no such directory {directory}")
    if not os.access(directory, os.W_OK):
        raise LogError(f"{path}: directory {directory} is not writable")
    if path.suffix.lower() in FORMATS:
        if path.is_dir():
            raise LogError(f"{path}: is a directory; a fixes dataset has no table suffix")
        if path.exists() and not os.access(path, os.W_OK):
            raise LogError(f"{path}: is read-only")
    elif path.suffix:
        table_format(path)
    elif path.exists() and not (path.is_dir() and is_fixes_dataset(path)):
        raise LogError(
            f"{path}: exists and is not a fixes dataset; a fixes dataset is replaced whole, "
            "any other file or directory is left alone"
        )


def check_picture(path: Path, inputs: Sequence[Path], kinds: Iterable[str]) -> None:
    kinds = sorted(kinds)
    if path.suffix.lower().lstrip(".") not in kinds:
        raise LogError(
            f"{path}: unknown picture format {path.suffix!r}; use one of "
            + ", ".join("." + k for k in kinds)
        )
    for given in inputs:
        if path.exists() and given.exists() and os.path.samefile(path, given):
            raise LogError(f"{path}: is the input {given}; the output never overwrites an input")
        if given.is_dir() and within(path, given):
            raise LogError(
                f"{path}: is inside the input dataset {given}; draw the picture elsewhere"
            )
    directory = path.parent
    if not directory.is_dir():
        raise LogError(f"{path}: no such directory {directory}")
    if path.is_dir():
        raise LogError(f"{path}: is a directory")
    if not os.access(directory, os.W_OK) or (path.exists() and not os.access(path, os.W_OK)):
        raise LogError(f"{path}: cannot be written")
