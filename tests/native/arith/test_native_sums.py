"""Sums, cumulative sums and the diagonal matrix."""

import numpy as np
import pytest
import torch

from pytorvane.native.autograd import _gradflow_arith

from helpers import val

RNG = np.random.default_rng(5)
X = RNG.standard_normal((2, 3, 4))
M = RNG.standard_normal((4, 4))
V = RNG.standard_normal(3)


@pytest.mark.parametrize(
    "args, torch_fn",
    [
        ((), lambda t: t.sum()),
        ((None, True), lambda t: t.sum()),
        ((1,), lambda t: t.sum(1)),
        ((-1, True), lambda t: t.sum(-1, keepdim=True)),
        (((0, 2), 1), lambda t: t.sum((0, 2), keepdim=True)),
        (([0], None), lambda t: t.sum(0)),
        (([],), lambda t: t.sum()),
    ],
)
def test_sums_match_torch(B, against_torch, args, torch_fn):
    against_torch(lambda t: B.sums(t, *args), torch_fn, X)


@pytest.mark.parametrize(
    "args, kernel_args",
    [
        ((), ()),
        ((None, True), ()),
        ((1,), ([1], False)),
        (((0, 1), 1), ((0, 1), True)),
        (([0], None), ([0], False)),
    ],
)
def test_sums_kernel_arguments(B, qt, monkeypatch, args, kernel_args):
    seen = []
    core_sum = _gradflow_arith.torvane_ad.sum
    kernels = type("Kernels", (), {"sum": staticmethod(lambda data, *a: seen.append(a) or core_sum(data, *a))})
    monkeypatch.setattr(_gradflow_arith, "torvane_ad", kernels)
    B.sums(qt(X), *args)
    assert seen == [kernel_args]
    assert all(type(a) is type(b) for a, b in zip(seen[0], kernel_args))


def test_sum_is_sums(B):
    assert B.sum is B.sums


def test_sums_keepdim_truth_test_fails_first(B, qt):
    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        B.sums(qt(X), 0, NoTruth())


@pytest.mark.parametrize("dim, expected_dim", [((), -1), ((0,), 0), ((1.0,), 1), ((-2,), -2)])
def test_cumsum_matches_torch(B, against_torch, dim, expected_dim):
    against_torch(lambda t: B.cumsum(t, *dim), lambda t: torch.cumsum(t, expected_dim), X)


def test_cumsum_refuses_a_text_axis(B, qt):
    with pytest.raises(TypeError, match="Argument 'dim' has incorrect type \\(expected int, got str\\)"):
        B.cumsum(qt(X), "0")


@pytest.mark.parametrize("x", [M, RNG.standard_normal((2, 5)), V])
@pytest.mark.parametrize("k", [0, 1, -1, 2, 1.5])
def test_diag_matches_numpy(B, qt, x, k):
    out = B.diag(qt(x), k)
    if x.ndim == 2:  # same shape, zero off diagonal k
        i, j = np.indices(x.shape)
        expected = np.where(j - i == int(k), x, 0)
    else:
        expected = np.diag(x, int(k))
    np.testing.assert_array_equal(val(out), expected)


def test_diag_below_the_main_diagonal_keeps_three_elements(B, qt):
    out = val(B.diag(qt(M), -1))
    assert np.count_nonzero(out) == 3
    np.testing.assert_array_equal(np.diag(out, -1), np.diag(M, -1))


@pytest.mark.parametrize("requires_grad", [False, True])
def test_diag_result_requires_grad_as_the_input_does(B, qt, requires_grad):
    assert B.diag(qt(M, requires_grad=requires_grad)).requires_grad is requires_grad


@pytest.mark.parametrize(
    "x, k",
    [(V, 0), (V, 2), (V, -1), (M, 0), (M, -2), (RNG.standard_normal(3) + 1j * RNG.standard_normal(3), 1)],
)
def test_diag_passes_gradients_to_its_input(B, against_torch, x, k):
    # The result is a graph node of the input, not a new leaf that cuts the gradient off.
    torch_fn = (lambda t: torch.diag(torch.diag(t, k), k)) if x.ndim == 2 else (lambda t: torch.diag(t, k))
    against_torch(lambda t: B.diag(t, k), torch_fn, x)


@pytest.mark.parametrize("requires_grad", [False, True])
def test_diag_errors(B, qt, requires_grad):
    with pytest.raises(ValueError):
        B.diag(qt(X, requires_grad=requires_grad))
    with pytest.raises(TypeError, match="Argument 'k' has incorrect type"):
        B.diag(qt(M), "1")
