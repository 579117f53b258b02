"""``BatchFeed``: the loader a training loop iterates to receive batches.

The loader holds a dataset, a sampler (and over it a batch sampler that
groups indices into batches) and a collate function. Each ``iter()`` makes a
fresh iterator that does one pass: in the calling process when
``num_workers`` is 0, otherwise in worker processes that fetch and collate
batches in parallel; batches always arrive in the order the sampler drew
them.
"""

import contextlib
import itertools
import math
import multiprocessing
import os
import queue
import warnings
from typing import Any, Callable, Iterable, Optional, Union

from pytorvane.config import LOADER_WORKER_VARIABLE
from pytorvane.data import signal_handling
from pytorvane.data import utils as _utils
from pytorvane.data import worker
from pytorvane.data.collate import default_collate, default_convert
from pytorvane.data.data import Dataset, IterableDataset  # noqa: F401  (Dataset: the contract users subclass)
from pytorvane.data.fetch import _IterableDatasetFetcher, _MapDatasetFetcher
from pytorvane.data.sampler import BatchSampler, RandomSampler, Sampler, SequentialSampler
from pytorvane.data.utils import MP_STATUS_CHECK_INTERVAL, ExceptionWrapper
from pytorvane.utils._args import as_int, as_optional_int, wrong_type

__all__ = ["BatchFeed"]


class _DatasetKind:
    Map = 0
    Iterable = 1

    @staticmethod
    def create_fetcher(kind, dataset, auto_collation, collate_fn, drop_last):
        if kind == _DatasetKind.Map:
            return _MapDatasetFetcher(dataset, auto_collation, collate_fn, drop_last)
        return _IterableDatasetFetcher(dataset, auto_collation, collate_fn, drop_last)


class _InfiniteConstantSampler(Sampler):
    r"""Analogous to ``itertools.repeat(None, None)``.

    Used as the sampler for :class:`IterableDataset`: the stream itself decides
    when a pass ends.

    Args:
        data_source (Dataset): dataset to sample from
    """

    def __init__(self):
        super().__init__(None)

    def __iter__(self):
        while True:
            yield None


def _mp_context(context):
    """The ``multiprocessing`` context a loader's workers start in: the
    default one for None, the named start method for a text, else the context
    object given."""
    if context is None:
        return multiprocessing
    if isinstance(context, str):
        return multiprocessing.get_context(context)
    return context


@contextlib.contextmanager
def _marking_started_workers():
    """Every process started meanwhile carries the loader-worker mark in its
    environment (the process-wide one, which "spawn" and "forkserver"
    children start with), so that it never starts MPI; the mark is taken away
    again afterwards."""
    before = os.environ.get(LOADER_WORKER_VARIABLE)
    os.environ[LOADER_WORKER_VARIABLE] = str(os.getpid())
    try:
        yield
    finally:
        if before is None:
            del os.environ[LOADER_WORKER_VARIABLE]
        else:
            os.environ[LOADER_WORKER_VARIABLE] = before


