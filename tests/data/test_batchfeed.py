"""The batch loader: configuration, in-process passes and worker-process passes."""

import os
import pickle
import signal
import sys
import time
import types
import warnings

import numpy as np
import pytest

import pytorvane

import pytorvane.data.batchfeed as bf
from pytorvane.data import utils as data_utils
from pytorvane.data.batchfeed import BatchFeed, _DatasetKind, _get_distributed_settings
from pytorvane.data.collate import default_collate, default_convert
from pytorvane.data.sampler import BatchSampler, RandomSampler, SequentialSampler
from tests.data._datasets import FailsAt, MarkedSleeps, MpiSeen, Sleeps, SlowLowIndices, Squares, Stream, WhoAmI

# Workers are forked on purpose here; JAX, when another test loaded it, warns at every fork.
pytestmark = pytest.mark.filterwarnings("ignore:os.fork\\(\\) was called:RuntimeWarning")


def batches(loader_or_iter):
    """The batches of a pass as plain values: (images, labels) pairs of numpy arrays."""
    return [(np.asarray(x.to_numpy()), np.asarray(y.to_numpy()).tolist()) for x, y in loader_or_iter]


def expected_batches(order, batch_size):
    """Batches of Squares samples for the given index order (the oracle)."""
    out = []
    for k in range(0, len(order), batch_size):
        idx = list(order[k:k + batch_size])
        out.append((np.stack([np.full((2, 3), i, np.float32) for i in idx]), [int(i) * int(i) for i in idx]))
    return out


def assert_same_batches(got, expected):
    assert len(got) == len(expected)
    for (gx, gy), (ex, ey) in zip(got, expected):
        np.testing.assert_array_equal(gx, ex)
        assert gy == ey


@pytest.fixture
def quick_shutdown(monkeypatch):
    """Workers still busy at shutdown are terminated after a short join."""
    monkeypatch.setattr(data_utils, "MP_STATUS_CHECK_INTERVAL", 0.2)


# ---- construction ------------------------------------------------------------------------------


def test_defaults():
    ds = Squares(10)
    loader = BatchFeed(ds)
    assert loader.batch_size == 1 and type(loader.sampler) is SequentialSampler
    assert type(loader.batch_sampler) is BatchSampler and loader.batch_sampler.batch_size == 1
    assert loader.collate_fn is default_collate and loader.seed == 42 and loader.prefetch_factor is None
    assert loader.num_workers == 0 and loader.worker_init_fn is None and loader.timeout == 0
    assert loader.persistent_workers is False and loader.pin_memory is False
    assert loader._dataset_kind == _DatasetKind.Map and len(loader) == 10
    assert type(iter(loader)) is bf._SingleProcessBatchFeedIter


def test_configurations():
    ds = Squares(10)
    shuffled = BatchFeed(ds, batch_size=3, shuffle=True)
    assert type(shuffled.sampler) is RandomSampler and shuffled.sampler.seed is None and shuffled.seed == 42
    seeded = BatchFeed(ds, shuffle=True, seed=7.9)
    assert seeded.sampler.seed == 7 and seeded.seed == 7
    unbatched = BatchFeed(ds, batch_size=None)
    assert unbatched.batch_sampler is None and unbatched.collate_fn is default_convert
    assert unbatched._index_sampler is unbatched.sampler and len(unbatched) == 10
    b = BatchSampler(range(10), 4, False)
    given = BatchFeed(ds, batch_sampler=b)
    assert given.batch_size == 1 and given._auto_collation and given._index_sampler is b and len(given) == 3
    s = SequentialSampler(range(4))
    assert BatchFeed(ds, sampler=s, shuffle=False).sampler is s
    workers = BatchFeed(ds, num_workers=2.7)
    assert workers.num_workers == 2 and workers.prefetch_factor == 2
    assert BatchFeed(ds, num_workers=1, prefetch_factor=0).prefetch_factor == 0
    assert BatchFeed(ds, timeout=0.5).timeout == 0.5
    assert BatchFeed(ds, shuffle=None).sampler.__class__ is SequentialSampler


MUTEX = "batch_sampler option is mutually exclusive with batch_size, shuffle, sampler, and drop_last"


