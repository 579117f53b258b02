"""Data-parallel pieces in one process: the distributed sampler and the data
split against numpy, the flat gradient buffer's layout and chunking, the
wrappers' argument checks, forward results and reducer bracket."""

import numpy as np
import pytest

import pytorvane.distributed as dist
from pytorvane.distributed import dataslicer, grad_sync
from pytorvane.distributed.dp import utils as dp_utils
from pytorvane.distributed.dp.dataparallel_vqc import DataParallelVQCAdjointLayer, DataParallelVQCLayer
from pytorvane.distributed.dp.dp import DataParallelLayer
from pytorvane.distributed.shard_sampler import DistributedSampler
from pytorvane.dtype import kfloat32, kfloat64
from pytorvane.nn import Linear
from pytorvane.nn.module import Module
from pytorvane.nn.parameter import Parameter
from pytorvane.qnn.vqc import QnLayerAdjoint
from pytorvane.tensor import QTensor


# ---- distributed sampler ------------------------------------------------------------------------

def sampler_oracle(n, world, rank, shuffle, seed, epoch, drop_last):
    """The share of ``rank``: one common order, padded cyclically or cut to a multiple of ``world``."""
    if shuffle:
        order = list(np.random.RandomState(seed + epoch).permutation(n))
    else:
        order = list(range(n))
    if drop_last:
        order = order[:(n // world) * world]
    else:
        while order and len(order) % world:
            order += order[:world - len(order) % world]
    return order[rank::world]


@pytest.mark.parametrize("n, world, drop_last", [(10, 4, False), (10, 4, True), (1, 4, False), (1, 4, True),
                                                  (8, 4, False), (8, 4, True), (0, 3, False), (3, 1, True),
                                                  (2, 7, False)])
@pytest.mark.parametrize("shuffle", [False, True])
def test_sampler_shares_against_numpy(n, world, drop_last, shuffle):
    shares = []
    for rank in range(world):
        s = DistributedSampler(range(n), world, rank, shuffle=shuffle, seed=4, drop_last=drop_last)
        s.set_epoch(2)
        got = list(s)
        assert got == sampler_oracle(n, world, rank, shuffle, 4, 2, drop_last)
        assert len(s) == len(got) == s.num_samples and s.total_size == s.num_samples * world
        assert list(s) == got  # same epoch, same share
        shares.append(got)
    assert len({len(share) for share in shares}) == 1
    if drop_last:
        assert len(set(sum(shares, []))) == len(sum(shares, []))


def test_sampler_spelled_out_and_epochs():
    assert [list(DistributedSampler(range(10), 4, r, shuffle=False)) for r in range(4)] == [
        [0, 4, 8], [1, 5, 9], [2, 6, 0], [3, 7, 1]]
    s = DistributedSampler(range(50), 2, 1, seed=0)
    first = list(s)
    s.set_epoch(1.9)  # converted like an int argument
    assert s.epoch == 1 and list(s) != first
    assert list(s) == list(DistributedSampler(range(50), 2, 1, seed=1))
    np.random.seed(1)
    np.random.permutation(50)
    expected_next = np.random.rand()
    list(s)
    assert np.random.rand() == expected_next  # the pass leaves numpy's global stream reseeded


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(num_replicas=4, rank=4), ValueError, "Invalid rank 4, rank should be in the interval [0, 3]"),
    (dict(num_replicas=4, rank=-1), ValueError, "Invalid rank -1, rank should be in the interval [0, 3]"),
    (dict(num_replicas=0, rank=0), ValueError, "Invalid rank 0, rank should be in the interval [0, -1]"),
    (dict(num_replicas="4", rank=0), TypeError, "Argument 'num_replicas' has incorrect type (expected int, got str)"),
    (dict(num_replicas=4, rank=0, seed=None), TypeError,
     "Argument 'seed' has incorrect type (expected int, got NoneType)"),
])
def test_sampler_refusals(kwargs, error, text):
    with pytest.raises(error) as info:
        DistributedSampler(range(10), **kwargs)
    assert str(info.value) == text


