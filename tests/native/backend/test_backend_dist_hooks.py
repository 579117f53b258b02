import gc
import weakref

import numpy as np
import pytest

from pytorvane import _core, ncclbridge
from pytorvane.tensor import QTensor, to_tensor

from .conftest import leaf

ad = _core.torvane.autograd


class Model:
    """What the installers use of a data-parallel model."""

    def __init__(self, params, comm=None):
        self._module_parameters = params
        self.Comm_OP = comm
        self._accum_grad_hooks = []


class TwoProcessComm:
    """Stands for a controller over two processes: the peer's gradient of a
    tensor of n elements is ``peer[n]``; the sum is written back in place."""

    def __init__(self, peer):
        self.peer = peer
        self.calls = []

    def all_reduce(self, tensor, c_op="avg"):
        self.calls.append(c_op)
        mine = np.asarray(tensor.data)
        tensor.data.copy_from_(_core.Tensor(mine + self.peer[mine.size], 0, -1))


def loss_of(*params):
    """sum over params of sum(p * p), through the core's kernels."""
    total = None
    for p in params:
        term = ad.sum(ad.mul(p.data, p.data), None, False)
        total = term if total is None else ad.add(total, term)
    return to_tensor(total)


@pytest.fixture
def abc():
    return leaf([1.0, 2.0]), QTensor([5.0]), leaf([3.0])


def test_per_parameter_hooks_sum_every_trainable_gradient(B, abc):
    a, b, c = abc
    peer = {1: np.array([10.0]), 2: np.array([100.0, 200.0])}
    comm = TwoProcessComm(peer)
    model = Model([a, b, c], comm)
    assert B._register_all_reduce_do_grad_hook(model) is None
    assert len(model._accum_grad_hooks) == 2
    loss_of(a, c).backward()
    assert comm.calls == ["sum", "sum"]
    np.testing.assert_allclose(np.asarray(a.data.grad()), np.array([2.0, 4.0]) + peer[2])
    np.testing.assert_allclose(np.asarray(c.data.grad()), np.array([6.0]) + peer[1])
    assert b.data.grad() is None


def test_per_parameter_hooks_use_positions_over_all_parameters(B, abc):
    a, b, c = abc
    model = Model([a, b, c])
    B._register_all_reduce_do_grad_hook(model)
    keys = [c.data.post_accumulate_grad_hooks()[h.id].keywords for h in model._accum_grad_hooks[1:]]
    assert keys == [{"i": 2}]


class RecordingReducer:
    instances = []

    @staticmethod
    def compute_bucket_assignment_by_size(tensors, limits, expect_sparse):
        RecordingReducer.assignment_args = (tensors, limits, expect_sparse)
        return [[0, 1]], [24]

    def __init__(self, *args):
        self.args = args
        self.hooked, self.prepared, self.finalized = [], [], 0
        RecordingReducer.instances.append(self)

    def autograd_hook(self, index):
        self.hooked.append(index)

    def prepare_for_backward(self, outputs):
        self.prepared.append(outputs)

    def finalize_backward(self):
        self.finalized += 1


@pytest.fixture
def recording_reducer(monkeypatch):
    monkeypatch.setattr(ncclbridge, "Reducer", RecordingReducer)
    return RecordingReducer


class CommWithNative:
    def get_cpp_communicator(self):
        return "native communicator"


def test_bucketed_installer_hands_the_reducer_the_trainable_parameters(B, abc, recording_reducer):
    a, b, c = abc
    model = Model([a, b, c])
    model._accum_grad_hooks = ["stale"]
    reducer = B._register_bucket_all_reduce_cpp(model, CommWithNative(), bucket_bytes_cap=1000.7)
    assert reducer is model._reducer and len(model._accum_grad_hooks) == 2
    tensors, limits, expect_sparse = recording_reducer.assignment_args
    assert tensors[0] is a.data and tensors[1] is c.data and len(tensors) == 2
    assert limits == [1048576] + [1000] * 1000 and expect_sparse == [False, False]
    args = reducer.args
    assert [t.data_ptr() for t in args[0]] == [a.data.data_ptr(), c.data.data_ptr()]
    assert args[1:] == ([[0, 1]], "native communicator", [False, False], 1000, False, False, 1048576)

    loss_of(a, c).backward()
    assert sorted(reducer.hooked) == [0, 1]


def test_bucketed_installer_defaults_and_plain_communicator(B, abc, recording_reducer):
    a, _, c = abc
    plain = object()
    reducer = B._register_bucket_all_reduce_cpp(Model([a, c]), plain, find_unused_parameters=1)
    assert reducer.args[2] is plain and reducer.args[4:] == (26214400, True, False, 1048576)


def test_bucketed_installer_refuses_a_text_cap_before_any_change(B, abc, recording_reducer):
    model = Model(list(abc))
    with pytest.raises(TypeError, match="Argument 'bucket_bytes_cap'"):
        B._register_bucket_all_reduce_cpp(model, None, bucket_bytes_cap="25")
    assert not hasattr(model, "_reducer") and model._accum_grad_hooks == []


def test_bucket_bracket(B, abc, recording_reducer):
    a, _, c = abc
    bare = Model([a])
    assert B._prepare_bucket_backward(bare, None) is None and B._finalize_bucket_backward(bare) is None
    model = Model([a, c])
    reducer = B._register_bucket_all_reduce_cpp(model, None)
    out1, out2 = loss_of(a), loss_of(c)
    B._prepare_bucket_backward(model, (out1, out2))
    B._finalize_bucket_backward(model)
    assert [[t is out1.data, u is out2.data] for t, u in reducer.prepared] == [[True, True]]
    assert reducer.finalized == 1


def test_stand_in_reducer_round(B, abc):
    a, _, c = abc
    model = Model([a, c])
    reducer = B._register_bucket_all_reduce_cpp(model, None)
    assert isinstance(reducer, ncclbridge.Reducer) and reducer.bucket_indices == [[0, 1]]
    out = loss_of(a, c)
    B._prepare_bucket_backward(model, [out])
    out.backward()
    assert reducer.ready == {0, 1}
    B._finalize_bucket_backward(model)
    np.testing.assert_allclose(np.asarray(a.data.grad()), [2.0, 4.0])


@pytest.mark.parametrize("limits, expected", [([8, 24], [[0], [1, 2], [3]]), ([100], [[0, 1, 2, 3]]),
                                              ([4, 4], [[0], [1], [2], [3]])])
def test_stand_in_bucket_assignment_respects_the_caps(limits, expected):
    tensors = [_core.Tensor.zeros([n], 0, None) for n in (2, 3, 3, 1)]  # float32: 8, 12, 12, 4 bytes
    indices, sizes = ncclbridge.Reducer.compute_bucket_assignment_by_size(tensors, limits, [False] * 4)
    assert indices == expected
    assert sizes == [sum(4 * (2, 3, 3, 1)[i] for i in bucket) for bucket in expected]


@pytest.mark.parametrize("install", [lambda B, m: B._register_all_reduce_do_grad_hook(m),
                                     lambda B, m: B._register_bucket_all_reduce_cpp(m, None)])
def test_hooks_do_not_keep_the_model_alive(B, install):
    # The core keeps hooks out of sight of Python's collector: a hook holding
    # its model would keep model and parameters alive for good.
    params = [leaf([1.0])]
    model = Model(params, TwoProcessComm(peer={}))
    install(B, model)
    gone = weakref.ref(model)
    del model
    gc.collect()
    assert gone() is None
    loss_of(*params).backward()  # the orphaned hooks do nothing
    np.testing.assert_allclose(np.asarray(params[0].data.grad()), [2.0])
