"""Binary arithmetic, scalar operations, powers and in-place updates."""

import numpy as np
import pytest
import torch

from pytorvane.native.autograd._gradflow_arith import ArithmeticOps

from helpers import val

RNG = np.random.default_rng(0)
X = RNG.uniform(0.5, 2.0, (2, 3))
Y = RNG.uniform(0.5, 2.0, (2, 3))
ROW = RNG.uniform(0.5, 2.0, (3,))
Z = (RNG.standard_normal((2, 3)) + 1j * RNG.standard_normal((2, 3)))


@pytest.mark.parametrize(
    "name, torch_fn, a, b",
    [
        ("add", torch.add, X, Y),
        ("sub", torch.sub, X, ROW),  # the core broadcasts
        ("mul", torch.mul, X, Z),  # and promotes
        ("divide", torch.div, X, Y),
        ("div", torch.div, ROW, X),
        ("power", torch.pow, X, Y),
        ("pow", torch.pow, X, ROW),
        ("atan2", torch.atan2, X - 1.0, ROW - 1.0),
    ],
)
def test_tensor_operands(B, name, torch_fn, a, b, against_torch):
    against_torch(getattr(B, name), torch_fn, a, b)


@pytest.mark.parametrize(
    "name, torch_fn, scalar",
    [
        ("add_scalar", lambda t, s: t + s, 2),
        ("add_scalar", lambda t, s: t + s, 1.5j),
        ("mul_scalar", lambda t, s: t * s, -2.5),
        ("rsub_scalar", lambda t, s: s - t, 1),
        ("pow_scalar", lambda t, s: t**s, 2.5),
        ("rpow_scalar", lambda t, s: s**t, 2),
        ("rdivide", lambda t, s: s / t, 2.0),
        ("power", lambda t, s: t**s, 2),
        ("power", lambda t, s: t**s, 0.5),
        ("power", lambda t, s: t**s, True),
    ],
)
def test_scalar_operands(B, name, torch_fn, scalar, against_torch):
    against_torch(lambda t: getattr(B, name)(t, scalar), lambda t: torch_fn(t, scalar), X)


def test_aliases_are_the_same_operations(B):
    assert B.div is B.divide and B.pow is B.power


def test_rdivide_by_a_tensor(B, qt):
    np.testing.assert_allclose(val(B.rdivide(qt(X), qt(Y))), Y / X, rtol=1e-12)


def test_power_takes_the_scalar_kernel_for_python_scalars(B, qt, monkeypatch):
    calls = []
    monkeypatch.setattr(ArithmeticOps, "pow_scalar", staticmethod(lambda t, e: calls.append(e) or t))
    t = qt(X)
    for exponent in (2, 2.5, True, 1j):
        assert B.power(t, exponent) is t
    assert calls == [2, 2.5, True, 1j]


@pytest.mark.parametrize(
    "x, y",
    [
        (np.array([[1.0, 2.0], [3.0, 4.0]]), np.array([[1.0, 0.0], [3.0, 5.0]])),
        (np.array([[1.0, 2.0], [3.0, 4.0]]), np.array([2.0, 4.0])),  # broadcast first
        (np.array([1, 2, 3]), np.array([[1], [5]])),
    ],
)
def test_not_equal_broadcasts_the_operands(B, qt, x, y):
    out = B.not_equal(qt(x), qt(y))
    expected = np.not_equal(x, y)
    assert out.shape == list(expected.shape) and str(out.dtype).endswith("bool")
    np.testing.assert_array_equal(val(out), expected)


def test_not_equal_calls_no_broadcast_for_equal_shapes(B, qt, monkeypatch):
    monkeypatch.setattr(ArithmeticOps, "broadcast", staticmethod(lambda *a: pytest.fail("broadcast called")))
    np.testing.assert_array_equal(val(B.not_equal(qt(X), qt(X))), np.zeros((2, 3), bool))


@pytest.mark.parametrize(
    "name, operand, expected",
    [
        ("mul_", 3, X * 3),
        ("div_", 2.0, X / 2.0),
        ("mul_", ROW, X * ROW),  # broadcast to self
        ("div_", [2.0], X / 2.0),
    ],
)
def test_in_place_updates_return_self(B, qt, name, operand, expected):
    t = qt(X.copy())
    assert getattr(B, name)(t, operand) is t
    np.testing.assert_allclose(val(t), expected, rtol=1e-12)


def test_in_place_tensor_operand(B, qt):
    t = qt(X.copy())
    assert B.mul_(t, qt(Y)) is t
    np.testing.assert_allclose(val(t), X * Y, rtol=1e-12)


@pytest.mark.parametrize("lo, hi", [(0.8, 1.5), (None, 1.0), (1.0, None), (1, 2)])
def test_clamp_in_place(B, qt, lo, hi):
    t = qt(X.copy())
    assert B.clamp_(t, lo, hi) is t
    np.testing.assert_allclose(val(t), np.clip(X, lo, hi))


@pytest.mark.parametrize("name", ["add", "sub", "mul", "divide", "atan2"])
def test_non_tensor_operands_are_not_converted(B, qt, name):
    with pytest.raises(AttributeError):
        getattr(B, name)(qt(X), [1.0, 2.0, 3.0])


def test_in_place_failure_leaves_self_untouched(B, qt):
    t = qt(X.copy())
    with pytest.raises(Exception):
        B.mul_(t, np.ones(4))  # does not broadcast to (2, 3)
    np.testing.assert_array_equal(val(t), X)