def test_sampler_asks_the_job_for_missing_rank_and_size(monkeypatch):
    calls = []
    monkeypatch.setattr(dist, "get_world_size", lambda: calls.append("size") or 3.0)
    monkeypatch.setattr(dist, "get_rank", lambda: calls.append("rank") or 2)
    monkeypatch.setattr(dist, "is_available", lambda: calls.append("available") or False)
    assert DistributedSampler(range(9), rank=1).num_replicas == 3 and calls == ["size"]
    with pytest.raises(RuntimeError, match="^Requires distributed package to be available$"):
        DistributedSampler(range(9), num_replicas=3)
    monkeypatch.setattr(dist, "is_available", lambda: True)
    s = DistributedSampler(range(9))
    assert (s.num_replicas, s.rank) == (3, 2)


# ---- data split ---------------------------------------------------------------------------------

def job(monkeypatch, rank, size):
    monkeypatch.setattr(dataslicer, "get_rank", lambda: rank)
    monkeypatch.setattr(dataslicer, "get_size", lambda: size)


@pytest.mark.parametrize("n, size", [(10, 3), (100, 4), (2, 3), (8, 1)])
def test_split_blocks(monkeypatch, n, size):
    x, y = np.arange(n * 2).reshape(n, 2), np.arange(n) * 10
    share = n // size
    for rank in range(size):
        job(monkeypatch, rank, size)
        got_x, got_y = dataslicer.split_data(x, y)
        np.testing.assert_array_equal(got_x, x[share * rank:share * (rank + 1)])
        np.testing.assert_array_equal(got_y, y[share * rank:share * (rank + 1)])
    job(monkeypatch, 0, size)
    assert dataslicer.split_data(list(range(n)), list(range(n))) == (list(range(share)), list(range(share)))