class BatchFeed:
    """Iterates a dataset in batches.

    Args:
        dataset: a map-style ``Dataset`` (read by index) or an
            ``IterableDataset`` (read by iterating it).
        batch_size: samples per batch; None turns batching off.
        shuffle: draw the indices in a random order (map-style datasets).
        sampler: the index sampler to use instead of the default one.
        batch_sampler: a sampler of whole index batches; excludes
            ``batch_size``, ``shuffle``, ``sampler`` and ``drop_last``.
        seed: seed of the shuffling sampler and base seed of the workers.
        num_workers: worker processes; 0 loads in the calling process.
        prefetch_factor: batches in flight per worker (2 by default).
        collate_fn: merges the samples of one batch.
        drop_last: drop the last, incomplete batch.
        timeout: seconds to wait for a worker's batch (0: no limit).
        multiprocessing_context: start method name ("fork", "spawn",
            "forkserver") or context object of the workers; None keeps the
            default. "spawn" avoids forking a process whose thread pools are busy.
    """

    def __init__(self, dataset, batch_size: Optional[int] = 1, shuffle: Optional[bool] = None,
                 sampler: Union[Sampler, Iterable, None] = None,
                 batch_sampler: Union[Sampler, Iterable, None] = None, seed: int = None,
                 num_workers: int = 0, prefetch_factor: Optional[int] = None,
                 collate_fn: Optional[Callable] = None, drop_last: bool = False, timeout: float = 0,
                 multiprocessing_context=None):
        batch_size = as_optional_int(batch_size, "batch_size")
        seed = as_optional_int(seed, "seed")
        num_workers = as_int(num_workers, "num_workers")
        prefetch_factor = as_optional_int(prefetch_factor, "prefetch_factor")
        if shuffle is not None and type(shuffle) is not bool:
            raise wrong_type("shuffle", "bool", shuffle)

        if num_workers < 0:
            raise ValueError("num_workers option should be non-negative; "
                             "use num_workers=0 to disable multiprocessing.")
        if timeout < 0:
            raise ValueError("timeout option should be non-negative")
        if num_workers == 0 and prefetch_factor is not None:
            raise ValueError("prefetch_factor option could only be specified in multiprocessing."
                             "let num_workers > 0 to enable multiprocessing, otherwise set "
                             "prefetch_factor to None.")
        if num_workers > 0 and prefetch_factor is None:
            prefetch_factor = 2
        elif prefetch_factor is not None and prefetch_factor < 0:
            raise ValueError("prefetch_factor option should be non-negative")

        self.dataset = dataset
        self.batch_size = batch_size
        self.drop_last = drop_last
        self.num_workers = num_workers
        self.worker_init_fn = None
        shuffle = bool(shuffle)
        if isinstance(dataset, IterableDataset):
            self._dataset_kind = _DatasetKind.Iterable
        else:
            self._dataset_kind = _DatasetKind.Map
        self.timeout = timeout
        self.multiprocessing_context = multiprocessing_context

        if sampler is not None and shuffle:
            raise ValueError("sampler option is mutually exclusive with shuffle")
        if batch_sampler is not None:
            if batch_size != 1 or shuffle or sampler is not None or drop_last:
                raise ValueError("batch_sampler option is mutually exclusive with batch_size, "
                                 "shuffle, sampler, and drop_last")
            batch_size = None
            drop_last = False
        elif batch_size is None and drop_last:
            raise ValueError("batch_size=None option disables auto-batching and is mutually "
                             "exclusive with drop_last")

        if sampler is None:
            if self._dataset_kind == _DatasetKind.Iterable:
                sampler = _InfiniteConstantSampler()
            elif shuffle:
                sampler = RandomSampler(dataset, seed=seed)
            else:
                sampler = SequentialSampler(dataset)
        self.sampler = sampler
        if batch_size is not None and batch_sampler is None:
            batch_sampler = BatchSampler(sampler, batch_size, drop_last)
        self.batch_sampler = batch_sampler

        if collate_fn is None:
            collate_fn = default_collate if self._auto_collation else default_convert
        self.prefetch_factor = prefetch_factor
        self.collate_fn = collate_fn
        self.persistent_workers = False
        self.pin_memory = False
        self._IterableDataset_len_called = None
        self.seed = 42 if seed is None else seed
        self.check_worker_number_rationality()

    def _get_iterator(self):
        if self.num_workers == 0:
            return _SingleProcessBatchFeedIter(self)
        return _MultiProcessingBatchFeedIter(self)

    def __iter__(self):
        return self._get_iterator()

    @property
    def _auto_collation(self):
        return self.batch_sampler is not None

    @property
    def _index_sampler(self):
        # What one fetch receives: a list of indices per step when batching,
        # else a single index.
        return self.batch_sampler if self._auto_collation else self.sampler

    def __len__(self) -> int:
        if self._dataset_kind == _DatasetKind.Iterable:
            length = self._IterableDataset_len_called = len(self.dataset)
            if self.batch_size is not None:
                if self.drop_last:
                    length = length // self.batch_size
                else:
                    length = math.ceil(length / self.batch_size)
            return length
        return len(self._index_sampler)

    def check_worker_number_rationality(self):
        """Warn when more workers are asked for than the process may use CPUs."""

        def _create_warning_msg(num_worker_suggest, num_worker_created, cpuset_checked):
            if num_worker_suggest is not None:
                suggested = ("Our suggested max number of worker in current system is {}{}, which is "
                             "smaller than what this BatchFeed is going to create.").format(
                                 num_worker_suggest,
                                 "" if cpuset_checked else " (`cpuset` is not taken into account)")
            else:
                suggested = "BatchFeed is not able to compute a suggested max number of worker in current system."
            return ("This BatchFeed will create {} worker processes in total. {} Please be aware that "
                    "excessive worker creation might get BatchFeed running slow or even freeze, lower the "
                    "worker number to avoid potential slowness/freeze if necessary.").format(
                        num_worker_created, suggested)

        if not self.num_workers:
            return
        max_num_worker_suggest = None
        cpuset_checked = False
        if hasattr(os, "sched_getaffinity"):
            try:
                max_num_worker_suggest = len(os.sched_getaffinity(0))
                cpuset_checked = True
            except Exception:
                pass
        if max_num_worker_suggest is None:
            max_num_worker_suggest = os.cpu_count()
            if max_num_worker_suggest is None:
                warnings.warn(_create_warning_msg(None, self.num_workers, cpuset_checked))
                return
        if self.num_workers > max_num_worker_suggest:
            warnings.warn(_create_warning_msg(max_num_worker_suggest, self.num_workers, cpuset_checked))


