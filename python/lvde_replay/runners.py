"""Four ways to run the same tasks: in this process, on threads of it (on a
free-threaded interpreter), in a local process pool, on a Dask cluster. A
task is a function and its arguments, whole tags' work; every runner hands
the results back in task order, so the fixes are the same to the bit
whichever runs them."""

from __future__ import annotations

import asyncio
import concurrent.futures
import concurrent.futures.process
import logging
import math
import multiprocessing
import os
import pkgutil
import platform
import signal
import statistics
import sys
import threading
import time
from collections.abc import Sequence
from typing import Any, Callable

from . import __version__

# Least fixes per task, by default. A Dask task costs about 5 ms beyond its
# work on a local cluster (bench/replay_bench.py measures it): at 1000 fixes
# a task, that is about 1 % of the task where a fix takes half a
# millisecond. The pool measures both costs as it starts instead (measure())
# and takes the least task whose own cost is OVERHEAD_SHARE of its fixes'.
DEFAULT_CHUNK = 1000
OVERHEAD_SHARE = 0.01
# The pool's measurement: PROBE_TASKS tasks one after another, each solving
# PROBE_FIXES fixes; the medians of their costs count.
PROBE_TASKS = 5
PROBE_FIXES = 20
# The largest task against the least on a pool or Dask: tasks shrink from
# `most` to `least` towards the end of the work (guided()).
SPREAD = 16
DEFAULT_TIMEOUT = 30.0  # seconds: connecting, waiting for workers
# Range rows per partition of a dataset, at most (a tag is never split):
# a worker solving such partitions peaked at 0.6 to 0.8 GB resident
# (bench/replay_bench.py), reading, checking and solving included.
PARTITION_ROWS = 1_000_000

Done = Callable[[int], None]  # told the size of each finished task
Task = tuple[Any, ...]  # arguments of the function run

# The native thread pools that the pool's server limits to one thread each
# (lvde_replay.pool_server), for every worker, unless the environment sets
# them.
ONE_THREAD = (
    "OPENBLAS_NUM_THREADS",
    "OMP_NUM_THREADS",
    "MKL_NUM_THREADS",
    "BLIS_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS",
    "NUMEXPR_NUM_THREADS",
)


class MissingDependency(RuntimeError):
    pass


class ClusterError(RuntimeError):
    """The cluster or the pool cannot run the replay: the message says why,
    in one line."""


def largest_first(sizes: Sequence[int]) -> list[int]:
    """Submission order: the largest tasks start first, so that no long one
    is left running alone at the end."""
    return sorted(range(len(sizes)), key=lambda i: -sizes[i])