@pytest.mark.parametrize("n, size", [(10, 3), (13, 4), (2, 3)])
def test_shuffled_split_is_disjoint_when_numpy_is_seeded_alike(monkeypatch, n, size):
    x, y = np.arange(n) + 100, np.arange(n) * 10
    shares = []
    for rank in range(size):
        job(monkeypatch, rank, size)
        np.random.seed(9)
        got_x, got_y = dataslicer.split_data(x, y, shuffle=True)
        np.testing.assert_array_equal(got_y, (got_x - 100) * 10)
        assert len(got_x) == n // size
        shares += got_x.tolist()
    assert len(set(shares)) == len(shares) == (n // size) * size
    with pytest.raises(TypeError):
        dataslicer.split_data(list(range(n)), list(range(n)), True)


# ---- flat gradient buffer -----------------------------------------------------------------------

class Recorder:
    def __init__(self):
        self.chunks = []

    def all_reduce(self, tensor, c_op):
        self.chunks.append((tensor.numel(), c_op))
        tensor[:] = tensor * 2.0  # in place, through the chunk's view of the buffer


def test_buffer_layout_and_views():
    a, b, frozen = Parameter((2, 3)), Parameter((4,)), Parameter((5,))
    frozen.requires_grad = False
    buf = grad_sync.post_grad_all_reduce(iter([a, frozen, b]))
    assert buf.shape == [10] and buf.dtype == a.dtype
    assert a.grad.shape == [2, 3] and not a.grad.to_numpy().any() and b.grad.shape == [4]
    assert frozen.grad is None
    buf[6:7] = QTensor(np.array([5.0], dtype=np.float32))
    assert b.grad.to_numpy()[0] == 5.0
    lin = Linear(3, 2)
    buf = grad_sync.post_grad_all_reduce(lin.parameters())
    x = QTensor(np.random.default_rng(0).standard_normal((4, 3)).astype(np.float32))
    lin(x).sum().backward()
    lin(x).sum().backward()  # accumulation goes on in the buffer
    np.testing.assert_allclose(buf.to_numpy()[:6].reshape(2, 3), 2 * np.tile(x.to_numpy().sum(0), (2, 1)), rtol=1e-5)
    np.testing.assert_allclose(buf.to_numpy()[6:], [8, 8])


def test_buffer_refusals():
    assert grad_sync.post_grad_all_reduce([]) is None
    frozen = Parameter((3,))
    frozen.requires_grad = False
    assert grad_sync.post_grad_all_reduce([frozen]) is None
    a, b = Parameter((2,), dtype=kfloat32), Parameter((2,), dtype=kfloat64)
    with pytest.raises(AssertionError):
        grad_sync.post_grad_all_reduce([a, b])


def test_parameters_on_two_devices_are_refused_untouched():
    class OnDevice:
        def __init__(self, device, name):
            self.requires_grad, self.dtype, self.shape, self.device, self.name = True, kfloat32, [2], device, name
            self.grad = "untouched"

        def numel(self):
            return 2

    first, other = OnDevice(0, "w"), OnDevice(1000, "b")
    with pytest.raises(ValueError, match="parameter b lies on device 1000"):
        grad_sync.post_grad_all_reduce([first, other])
    assert first.grad == other.grad == "untouched"


@pytest.mark.parametrize("n, chunk", [(0, 4), (3, 4), (8, 4), (9, 4), (4, 4)])
def test_chunked_all_reduce(monkeypatch, n, chunk):
    monkeypatch.setattr(grad_sync, "BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE", chunk)
    comm = Recorder()
    values = np.arange(n, dtype=np.float32)
    buf = QTensor(values.copy())
    assert grad_sync.all_grad_all_reduce(comm, buf) is None
    sizes = [chunk] * (n // chunk) + ([n % chunk] if n % chunk else [])
    assert comm.chunks == [(s, "sum") for s in sizes]
    np.testing.assert_array_equal(buf.to_numpy(), values * 2)
    assert grad_sync.all_grad_all_reduce(comm, None) is None and len(comm.chunks) == len(sizes)


def test_default_chunk_size():
    assert grad_sync.BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE == 1232896


# ---- wrappers -----------------------------------------------------------------------------------

class Returns(Module):
    def __init__(self, value):
        super().__init__()
        self.lin = Linear(2, 2)
        self.value = value

    def forward(self, x):
        return self.value


class OneProcess:
    """A controller of a one-process job: the sum over the processes is the value itself."""

    def __init__(self):
        self.reduced = []

    def all_reduce(self, tensor, c_op):
        self.reduced.append(c_op)


class FakeReducer:
    def __init__(self):
        self.calls = []

    def prepare_for_backward(self, outputs):
        self.calls.append(("prepare", outputs))

    def finalize_backward(self):
        self.calls.append(("finalize",))


@pytest.fixture
def helper_calls(monkeypatch):
    calls = []
    real = dp_utils.init_helper

    def spy(*args):
        calls.append(args)
        return real(*args)

    for module in ("dp", "dataparallel_vqc"):
        monkeypatch.setattr(f"pytorvane.distributed.dp.{module}.init_helper", spy)
    return calls


@pytest.mark.parametrize("cls", [DataParallelLayer, DataParallelVQCLayer])
def test_wrapper_arguments(helper_calls, cls):
    model = Returns(1)
    comm = object()
    w = cls(comm, model)
    assert helper_calls[-1] == (w, comm, model, "", False, 26214400, 1048576, False, False)
    assert [type(a) for a in helper_calls[-1][4:]] == [bool, int, int, bool, bool]
    w = cls(comm, model, "dp", None, 2.7, 3, [1], 0)
    assert helper_calls[-1][3:] == ("dp", False, 2, 3, True, False)
    assert w.name == "dp" and w.vqc_module is model and w.Comm_OP is comm
    assert w._module_parameters == model.parameters() and len(w._accum_grad_hooks) == 2
    before = len(helper_calls)
    for args, kwargs, text in [
        ((comm, model, 5), {}, "Argument 'name' has incorrect type (expected str, got int)"),
        ((comm, model), dict(bucket_bytes_cap="big"), "Argument 'bucket_bytes_cap' has incorrect type (expected int, got str)"),
        ((comm, model), dict(first_bucket_bytes_cap=None), "Argument 'first_bucket_bytes_cap' has incorrect type (expected int, got NoneType)"),
    ]:
        with pytest.raises(TypeError) as info:
            cls(*args, **kwargs)
        assert str(info.value) == text
    for args, kwargs in [((comm,), {}), ((comm, model, "", 0, 1, 1, 0, 0, 0), {}), ((comm, model), dict(bogus=1))]:
        with pytest.raises(TypeError):
            cls(*args, **kwargs)
    assert len(helper_calls) == before
    assert len(model.lin.weights.data.post_accumulate_grad_hooks() or {}) == 2  # two wrappers, no more


@pytest.mark.parametrize("value", [3, np.ones(2)])
def test_forward_without_reducer(value):
    w = DataParallelLayer(object(), Returns(value))
    assert w(QTensor(np.ones(2))) is value
    assert w.prepare_for_backward("anything") is None and w.finalize_backward() is None
    with pytest.raises(TypeError):
        w(1, 2)
    with pytest.raises(TypeError):
        w()


def test_forward_with_reducer():
    out = QTensor(np.ones(2))
    w = DataParallelLayer(object(), Returns(out))
    w._reducer = FakeReducer()
    assert w(1) is out
    assert w._reducer.calls[-1][0] == "prepare" and w._reducer.calls[-1][1][0] is out.data
    w.vqc_module.value = np.arange(3.0)
    got = w(1)
    assert isinstance(got, QTensor) and not got.requires_grad
    np.testing.assert_array_equal(got.to_numpy(), np.arange(3.0))
    assert w._reducer.calls[-1][1][0] is got.data
    w.prepare_for_backward(["raw"])
    w.finalize_backward()
    assert w._reducer.calls[-2:] == [("prepare", ["raw"]), ("finalize",)]
    vqc = DataParallelVQCLayer(object(), Returns(np.arange(2)))
    vqc._reducer = FakeReducer()
    assert vqc(1) is vqc.vqc_module.value and vqc._reducer.calls == []


def test_bucketed_wrapper_in_one_process_keeps_the_local_gradient():
    lin = Linear(3, 2)
    from pytorvane import ncclbridge

    c = ncclbridge.NCCLCommunicator("mpi")
    ncclbridge.NCCLCommInitRank(c)
    w = DataParallelLayer(c, lin, use_bucket_cpp_allreduce=True, first_bucket_bytes_cap=8)
    x = QTensor(np.random.default_rng(1).standard_normal((4, 3)).astype(np.float32))
    y = w(x)
    y.sum().backward()
    w.finalize_backward()
    np.testing.assert_allclose(lin.weights.grad.to_numpy(), np.tile(x.to_numpy().sum(0), (2, 1)), rtol=1e-5)
    assert w._reducer.bucket_indices == [[0], [1]]


def test_adjoint_wrapper_matches_the_adjoint_layer(helper_calls):
    from tests.qnn.test_adjoint_diff import Circuit

    gates = [("RX", [0]), ("CRY", [1, 0]), ("RZZ", [0, 1])]
    x = QTensor(np.random.default_rng(2).uniform(-1, 1, (3, 2)))
    grads, comm = [], OneProcess()
    for make in (lambda m: QnLayerAdjoint(m), lambda m: DataParallelVQCAdjointLayer(comm, m, "dpa")):
        layer = make(Circuit(2, gates, {"Z0": 1.0, "X1": 0.5}))
        layer(x).sum().backward()
        grads.append([p.grad.to_numpy() for p in layer.vqc_module.parameters()])
    np.testing.assert_allclose(np.concatenate(grads[1]), np.concatenate(grads[0]), rtol=1e-10)
    assert layer.name == "dpa" and layer.qm is layer.vqc_module.qm and len(helper_calls) == 1
    assert comm.reduced == ["sum"] * len(grads[1])
    with pytest.raises(TypeError):
        layer(x, 1.0)
    with pytest.raises(AssertionError, match="grad_switch to be `adjoint`"):
        DataParallelVQCAdjointLayer(object(), Circuit(2, gates, {"Z0": 1.0}, grad_switch=""))
    assert len(helper_calls) == 1