def _get_distributed_settings():
    """(world size, rank) of the distributed run this process belongs to,
    (1, 0) outside one."""
    try:
        import mpi4py  # noqa: F401
    except Exception:
        return 1, 0
    # The distributed package loads MPI (and its probe) on first import.
    try:
        import pytorvane.distributed as dist
    except ModuleNotFoundError as e:
        if e.name != "pytorvane.distributed":
            raise
        return 1, 0  # built without the distributed package
    if dist.is_available() and dist.is_initialized():
        return dist.get_world_size(), dist.get_rank()
    return 1, 0


class _BaseBatchFeedIter:
    def __init__(self, loader: BatchFeed) -> None:
        self._dataset = loader.dataset
        self._shared_seed = None
        self._dataset_kind = loader._dataset_kind
        self._IterableDataset_len_called = loader._IterableDataset_len_called
        self._auto_collation = loader._auto_collation
        self._drop_last = loader.drop_last
        self._index_sampler = loader._index_sampler
        self._num_workers = loader.num_workers
        self._world_size, self._rank = _get_distributed_settings()
        self._pin_memory = loader.pin_memory
        self._timeout = loader.timeout
        self._collate_fn = loader.collate_fn
        self._sampler_iter = iter(self._index_sampler)
        self._base_seed = loader.seed
        self._persistent_workers = loader.persistent_workers
        self._num_yielded = 0

    def __iter__(self) -> "_BaseBatchFeedIter":
        return self

    def _reset(self, loader, first_iter=False):
        self._sampler_iter = iter(self._index_sampler)
        self._num_yielded = 0
        self._IterableDataset_len_called = loader._IterableDataset_len_called

    def _next_index(self):
        return next(self._sampler_iter)

    def _next_data(self):
        raise NotImplementedError

    def __next__(self) -> Any:
        data = self._next_data()
        self._num_yielded += 1
        if (self._dataset_kind == _DatasetKind.Iterable and self._IterableDataset_len_called is not None
                and self._num_yielded > self._IterableDataset_len_called):
            warn_msg = ("Length of IterableDataset {} was reported to be {} (when accessing len(batchfeed)), "
                        "but {} samples have been fetched. ").format(
                            self._dataset, self._IterableDataset_len_called, self._num_yielded)
            if self._num_workers > 0:
                warn_msg += ("For multiprocessing data-loading, this could be caused by not properly "
                             "configuring the IterableDataset replica at each worker.")
            warnings.warn(warn_msg)
        return data

    def __len__(self) -> int:
        return len(self._index_sampler)

    def __getstate__(self):
        raise NotImplementedError("{} cannot be pickled".format(self.__class__.__name__))


class _SingleProcessBatchFeedIter(_BaseBatchFeedIter):
    def __init__(self, loader):
        super().__init__(loader)
        assert self._timeout == 0
        assert self._num_workers == 0
        self._dataset_fetcher = _DatasetKind.create_fetcher(
            self._dataset_kind, self._dataset, self._auto_collation, self._collate_fn, self._drop_last)

    def _next_data(self):
        index = self._next_index()
        return self._dataset_fetcher.fetch(index)


