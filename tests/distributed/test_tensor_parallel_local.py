"""Tensor-parallel linear layers in one process (rank 0 of 1): the native
gradient object against numpy, the collectives per pass, the constructors'
checks and initial values, and the exact split ``divide`` insists on."""

import numpy as np
import pytest
import torch

from pytorvane import _core
from pytorvane.distributed.tensor_parallel import layers
from pytorvane.distributed.tensor_parallel import ColumnParallelLinear, RowParallelLinear
from pytorvane.distributed.tensor_parallel.utils import divide
from pytorvane.tensor import QTensor

RNG = np.random.default_rng(8)


class CountingComm:
    def __init__(self):
        self.calls = []

    def all_reduce(self, t, c_op="avg"):
        self.calls.append(("all_reduce", c_op))

    def all_gather_batch_first(self, t):
        self.calls.append(("all_gather_batch_first",))
        return QTensor(t)

    def broadcast(self, t, root=0):
        self.calls.append(("broadcast", root))


@pytest.fixture
def one_process(monkeypatch):
    monkeypatch.setattr(layers, "get_world_size", lambda: 1)
    monkeypatch.setattr(layers, "get_rank", lambda: 0)
    return CountingComm()


@pytest.mark.parametrize("data_shape", [(5, 4), (4,), (2, 3, 4)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_native_gradient_object_against_numpy(data_shape, dtype):
    lin = _core.torvane._Linear(3, True, "blk")
    assert (lin.size, lin.use_bias, lin.name) == (3, True, "blk")
    w = RNG.standard_normal((3, 4)).astype(dtype)
    x = RNG.standard_normal(data_shape).astype(dtype)
    g = RNG.standard_normal(data_shape[:-1] + (3,)).astype(dtype)
    x2, g2 = x.reshape(-1, 4), g.reshape(-1, 3)
    T = _core.Tensor
    tol = dict(rtol=1e-5 if dtype == np.float32 else 1e-12, atol=1e-6)
    for dim, want in [(0, (g2 @ w).reshape(x.shape)), (1, g2.T @ x2), (2, g2.sum(0))]:
        got = np.array(lin._backward(T(w), T(), T(x), T(g), dim))
        assert got.dtype == dtype and got.shape == want.shape
        np.testing.assert_allclose(got, want, **tol)
    for dim, bad_g in [(3, g), (0, RNG.standard_normal((5, 2)).astype(dtype))]:
        with pytest.raises(ValueError):
            lin._backward(T(w), None, T(x), T(bad_g), dim)


@pytest.mark.parametrize("use_bias", [True, False])
def test_one_process_layers_equal_torch_and_keep_the_collective_order(one_process, use_bias):
    comm = one_process
    x_np = RNG.standard_normal((3, 6)).astype(np.float32)
    g_np = RNG.standard_normal((3, 4)).astype(np.float32)
    for cls in (RowParallelLinear, ColumnParallelLinear):
        comm.calls.clear()
        layer = cls(6, 4, use_bias=use_bias, tp_comm=comm)
        assert not layer.gather_output and layer.weights.shape == [4, 6]
        x = QTensor(x_np, requires_grad=True)
        y = layer(x)
        (y * QTensor(g_np)).sum().backward()
        ref = torch.nn.Linear(6, 4, bias=use_bias)
        with torch.no_grad():
            ref.weight.copy_(torch.from_numpy(layer.weights.to_numpy()))
            if use_bias:
                ref.bias.copy_(torch.from_numpy(layer.bias.to_numpy()))
        xt = torch.tensor(x_np, requires_grad=True)
        yt = ref(xt)
        (yt * torch.from_numpy(g_np)).sum().backward()
        np.testing.assert_allclose(y.to_numpy(), yt.detach().numpy(), rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(x.grad.to_numpy(), xt.grad.numpy(), rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(layer.weights.grad.to_numpy(), ref.weight.grad.numpy(), rtol=1e-5, atol=1e-6)
        if use_bias:
            np.testing.assert_allclose(layer.bias.grad.to_numpy(), ref.bias.grad.numpy(), rtol=1e-5, atol=1e-6)
        assert comm.calls == [("all_reduce", "sum")]  # no forward collective, one in backward
    # without a bias the column-parallel layer has no attribute, the row-parallel one a None
    assert hasattr(ColumnParallelLinear(6, 4, use_bias=use_bias, tp_comm=comm), "bias") == use_bias
    assert (RowParallelLinear(6, 4, use_bias=use_bias, tp_comm=comm).bias is None) != use_bias


def test_initial_values_and_argument_checks(one_process):
    comm = one_process
    for cls in (RowParallelLinear, ColumnParallelLinear):
        layer = cls(9, 4, tp_comm=comm, use_bias=1)
        assert layer.use_bias is True
        assert np.all(np.abs(layer.bias.to_numpy()) <= 1 / 3) and np.ptp(layer.bias.to_numpy()) > 0
        given = cls(9, 4, bias_initializer=lambda shape, dtype=None: np.full(shape, 0.25), tp_comm=comm)
        np.testing.assert_array_equal(given.bias.to_numpy(), 0.25)
        with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got NoneType\)$"):
            cls(9, 4, name=None, tp_comm=comm)
    assert comm.calls == []  # one process: nothing to broadcast
    with pytest.raises(ValueError) as info:
        RowParallelLinear(9, 4)
    assert str(info.value) == "CommController for RowParallelLinear needs to be initialised! "
    with pytest.raises(ValueError) as info:
        ColumnParallelLinear(9, 4)
    assert str(info.value) == "ColumnParallelLinear CommHub  needs to be initialised! "


@pytest.mark.parametrize("size, world, share", [(12, 4, 3), (6, 1, 6), (0, 2, 0), (7, 2, None), (6, 4, None),
                                                (6, 0, None)])
def test_divide_is_exact(size, world, share):
    if share is not None:
        assert divide(size, world) == share
        return
    with pytest.raises(ValueError) as info:
        divide(size, world)
    assert str(size) in str(info.value) and str(world) in str(info.value)


def test_uneven_split_is_refused_before_any_parameter(monkeypatch):
    monkeypatch.setattr(layers, "get_world_size", lambda: 4)
    monkeypatch.setattr(layers, "get_rank", lambda: 1)
    for cls, args in [(RowParallelLinear, (8, 6)), (ColumnParallelLinear, (6, 8))]:
        with pytest.raises(ValueError, match="6 features cannot be split evenly over 4 processes"):
            cls(*args, tp_comm=CountingComm())