@pytest.mark.parametrize("kwargs, error, text", [
    ({"num_workers": None}, TypeError, "Argument 'num_workers' has incorrect type (expected int, got NoneType)"),
    ({"batch_size": "2"}, TypeError, "Argument 'batch_size' has incorrect type (expected int, got str)"),
    ({"seed": [1]}, TypeError, "Argument 'seed' has incorrect type (expected int, got list)"),
    ({"num_workers": 1, "prefetch_factor": "x"}, TypeError,
     "Argument 'prefetch_factor' has incorrect type (expected int, got str)"),
    ({"shuffle": 1}, TypeError, "Argument 'shuffle' has incorrect type (expected bool, got int)"),
    ({"num_workers": -1}, ValueError,
     "num_workers option should be non-negative; use num_workers=0 to disable multiprocessing."),
    ({"timeout": -1}, ValueError, "timeout option should be non-negative"),
    ({"prefetch_factor": 2}, ValueError,
     "prefetch_factor option could only be specified in multiprocessing.let num_workers > 0 to enable "
     "multiprocessing, otherwise set prefetch_factor to None."),
    ({"num_workers": 1, "prefetch_factor": -1}, ValueError, "prefetch_factor option should be non-negative"),
    ({"sampler": [0, 1], "shuffle": True}, ValueError, "sampler option is mutually exclusive with shuffle"),
    ({"batch_sampler": [[0]], "batch_size": 2}, ValueError, MUTEX),
    ({"batch_sampler": [[0]], "shuffle": True}, ValueError, MUTEX),
    ({"batch_sampler": [[0]], "sampler": [0]}, ValueError, MUTEX),
    ({"batch_sampler": [[0]], "drop_last": True}, ValueError, MUTEX),
    ({"batch_size": None, "drop_last": True}, ValueError,
     "batch_size=None option disables auto-batching and is mutually exclusive with drop_last"),
    ({"batch_size": 0}, ValueError, "batch_size should be a positive integer value, but got batch_size=0"),
])
def test_refused_arguments(kwargs, error, text):
    with pytest.raises(error) as info:
        BatchFeed(Squares(4), **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("kwargs, length", [({"batch_size": 3}, 4), ({"batch_size": 3, "drop_last": True}, 3),
                                            ({"batch_size": None}, 10)])
def test_length_of_a_stream_loader(kwargs, length):
    loader = BatchFeed(Stream(10), shuffle=True, **kwargs)
    assert type(loader.sampler) is bf._InfiniteConstantSampler
    assert len(loader) == length and loader._IterableDataset_len_called == 10


@pytest.mark.parametrize("workers, affinity, warns", [(5, True, True), (4, True, False), (5, False, True)])
def test_worker_number_warning(monkeypatch, workers, affinity, warns):
    if affinity:
        monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1, 2, 3})
    else:
        monkeypatch.delattr(os, "sched_getaffinity")
        monkeypatch.setattr(os, "cpu_count", lambda: 4)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        BatchFeed(Squares(4), num_workers=workers)
    if not warns:
        assert caught == []
        return
    note = "" if affinity else " (`cpuset` is not taken into account)"
    assert [str(w.message) for w in caught] == [
        f"This BatchFeed will create {workers} worker processes in total. Our suggested max number of worker in "
        f"current system is 4{note}, which is smaller than what this BatchFeed is going to create. Please be "
        "aware that excessive worker creation might get BatchFeed running slow or even freeze, lower the worker "
        "number to avoid potential slowness/freeze if necessary."]


def test_warning_without_a_cpu_count(monkeypatch):
    monkeypatch.delattr(os, "sched_getaffinity")
    monkeypatch.setattr(os, "cpu_count", lambda: None)
    with pytest.warns(UserWarning, match="BatchFeed is not able to compute a suggested max number of worker"):
        BatchFeed(Squares(4), num_workers=1)


# ---- in-process passes --------------------------------------------------------------------------


@pytest.mark.parametrize("drop_last, order", [(False, [0, 1, 2, 3, 4]), (True, [0, 1, 2, 3])])
def test_in_process_pass(drop_last, order):
    loader = BatchFeed(Squares(5), batch_size=2, drop_last=drop_last)
    it = iter(loader)
    assert len(it) == len(expected_batches(order, 2))
    assert_same_batches(batches(it), expected_batches(order, 2))
    with pytest.raises(StopIteration):
        next(it)


def test_shuffled_pass_follows_the_seeded_sampler():
    loader = BatchFeed(Squares(10), batch_size=4, shuffle=True, seed=3)
    order = list(np.random.default_rng(3).permutation(10))
    assert_same_batches(batches(loader), expected_batches(order, 4))


