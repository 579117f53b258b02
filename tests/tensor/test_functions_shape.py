"""The shape functions on the native backend, checked against numpy: reshaping,
axis order, broadcasting, casting, narrowing, splitting and top-k."""

import numpy as np
import pytest

import pytorvane.tensor as P
from helpers import qt
from pytorvane.dtype import kfloat32, kint64

V = np.arange(24.0).reshape(2, 3, 4)


@pytest.mark.parametrize("call, oracle", [
    (lambda t: P.reshape(t, [4, 6]), lambda v: v.reshape(4, 6)),
    (lambda t: P.reshape(t, (-1,)), lambda v: v.reshape(-1)),
    (lambda t: P.flatten(t), lambda v: v.reshape(-1)),
    (lambda t: P.flatten(t, 1), lambda v: v.reshape(2, 12)),
    (lambda t: P.flatten(t, 0, -2), lambda v: v.reshape(6, 4)),
    (lambda t: P.squeeze(P.unsqueeze(t, 1)), lambda v: v),
    (lambda t: P.squeeze(P.reshape(t, [1, 2, 1, 12]), 2), lambda v: v.reshape(1, 2, 12)),
    (lambda t: P.unsqueeze(t), lambda v: v[None]),
    (lambda t: P.unsqueeze(t, -1), lambda v: v[..., None]),
    (lambda t: P.unsqueeze(t, True), lambda v: v[:, None]),
    (lambda t: P.permute(t, [2, 0, 1]), lambda v: v.transpose(2, 0, 1)),
    (lambda t: P.transpose(t), lambda v: v.transpose()),
    (lambda t: P.transpose(t, [0, 2]), lambda v: v.transpose(2, 1, 0)),
    (lambda t: P.transpose(t, [1, 2, 0]), lambda v: v.transpose(1, 2, 0)),
    (lambda t: P.swapaxis(t, 0, -1), lambda v: v.swapaxes(0, -1)),
    (lambda t: P.swapaxes(t, 1, 2), lambda v: v.swapaxes(1, 2)),
    (lambda t: P.moveaxis(t, 0, -1), lambda v: np.moveaxis(v, 0, -1)),
    (lambda t: P.moveaxis(t, [0, 1], [2, 0]), lambda v: np.moveaxis(v, [0, 1], [2, 0])),
    (lambda t: P.tile(t, (2,)), lambda v: np.tile(v, (2,))),
    (lambda t: P.tile(t, [2, 1, 1, 3]), lambda v: np.tile(v, [2, 1, 1, 3])),
    (lambda t: P.broadcast_to(P.reshape(t, [2, 1, 12]), [2, 5, 12]),
     lambda v: np.broadcast_to(v.reshape(2, 1, 12), (2, 5, 12))),
    (lambda t: P.astype(t, kint64), lambda v: v.astype(np.int64)),
])
def test_shape_functions(call, oracle):
    got, expected = call(qt(V)).to_numpy(), oracle(V)
    assert got.shape == expected.shape and got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


def test_shape_functions_leave_their_input_alone():
    t = qt(V)
    P.transpose(t)
    P.reshape(t, [24])
    P.astype(t, kfloat32)
    assert t.shape == [2, 3, 4] and t.dtype != kfloat32
    np.testing.assert_array_equal(t.to_numpy(), V)


def test_transpose_of_a_scalar_and_a_vector():
    assert P.transpose(qt(np.array(2.0))).shape == []
    np.testing.assert_array_equal(P.transpose(qt([1.0, 2.0])).to_numpy(), [1.0, 2.0])


def test_moveaxis_refuses_mismatched_axis_lists():
    with pytest.raises(AssertionError, match="Source and destination must have the same length"):
        P.moveaxis(qt(V), [0, 1], [2])


@pytest.mark.parametrize("call, oracle", [
    (lambda t: P.narrow(t, 1, 1, 2), lambda v: v[:, 1:3]),
    (lambda t: P.slice_in_dim(t, -1, 3, 1.0), lambda v: v[..., 3:4]),
    (lambda t: P.topk(t, 2), lambda v: -np.sort(-v, axis=-1, kind="stable")[..., :2]),
    (lambda t: P.topK(t, 2, 1, False), lambda v: np.sort(v, axis=1, kind="stable")[:, :2]),
    (lambda t: P.argtopk(t, 2, 0), lambda v: np.argsort(-v, axis=0, kind="stable")[:2]),
])
def test_narrow_and_topk(call, oracle):
    values = np.random.default_rng(3).integers(0, 4, V.shape).astype(np.float64)  # ties: stability matters
    np.testing.assert_array_equal(call(qt(values)).to_numpy(), oracle(values))


@pytest.mark.parametrize("k", [0, V.shape[0] + 1])
def test_topk_refuses_k_outside_the_axis(k):
    with pytest.raises(AssertionError):
        P.argtopk(qt(V), k, 0)


@pytest.mark.parametrize("call, sections", [
    (lambda t: P.split(t, 2, -2), [(0, 2), (2, 4), (4, 5)]),
    (lambda t: P.split(t, (2, 3), -2), [(0, 2), (2, 5)]),
    (lambda t: P.chunk(t, 2, -2), [(0, 3), (3, 5)]),
    (lambda t: P.chunk(t, 4, 1), [(0, 2), (2, 4), (4, 5)]),
])
def test_split_and_chunk_pieces_carry_gradients_back(call, sections):
    values = np.arange(30.0).reshape(2, 5, 3)
    t = qt(values, requires_grad=True)
    pieces = call(t)
    assert type(pieces) is tuple
    for piece, (lo, hi) in zip(pieces, sections, strict=True):
        np.testing.assert_array_equal(piece.to_numpy(), values[:, lo:hi])
    total = P.sums(pieces[0]) * 2.0
    for piece in pieces[1:]:
        total = total + P.sums(piece)
    total.backward()
    expected = np.ones_like(values)
    expected[:, sections[0][0]:sections[0][1]] = 2.0
    np.testing.assert_array_equal(t.grad.to_numpy(), expected)
