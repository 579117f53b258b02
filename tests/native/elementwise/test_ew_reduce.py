"""Reductions: values against numpy, gradients against torch, the axis and
flag conversions and the refused argument combinations."""

import numpy as np
import pytest
import torch

from helpers import backward, grad_of, val

X = np.random.default_rng(1).standard_normal((3, 5, 7))


def np_axes(dim):
    return tuple(dim) if isinstance(dim, (list, tuple)) else dim


# (operation, numpy oracle taking (x, axis, keepdims), extra keyword arguments)
VALUE_REDUCTIONS = [
    ("max", lambda x, a, k: np.max(x, axis=a, keepdims=k), {}),
    ("min", lambda x, a, k: np.min(x, axis=a, keepdims=k), {}),
    ("mean", lambda x, a, k: np.mean(x, axis=a, keepdims=k), {}),
    ("var", lambda x, a, k: np.var(x, axis=a, keepdims=k, ddof=1), {}),
    ("var", lambda x, a, k: np.var(x, axis=a, keepdims=k), {"unbiased": False}),
    ("var", lambda x, a, k: np.var(x, axis=a, keepdims=k), {"unbiased": None}),
    ("std", lambda x, a, k: np.std(x, axis=a, keepdims=k, ddof=1), {}),
    ("std", lambda x, a, k: np.std(x, axis=a, keepdims=k), {"unbiased": 0}),
]


@pytest.mark.parametrize("name, oracle, extra", VALUE_REDUCTIONS)
@pytest.mark.parametrize("dim, keepdim", [(None, False), (1, False), (-1, True), ((0, 1), False), ([0, 2], True)])
def test_reductions_match_numpy(B, qt, name, oracle, extra, dim, keepdim):
    out = getattr(B, name)(qt(X), dim, keepdim, **extra)
    expected = oracle(X, np_axes(dim), keepdim)
    if dim is not None:
        assert out.data.shape == expected.shape
    np.testing.assert_allclose(val(out).reshape(expected.shape), expected, rtol=1e-12)


@pytest.mark.parametrize("name", ["max", "min", "mean", "var", "std", "median", "frobenius_norm"])
def test_keepdim_without_axes_reduces_everything(B, qt, name):
    whole, kept = getattr(B, name)(qt(X)), getattr(B, name)(qt(X), None, True)
    np.testing.assert_allclose(val(kept).ravel(), val(whole).ravel())
    assert val(whole).size == 1


@pytest.mark.parametrize(
    "dim, keepdim, expected",
    [
        (None, False, np.median(X)),
        (1, False, np.median(X, axis=1)),
        (-2, True, np.median(X, axis=-2, keepdims=True)),
    ],
)
def test_median(B, qt, dim, keepdim, expected):
    np.testing.assert_allclose(val(B.median(qt(X), dim, keepdim)).reshape(np.shape(expected)), expected)


@pytest.mark.parametrize("name", ["argmax", "argmin"])
@pytest.mark.parametrize("dim, keepdim", [(None, False), (1, False), (-1, True), ([1], False), ((0,), True)])
def test_arg_extremes_match_numpy(B, qt, name, dim, keepdim):
    out = getattr(B, name)(qt(X), dim, keepdim)
    axis = dim[0] if isinstance(dim, (list, tuple)) else dim
    expected = getattr(np, name)(X, axis=axis, keepdims=keepdim)
    np.testing.assert_array_equal(val(out).reshape(np.shape(expected)), expected)
    if dim is not None:
        assert out.data.shape == expected.shape


@pytest.mark.parametrize("name", ["argmax", "argmin"])
def test_arg_extremes_refuse_keepdim_without_axis(B, qt, name):
    message = f"Not valid parameters, use {name}() or {name}(dim,keepdim)."
    with pytest.raises(ValueError) as info:
        getattr(B, name)(qt(X), None, True)
    assert str(info.value) == message


