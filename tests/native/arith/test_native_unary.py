"""Elementwise unary operations: math kernels, complex parts, rounding,
reciprocal square root and clipping."""

import sys

import numpy as np
import pytest
import torch

from pytorvane.native.autograd import _gradflow_arith

from helpers import val

RNG = np.random.default_rng(1)
X = RNG.uniform(-0.9, 0.9, (2, 3))
POSITIVE = RNG.uniform(0.2, 3.0, (3, 2))
Z = RNG.standard_normal((2, 2)) + 1j * RNG.standard_normal((2, 2))


@pytest.mark.parametrize(
    "name, x",
    [
        ("exp", X), ("exp", Z),
        ("acos", X), ("asin", X), ("atan", X),
        ("tanh", X), ("sinh", X), ("cosh", X),
        ("tan", X), ("sin", X), ("cos", Z),
        ("sqrt", POSITIVE), ("square", Z),
        ("abs", X), ("abs", Z),
        ("neg", X), ("neg", Z),
        ("rsqrt", POSITIVE),
    ],
)
def test_math_kernels_match_torch(B, name, x, against_torch):
    against_torch(getattr(B, name), getattr(torch, name), x)


@pytest.mark.parametrize("name, x", [("real", Z), ("imag", Z), ("view_as_real", Z)])
def test_complex_parts_match_torch(B, name, x, against_torch):
    against_torch(getattr(B, name), getattr(torch, name), x)


def test_real_of_a_real_tensor_is_the_tensor_itself(B, qt):
    t = qt(X)
    assert B.real(t) is t


def test_imag_of_a_real_tensor_is_refused(B, qt):
    with pytest.raises(TypeError, match="imag is only defined for complex tensors"):
        B.imag(qt(X))


@pytest.mark.parametrize("name", ["floor", "ceil"])
def test_rounding(B, qt, name):
    x = np.array([-1.5, -0.5, 0.0, 0.4, 2.5])
    out = getattr(B, name)(qt(x))
    np.testing.assert_array_equal(val(out), getattr(np, name)(x))


def test_operations_leave_the_input_alone(B, qt):
    t = qt(X)
    assert B.exp(t) is not t
    np.testing.assert_array_equal(val(t), X)


def test_one_argument_only(B, qt):
    t = qt(X)
    with pytest.raises(TypeError):
        B.exp(t, t)
    assert B.exp(t=t).shape == [2, 3]


@pytest.mark.parametrize(
    "lo, hi, expected",
    [
        (-0.5, 0.5, np.clip(X, -0.5, 0.5)),
        (None, 0.1, np.minimum(X, 0.1)),
        (0.1, None, np.maximum(X, 0.1)),
        (0, 1, np.clip(X, 0, 1)),
    ],
)
def test_clip(B, qt, lo, hi, expected):
    np.testing.assert_allclose(val(B.clip(qt(X), lo, hi)), expected)


def test_clip_sends_the_finite_double_range_for_a_missing_bound(B, qt, monkeypatch):
    calls = []
    core_clamp = _gradflow_arith.torvane_ad.clamp
    kernels = type("Kernels", (), {"clamp": staticmethod(lambda t, lo, hi: calls.append((lo, hi)) or core_clamp(t, lo, hi))})
    monkeypatch.setattr(_gradflow_arith, "torvane_ad", kernels)
    B.clip(qt(X), None, 5)
    B.clip(qt(X), 3, None)
    B.clip(qt(X), 3, 8)
    big = sys.float_info.max
    assert calls == [(-big, 5), (3, big), (3, 8)]
    assert all(type(a) is type(b) for a, b in zip(calls[2], (3, 8)))


def test_clip_gradient_matches_torch(B, against_torch):
    against_torch(lambda t: B.clip(t, -0.3, 0.4), lambda t: torch.clamp(t, -0.3, 0.4), X)


@pytest.mark.parametrize("bounds", [(), (None, None)])
def test_clip_needs_a_bound(B, qt, bounds):
    with pytest.raises(AssertionError, match="one of min, max for clamp should not be None."):
        B.clip(qt(X), *bounds)
