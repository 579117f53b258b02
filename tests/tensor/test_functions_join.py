"""Joining functions: concatenate/cat, stack, hstack, vstack, block_diag."""

import numpy as np
import pytest
import scipy.linalg

import pytorvane.tensor as tensor
from pytorvane.dtype import kfloat32, kfloat64
from pytorvane.tensor import QTensor


def q(a, requires_grad=False):
    return QTensor(np.asarray(a), requires_grad=requires_grad)


@pytest.mark.parametrize(
    "fn, shapes, expected",
    [
        (lambda xs: tensor.concatenate(xs, 1), [(2, 3), (2, 4)], lambda xs: np.concatenate(xs, 1)),
        (lambda xs: tensor.cat(xs, 1.0), [(2, 3), (2, 1)], lambda xs: np.concatenate(xs, 1)),
        (lambda xs: tensor.stack(xs, 1), [(2, 3), (2, 3)], lambda xs: np.stack(xs, 1)),
        (tensor.hstack, [(2,), (3,)], np.hstack),
        (tensor.hstack, [(2, 3), (2, 4)], np.hstack),
        (tensor.vstack, [(2, 3), (1, 3)], np.vstack),
    ],
)
def test_joins_match_numpy(fn, shapes, expected):
    rng = np.random.default_rng(0)
    arrays = [rng.standard_normal(s).astype(np.float32) for s in shapes]
    np.testing.assert_allclose(fn([q(a) for a in arrays]).to_numpy(), expected(arrays))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: tensor.concatenate([]), AssertionError, None),
        (lambda: tensor.hstack([]), AssertionError, None),
        (lambda: tensor.vstack([q(np.ones(2))]), AssertionError, "vstack requires arrs at least 2dim."),
        (lambda: tensor.cat([q(np.ones(2))], "0"), TypeError, "Argument 'dim' has incorrect type"),
        (lambda: tensor.block_diag((q(np.ones(2)),)), TypeError, "Argument 'tensors' has incorrect type"),
        (lambda: tensor.block_diag([]), IndexError, None),
        (lambda: tensor.block_diag([q(np.float32(1))]), AssertionError, "all tensors must be 1D or 2D"),
    ],
)
def test_join_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_block_diag_matches_scipy_and_carries_gradients():
    rng = np.random.default_rng(1)
    a, b, c = rng.standard_normal((2, 2)), rng.standard_normal((3, 1)), rng.standard_normal(4)
    ta, tb, tc = (q(x, requires_grad=True) for x in (a, b, c))
    out = tensor.block_diag([ta, tb, tc])
    np.testing.assert_allclose(out.to_numpy(), scipy.linalg.block_diag(a, b, c[None, :]))
    weights = rng.standard_normal(out.shape)
    (out * q(weights)).sum().backward()
    np.testing.assert_allclose(ta.grad.to_numpy(), weights[:2, :2])
    np.testing.assert_allclose(tb.grad.to_numpy(), weights[2:5, 2:3])
    np.testing.assert_allclose(tc.grad.to_numpy(), weights[5, 3:])


def test_block_diag_zero_blocks_take_the_first_dtype():
    out = tensor.block_diag([q(np.ones((1, 1))), q(np.ones((1, 1), np.float32))])
    assert out.dtype == kfloat64
    single = tensor.block_diag([q(np.ones((2, 3), np.float32))])
    assert single.dtype == kfloat32 and single.shape == [2, 3]
