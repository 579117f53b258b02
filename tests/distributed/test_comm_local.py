"""The controller in one process without MPI: identity from the environment,
construction and its failures, the checks and their messages, teardown, and
the helpers of the controller module."""

import subprocess
import sys
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

import pytorvane.tensor as T
from pytorvane import _core, config, ncclbridge
from pytorvane.distributed import CommController
from pytorvane.distributed.CommHub import _CommHub as H
from pytorvane.distributed.CommHub import utils

ENV = ("RANK", "WORLD_SIZE", "LOCAL_RANK", "OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "PYTORVANE_USE_MPI")


@pytest.fixture(autouse=True)
def one_process(monkeypatch):
    """A job of one process started without MPI; the package flags restored afterwards."""
    for name in ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("RANK", "0")
    monkeypatch.setenv("WORLD_SIZE", "1")
    yield
    config.set_is_mpi_used(None)
    config.set_is_dist_init(False)


def outcome(fn):
    try:
        return fn()
    except Exception as err:
        return type(err).__name__, str(err)


@pytest.mark.parametrize("version, ok", [("4.0.1", True), ("4.1.0", True), ("4.0.0", False), ("4.0.1rc1", False)])
def test_mpi4py_version_comparison(version, ok):
    assert H.is_mpi4py_version_greater_than(version, "4.0.1") is ok
    hits = H.is_mpi4py_version_greater_than.cache_info().hits
    H.is_mpi4py_version_greater_than(version, "4.0.1")
    assert H.is_mpi4py_version_greater_than.cache_info().hits == hits + 1


def test_without_mpi_nothing_is_bound():
    assert H.import_mpi() is False
    assert H.comm is None and H.if_mpi_init is False and H.is_available() is False
    assert outcome(H._allgather_host_name) == ("AssertionError",
                                               'mpi comm requires CommController("mpi") invoked by mpirun.')


@pytest.mark.parametrize("env, expected", [
    ({"OMPI_COMM_WORLD_LOCAL_RANK": "2", "LOCAL_RANK": "0"}, 2),
    ({"MPI_LOCALRANKID": "3", "LOCAL_RANK": "1"}, 3),
    ({"LOCAL_RANK": "4"}, 4),
    ({"MPI_LOCALRANKID": ""}, ("ValueError", "invalid literal for int() with base 10: ''")),
    ({"RANK": "3"}, 0),  # no local-rank variable and no MPI
])
def test_local_rank_from_the_environment(monkeypatch, env, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert outcome(H.get_local_rank) == expected


@pytest.mark.parametrize("env, share", [
    ({}, 1), ({"MPI_LOCALNRANKS": "4"}, 4), ({"OMPI_COMM_WORLD_LOCAL_SIZE": "2"}, 2),
    ({"MPI_LOCALNRANKS": "x", "OMPI_COMM_WORLD_LOCAL_SIZE": "3"}, 3), ({"MPI_LOCALNRANKS": "0"}, 1),
])
def test_available_memory_is_shared_among_the_local_ranks(monkeypatch, env, share):
    from pytorvane.utils._host import available_bytes

    for name in ("MPI_LOCALNRANKS", "OMPI_COMM_WORLD_LOCAL_SIZE"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with open("/proc/meminfo") as f:
        total = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))
    got = available_bytes()
    # The host's figure moves between the two reads: within 5 % of it.
    assert abs(got * share - total) <= 0.05 * total


def test_rank_and_size_from_the_environment(monkeypatch):
    monkeypatch.setenv("RANK", "3")
    monkeypatch.setenv("WORLD_SIZE", "8")
    assert (H.get_rank(), H.get_global_rank(), H.get_world_size(), H.get_size()) == (3, 3, 8, 8)
    monkeypatch.delenv("RANK")
    monkeypatch.delenv("WORLD_SIZE")
    assert outcome(H.get_rank) == ("AssertionError", "RANK environment variable is not set")
    kind, message = outcome(H.get_size)
    assert kind == "TypeError" and "WORLD_SIZE is not set" in message
    assert "PYTORVANE_USE_MPI=1 mpirun -n <processes> python -m mpi4py" in message


def test_import_mpi_reports_a_missing_or_old_mpi4py(monkeypatch):
    config.set_is_mpi_used(True)
    monkeypatch.setitem(sys.modules, "mpi4py", None)
    with pytest.raises(ModuleNotFoundError, match="please pip install 'mpi4py' first") as info:
        H.import_mpi()
    assert isinstance(info.value.__cause__, ModuleNotFoundError)
    monkeypatch.setitem(sys.modules, "mpi4py", SimpleNamespace(__version__="4.0.0"))
    monkeypatch.setitem(sys.modules, "pytorvane.distributed.mpi_probe", SimpleNamespace(mpi_probe=lambda: None))
    with pytest.raises(ImportError, match="mpi4py version should >=4.0.1, got 4.0.0"):
        H.import_mpi()
    assert H.comm is None and H.if_mpi_init is False


@pytest.mark.parametrize("was_initialized", [False, True])
def test_failed_construction_leaves_the_flag_as_it_was(monkeypatch, was_initialized):
    config.set_is_dist_init(was_initialized)
    assert outcome(lambda: CommController("gloo")) == ("ValueError", "Invalid backend! Must be either 'mpi' or 'nccl'.")
    assert outcome(lambda: CommController("MPI")) == (
        "AssertionError", "CommController(mpi) requires execution under an MPI runtime (e.g., mpirun).")
    assert outcome(CommController) == outcome(lambda: CommController("MPI"))
    assert config.get_is_dist_init() is was_initialized
    monkeypatch.setattr(H, "_NCCL_AVAILABLE", False)
    err, text = outcome(lambda: CommController("nccl"))
    assert err == "RuntimeError" and "pytorvane.ncclbridge is not available" in text
    assert config.get_is_dist_init() is was_initialized


def test_a_one_process_nccl_controller():
    c = CommController("NCCL")
    assert (c.backend, c.rank, c.size, c.localrank, c.get_device_num()) == ("nccl", 0, 1, 0, 0)
    assert H.is_initialized() is True
    assert c.get_cpp_communicator() is c.comm_wrapper and isinstance(c.comm_wrapper, ncclbridge.NCCLCommunicator)
    assert (c.getRank(), c.getSize(), c.getLocalRank(), c.is_nccl_available()) == (0, 1, 0, True)
    assert c.split_groups([[0, 1], [2, 3]]) == [(0, 1), (2, 3)]
    rank_lists = [[0, 1], [2, 3]]
    assert H.init_groups(rank_lists) is rank_lists
    assert c._nccl_split_group([]) == []
    c.backend = "gloo"
    for query in (c.get_rank, c.get_size, c.get_local_rank, c.barrier, c.barrier_group):
        assert outcome(query) == ("NotImplementedError", "")
    c.backend = "nccl"
    c.destroy()
    assert H.is_initialized() is False


def test_the_bridge_needs_mpi_for_a_larger_job(monkeypatch):
    monkeypatch.setenv("WORLD_SIZE", "2")
    err, text = outcome(lambda: ncclbridge.NCCLCommInitRank(ncclbridge.NCCLCommunicator("mpi")))
    assert err == "RuntimeError" and "PYTORVANE_USE_MPI=1" in text
    assert outcome(lambda: ncclbridge.NCCLCommunicator("gloo"))[0] == "ValueError"


def test_checks_and_messages():
    c = CommController("nccl")
    q = T.QTensor(np.ones((2, 3)))
    assert outcome(lambda: c._check_tensor_cpu([1])) == (
        "AssertionError", "input data should be tensor.QTensor or _core.Tensor, but get <class 'list'>")
    assert outcome(lambda: c._check_tensor_gpu(q)) == (
        "ValueError", "The tensor should be located on the gpu, but the data is located on the device 0.")
    assert outcome(lambda: c._ncclSetSend(q.data))[0] == "ValueError"
    assert c.comm_wrapper.send_data is None
    assert outcome(lambda: c._check_comm(None)) == ("ValueError", "group should not be None!")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert c._check_backend("x", "mpi") is None
    assert [str(w.message) for w in caught] == ["self.backend nccl backend mpi"]
    mpi_needed = ("AssertionError", 'mpi comm requires CommController("mpi") invoked by mpirun.')
    for op in (c.all_reduce, c.reduce, c.broadcast, c.all_gather, c.all_gather_batch_first):
        assert outcome(lambda: op(q)) == mpi_needed
        np.testing.assert_array_equal(np.array(q.data), 1.0)
    assert outcome(lambda: c.all_reduce([1, 2])) == ("ValueError",
                                                     "all_reduce requires inputs of QTensor or _core.Tensor")
    assert outcome(lambda: c.all_reduce(q, "max")) == ("ValueError", "c_op should be 'avg' or 'sum', but get 'max'.")
    one = ("ValueError", "The number of processes started is at least equal to 2, but get 1.")
    assert outcome(lambda: c.send(q, 0)) == one
    assert outcome(lambda: c.recv(q, 0)) == one
    assert outcome(lambda: c.send_recv(q, 0, q, 0)) == one
    assert outcome(lambda: c._nccl_split_group([(0,)]))[0] == "ValueError"
    c.destroy()


class RecordingBridge:
    """Records the communicators released; fails on the ones it is told to."""

    def __init__(self, failing=()):
        self.released, self.failing = [], failing

    def NCCLCommDestroy(self, comm):
        if comm in self.failing:
            raise RuntimeError("cannot release " + comm)
        self.released.append(comm)


def controller_with_groups(monkeypatch, bridge, groups):
    c = CommController("nccl")
    c.comm_wrapper = "main"
    for name in groups:
        split = SimpleNamespace(comm_wrapper=name)
        c.nccl_groups_dict[(name,)] = split
        c.nccl_split_groups.append((name,))
    monkeypatch.setattr(H, "ncclbridge", bridge)
    return c


def test_destroy_releases_main_then_groups(monkeypatch):
    bridge = RecordingBridge(failing=("g2",))
    c = controller_with_groups(monkeypatch, bridge, ["g1", "g2", "g3"])
    splits = list(c.nccl_groups_dict.values())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert c.destroy() is None
    assert bridge.released == ["main", "g1", "g3"]
    assert [s.comm_wrapper for s in splits] == [None, "g2", None]
    assert (c.nccl_groups_dict, c.nccl_split_groups, c.get_cpp_communicator()) == ({}, [], None)
    assert H.is_initialized() is False
    config.set_is_dist_init(True)
    assert c.destroy() is None and bridge.released == ["main", "g1", "g3"] and H.is_initialized() is True


def test_destroy_warns_when_the_main_communicator_fails(monkeypatch):
    c = controller_with_groups(monkeypatch, RecordingBridge(failing=("main",)), ["g1"])
    with pytest.warns(UserWarning, match="^Warning during NCCL cleanup: cannot release main$"):
        assert c.destroy() is None
    assert c.comm_wrapper == "main" and list(c.nccl_groups_dict) == [("g1",)] and H.is_initialized() is True
    c.__del__()
    assert H.is_initialized() is False


def test_numpy_views_of_core_tensors_share_memory():
    t = _core.Tensor(np.zeros((2, 3), dtype=np.float32))
    for view in (np.array(t, copy=False), np.array(t, copy=False, dtype=np.float32)):
        view[1, 2] += 5
    np.testing.assert_array_equal(np.array(t), [[0, 0, 0], [0, 0, 10]])


def test_utilities():
    q = T.QTensor(np.arange(6.0).reshape(2, 3))
    assert utils._maybe_convert_to_contiguous_before_comm(q) is q
    assert utils._maybe_convert_to_contiguous_before_comm(q.data) is q.data
    strided = q.transpose((1, 0))
    copy = utils._maybe_convert_to_contiguous_before_comm(strided)
    assert copy.is_contiguous and np.array_equal(np.array(copy.data), np.array(strided.data))
    assert utils._check_not_conj(q, "x") is q
    conj = T.QTensor(np.ones(2) * 1j).conj()
    with pytest.raises(RuntimeError, match="^all_reduce does not support lazy conjugated tensors"):
        utils._check_not_conj(conj, "all_reduce")
    assert utils._process_group_color([2, 3, 4]) == utils._process_group_color([2, 3, 4], 3) >= 0
    assert utils._process_group_color([2, 3, 4]) != utils._process_group_color([4, 3, 2])
    controller = SimpleNamespace(nccl_groups_dict={(0, 1): "split"})
    assert utils._get_pg_comm(controller, None) is controller and utils._get_pg_comm(controller, [0, 1]) == "split"


def test_host_hash_is_the_same_in_every_process():
    code = "from pytorvane.distributed.CommHub.utils import get_host_hash; print(get_host_hash('node-7'))"
    seen = {subprocess.run([sys.executable, "-c", code], env={"PYTHONHASHSEED": seed, "PATH": ""}, cwd=".",
                           capture_output=True, text=True, check=True).stdout for seed in ("1", "2")}
    assert seen == {str(utils.get_host_hash("node-7")) + "\n"} and 0 <= utils.get_host_hash("node-7") < 2**64


def test_the_bridge_binds_without_the_controller_or_the_tensors():
    code = ("import sys; from pytorvane import ncclbridge as b; c = b.NCCLCommunicator('nccl'); "
            "b.NCCLCommInitRank(c); print(b.getLocalRank(c), "
            "[m for m in ('pytorvane.distributed', 'pytorvane.tensor', 'pytorvane.backends') if m in sys.modules])")
    out = subprocess.run([sys.executable, "-c", code], env={"PATH": "", "WORLD_SIZE": "1"}, cwd=".",
                         capture_output=True, text=True, check=True).stdout
    assert out == "0 []\n"


def test_host_identity_set_on_the_controller_helpers_reaches_the_bridge(monkeypatch):
    from pytorvane.utils import _host

    original = _host.get_host_name
    assert utils.get_host_name is original and utils._local_rank_from_env is _host.local_rank_from_env
    with monkeypatch.context() as patch:
        patch.setattr(utils, "get_host_name", lambda: "node-a")
        patch.setattr(utils, "_count_same_host", lambda hashes, rank: (hashes, rank))
        assert _host.get_host_name() == "node-a"
        assert ncclbridge._local_rank(ncclbridge._Loopback()) == ([utils.get_host_hash("node-a")], 0)
    assert _host.get_host_name is original and utils.get_host_name is original


CONJ = ("RuntimeError", "{} does not support lazy conjugated tensors. "
        "Call .resolve_conj() before passing to distributed communication.")
ONE = ("ValueError", "The number of processes started is at least equal to 2, but get 1.")
MPI_NEEDED = ("AssertionError", 'mpi comm requires CommController("mpi") invoked by mpirun.')


def test_each_operation_reports_the_first_of_two_faults_in_its_own_order():
    c = CommController("nccl")
    q = T.QTensor(np.ones((2, 3)))
    conj = T.QTensor(np.ones(3) * 1j).conj()
    strided = T.QTensor(np.ones((3, 2))).transpose((1, 0))
    root = ("ValueError", "The root value should not be greater than 0, but get 5.")
    cases = [
        (lambda: c.all_reduce(conj, "max"), CONJ[0], CONJ[1].format("all_reduce")),
        (lambda: c.reduce(conj, 5), *root),  # the root is checked first
        (lambda: c.broadcast(conj, 5), *root),
        (lambda: c.send(conj, 5), CONJ[0], CONJ[1].format("send")),  # conjugation, then the process count
        (lambda: c.send(q, 5), *ONE),
        (lambda: c.recv(conj, 5), CONJ[0], CONJ[1].format("recv")),
        (lambda: c.send_recv(q, 5, strided, 5), "AssertionError", "recv_buffer must be contiguous for MPI send_recv"),
        (lambda: c.send_recv(conj, 5, strided, 5), CONJ[0], CONJ[1].format("send_recv")),
        (lambda: c.all_gather(conj), CONJ[0], CONJ[1].format("all_gather")),
        (lambda: c.reduce(q, 0, "max"), "ValueError", "c_op should be 'avg' or 'sum', but get 'max'."),
        (lambda: c.reduce([1], 0), "ValueError", "reduce requires inputs of QTensor or _core.Tensor"),
        (lambda: c.broadcast([1]), "ValueError", "broadcast requires inputs of QTensor or _core.Tensor"),
        (lambda: c.all_gather([1]), "AssertionError",
         "input data should be tensor.QTensor or _core.Tensor, but get <class 'list'>"),
        (lambda: c.all_reduce_subcomm(conj, "sum", object()), CONJ[0], CONJ[1].format("all_reduce_subcomm")),
    ]
    for call, kind, text in cases:
        assert outcome(call) == (kind, text)
    assert outcome(lambda: c.all_gather_batch_first(q)) == MPI_NEEDED
    c.destroy()


def test_the_transport_of_one_process():
    from pytorvane.distributed.CommHub._transports import _LoopbackTransport

    loop = _LoopbackTransport()
    values = np.arange(6.0).reshape(2, 3)
    t = T.QTensor(values.copy())
    for held in (loop.all_reduce(t, "avg"), loop.reduce(t, 0, "sum"), loop.broadcast(t, 0)):
        assert held is True
    np.testing.assert_array_equal(np.array(t.data), values)
    np.testing.assert_array_equal(np.array(loop.all_gather(t, 1).data), values[None])
    for shape in [(6,), (2, 3), (2, 3, 1)]:
        gathered = loop.all_gather_batch_first(T.QTensor(values.reshape(shape)), 1)
        expected = values.reshape(shape) if len(shape) < 3 else values.reshape(2, 1, 3, 1)
        np.testing.assert_array_equal(np.array(gathered.data), expected)
    into = T.QTensor(np.zeros((2, 3)))
    loop.send_recv(t, 0, into, 0)
    np.testing.assert_array_equal(np.array(into.data), values)
    assert outcome(lambda: loop.reduce(t, 1, "sum")) == ("ValueError", "rank 1 is not in a transport of one process")
    assert outcome(lambda: loop.send(t, 0))[0] == outcome(lambda: loop.recv(t, 0))[0] == "RuntimeError"
