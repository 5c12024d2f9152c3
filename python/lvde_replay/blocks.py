"""A ranges file too large to hold whole: read in blocks, each block's cells
checked as it is read, its rows spilled into buckets of whole tags (a
tag's bucket follows from its name alone), then the buckets checked and
solved one at a time. No process holds more than a block and a bucket,
whatever the size of the file.

The fixes are those of the whole file read at once: a tag's rows are all
in one bucket, in the file's order, and a tag is solved whole. A fault of
a cell is the first one of its block; a conflict or a short epoch is the
one the whole file would report (the first in the file), since every
bucket is checked before any is solved."""

from __future__ import annotations

import math
import os
import shutil
import tempfile
import zlib
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from . import tables
from .options import Options
from .solver import Epochs, Part, epochs, heard

if TYPE_CHECKING:
    from . import core

# Files larger than this (bytes) are read in blocks; smaller ones whole.
BLOCKS_ABOVE = 256 * 2**20
BLOCK_ROWS = 1 << 19  # rows per block read
BUCKET_BYTES = 16 * 2**20  # of the file, per bucket: the buckets' number


def blocks(path: Path, rows: int) -> Iterator[pd.DataFrame]:
    """The file's rows, `rows` at a time, parsed as read_table parses the
    whole file."""
    kind = tables.table_format(path)
    try:
        if kind == "CSV":
            reader = pd.read_csv(
                path,
                dtype={c: str for c in ("tag", "anchor")},
                keep_default_na=False,
                na_values=[""],
                skip_blank_lines=False,
                chunksize=rows,
                **tables.EXACT_FLOATS,
            )
            with reader:
                yield from reader
        else:
            import pyarrow.parquet as pq

            with pq.ParquetFile(path) as file:
                for batch in file.iter_batches(batch_size=rows):
                    table = tables.timestamps_as_seconds(pa_table(batch))
                    yield table.to_pandas()
    except (ValueError, OSError, pd.errors.ParserError) as e:
        if isinstance(e, tables.LogError):
            raise
        raise tables.LogError(f"{path}: not a readable {kind} table: {e}") from e


def pa_table(batch: Any) -> Any:
    import pyarrow as pa

    return pa.Table.from_batches([batch])


def bucket_of(tags: Any, buckets: int) -> Any:
    """Each name's bucket: from its UTF-8 bytes alone, the same everywhere."""
    codes, names = pd.factorize(tags)  # exact strings: a trailing NUL stays
    each = np.fromiter(
        (zlib.crc32(t.encode("utf-8", "surrogatepass")) % buckets for t in names),
        dtype=np.int64,
        count=len(names),
    )
    return each[codes]


def spill(
    path: Path, anchors: tables.Anchors, anchors_path: Path, scratch: Path, rows: int
) -> tuple[list[Path], bool]:
    """Reads and checks the file block by block into bucket files in
    `scratch`; gives the bucket files that hold rows, and whether the log
    carries truth."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    size = os.path.getsize(path)
    count = max(1, math.ceil(size / BUCKET_BYTES))
    writers: dict[int, Any] = {}
    truth: bool | None = None
    first = 0
    try:
        for frame in blocks(path, rows):
            if truth is None:
                tables.require_columns(frame.columns, path, tables.RANGE_COLUMNS, "ranges")
                truth = any(c in frame.columns for c in tables.TRUTH_COLUMNS)
                if truth:
                    tables.require_columns(
                        frame.columns, path, tables.TRUTH_COLUMNS, "ranges (with true positions)"
                    )
            n = len(frame)
            origin = tables.Origin([path], None, np.arange(first, first + n, dtype=np.int64))
            frame = frame.reset_index(drop=True)
            checked = tables.check_ranges(frame, origin, anchors, anchors_path)
            columns = {
                "row": origin.row,
                "time": checked.time,
                "tag": pa.array(list(checked.tag), pa.string()),
                "anchor": checked.anchor,
                "range": checked.range,
            }
            if checked.truth is not None:
                columns["true_x"], columns["true_y"] = checked.truth[:, 0], checked.truth[:, 1]
            table = pa.table(columns)
            where = bucket_of(checked.tag, count)
            for b in np.unique(where):
                part = table.take(pa.array(np.flatnonzero(where == b)))
                if b not in writers:
                    writers[b] = pq.ParquetWriter(scratch / f"bucket-{b:05d}.parquet", part.schema)
                writers[b].write_table(part)
            first += n
    except OSError as e:  # the scratch space full or gone
        raise tables.LogError(
            f"{scratch}: cannot write the file's buckets: {e.strerror or e}"
        ) from e
    finally:
        for writer in writers.values():
            writer.close()
    if truth is None:  # no block at all: a header and nothing else, or an empty file
        tables.read_ranges(path, anchors, anchors_path)  # names what is missing
        truth = False
    return [scratch / f"bucket-{b:05d}.parquet" for b in sorted(writers)], truth


def read_bucket(bucket: Path, path: Path, anchors: tables.Anchors, truth: bool) -> tables.Ranges:
    import pyarrow.parquet as pq

    # the tags as a dictionary, so that each row points at its tag's one
    # string instead of a string of its own: millions of small strings, once
    # freed, leave the process's heap fragmented and its size where it was
    frame = pq.read_table(bucket, partitioning=None, read_dictionary=["tag"]).to_pandas()
    tag = frame["tag"].array
    names = np.asarray(tag.categories, dtype=object)
    return tables.Ranges(
        frame["time"].to_numpy(np.float64),
        names[tag.codes],
        frame["anchor"].to_numpy(np.int64),
        frame["range"].to_numpy(np.float64),
        frame[["true_x", "true_y"]].to_numpy(np.float64) if truth else None,
        tables.Origin([path], None, frame["row"].to_numpy(np.int64)),
        anchors.names,
    )


def release() -> None:
    """Gives the memory that Arrow's pool keeps for reuse back to the
    system, so that the next bucket does not stack on this one's."""
    import pyarrow as pa

    pool = pa.default_memory_pool()
    if hasattr(pool, "release_unused"):
        pool.release_unused()
    trim = malloc_trim()
    if trim is not None:
        trim(0)


