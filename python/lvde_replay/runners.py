"""Three ways to run the same tasks: in this process, in a local process
pool, on a Dask cluster. A task is a function and its arguments, whole
tags' work; every runner hands the results back in task order, so the fixes
are the same to the bit whichever runs them."""

from __future__ import annotations

import asyncio
import concurrent.futures
import logging
import multiprocessing
import os
import pkgutil
import threading
import time
from collections.abc import Sequence
from typing import Any, Callable

from . import __version__

# Least fixes per task. A Dask task costs about 5 ms beyond its work on a
# local cluster (bench/replay_bench.py measures it), a fix about 0.6 ms: at
# 1000 fixes a task that overhead is about 1 % of the task.
DEFAULT_CHUNK = 1000
DEFAULT_TIMEOUT = 30.0  # seconds: connecting, waiting for workers
# Range rows per partition of a dataset, at most (a tag is never split):
# a worker solving such partitions peaked at 0.6 to 0.8 GB resident
# (bench/replay_bench.py), reading, checking and solving included.
PARTITION_ROWS = 1_000_000

Done = Callable[[int], None]  # told the size of each finished task
Task = tuple[Any, ...]  # arguments of the function run

# One thread for each native thread pool in the pool's workers: each worker
# solves on one core, and BLAS's own threads would fight the other workers'.
ONE_THREAD = {
    name: "1"
    for name in (
        "OPENBLAS_NUM_THREADS",
        "OMP_NUM_THREADS",
        "MKL_NUM_THREADS",
        "BLIS_NUM_THREADS",
        "VECLIB_MAXIMUM_THREADS",
        "NUMEXPR_NUM_THREADS",
    )
}


class MissingDependency(RuntimeError):
    pass


class ClusterError(RuntimeError):
    """The cluster or the pool cannot run the replay: the message says why,
    in one line."""


def largest_first(sizes: Sequence[int]) -> list[int]:
    """Submission order: the largest tasks start first, so that no long one
    is left running alone at the end."""
    return sorted(range(len(sizes)), key=lambda i: -sizes[i])


class Runner:
    """Runs tasks; a context manager that releases its workers."""

    name = "1 process"
    workers = 1

    def run(
        self, function: Callable[..., Any], tasks: Sequence[Task], sizes: Sequence[int], done: Done
    ) -> list[Any]:
        results = []
        for task, size in zip(tasks, sizes):
            results.append(function(*task))
            done(size)
        return results

    def close(self) -> None:
        pass

    def __enter__(self) -> Runner:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class PoolRunner(Runner):
    """A local process pool. Workers are forked from a server process that
    has imported the solver (forkserver), not from this process, whose
    threads (progress bar, Dask client) must not be forked. The server, and
    so every worker, starts with one thread per native thread pool unless
    the environment says otherwise."""

    def __init__(self, workers: int) -> None:
        self.workers = workers
        self.name = f"pool of {workers}"
        for name, value in ONE_THREAD.items():
            os.environ.setdefault(name, value)
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["lvde_replay.solver"])
        self.pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=context)
        self.finished = False
        # Started in a thread of its own: signal handlers run in the main
        # thread alone, so a SIGTERM's exception cannot cut the handshakes
        # that start the server and each worker in half, which would leave
        # a process that no one stops and that reports its broken start.
        self.stopping = threading.Event()
        failure: list[BaseException] = []
        starter = threading.Thread(target=self.start, args=(failure,), name="lvde pool start")
        starter.start()
        try:
            starter.join()
            if failure:
                raise failure[0]
        except BaseException:
            self.stopping.set()
            while starter.is_alive():  # ends within its deadline
                try:
                    starter.join()
                except KeyboardInterrupt:  # a second stop while it ends
                    pass
            self.close()
            raise

    def start(self, failure: list[BaseException]) -> None:
        """Every worker answers, so that solving is timed without start-up
        and no worker is still starting when the pool is stopped. Each answer
        takes a little while, so that one fast worker does not give them
        all; the pool starts one worker per submission while none is idle."""
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        pids: set[int] = set()
        try:
            while len(pids) < self.workers and not self.stopping.is_set():
                answers = [self.pool.submit(answer) for _ in range(self.workers)]
                for f in answers:
                    pids.add(f.result(timeout=max(0.0, deadline - time.monotonic())))
        except concurrent.futures.TimeoutError:
            failure.append(
                ClusterError(
                    f"{len(pids)} of the pool's {self.workers} workers started "
                    f"within {DEFAULT_TIMEOUT:g} s"
                )
            )
        except BaseException as e:
            failure.append(e)

    def run(
        self, function: Callable[..., Any], tasks: Sequence[Task], sizes: Sequence[int], done: Done
    ) -> list[Any]:
        futures: list[Any] = [None] * len(tasks)
        for i in largest_first(sizes):
            futures[i] = self.pool.submit(function, *tasks[i])
        size = {f: s for f, s in zip(futures, sizes)}
        for f in concurrent.futures.as_completed(futures):
            f.result()  # the first failure ends the replay
            done(size[f])
        self.finished = True
        return [f.result() for f in futures]

    def close(self) -> None:
        if not self.finished:
            # interrupted or failed: the running tasks end now, which the
            # executor offers no public way to do
            for process in list(getattr(self.pool, "_processes", {}).values()):
                process.terminate()
        self.pool.shutdown(wait=True, cancel_futures=True)


