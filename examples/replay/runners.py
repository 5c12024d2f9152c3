"""Three ways to solve the same chunks of tags: in this process, in a local
process pool, on a Dask cluster. Each runs `solver.solve_tags` on whole
chunks and hands the results back in chunk order, so the fixes are the
same to the bit whichever runs them."""

from __future__ import annotations

import concurrent.futures
import logging
import multiprocessing
import os
import tempfile
import zipfile
from collections.abc import Sequence
from pathlib import Path
from typing import Any, Callable

import numpy as np

from .solver import Solved, TagWork, solve_tags

# Least fixes per task. A Dask task costs about 5 ms beyond its work on a
# local cluster (bench/replay_bench.py measures it), a fix about 0.6 ms: at
# 1000 fixes a task that overhead is about 1 % of the task.
DEFAULT_CHUNK = 1000

Chunk = list[TagWork]
Done = Callable[[int], None]  # told the number of fixes of each finished chunk

INSTALL_DASK = (
    "the Dask runner needs Dask's distributed scheduler, which is not installed: "
    "pip install 'dask[distributed]' (in a clone of this project: "
    "pip install '.[dask]')"
)


class Runner:
    """Solves chunks; a context manager that releases its workers."""

    name = "1 process"
    workers = 1

    def solve(
        self, anchor_xyz: np.ndarray, chunks: Sequence[Chunk], done: Done
    ) -> list[list[Solved]]:
        results = []
        for chunk in chunks:
            results.append(solve_tags(anchor_xyz, chunk))
            done(fixes(chunk))
        return results

    def close(self) -> None:
        pass

    def __enter__(self) -> Runner:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def fixes(chunk: Chunk) -> int:
    return sum(w.fixes for w in chunk)


def largest_first(chunks: Sequence[Chunk]) -> list[int]:
    """Submission order: the longest chunks start first, so that no long one
    is left running alone at the end."""
    return sorted(range(len(chunks)), key=lambda i: -fixes(chunks[i]))


class PoolRunner(Runner):
    """A local process pool. Workers are forked from a server process that
    has imported the solver (forkserver), not from this process, whose
    threads (progress bar, Dask client) must not be forked."""

    def __init__(self, workers: int) -> None:
        self.workers = workers
        self.name = f"pool of {workers}"
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["replay.solver"])
        self.pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=context)
        # every worker started now (the pool starts one per submission while
        # none is idle), so that solving is timed without start-up
        for started in [self.pool.submit(os.getpid) for _ in range(workers)]:
            started.result()

    def solve(
        self, anchor_xyz: np.ndarray, chunks: Sequence[Chunk], done: Done
    ) -> list[list[Solved]]:
        futures: list[Any] = [None] * len(chunks)
        for i in largest_first(chunks):
            futures[i] = self.pool.submit(solve_tags, anchor_xyz, chunks[i])
        size = {f: fixes(c) for f, c in zip(futures, chunks)}
        for f in concurrent.futures.as_completed(futures):
            f.result()  # the first failure ends the replay
            done(size[f])
        return [f.result() for f in futures]

    def close(self) -> None:
        self.pool.shutdown(wait=True, cancel_futures=True)


class MissingDependency(RuntimeError):
    pass


def import_distributed() -> Any:
    try:
        import distributed
    except ImportError:
        raise MissingDependency(INSTALL_DASK) from None
    return distributed


class DaskRunner(Runner):
    """A Dask cluster: the one at `scheduler`, or, without it, a local one of
    `workers` single-threaded worker processes on 127.0.0.1, started here
    and stopped by close()."""

    def __init__(
        self, scheduler: str | None = None, workers: int = 1, timeout: float = 60.0
    ) -> None:
        distributed = import_distributed()
        self.distributed = distributed
        self.cluster = None
        if scheduler is None:
            self.cluster = distributed.LocalCluster(
                n_workers=workers,
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                dashboard_address="127.0.0.1:0",
                silence_logs=logging.CRITICAL,
                timeout=timeout,
            )
            self.client = distributed.Client(self.cluster, timeout=timeout)
        else:
            self.client = distributed.Client(scheduler, timeout=timeout)
            upload_package(self.client)
        self.workers = len(self.client.scheduler_info()["workers"])
        self.name = (
            f"Dask at {scheduler}" if scheduler else "local Dask cluster"
        ) + f" of {self.workers}"

    def solve(
        self, anchor_xyz: np.ndarray, chunks: Sequence[Chunk], done: Done
    ) -> list[list[Solved]]:
        futures: list[Any] = [None] * len(chunks)
        for i in largest_first(chunks):
            futures[i] = self.client.submit(solve_tags, anchor_xyz, chunks[i], pure=False)
        size = {f.key: fixes(c) for f, c in zip(futures, chunks)}
        for f in self.distributed.as_completed(futures):
            f.result()
            done(size[f.key])
        results = self.client.gather(futures)
        self.client.cancel(futures)
        return list(results)

    def close(self) -> None:
        self.client.close()
        if self.cluster is not None:
            self.cluster.close()


def upload_package(client: Any) -> None:
    """Sends this package to the workers of a cluster that was started
    elsewhere (they need lv_debug_engine, NumPy, SciPy and pandas installed)."""
    package = Path(__file__).resolve().parent
    with tempfile.TemporaryDirectory() as directory:
        archive = Path(directory) / "replay.zip"
        with zipfile.ZipFile(archive, "w") as z:
            for source in sorted(package.glob("*.py")):
                z.write(source, f"replay/{source.name}")
        client.upload_file(str(archive))


def make_runner(
    workers: int | None = None, scheduler: str | None = None, dask_workers: int | None = None
) -> Runner:
    if scheduler is not None or dask_workers is not None:
        return DaskRunner(scheduler, dask_workers or 1)
    if workers is not None:
        return PoolRunner(workers)
    return Runner()