class _MultiProcessingBatchFeedIter(_BaseBatchFeedIter):
    """Iterates once over the BatchFeed's dataset, as specified by the sampler"""

    def __init__(self, loader):
        super().__init__(loader)
        self._prefetch_factor = loader.prefetch_factor
        assert self._num_workers > 0
        assert self._prefetch_factor > 0

        context = _mp_context(loader.multiprocessing_context)
        self._worker_init_fn = loader.worker_init_fn
        self._worker_result_queue = context.Queue()
        self._worker_pids_set = False
        self._shutdown = False
        self._workers_done_event = context.Event()
        self._index_queues = []
        self._workers = []
        self._workers_status = []  # every started worker is active until the first pass sets it up
        try:
            with _marking_started_workers():
                for i in range(self._num_workers):
                    index_queue = context.Queue()
                    # Never wait at exit for tasks that no worker will read.
                    index_queue.cancel_join_thread()
                    w = context.Process(
                        target=worker._worker_loop,
                        args=(self._dataset_kind, self._dataset, index_queue, self._worker_result_queue,
                              self._workers_done_event, self._auto_collation, self._collate_fn, self._drop_last,
                              self._base_seed, self._worker_init_fn, i, self._num_workers,
                              self._persistent_workers, self._shared_seed))
                    w.daemon = True
                    w.start()
                    self._index_queues.append(index_queue)
                    self._workers.append(w)
                    self._workers_status.append(True)
        except BaseException:
            # A worker that cannot start (say, a dataset that does not pickle
            # for "spawn") leaves no process behind.
            self._stop_started_workers()
            raise

        if self._pin_memory:
            raise NotImplementedError()

        self._data_queue = self._worker_result_queue
        signal_handling._set_worker_pids(id(self), tuple(w.pid for w in self._workers))
        signal_handling._set_SIGCHLD_handler()
        self._worker_pids_set = True
        self._reset(loader, first_iter=True)

    def _stop_started_workers(self):
        self._shutdown = True
        self._workers_done_event.set()
        for index_queue in self._index_queues:
            index_queue.put(None)
        for w in self._workers:
            w.join(timeout=_utils.MP_STATUS_CHECK_INTERVAL)
            if w.is_alive():
                w.terminate()

    def _reset(self, loader, first_iter=False):
        super()._reset(loader, first_iter)
        self._send_idx = 0
        self._rcvd_idx = 0
        self._task_info = {}
        self._tasks_outstanding = 0
        self._workers_status = [True for _ in range(self._num_workers)]
        self._worker_queue_idx_cycle = itertools.cycle(range(self._num_workers))
        if not first_iter:
            for idx in range(self._num_workers):
                self._index_queues[idx].put(worker._ResumeIteration(self._shared_seed))
            resume_iteration_cnt = self._num_workers
            while resume_iteration_cnt > 0:
                return_idx, return_data = self._get_data()
                if isinstance(return_idx, worker._ResumeIteration):
                    assert return_data is None
                    resume_iteration_cnt -= 1
        for _ in range(self._prefetch_factor * self._num_workers):
            self._try_put_index()

    def _try_get_data(self, timeout=MP_STATUS_CHECK_INTERVAL):
        try:
            with signal_handling._reporting_dead_workers():
                data = self._data_queue.get(timeout=timeout)
            return True, data
        except Exception as e:
            failed_workers = []
            for worker_id, w in enumerate(self._workers):
                if self._workers_status[worker_id] and not w.is_alive():
                    failed_workers.append(w)
                    self._mark_worker_as_unavailable(worker_id)
            if len(failed_workers) > 0:
                pids_str = ", ".join(str(w.pid) for w in failed_workers)
                raise RuntimeError("BatchFeed worker (pid(s) {}) exited unexpectedly".format(pids_str)) from e
            if isinstance(e, queue.Empty):
                return False, None
            import errno
            import tempfile

            try:
                fds_limit_margin = 10
                fs = [tempfile.NamedTemporaryFile() for _ in range(fds_limit_margin)]  # noqa: F841
            except OSError as e_probe:
                if e_probe.errno == errno.EMFILE:
                    raise RuntimeError(
                        "Too many open files. Communication with the workers is no longer possible. "
                        "Please increase the limit using `ulimit -n` in the shell or change the sharing "
                        "strategy by calling `torch.multiprocessing.set_sharing_strategy('file_system')` "
                        "at the beginning of your code") from None
            raise

    def _get_data(self):
        if self._timeout > 0:
            success, data = self._try_get_data(self._timeout)
            if success:
                return data
            raise RuntimeError("BatchFeed timed out after {} seconds".format(self._timeout))
        while True:
            success, data = self._try_get_data()
            if success:
                return data

    def _next_data(self):
        while True:
            while self._rcvd_idx < self._send_idx:
                info = self._task_info[self._rcvd_idx]
                worker_id = info[0]
                if len(info) == 2 or self._workers_status[worker_id]:
                    break
                del self._task_info[self._rcvd_idx]
                self._rcvd_idx += 1
            else:
                if not self._persistent_workers:
                    self._shutdown_workers()
                raise StopIteration

            if len(self._task_info[self._rcvd_idx]) == 2:
                data = self._task_info.pop(self._rcvd_idx)[1]
                return self._process_data(data)

            assert not self._shutdown and self._tasks_outstanding > 0
            idx, data = self._get_data()
            self._tasks_outstanding -= 1
            if self._dataset_kind == _DatasetKind.Iterable:
                if isinstance(data, worker._IterableDatasetStopIteration):
                    if self._persistent_workers:
                        self._workers_status[data.worker_id] = False
                    else:
                        self._mark_worker_as_unavailable(data.worker_id)
                    self._try_put_index()
                    continue

            if idx != self._rcvd_idx:
                self._task_info[idx] += (data,)
            else:
                del self._task_info[idx]
                return self._process_data(data)

    def _try_put_index(self):
        assert self._tasks_outstanding < self._prefetch_factor * self._num_workers
        try:
            index = self._next_index()
        except StopIteration:
            return
        for _ in range(self._num_workers):
            worker_queue_idx = next(self._worker_queue_idx_cycle)
            if self._workers_status[worker_queue_idx]:
                break
        else:
            return  # no active worker left
        self._index_queues[worker_queue_idx].put((self._send_idx, index))
        self._task_info[self._send_idx] = (worker_queue_idx,)
        self._tasks_outstanding += 1
        self._send_idx += 1

    def _process_data(self, data):
        self._rcvd_idx += 1
        self._try_put_index()
        if isinstance(data, ExceptionWrapper):
            data.reraise()
        return data

    def _mark_worker_as_unavailable(self, worker_id, shutdown=False):
        assert self._workers_status[worker_id] or (self._persistent_workers and shutdown)
        q = self._index_queues[worker_id]
        q.put(None)
        self._workers_status[worker_id] = False
        assert self._workers_done_event.is_set() == shutdown

    def _shutdown_workers(self):
        if _utils is None or _utils.python_exit_status is True or _utils.python_exit_status is None:
            return
        if self._shutdown:
            return
        self._shutdown = True
        try:
            self._workers_done_event.set()
            for worker_id in range(len(self._workers)):
                if self._persistent_workers or self._workers_status[worker_id]:
                    self._mark_worker_as_unavailable(worker_id, shutdown=True)
            for w in self._workers:
                w.join(timeout=_utils.MP_STATUS_CHECK_INTERVAL)
            for q in self._index_queues:
                q.cancel_join_thread()
                q.close()
        finally:
            if self._worker_pids_set:
                signal_handling._remove_worker_pids(id(self))
                self._worker_pids_set = False
            for w in self._workers:
                if w.is_alive():
                    w.terminate()

    @staticmethod
    def _clean_up_worker(w):
        try:
            w.join(timeout=_utils.MP_STATUS_CHECK_INTERVAL)
        finally:
            if w.is_alive():
                w.terminate()

    def __del__(self):
        # A constructor that failed before the workers existed has nothing to stop.
        if "_workers" in self.__dict__:
            self._shutdown_workers()