@pytest.mark.parametrize("dim, keepdim, axis", [(None, False, None), (2, False, 2), (2.0, True, 2), (-1.7, False, -1)])
def test_frobenius_norm(B, qt, dim, keepdim, axis):
    expected = np.sqrt(np.sum(X**2, axis=axis, keepdims=keepdim))
    np.testing.assert_allclose(val(B.frobenius_norm(qt(X), dim, keepdim)).reshape(np.shape(expected)), expected)


@pytest.mark.parametrize("k, offset", [(0, 0), (1.9, 1), (-1.9, -1), (True, 1), (np.int64(-2), -2)])
def test_trace_offsets(B, qt, k, offset):
    m = X[0]
    assert val(B.trace(qt(m), k)) == pytest.approx(np.trace(m, offset=offset))


@pytest.mark.parametrize(
    "call, argument",
    [(lambda B, t: B.trace(t, "1"), "k"), (lambda B, t: B.frobenius_norm(t, [0, 1]), "dim")],
)
def test_integer_parameters_refuse_non_numbers(B, qt, call, argument):
    with pytest.raises(TypeError, match=rf"^Argument '{argument}' has incorrect type \(expected int, got "):
        call(B, qt(X[0]))


def test_square_sum(B, qt, against_torch):
    a, b = X[0], X[1]
    against_torch(B.square_sum, lambda x, y: x * x + y * y, a, b)


@pytest.mark.parametrize(
    "name, x, expected",
    [
        ("all", [1.0, 2.0, -1.0], True),
        ("all", [1.0, 0.0], False),
        ("any", [0.0, 0.0, 3.0], True),
        ("any", [[0, 0], [0, 0]], False),
    ],
)
def test_all_any_return_a_truth_value(B, qt, name, x, expected):
    result = getattr(B, name)(qt(x))
    assert type(result) is bool and result is expected


GRADIENT_CASES = [
    ("mean", lambda B, t: B.mean(t, [0, 2]), lambda t: t.mean(dim=(0, 2))),
    ("mean-all", lambda B, t: B.mean(t), lambda t: t.mean()),
    ("var", lambda B, t: B.var(t, 1, True), lambda t: t.var(dim=1, keepdim=True)),
    ("std-biased", lambda B, t: B.std(t, (0, 1), unbiased=False), lambda t: t.std(dim=(0, 1), unbiased=False)),
    ("max", lambda B, t: B.max(t, 2), lambda t: t.amax(dim=2)),
    ("min-all", lambda B, t: B.min(t), lambda t: t.amin()),
    ("frobenius", lambda B, t: B.frobenius_norm(t, 1), lambda t: torch.linalg.vector_norm(t, dim=1)),
    ("median", lambda B, t: B.median(t, 1), lambda t: t.median(dim=1).values),
]


@pytest.mark.parametrize("op, torch_fn", [c[1:] for c in GRADIENT_CASES], ids=[c[0] for c in GRADIENT_CASES])
def test_differentiable_reductions_match_torch(B, against_torch, op, torch_fn):
    against_torch(lambda t: op(B, t), torch_fn, X)


@pytest.mark.parametrize("k", [0, 2, -1])
def test_trace_gradient(B, against_torch, k):
    against_torch(lambda t: B.trace(t, k), lambda t: torch.diagonal(t, offset=k).sum(), X[0])


@pytest.mark.parametrize("dim, expected", [(None, [0.0, 0.5, 0.5]), (0, [0.0, 1.0, 1.0])])
def test_max_gradient_on_ties(B, qt, dim, expected):
    x = qt([1.0, 3.0, 3.0], requires_grad=True)
    out = B.max(x, dim)
    backward(out, np.ones(out.data.shape))
    np.testing.assert_allclose(grad_of(x), expected)


def test_input_is_left_unchanged_and_result_follows_the_core_flag(B, qt):
    x = qt(X, requires_grad=True)
    out = B.mean(x, 0)
    assert out.data.requires_grad
    np.testing.assert_array_equal(val(x), X)
