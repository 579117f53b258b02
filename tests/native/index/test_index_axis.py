"""Axis operations: narrow, unbind, select_1dim, index_select, gather, scatter."""

import numpy as np
import pytest
import torch

from .conftest import Backend, QTensor

X = np.random.default_rng(5).standard_normal((3, 5, 4))


def q(values, requires_grad=False):
    return QTensor(np.array(values), requires_grad=requires_grad)


@pytest.mark.parametrize("dim, start, length, oracle", [
    (1, 1, 2, lambda v: v[:, 1:3]),
    (-1, -2, 2, lambda v: v[..., 2:4]),
    (0, 0, 3, lambda v: v),
    (2, 3, 1, lambda v: v[..., 3:4]),
])
def test_narrow_matches_slicing(dim, start, length, oracle):
    result = Backend.narrow(q(X), dim, start, length)
    np.testing.assert_array_equal(result.to_numpy(), oracle(X))


@pytest.mark.parametrize("dim, start, length", [(1, 0, 0), (1, 4, 2), (0, -1, 2)])
def test_narrow_refuses_an_empty_or_overlong_range(dim, start, length):
    with pytest.raises(AssertionError):
        Backend.narrow(q(X), dim, start, length)


@pytest.mark.parametrize("dim, start", [(3, 0), (1, 5)])
def test_narrow_refuses_an_axis_or_start_out_of_range(dim, start):
    with pytest.raises(IndexError):
        Backend.narrow(q(X), dim, start, 1)


def test_narrow_carries_the_gradient_back():
    x = q(X, requires_grad=True)
    Backend.narrow(x, 1, 1, 3).sum().backward()
    expected = np.zeros_like(X)
    expected[:, 1:4] = 1
    np.testing.assert_array_equal(x.grad.to_numpy(), expected)


@pytest.mark.parametrize("dim", [0, 1, -1])
def test_unbind_matches_the_slices(dim):
    parts = Backend.unbind(q(X), dim)
    assert isinstance(parts, list) and len(parts) == X.shape[dim]
    for i, part in enumerate(parts):
        np.testing.assert_array_equal(part.to_numpy(), np.take(X, i, axis=dim))
    assert Backend.unbind(q(np.zeros((0, 2)))) == []


def test_select_1dim():
    t = q(np.arange(20.0).reshape(4, 5))
    np.testing.assert_array_equal(Backend.select_1dim(t, 0, 2).to_numpy(), np.arange(10.0, 15.0))
    np.testing.assert_array_equal(Backend.select_1dim(t, -1, -1).to_numpy(), [4.0, 9.0, 14.0, 19.0])


@pytest.mark.parametrize("dim", [1, 1.0, True, -2])
def test_index_select_takes_positions_in_order(dim):
    positions = np.array([2, 1, 1, 0, 3])
    result = Backend.index_select(q(X), dim, QTensor(positions))
    np.testing.assert_array_equal(result.to_numpy(), np.take(X, positions, axis=1))


def test_index_select_gradient_accumulates_repeats_like_torch():
    x = q(X, requires_grad=True)
    positions = [3, 0, 3]
    weights = np.random.default_rng(0).standard_normal((3, 5, 3))
    (Backend.index_select(x, 2, QTensor(np.array(positions))) * q(weights)).sum().backward()
    xt = torch.tensor(X, requires_grad=True)
    (xt.index_select(2, torch.tensor(positions)) * torch.tensor(weights)).sum().backward()
    np.testing.assert_allclose(x.grad.to_numpy(), xt.grad.numpy())


T = np.random.default_rng(6).standard_normal((3, 4, 6))
IDX = np.random.default_rng(7).integers(0, 3, (2, 2, 4))


@pytest.mark.parametrize("dim", [0, 1, 2, -1, 1.0])
def test_gather_matches_torch(dim):
    t = q(T, requires_grad=True)
    result = Backend.gather(t, dim, QTensor(IDX))
    tt = torch.tensor(T, requires_grad=True)
    expected = torch.gather(tt, int(dim), torch.tensor(IDX))
    np.testing.assert_array_equal(result.to_numpy(), expected.detach().numpy())
    result.sum().backward()
    expected.sum().backward()
    np.testing.assert_array_equal(t.grad.to_numpy(), tt.grad.numpy())


@pytest.mark.parametrize("dim", [0, 1, -1])
def test_scatter_matches_torch_and_leaves_the_input(dim):
    target = torch.zeros(3, 4, 6, dtype=torch.float64)
    generator = torch.Generator().manual_seed(dim % 3)
    # distinct positions along dim, so no two sources land on one element
    index = torch.rand(target.shape, generator=generator).argsort(dim=dim).narrow(dim, 0, 2)
    src = torch.randn(index.shape, generator=generator, dtype=torch.float64)
    input = q(target.numpy())
    result = Backend.scatter(input, dim, QTensor(index.numpy()), q(src.numpy()))
    np.testing.assert_array_equal(result.to_numpy(), target.scatter(dim, index, src).numpy())
    assert not input.to_numpy().any()


@pytest.mark.parametrize("call", [
    lambda t: Backend.index_select(t, "1", QTensor(np.array([0]))),
    lambda t: Backend.gather(t, None, QTensor(IDX)),
    lambda t: Backend.scatter(t, "0", QTensor(IDX), t),
])
def test_dim_must_be_a_number(call):
    with pytest.raises(TypeError, match="Argument 'dim' has incorrect type"):
        call(q(T))