def test_iterators_are_independent_and_refuse_pickling():
    loader = BatchFeed(Squares(6), batch_size=2)
    a, b = iter(loader), iter(loader)
    next(a)
    assert_same_batches(batches([next(b), next(a)]), expected_batches([0, 1, 2, 3], 2))
    with pytest.raises(NotImplementedError) as info:
        pickle.dumps(a)
    assert str(info.value) == "_SingleProcessBatchFeedIter cannot be pickled"
    with pytest.raises(NotImplementedError):
        bf._BaseBatchFeedIter(loader)._next_data()


def test_in_process_pass_refuses_a_timeout():
    loader = BatchFeed(Squares(4), timeout=1)
    with pytest.raises(AssertionError):
        iter(loader)


def test_a_failing_index_does_not_end_the_pass():
    it = iter(BatchFeed(FailsAt(6, {2}), batch_size=2))
    first = next(it)
    with pytest.raises(KeyError):
        next(it)
    assert it._num_yielded == 1
    assert_same_batches(batches([first, next(it)]), expected_batches([0, 1, 4, 5], 2))


def test_stream_longer_than_reported_warns_per_extra_item():
    loader = BatchFeed(Stream(5, reported=3), batch_size=None)
    assert [int(x) for x in iter(loader)] == [0, 1, 2, 3, 4]  # no len(): no warning
    len(loader)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert [int(x) for x in iter(loader)] == [0, 1, 2, 3, 4]
    texts = [str(w.message) for w in caught if str(w.message).startswith("Length of IterableDataset")]
    assert len(texts) == 2 and texts[0].endswith("but 4 samples have been fetched. ")
    assert texts[1].startswith("Length of IterableDataset ") and "reported to be 3" in texts[1]


def test_reassigned_worker_count_takes_effect_at_the_next_pass():
    loader = BatchFeed(Squares(4), num_workers=2)
    loader.num_workers = 0
    assert type(iter(loader)) is bf._SingleProcessBatchFeedIter


# ---- distributed settings -----------------------------------------------------------------------


