"""The loop that a loader's worker process runs.

Each worker reads tasks ``(send index, sampler output)`` from its own index
queue, fetches and collates the batch and puts ``(send index, batch)`` on the
shared result queue. A failure is sent as an ``ExceptionWrapper`` in place of
the batch; the end of a stream dataset's replica as an
``_IterableDatasetStopIteration``. ``None`` on the index queue stops the
worker. Everything here is importable by name, so the loop also runs under
the "spawn" start method.
"""

import ctypes
import os
import queue
import random
import sys
from dataclasses import dataclass

import numpy as np

from pytorvane.data.utils import MP_STATUS_CHECK_INTERVAL, ExceptionWrapper

__all__ = ["get_worker_info", "WorkerInfo"]


@dataclass(frozen=True)
class WorkerInfo:
    """Who this worker is: a stream dataset reads it to split its samples
    between the workers (each worker iterates its own copy of the dataset)."""

    id: int
    num_workers: int
    seed: int
    dataset: object


_worker_info = None


def get_worker_info():
    """The ``WorkerInfo`` of this worker process, or None in the main process."""
    return _worker_info


class _IterableDatasetStopIteration:
    """Result sent by a worker whose replica of a stream dataset is exhausted."""

    def __init__(self, worker_id):
        self.worker_id = worker_id


class _ResumeIteration:
    """Marker that starts a new pass of persistent workers; sent back as the
    acknowledgement once every earlier result is on the result queue."""

    def __init__(self, seed=None):
        self.seed = seed


class _ManagerWatchdog:
    """Tells whether the process that started this worker is still alive."""

    def __init__(self):
        self.manager_pid = os.getppid()
        self.manager_dead = False

    def is_alive(self):
        if not self.manager_dead:
            self.manager_dead = os.getppid() != self.manager_pid
        return not self.manager_dead


def _openmp_runtimes():
    """Paths of the OpenMP runtimes loaded in this process (the core's and torch's)."""
    try:
        with open("/proc/self/maps") as maps:
            return sorted({line.split()[-1] for line in maps if "libgomp" in line and "/" in line})
    except OSError:
        return ["libgomp.so.1"]


def _run_single_threaded():
    """Workers run side by side, so each keeps its numeric libraries (the
    core's pool, torch, OpenMP) on one thread. This also keeps a forked worker
    away from the OpenMP thread pool its parent may have used: that pool does
    not exist in the child, and a parallel region waiting for it would hang."""
    core = sys.modules.get("pytorvane._core")
    if core is not None:
        core.set_num_threads(1)
    torch = sys.modules.get("torch")
    if torch is not None:
        torch.set_num_threads(1)
    for path in _openmp_runtimes():
        try:
            ctypes.CDLL(path).omp_set_num_threads(1)
        except (OSError, AttributeError):
            pass


def _seed_generators(seed):
    random.seed(seed)
    np.random.seed(seed % (1 << 32))


def _worker_loop(dataset_kind, dataset, index_queue, data_queue, done_event, auto_collation, collate_fn,
                 drop_last, base_seed, init_fn, worker_id, num_workers, persistent_workers, shared_seed):
    # The loader module imports this one; its kind table is read here, at run time.
    from pytorvane.data.batchfeed import _DatasetKind

    global _worker_info
    try:
        _run_single_threaded()
        seed = base_seed + worker_id
        _seed_generators(seed)
        _worker_info = WorkerInfo(id=worker_id, num_workers=num_workers, seed=seed, dataset=dataset)
        where = "in BatchFeed worker process {}".format(worker_id)

        def make_fetcher():
            return _DatasetKind.create_fetcher(dataset_kind, dataset, auto_collation, collate_fn, drop_last)

        init_exception = None
        fetcher = None
        try:
            if init_fn is not None:
                init_fn(worker_id)
            fetcher = make_fetcher()
        except Exception:
            init_exception = ExceptionWrapper(where=where)

        iteration_end = False
        watchdog = _ManagerWatchdog()
        while watchdog.is_alive():
            try:
                r = index_queue.get(timeout=MP_STATUS_CHECK_INTERVAL)
            except queue.Empty:
                continue
            if isinstance(r, _ResumeIteration):
                # Earlier results are already on the queue: acknowledge, then
                # start a fresh pass (a stream dataset is iterated anew).
                data_queue.put((r, None))
                iteration_end = False
                if dataset_kind == _DatasetKind.Iterable and init_exception is None:
                    try:
                        fetcher = make_fetcher()
                    except Exception:
                        init_exception = ExceptionWrapper(where=where)
                continue
            if r is None:
                break
            if done_event.is_set() or iteration_end:
                continue  # shutting down, or nothing left to fetch: wait for the stop marker
            idx, index = r
            if init_exception is not None:
                data = init_exception
                init_exception = None
            else:
                try:
                    data = fetcher.fetch(index)
                except Exception as e:
                    if isinstance(e, StopIteration) and dataset_kind == _DatasetKind.Iterable:
                        data = _IterableDatasetStopIteration(worker_id)
                        iteration_end = True
                    else:
                        data = ExceptionWrapper(where=where)
            data_queue.put((idx, data))
            del data, idx, index, r  # release the batch before waiting for the next task
    except KeyboardInterrupt:
        pass  # the main process reports the interruption
    if done_event.is_set():
        data_queue.cancel_join_thread()
        data_queue.close()