# glibc's mallopt parameter for the size from which a block is mapped on
# its own (and unmapped when freed), and the size used here
M_MMAP_THRESHOLD = -3
MAPPED_FROM = 1 << 20


def map_large_blocks() -> None:
    """Fixes glibc's threshold for mapping a block on its own at 1 MiB. By
    default it rises with each large block freed, after which a bucket's
    arrays come from the heap, and each bucket leaves the heap larger
    (measured: some 7 MiB per bucket); fixed, the arrays of a bucket are
    unmapped when freed. The setting is the process's, for the rest of its
    life; elsewhere than on glibc nothing is done."""
    import ctypes
    import ctypes.util

    try:
        mallopt = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6").mallopt
    except (OSError, AttributeError):
        return
    mallopt(M_MMAP_THRESHOLD, MAPPED_FROM)


def malloc_trim() -> Any:
    """glibc's malloc_trim, which hands the heap's free pages back (the
    arrays of a bucket, once freed, stay in the heap otherwise); None
    elsewhere."""
    import ctypes
    import ctypes.util

    try:
        return ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6").malloc_trim
    except (OSError, AttributeError):
        return None


def first_fault(faults: Sequence[tuple[int, int, tables.LogError]]) -> tables.LogError | None:
    """The fault that the whole file would report: a conflict before a
    short epoch, then the earliest row."""
    return min(faults, key=lambda f: (f[0], f[1]))[2] if faults else None


def replay_blocks(
    anchors: tables.Anchors,
    anchors_path: Path,
    ranges_path: Path,
    runner: Any,
    *,
    output: Path | None,
    options: Options,
    rows: int | None = None,
) -> core.Result:
    import pyarrow as pa

    from . import core  # noqa: F811  (at run time: core imports this module)
    from .solver import checked_epochs, measured_part

    # Arrow's own pool keeps a freed bucket for reuse, and the next one adds
    # to it; the system's allocator hands it back (with release())
    pool = pa.default_memory_pool()
    pa.set_memory_pool(pa.system_memory_pool())
    map_large_blocks()
    scratch = Path(tempfile.mkdtemp(prefix="lvde-blocks-"))
    made: Path | None = None
    try:
        buckets, truth = spill(ranges_path, anchors, anchors_path, scratch, rows or BLOCK_ROWS)
        # every bucket checked before any is solved, so that the fault
        # reported is the whole file's first
        faults: list[tuple[int, int, tables.LogError]] = []
        total = 0
        for bucket in buckets:
            try:
                checked = epochs(
                    read_bucket(bucket, ranges_path, anchors, truth),
                    skip_short=options.skip_short,
                    duplicates=options.duplicates,
                )
            except tables.LogError as e:
                faults.append((e.kind, e.row, e))
                continue
            total += sum(w.fixes for w in checked.work)
            del checked
            release()
        fault = first_fault(faults)
        if fault is not None:
            raise fault
        tables_out: list[pd.DataFrame] = []
        errors: list[Any] = []
        # into a fixes dataset each bucket writes its own part, so that the
        # fixes are not held either
        made = tables.new_dataset(output) if core.is_dataset(output) else None
        parts: list[Part] = []  # each bucket's figures and sums, without its fixes
        written = 0  # parts of the fixes dataset
        with core.progress(total, options) as clock:
            for bucket in buckets:
                ep: Epochs = checked_epochs(
                    read_bucket(bucket, ranges_path, anchors, truth), anchors, options
                )
                fixes = sum(w.fixes for w in ep.work)
                if fixes == 0:
                    parts.append(
                        Part(
                            fixes=None,
                            errors=None,
                            fix_count=0,
                            skipped=ep.skipped,
                            tags=ep.tags,
                            duplicates=ep.duplicates,
                            heard=heard(ep, len(anchors.names)),
                        )
                    )
                    continue
                work = core.tasks(ep.work, fixes, runner, options)
                with clock.solving():
                    solved, bucket_sums, extra = core.solve_chunks(
                        runner,
                        anchors,
                        work,
                        [sum(w.fixes for w in c) for c in work],
                        clock.update,
                        options,
                    )
                part = measured_part(anchors, ep, solved, bucket_sums, extra)
                table = part.fixes
                assert table is not None  # made here
                if made is None:
                    tables_out.append(table)
                else:
                    tables.write_part(table, made / tables.PART.format(written))
                    written += 1
                    if truth:
                        errors.append(part.errors)
                parts.append(part._replace(fixes=None, errors=None))
                del ep, solved, table, part
                release()
        if total == 0:
            raise core.no_fix(ranges_path, sum(p.skipped for p in parts))
        if made is not None:
            assert output is not None
            tables.finish_dataset(made, output)
            made = None
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        pa.set_memory_pool(pool)
        if made is not None:
            tables.drop_dataset(made)
    result = None
    if not core.is_dataset(output):
        result = pd.concat(tables_out, ignore_index=True)
        del tables_out[:]
        result = result.sort_values(["time", "tag"], kind="stable", ignore_index=True)
        core.write_fixes(result, output)
        if truth:
            errors = [result["error"].to_numpy()]
    return core.gathered(
        anchors,
        parts,
        fixes=result,
        errors=np.concatenate(errors) if truth else None,
        seconds=clock.seconds,
        runner=runner,
        options=options,
    )