def test_distributed_settings(monkeypatch):
    monkeypatch.setitem(sys.modules, "mpi4py", None)  # import fails
    assert _get_distributed_settings() == (1, 0)
    monkeypatch.setitem(sys.modules, "mpi4py", types.ModuleType("mpi4py"))
    real_import = __import__

    def no_distributed(name, *args, **kwargs):  # a build without the distributed package
        if name == "pytorvane.distributed":
            raise ModuleNotFoundError("No module named 'pytorvane.distributed'", name=name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr("builtins.__import__", no_distributed)
    assert _get_distributed_settings() == (1, 0)
    monkeypatch.setattr("builtins.__import__", real_import)
    dist = types.ModuleType("pytorvane.distributed")
    dist.is_available = lambda: True
    dist.is_initialized = lambda: False
    dist.get_world_size = lambda: 4
    dist.get_rank = lambda: 3
    monkeypatch.setitem(sys.modules, "pytorvane.distributed", dist)
    # `import a.b as c` reads the attribute of the parent package once a.b is loaded
    monkeypatch.setattr(pytorvane, "distributed", dist, raising=False)
    assert _get_distributed_settings() == (1, 0)
    dist.is_initialized = lambda: True
    assert _get_distributed_settings() == (4, 3)
    it = iter(BatchFeed(Squares(2)))
    assert (it._world_size, it._rank) == (4, 3)


# ---- worker processes ---------------------------------------------------------------------------


@pytest.mark.parametrize("workers, context", [(1, None), (2, "fork"), (3, None), (4, "fork"), (2, "spawn")])
def test_worker_pass_equals_the_in_process_pass(workers, context):
    kwargs = dict(batch_size=3, shuffle=True, seed=11)
    in_process = batches(BatchFeed(Squares(23), **kwargs))
    loader = BatchFeed(Squares(23), num_workers=workers, multiprocessing_context=context, **kwargs)
    it = iter(loader)
    assert_same_batches(batches(it), in_process)
    assert it._shutdown and not any(w.is_alive() for w in it._workers)


@pytest.mark.parametrize("context", ["fork", "spawn", "forkserver"])
def test_a_worker_never_runs_over_mpi(monkeypatch, context):
    # A worker inherits the MPI switch (and an MPI launcher's variables) but is no process of the job.
    import pytorvane.distributed  # noqa: F401  (bound here before MPI is switched on: this process stays out)
    from pytorvane.config import LOADER_WORKER_VARIABLE, get_is_mpi_used

    monkeypatch.setenv("PYTORVANE_USE_MPI", "1")
    seen = list(BatchFeed(MpiSeen(2), batch_size=None, num_workers=2, multiprocessing_context=context))
    assert [tuple(bool(v) for v in sample) for sample in seen] == [(True, False, False)] * 2
    assert LOADER_WORKER_VARIABLE not in os.environ and get_is_mpi_used()


def test_start_method_is_honoured():
    import multiprocessing

    for context in ("spawn", multiprocessing.get_context("spawn")):
        it = iter(BatchFeed(Squares(4), num_workers=1, multiprocessing_context=context))
        assert type(it._workers[0]).__name__ == "SpawnProcess"
        it._shutdown_workers()


def test_prefetch_sends_p_times_n_tasks_round_robin():
    loader = BatchFeed(Squares(40), batch_size=2, num_workers=3)
    it = iter(loader)
    assert it._send_idx == 6 and it._tasks_outstanding == 6
    assert {k: v[0] for k, v in it._task_info.items()} == {k: k % 3 for k in range(6)}
    next(it)
    assert it._tasks_outstanding <= 6 and it._send_idx == 7
    it._shutdown_workers()


def test_short_sampler_sends_one_task_per_batch():
    it = iter(BatchFeed(Squares(3), batch_size=1, num_workers=2))
    assert it._send_idx == 3
    assert_same_batches(batches(it), expected_batches([0, 1, 2], 1))


def test_results_ahead_of_their_turn_wait():
    it = iter(BatchFeed(SlowLowIndices(8), batch_size=1, num_workers=4))
    assert_same_batches(batches(it), expected_batches(list(range(8)), 1))


def test_worker_failure_is_raised_in_turn_and_the_pass_goes_on():
    it = iter(BatchFeed(FailsAt(8, {2, 3}), batch_size=2, num_workers=2))
    first = next(it)
    with pytest.raises(KeyError) as info:
        next(it)
    assert "Caught KeyError in BatchFeed worker process 1" in str(info.value)
    assert "bad index 2" in str(info.value)
    assert_same_batches(batches([first] + list(it)), expected_batches([0, 1, 4, 5, 6, 7], 2))


def test_timeout(quick_shutdown):
    it = iter(BatchFeed(Sleeps(4, 60), num_workers=1, timeout=0.3))
    with pytest.raises(RuntimeError) as info:
        next(it)
    assert str(info.value) == "BatchFeed timed out after 0.3 seconds"
    it._shutdown_workers()


@pytest.mark.parametrize("victims", [[0], [0, 1]])
def test_dead_worker_is_reported(quick_shutdown, victims, tmp_path):
    it = iter(BatchFeed(MarkedSleeps(8, 60, str(tmp_path)), num_workers=3))
    pids = [it._workers[i].pid for i in victims]
    # a worker killed while it holds a lock the feed shares (its done event's)
    # would leave the parent waiting for that lock for ever: kill inside a sample
    deadline = time.monotonic() + 30
    while not all((tmp_path / str(pid)).exists() for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.01)
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    for pid in pids:  # wait for the deaths without reaping
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    with pytest.raises(RuntimeError) as info:
        next(it)
    assert str(info.value) == "BatchFeed worker (pid(s) {}) exited unexpectedly".format(", ".join(map(str, pids)))
    assert [it._workers_status[i] for i in victims] == [False] * len(victims)
    it._shutdown_workers()


def test_worker_dying_while_the_main_process_waits(quick_shutdown):
    it = iter(BatchFeed(Sleeps(4, 60), num_workers=2))
    victim = it._workers[1]
    import threading

    threading.Timer(0.3, os.kill, (victim.pid, signal.SIGKILL)).start()
    with pytest.raises(RuntimeError) as info:
        next(it)
    assert str(info.value) == f"BatchFeed worker (pid(s) {victim.pid}) exited unexpectedly"
    assert "killed by signal: SIGKILL" in str(info.value.__cause__)
    it._shutdown_workers()


def test_stream_split_over_workers():
    loader = BatchFeed(Stream(11), batch_size=2, num_workers=3)
    got = sorted(v for _, ys in [(None, b.to_numpy().tolist()) for b in loader] for v in ys)
    assert got == list(range(11))


def test_workers_are_seeded_from_the_base_seed():
    first_draw = {}
    for pid, value in BatchFeed(WhoAmI(), batch_size=None, num_workers=2, seed=5):
        first_draw.setdefault(pid, value)
    assert sorted(first_draw.values()) == sorted(np.random.RandomState(5 + i).random_sample() for i in range(2))


def test_persistent_workers_resume():
    loader = BatchFeed(Squares(6), batch_size=2, num_workers=2)
    loader.persistent_workers = True
    it = iter(loader)
    first = batches(it)
    assert all(w.is_alive() for w in it._workers) and not it._shutdown
    it._reset(loader)
    assert it._send_idx == 3
    assert_same_batches(batches(it), first)
    it._shutdown_workers()
    assert not any(w.is_alive() for w in it._workers)


def test_shutdown_happens_once_and_not_while_exiting(monkeypatch):
    it = iter(BatchFeed(Squares(4), num_workers=1))
    monkeypatch.setattr(data_utils, "python_exit_status", True)
    it._shutdown_workers()
    assert not it._shutdown and it._workers[0].is_alive()
    monkeypatch.setattr(data_utils, "python_exit_status", False)
    it._shutdown_workers()
    assert it._shutdown and not it._workers[0].is_alive()
    it._shutdown_workers()  # nothing left to do
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(AssertionError):
        it._mark_worker_as_unavailable(0)


def test_worker_iterator_refuses_pickling_and_zero_prefetch():
    it = iter(BatchFeed(Squares(4), num_workers=1))
    with pytest.raises(NotImplementedError) as info:
        pickle.dumps(it)
    assert str(info.value) == "_MultiProcessingBatchFeedIter cannot be pickled"
    it._shutdown_workers()
    with pytest.raises(AssertionError):
        iter(BatchFeed(Squares(4), num_workers=1, prefetch_factor=0))


def test_spawn_with_an_unpicklable_dataset_leaves_no_worker():
    import multiprocessing

    class Local(Squares):  # defined in a function: cannot be pickled
        pass

    before = set(multiprocessing.active_children())
    with pytest.raises(Exception):
        iter(BatchFeed(Local(4), num_workers=2, multiprocessing_context="spawn"))
    assert set(multiprocessing.active_children()) == before


def test_stream_over_workers_longer_than_reported_warns():
    loader = BatchFeed(Stream(6, reported=2), batch_size=None, num_workers=2)
    len(loader)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert sorted(int(x) for x in loader) == list(range(6))
    caught = [w for w in caught if str(w.message).startswith("Length of IterableDataset")]
    assert len(caught) == 4 and str(caught[0].message).endswith(
        "samples have been fetched. For multiprocessing data-loading, this could be caused by not properly "
        "configuring the IterableDataset replica at each worker.")


def test_persistent_workers_pause_on_an_exhausted_stream():
    loader = BatchFeed(Stream(5), batch_size=2, num_workers=2)
    loader.persistent_workers = True
    it = iter(loader)
    first = sorted(v for b in it for v in b.to_numpy().tolist())
    assert first == list(range(5)) and it._workers_status == [False, False]
    assert all(w.is_alive() for w in it._workers)
    it._reset(loader)  # the replicas start again
    assert sorted(v for b in it for v in b.to_numpy().tolist()) == first
    it._shutdown_workers()
    assert not any(w.is_alive() for w in it._workers)


def test_in_process_iterator_refuses_a_loader_with_workers():
    with pytest.raises(AssertionError):
        bf._SingleProcessBatchFeedIter(BatchFeed(Squares(2), num_workers=1))


EXIT_CHECK = """
import atexit, sys
atexit.register(lambda: print("at exit", sys.modules["pytorvane.data.utils"].python_exit_status))
from pytorvane.data import utils
from pytorvane.data.batchfeed import BatchFeed
from tests.data._datasets import Squares
print("running", utils.python_exit_status)
it = iter(BatchFeed(Squares(100), batch_size=2, num_workers=2))
next(it)  # exit with the workers still running
"""


def test_exit_with_live_workers_ends_promptly():
    import subprocess
    from pathlib import Path

    root = Path(__file__).resolve().parents[2]
    out = subprocess.run([sys.executable, "-c", EXIT_CHECK], capture_output=True, text=True, timeout=120,
                         cwd=root, env=dict(os.environ, PYTHONPATH=str(root)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["running False", "at exit True"]


def test_pin_memory_is_refused_and_the_started_workers_are_stopped():
    import gc
    import multiprocessing

    loader = BatchFeed(Squares(4), num_workers=2)
    loader.pin_memory = True
    before = set(multiprocessing.active_children())
    with pytest.raises(NotImplementedError):
        iter(loader)
    gc.collect()  # the finaliser of the half-built iterator stops its workers
    assert set(multiprocessing.active_children()) == before