def answer() -> int:
    """This worker's process id, after 10 ms."""
    time.sleep(0.01)
    return os.getpid()


INSTALL_DASK = (
    "the Dask runner needs Dask's distributed scheduler, which is not installed: "
    "pip install 'lv_debug_engine[dask]'"
)


def import_distributed() -> Any:
    try:
        import distributed
    except ImportError:
        raise MissingDependency(INSTALL_DASK) from None
    return distributed


class DaskRunner(Runner):
    """A Dask cluster: the one at `scheduler`, or, without it, a local one of
    `workers` single-threaded worker processes on 127.0.0.1, started here
    and stopped by close(). Every worker must have this package installed,
    at this version; nothing is uploaded. Waiting is bounded by `timeout`:
    for the scheduler, for a first worker, and for any worker while none is
    left."""

    def __init__(
        self, scheduler: str | None = None, workers: int = 1, timeout: float = DEFAULT_TIMEOUT
    ) -> None:
        distributed = import_distributed()
        self.distributed = distributed
        self.timeout = timeout
        self.cluster = None
        self.client = None
        self.futures: list[Any] = []
        try:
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
                self.client = connect(distributed, scheduler, timeout)
            self.where = f"the scheduler at {scheduler}" if scheduler else "the local cluster"
            self.wait_for_workers()
            self.check_workers()
        except BaseException:
            self.close()
            raise
        self.workers = len(self.client.nthreads())
        self.name = (
            f"Dask at {scheduler}" if scheduler else "local Dask cluster"
        ) + f" of {self.workers}"

    def wait_for_workers(self) -> None:
        try:
            self.client.wait_for_workers(1, timeout=self.timeout)
        except (asyncio.TimeoutError, TimeoutError, OSError):  # not one class before 3.11
            raise ClusterError(
                f"no worker joined {self.where} within {self.timeout:g} s (--timeout)"
            ) from None

    def check_workers(self) -> None:
        """Every worker imports this package and the module, at this
        version, before any task is sent."""
        for address in sorted(self.client.nthreads()):
            try:
                version = self.client.run(
                    pkgutil.resolve_name, "lvde_replay:__version__", workers=[address]
                )[address]
            except Exception as e:  # the worker's own error, raised here
                raise ClusterError(
                    f"worker {address} of {self.where} cannot import lvde_replay "
                    f"({type(e).__name__}: {e}); install "
                    f"'lv_debug_engine[dask]=={__version__}' on every worker"
                ) from None
            if version != __version__:
                raise ClusterError(
                    f"worker {address} of {self.where} has lv_debug_engine {version}, "
                    f"this replay {__version__}; install the same version on every worker"
                )

    def run(
        self, function: Callable[..., Any], tasks: Sequence[Task], sizes: Sequence[int], done: Done
    ) -> list[Any]:
        distributed = self.distributed
        futures: list[Any] = [None] * len(tasks)
        for i in largest_first(sizes):
            futures[i] = self.client.submit(function, *tasks[i], pure=False)
        self.futures = futures
        size = {f.key: s for f, s in zip(futures, sizes)}
        pending = set(futures)
        alone_since: float | None = None
        while pending:
            try:
                finished, pending = distributed.wait(
                    pending, timeout=1.0, return_when="FIRST_COMPLETED"
                )
            except (asyncio.TimeoutError, TimeoutError):  # none finished within the second
                finished = set()
            for f in finished:
                try:
                    f.result()
                except distributed.KilledWorker as e:
                    raise ClusterError(
                        f"a task was lost with the workers that ran it ({e}); see the workers' logs"
                    ) from None
                except ImportError as e:  # on a worker that joined after the check
                    raise ClusterError(
                        f"a worker of {self.where} cannot import what the replay needs "
                        f"({type(e).__name__}: {e}); install "
                        f"'lv_debug_engine[dask]=={__version__}' on every worker"
                    ) from None
                done(size[f.key])
            if pending:
                if self.client.nthreads():
                    alone_since = None
                elif alone_since is None:
                    alone_since = time.monotonic()
                elif time.monotonic() - alone_since > self.timeout:
                    raise ClusterError(
                        f"every worker of {self.where} is gone and none came back within "
                        f"{self.timeout:g} s (--timeout)"
                    )
        results = self.client.gather(futures)
        self.client.cancel(futures)
        self.futures = []
        return list(results)

    def close(self) -> None:
        if self.client is not None:
            if self.futures:
                self.client.cancel(self.futures)
            self.client.close(timeout=self.timeout)
        if self.cluster is not None:
            self.cluster.close(timeout=self.timeout)


def connect(distributed: Any, scheduler: str, timeout: float) -> Any:
    try:
        return distributed.Client(scheduler, timeout=timeout)
    except (OSError, asyncio.TimeoutError, TimeoutError) as e:
        raise ClusterError(
            f"cannot reach the scheduler at {scheduler} within {timeout:g} s (--timeout): "
            f"{' '.join(str(e).split())}"
        ) from None
    except (ValueError, TypeError) as e:
        raise ClusterError(f"{scheduler}: not a scheduler address ({e})") from None


def make_runner(
    workers: int | None = None,
    scheduler: str | None = None,
    dask_workers: int | None = None,
    timeout: float = DEFAULT_TIMEOUT,
) -> Runner:
    if scheduler is not None or dask_workers is not None:
        return DaskRunner(scheduler, dask_workers or 1, timeout)
    if workers is not None:
        return PoolRunner(workers)
    return Runner()