def guided(sizes: Sequence[int], workers: int, least: int, most: int) -> list[int]:
    """Where consecutive items of `sizes` (whole tags) are cut into tasks
    for `workers`: the end of each task. A task takes items until it holds
    max(least, min(most, left / (2 x workers))), `left` being what is not
    yet handed out, and never more than `most` unless one item alone has
    more: large tasks while much is left, smaller ones towards the end
    (guided self-scheduling). The runners start the largest first and give
    each worker the next as it is done, so the small ones fill in at the
    end and the workers finish close together."""
    ends: list[int] = []
    left = sum(sizes)
    size = 0
    for i, item in enumerate(sizes):
        if size and size + item > most:
            ends.append(i)
            left -= size
            size = 0
        size += item
        if size >= max(least, min(most, left // (2 * workers))):
            ends.append(i + 1)
            left -= size
            size = 0
    if size:
        ends.append(len(sizes))
    return ends


class Runner:
    """Runs tasks; a context manager that releases its workers."""

    name = "1 process"
    workers = 1
    chunk = DEFAULT_CHUNK  # least fixes per task, by default
    # the largest task against the least (guided()); in one process all are
    # of the least size, so that the progress bar moves
    spread = 1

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
    so every worker, runs one thread per native thread pool unless the
    environment says otherwise (lvde_replay.pool_server); this process's
    environment is left as it is."""

    spread = SPREAD

    def __init__(self, workers: int) -> None:
        self.workers = workers
        self.name = f"pool of {workers}"
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["lvde_replay.pool_server"])
        self.pool = concurrent.futures.ProcessPoolExecutor(
            workers, mp_context=context, initializer=follow, initargs=(os.getpid(),)
        )
        self.inside = ExecutorInternals(self.pool)
        self.finished = False
        self.processes: list[Any] = []  # the workers, once all have started
        # Started in a thread of its own: signal handlers run in the main
        # thread alone, so a SIGTERM's exception cannot cut the handshakes
        # that start the server and each worker in half, which would leave
        # a process that no one stops and that reports its broken start.
        self.stopping = threading.Event()
        # Set when start() has ended, however it ended. Waited for instead of
        # the thread itself: before 3.11 a join that a signal's exception
        # interrupts can leave the thread marked as ended while it still runs.
        self.start_ended = threading.Event()
        failure: list[BaseException] = []
        starter = threading.Thread(target=self.start, args=(failure,), name="lvde pool start")
        starter.start()
        try:
            self.start_ended.wait()
            if failure:
                raise failure[0]
        except BaseException:
            self.stopping.set()
            while not self.start_ended.is_set():  # ends within its deadline
                try:
                    self.start_ended.wait()
                except KeyboardInterrupt:  # a second stop while it ends
                    pass
            self.close()
            raise

    def start(self, failure: list[BaseException]) -> None:
        """Every worker answers, so that solving is timed without start-up
        and no worker is still starting when the pool is stopped. Each answer
        takes a little while, so that one fast worker does not give them
        all; the pool starts one worker per submission while none is idle."""
        try:
            self.start_workers(failure)
        finally:
            self.start_ended.set()

    def start_workers(self, failure: list[BaseException]) -> None:
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        pids: set[int] = set()
        try:
            while len(pids) < self.workers and not self.stopping.is_set():
                answers = [self.pool.submit(answer) for _ in range(self.workers)]
                for f in answers:
                    pids.add(f.result(timeout=max(0.0, deadline - time.monotonic())))
            if not self.stopping.is_set():
                self.chunk = measure(self.pool, deadline)
        except concurrent.futures.TimeoutError:
            failure.append(
                ClusterError(
                    f"{len(pids)} of the pool's {self.workers} workers started "
                    f"within {DEFAULT_TIMEOUT:g} s"
                )
            )
        except concurrent.futures.process.BrokenProcessPool:
            self.processes = self.inside.processes()
            failure.append(ClusterError(self.lost("started")))
        except BaseException as e:
            failure.append(e)
        # which workers there are, to say which one ends while the pool runs
        self.processes = self.inside.processes()

    def run(
        self, function: Callable[..., Any], tasks: Sequence[Task], sizes: Sequence[int], done: Done
    ) -> list[Any]:
        # A worker can be lost while the tasks are still being handed out
        # (submit() then refuses the next one) as well as later.
        try:
            results = run_on(self.pool, function, tasks, sizes, done)
        except concurrent.futures.process.BrokenProcessPool:
            raise ClusterError(self.lost()) from None
        self.finished = True
        return results

    def lost(self, doing: str = "solved") -> str:
        """Which of the workers ended, and how, as far as the system says,
        while the pool `doing` (started, solved)."""
        # The executor's own thread stops the rest and waits for every
        # worker: it ends first, since two threads that wait for the same
        # worker of a forkserver can both see it end, and the one that reads
        # second takes its exit status for 255. Before 3.12 it can be stuck
        # before it waits for them (see ExecutorInternals.unblock_feeder(),
        # which close() calls later: calling it now would close the pipe
        # while that thread may be closing it too); then this thread alone
        # waits for them.
        manager = self.inside.manager()
        if manager is not None:
            manager.join(timeout=5.0)
        ends = []
        for process in self.processes:
            if manager is None or manager.is_alive():
                process.join(timeout=1.0)  # the pool has already stopped the rest
            code = process.exitcode
            if code is not None and code < 0:
                try:
                    how = signal.Signals(-code).name
                except ValueError:
                    how = f"signal {-code}"
                ends.append((how, process.pid))
        # the pool ends the rest by SIGTERM itself once one is lost
        ends = [e for e in ends if e[0] != "SIGTERM"] or ends
        which = f" (ended: {', '.join(f'{pid} by {how}' for how, pid in ends)})" if ends else ""
        return (
            f"the {self.name} lost a worker while it {doing}{which}: killed, or short of "
            "memory (see the system's log); no fix was written"
        )

    def close(self) -> None:
        if not self.finished:
            # interrupted or failed: the running tasks end now
            for process in self.inside.processes():
                process.terminate()
            self.inside.unblock_feeder()
        self.pool.shutdown(wait=True, cancel_futures=True)


class ExecutorInternals:
    """What the pool needs of a ProcessPoolExecutor that the executor offers
    no public way to have: its worker processes (to end the running tasks
    at once, and to say which worker was lost and how), the thread that
    manages them, and, before 3.12, this process's end of the pipe that
    feeds them. The only place that reads the executor's private
    attributes, as CPython 3.9 to 3.14 name them in
    Lib/concurrent/futures/process.py (`_processes`,
    `_executor_manager_thread`, `_call_queue`) and
    Lib/multiprocessing/queues.py (a queue's `_reader`); each answer is
    empty where they are missing, and tests/test_replay.py fails on an
    interpreter that no longer has them as read here."""

    def __init__(self, pool: concurrent.futures.ProcessPoolExecutor) -> None:
        self.pool = pool

    def processes(self) -> list[Any]:
        """The worker processes (multiprocessing's), once started; none
        after the executor's shutdown."""
        return list((getattr(self.pool, "_processes", None) or {}).values())

    def manager(self) -> threading.Thread | None:
        """The executor's own thread that hands out the tasks, collects
        the results and, on a loss, stops and waits for the workers (None
        before the first task)."""
        thread: threading.Thread | None = getattr(self.pool, "_executor_manager_thread", None)
        return thread

    def unblock_feeder(self) -> None:
        """Before 3.12 the executor's clean-up after a stop or a lost worker
        waits for the thread that feeds the workers their tasks, which can
        be stuck writing into the pipe that no live worker reads; closing
        this process's end of it, which nothing here reads, makes that
        write fail and lets the thread end (3.12 closes it itself)."""
        tasks = getattr(self.pool, "_call_queue", None)
        if sys.version_info < (3, 12) and tasks is not None:
            tasks._reader.close()


def lock_is_on() -> bool:
    """Whether this interpreter runs Python code one thread at a time: any
    build with the interpreter lock, and a free-threaded one that has turned
    it on (PYTHON_GIL=1, or a module loaded that needs it)."""
    is_enabled = getattr(sys, "_is_gil_enabled", None)
    return is_enabled is None or bool(is_enabled())


class ThreadRunner(Runner):
    """Threads of this process, on a free-threaded interpreter with the lock
    off: the tasks share the process's memory (the anchors, the module)
    rather than each worker holding its own copy, and every task solves on
    an engine of its own. Refused where the lock is on, which would run the
    threads one at a time."""

    spread = SPREAD

    def __init__(self, threads: int) -> None:
        if lock_is_on():
            raise ClusterError(
                "--threads needs a free-threaded Python with the interpreter lock off "
                f"(this Python {platform_version()} runs with it on); use --workers N"
            )
        self.workers = threads
        self.name = f"{threads} threads"
        self.pool = concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix="lvde")
        self.finished = False
        self.chunk = measure(self.pool, time.monotonic() + DEFAULT_TIMEOUT)

    def run(
        self, function: Callable[..., Any], tasks: Sequence[Task], sizes: Sequence[int], done: Done
    ) -> list[Any]:
        results = run_on(self.pool, function, tasks, sizes, done)
        self.finished = True
        return results

    def close(self) -> None:
        # interrupted or failed: the tasks not yet started are dropped, the
        # running ones end with their task
        self.pool.shutdown(wait=True, cancel_futures=not self.finished)


def platform_version() -> str:
    """This interpreter's version, with "t" for a free-threaded build."""
    import sysconfig

    free = "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
    return "%d.%d%s" % (*sys.version_info[:2], free)


def deciding_versions() -> dict[str, str]:
    """The versions that decide the fixes to the bit, by name: the
    interpreter's, NumPy's, SciPy's and this package's."""
    import numpy
    import scipy

    return {
        "Python": platform.python_version()
        + getattr(sys, "abiflags", "")
        + ("" if sys.implementation.name == "cpython" else f" ({sys.implementation.name})"),
        "NumPy": numpy.__version__,
        "SciPy": scipy.__version__,
        "lv_debug_engine": __version__,
    }


def follow(command: int) -> None:
    """In each worker of the pool: ends the worker as soon as the command's
    process `command` is gone, however it ended (SIGKILL, the system's
    out-of-memory killer), instead of solving on for no one and then waiting
    on a queue that its own copy of the queue keeps open. The pool's server
    ends by itself then (multiprocessing's forkserver sees its pipe from the
    command close); a worker outliving it sees its parent change."""
    server = os.getppid()
    handle = None
    if hasattr(os, "pidfd_open"):
        try:
            handle = os.pidfd_open(command)  # readable once the process has ended
        except OSError:  # a kernel without pidfds (before Linux 5.3)
            handle = None
    threading.Thread(
        target=watch, args=(command, handle, server), name="lvde follow", daemon=True
    ).start()


def watch(command: int, handle: int | None, server: int) -> None:
    import select

    while True:
        if handle is not None:
            if select.select([handle], [], [], 0.5)[0]:
                os._exit(1)
        else:
            time.sleep(0.5)
        if os.getppid() != server:
            os._exit(1)


def run_on(
    pool: concurrent.futures.Executor,
    function: Callable[..., Any],
    tasks: Sequence[Task],
    sizes: Sequence[int],
    done: Done,
) -> list[Any]:
    """The results of `function` over `tasks` on `pool`, in the tasks'
    order: the largest submitted first, `done` told each task's size as it
    ends, the first failure raised."""
    futures: list[Any] = [None] * len(tasks)
    for i in largest_first(sizes):
        futures[i] = pool.submit(function, *tasks[i])
    size = {f: s for f, s in zip(futures, sizes)}
    for f in concurrent.futures.as_completed(futures):
        f.result()  # the first failure ends the replay
        done(size[f])
    return [f.result() for f in futures]


def answer() -> int:
    """This worker's process id, after 10 ms."""
    time.sleep(0.01)
    return os.getpid()


def measure(pool: concurrent.futures.Executor, deadline: float) -> int:
    """The least fixes per task on `pool`: from what a fix costs in one of
    its workers and what a task costs beyond its work (the round trip less
    the time the worker spent solving), as measured there, on this machine,
    now."""
    fix: list[float] = []
    overhead: list[float] = []
    for _ in range(PROBE_TASKS):
        began = time.perf_counter()
        inside = pool.submit(timed_fixes, PROBE_FIXES).result(
            timeout=max(0.0, deadline - time.monotonic())
        )
        overhead.append(max(0.0, time.perf_counter() - began - inside))
        fix.append(inside / PROBE_FIXES)
    return least_fixes(statistics.median(overhead), statistics.median(fix))


def least_fixes(overhead: float, fix: float) -> int:
    """The fewest fixes that make a task whose own cost, `overhead`
    seconds, is at most OVERHEAD_SHARE of the time its fixes take at `fix`
    seconds each."""
    if fix <= 0.0:
        return 1
    return max(1, math.ceil(overhead / (OVERHEAD_SHARE * fix)))


# A small fixed geometry for timed_fixes(): four anchors, the tag inside.
PROBE_ANCHORS = ((0.0, 0.0), (10.0, 0.0), (10.0, 8.0), (0.0, 8.0))
PROBE_RANGES = (5.0, 6.71, 7.81, 6.40)


def timed_fixes(fixes: int) -> float:
    """Seconds that `fixes` fixes take in this process, each solved as the
    replay solves them (from the last, the first from a fixed start)."""
    import lv_debug_engine as lde

    engine = lde.DebugPostionEngine(len(PROBE_ANCHORS))
    engine.set_anchor_positions([lde.Position(x, y, 0.0) for x, y in PROBE_ANCHORS])
    ranges = list(PROBE_RANGES)
    began = time.perf_counter()
    previous = lde.Position(5.0, 4.0, 0)
    for _ in range(fixes):
        previous = engine.compute_tag_position(ranges, previous)
    return time.perf_counter() - began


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


def quiet_logs() -> Callable[[], None]:
    """Dask logs through the handlers of its own "distributed" logger (which
    does not pass records on), among them the client's tracebacks as it tries
    to reach a scheduler whose link is lost. The runner says in one line what
    went wrong, so while it runs those handlers show critical records alone,
    as a local cluster's silence_logs does for its own lifetime. Returns what
    puts their levels back."""
    handlers = [
        h
        for h in logging.getLogger("distributed").handlers
        if isinstance(h, logging.StreamHandler) and h.level < logging.CRITICAL
    ]
    levels = [h.level for h in handlers]
    for h in handlers:
        h.setLevel(logging.CRITICAL)

    def restore() -> None:
        for h, level in zip(handlers, levels):
            h.setLevel(level)
        handlers.clear()

    return restore


class DaskRunner(Runner):
    """A Dask cluster: the one at `scheduler`, or, without it, a local one of
    `workers` single-threaded worker processes on 127.0.0.1, started here
    and stopped by close(). Every worker must have this package installed,
    at this version; nothing is uploaded. Waiting is bounded by `timeout`:
    for the scheduler, for a first worker, and for any worker while none is
    left."""

    spread = SPREAD

    def __init__(
        self, scheduler: str | None = None, workers: int = 1, timeout: float = DEFAULT_TIMEOUT
    ) -> None:
        distributed = import_distributed()
        self.distributed = distributed
        self.timeout = timeout
        self.cluster = None
        self.client = None
        self.futures: list[Any] = []
        self.lost = False  # the scheduler found not answering
        self.loud = quiet_logs()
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

    @property
    def live(self) -> Any:
        """The client, from its start in the constructor to close()."""
        assert self.client is not None
        return self.client

    def wait_for_workers(self) -> None:
        try:
            self.live.wait_for_workers(1, timeout=self.timeout)
        except (asyncio.TimeoutError, TimeoutError, OSError):  # not one class before 3.11
            raise ClusterError(
                f"no worker joined {self.where} within {self.timeout:g} s (--timeout)"
            ) from None

    def check_workers(self) -> None:
        """Every worker imports this package and the module, at this
        version, before any task is sent."""
        client = self.live
        for address in sorted(client.nthreads()):
            try:
                version = client.run(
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
        # what decides the fixes' bits beyond the package: the same on every
        # worker as here, or a mixed cluster would give a different answer
        # from one run to the next
        here = deciding_versions()
        try:
            theirs = client.run(deciding_versions)
        except Exception as e:  # a worker's own error (NumPy or SciPy missing), raised here
            raise ClusterError(
                f"a worker of {self.where} cannot report its versions of Python, NumPy and "
                f"SciPy ({type(e).__name__}: {' '.join(str(e).split())}); install "
                f"'lv_debug_engine[dask]=={__version__}' on every worker"
            ) from None
        for address in sorted(theirs):
            for name, version in theirs[address].items():
                if version != here.get(name):
                    raise ClusterError(
                        f"worker {address} of {self.where} runs {name} {version}, this "
                        f"replay {here.get(name)}; the fixes depend on it: run the same "
                        "Python, NumPy, SciPy and lv_debug_engine on every worker"
                    )

    def run(
        self, function: Callable[..., Any], tasks: Sequence[Task], sizes: Sequence[int], done: Done
    ) -> list[Any]:
        distributed, client = self.distributed, self.live
        futures: list[Any] = [None] * len(tasks)
        for i in largest_first(sizes):
            futures[i] = client.submit(function, *tasks[i], pure=False)
        self.futures = futures
        index = {f.key: i for i, f in enumerate(futures)}
        results: list[Any] = [None] * len(futures)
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
                    results[index[f.key]] = self.result_of(f)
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
                done(sizes[index[f.key]])
            if pending:
                if self.answering():
                    alone_since = None
                elif alone_since is None:
                    alone_since = time.monotonic()
                elif time.monotonic() - alone_since > self.timeout:
                    raise ClusterError(
                        f"every worker of {self.where} is gone and none came back within "
                        f"{self.timeout:g} s (--timeout)"
                    )
        client.cancel(futures)
        self.futures = []
        return results

    def result_of(self, future: Any) -> Any:
        """A finished task's result, fetched in turns of at most a second:
        Dask's own fetch waits for its connect timeout (30 s) where a link is
        lost, so between turns the scheduler is asked whether it answers
        (within the timeout), which says so in one line where it does not. A
        fetch that fails otherwise is raised, after the same question."""
        while True:
            try:
                return future.result(timeout=min(1.0, self.timeout))
            except (asyncio.TimeoutError, TimeoutError):  # not one class before 3.11
                self.answering()
            except OSError:
                self.answering()
                raise

    def answering(self) -> bool:
        """Whether the cluster has a worker; the question bounded by the
        timeout, so that a scheduler that no longer answers (its link down,
        no reset ever coming) ends the replay within it."""
        try:
            return bool(self.live.nthreads(callback_timeout=self.timeout))
        except (asyncio.TimeoutError, TimeoutError, OSError):
            self.lost = True
            raise ClusterError(
                f"{self.where} did not answer within {self.timeout:g} s (--timeout): "
                "the connection to it is lost"
            ) from None

    def close(self) -> None:
        if self.client is not None:
            # cancelling asks the scheduler, without a bound of its own (a
            # connection that is not answered waits for Dask's connect
            # timeout, 30 s): where it no longer answers, the futures are
            # left to it, which releases them when it finds the client gone
            if self.futures and not self.lost:
                self.client.cancel(self.futures)
            self.client.close(timeout=self.timeout)
        if self.cluster is not None:
            self.cluster.close(timeout=self.timeout)
        self.loud()


# The most that a scheduler's first message (its handshake) is taken to
# hold: it is a small dictionary; more is another kind of server.
HANDSHAKE_MOST = 1 << 20


def probe(scheduler: str, timeout: float) -> None:
    """Over TCP, a Dask scheduler speaks first: its handshake, a length in
    8 bytes, then that many bytes of frames. Dask's client waits for it
    without a time limit and takes any 8 bytes for a length, so another
    server at the address (a web server, the dashboard's port) is met here
    instead, within `timeout`. Other transports are left to the client."""
    import socket
    import struct

    from distributed.comm.addressing import parse_address, parse_host_port
    from distributed.protocol.utils import unpack_frames

    try:
        scheme, location = parse_address(scheduler)
        if scheme != "tcp":
            return
        host, port = parse_host_port(location)
    except (ValueError, TypeError) as e:
        raise ClusterError(f"{scheduler}: not a scheduler address ({e})") from None
    deadline = time.monotonic() + timeout

    def read(sock: socket.socket, n: int) -> bytes:
        data = b""
        while len(data) < n:
            sock.settimeout(max(0.001, deadline - time.monotonic()))
            more = sock.recv(n - len(data))
            if not more:
                raise ValueError("closed")
            data += more
        return data

    try:
        sock = socket.create_connection((host, port), timeout=timeout)
    except OSError as e:
        raise ClusterError(
            f"cannot reach the scheduler at {scheduler} within {timeout:g} s (--timeout): "
            f"{' '.join(str(e).split()) or type(e).__name__}"
        ) from None
    with sock:
        try:
            (size,) = struct.unpack("<Q", read(sock, 8))
            if not 8 <= size <= HANDSHAKE_MOST:
                raise ValueError(size)
            unpack_frames(read(sock, size), partial=True)
        except socket.timeout:
            raise ClusterError(
                f"{scheduler}: not a Dask scheduler: no handshake within {timeout:g} s (--timeout)"
            ) from None
        except (ValueError, struct.error, IndexError, OSError):
            raise ClusterError(
                f"{scheduler}: not a Dask scheduler: its first bytes are not a handshake"
            ) from None


def connect(distributed: Any, scheduler: str, timeout: float) -> Any:
    began = time.monotonic()
    probe(scheduler, timeout)
    try:
        return distributed.Client(scheduler, timeout=max(0.1, timeout - (time.monotonic() - began)))
    except (OSError, asyncio.TimeoutError, TimeoutError) as e:
        raise ClusterError(
            f"cannot reach the scheduler at {scheduler} within {timeout:g} s (--timeout): "
            f"{' '.join(str(e).split())}"
        ) from None
    except (ValueError, TypeError) as e:
        raise ClusterError(f"{scheduler}: not a scheduler address ({e})") from None


def make_runner(
    *,
    workers: int | None = None,
    scheduler: str | None = None,
    dask_workers: int | None = None,
    timeout: float = DEFAULT_TIMEOUT,
    threads: int | None = None,
) -> Runner:
    if scheduler is not None or dask_workers is not None:
        return DaskRunner(scheduler, dask_workers or 1, timeout)
    if threads is not None:
        return ThreadRunner(threads)
    if workers is not None:
        return PoolRunner(workers)
    return Runner()
