"""maximum, minimum, atan2, clamp, where, powers, square_sum and masked_fill_Scalar of
torvane_ad. numpy (and torch for its integer/dtype rules) is the oracle for
values, torch for gradients."""

import sys

import numpy as np
import pytest
import torch

from helpers import backward, check_grads, rand
from pytorvane import _core

ad = _core.torvane.autograd
Tensor = _core.Tensor
RNG = np.random.default_rng(11)
DBL_MAX = sys.float_info.max


def T(values, dtype=None, requires_grad=False):
    t = Tensor(np.asarray(values, dtype=dtype))
    t.requires_grad = requires_grad
    return t


def A(t):
    return np.array(t)


# ---- maximum / minimum ---------------------------------------------------------

@pytest.mark.parametrize("name", ["maximum", "minimum"])
@pytest.mark.parametrize("a,b", [
    (rand((2, 3), np.float32), rand(3, np.float32)),
    (rand((4, 1), np.float64), rand((1, 5), np.float64)),
    (np.array([1, -5, 7], np.int32), np.array([2.5], np.float32)),
    (np.array([np.nan, 1.0, -np.inf, 0.0]), np.array([0.0, np.nan, 3.0, -0.0])),
    (np.array([200, 3], np.uint8), np.array([-1, 4], np.int8)),
    (np.array([True, False]), np.array([False, False])),
    (np.float32(2.0), rand(4, np.float32)),
])
def test_extrema_values_and_dtypes(name, a, b):
    out = A(getattr(ad, name)(T(a), T(b)))
    expected = getattr(torch, name)(torch.tensor(a), torch.tensor(b)).numpy()
    assert out.dtype == expected.dtype
    np.testing.assert_array_equal(out, expected)  # NaN propagates from either side


@pytest.mark.parametrize("name", ["maximum", "minimum"])
def test_extrema_refuse_complex(name):
    with pytest.raises(TypeError, match=name):
        getattr(ad, name)(T([1j], np.complex64), T([1.0]))


@pytest.mark.parametrize("name", ["maximum", "minimum"])
def test_extrema_gradients_split_ties_and_broadcast(name):
    a = np.array([[1.0, 2.0, 3.0], [4.0, 0.5, -1.0]])
    b = np.array([1.0, 0.5, 3.5])  # ties at [0, 0] and [1, 1]
    check_grads(getattr(ad, name), getattr(torch, name), [a, b])


def test_extrema_broadcast_errors():
    with pytest.raises(ValueError, match="broadcast"):
        ad.maximum(T(np.zeros((2, 3))), T(np.zeros(2)))


# ---- atan2 -----------------------------------------------------------------------

SIGNED = np.array([0.0, -0.0, 1.0, -1.0, np.inf, -np.inf, np.nan])
Y_SPECIAL, X_SPECIAL = np.meshgrid(SIGNED, SIGNED, indexing="ij")  # every pair


@pytest.mark.parametrize("y,x", [
    (Y_SPECIAL, X_SPECIAL),  # signed zeros, infinities, NaN: quadrant and sign as in C
    (Y_SPECIAL.astype(np.float32), X_SPECIAL.astype(np.float32)),
    (rand((2, 3), np.float32), rand(3, np.float64)),  # broadcast and promote
    (rand((4, 1)), rand((1, 5), np.float32)),
    (np.array([1, -2, 0, 3], np.int32), np.array([2, 2, -1, 0], np.int64)),  # integers: float32
    (np.array([True, False]), np.array([False, True])),
    (np.array([3, -4], np.int16), np.float64(2.0)),
    (np.float32(-0.0), np.array([-1.0, 0.0, -0.0], np.float32)),  # 0-d operand
    (rand((3, 4))[:, ::2], rand((2, 3)).T),  # non-contiguous operands
    (np.zeros((0, 3)), rand(3)),
])
def test_atan2_values_dtypes_and_broadcasting(y, x):
    out = A(ad.atan2(T(y), T(x)))
    expected_dtype = torch.atan2(torch.tensor(y), torch.tensor(x)).numpy().dtype
    assert out.dtype == expected_dtype
    assert out.shape == np.broadcast_shapes(np.shape(y), np.shape(x))
    expected = np.arctan2(np.asarray(y, np.float64), np.asarray(x, np.float64)).astype(expected_dtype)
    np.testing.assert_allclose(out, expected, rtol=1e-6, atol=0)
    # assert_allclose treats -0.0 == 0.0: check the signs separately
    np.testing.assert_array_equal(np.signbit(out), np.signbit(expected))


def test_atan2_bfloat16():
    y, x = np.array([1.0, -0.0, -2.0]), np.array([-1.0, -1.0, 0.5])
    out = ad.atan2(ad.astype(T(y), 10), ad.astype(T(x), 10))  # bfloat16 computes through float
    assert out.dtype == 10
    np.testing.assert_allclose(A(ad.astype(out, 6)), np.arctan2(y, x), rtol=1e-2)


@pytest.mark.parametrize("y,x,error", [
    (np.array([1j], np.complex64), np.array([1.0]), TypeError),
    (np.array([1.0]), np.array([1 + 1j]), TypeError),
    (np.zeros((2, 3)), np.zeros(2), ValueError),
])
def test_atan2_errors(y, x, error):
    with pytest.raises(error, match="atan2|broadcast"):
        ad.atan2(T(y), T(x))


@pytest.mark.parametrize("y,x", [
    (rand((2, 3)), rand((2, 3))),
    (rand((2, 3)), rand((1, 3))),  # broadcast: x's gradient is summed
    (rand(4), np.array([2, -1, 3, 1], np.int64)),  # only y needs a gradient
    (np.array([0.0, -0.0, 1.0, 1e-200, 0.0]), np.array([0.0, 0.0, 0.0, 1e-200, np.inf])),  # 0 at the origin
    (rand(3, np.float32), rand(3, np.float64)),  # y's gradient comes back in float32
])
def test_atan2_gradients_match_torch(y, x):
    with np.errstate(invalid="ignore"):
        check_grads(ad.atan2, torch.atan2, [y, x], rtol=1e-6)


@pytest.mark.filterwarnings("ignore:Using backward")
def test_atan2_second_order():
    """The gradient is built from differentiable ops: d(dy)/dx against torch."""
    a, b = rand(3), rand(3)
    y, x = T(a, requires_grad=True), T(b, requires_grad=True)
    ty, tx = torch.tensor(a, requires_grad=True), torch.tensor(b, requires_grad=True)
    ad.backward([ad.sum(ad.atan2(y, x))], [None], True, True, [y])
    torch.autograd.backward(torch.atan2(ty, tx).sum(), create_graph=True, inputs=[ty])
    ad.backward([ad.sum(y.grad())], [None], False, False, [x])
    ty.grad.sum().backward(inputs=[tx])
    np.testing.assert_allclose(A(x.grad()), tx.grad.numpy(), rtol=1e-10)


# ---- clamp -----------------------------------------------------------------------

X_CLAMP = np.array([-3.0, -1.0, 0.0, 0.5, 1.0, 2.0, np.nan, np.inf, -np.inf])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("lo,hi", [
    (-1.0, 1.0), (None, 0.5), (0, None), (None, None), (-DBL_MAX, 1.0), (-1, DBL_MAX),
    (-DBL_MAX, DBL_MAX), (2.0, 1.0), (-1e300, 1e300),
])
def test_clamp_floats(lo, hi, dtype):
    x = X_CLAMP.astype(dtype)
    out = A(ad.clamp(T(x), lo, hi))
    assert out.dtype == dtype
    lo_ = -np.inf if lo is None or lo == -DBL_MAX else lo  # the largest double means no bound
    hi_ = np.inf if hi is None or hi == DBL_MAX else hi
    with np.errstate(over="ignore"):
        expected = np.minimum(np.maximum(x, dtype(lo_)), dtype(hi_))
    np.testing.assert_array_equal(out, expected)  # NaN stays; lo > hi gives hi


@pytest.mark.parametrize("dtype,lo,hi,expected_dtype,expected", [
    (np.int32, -DBL_MAX, 2, np.int32, [-7, 0, 2, 2]),
    (np.int32, 1, DBL_MAX, np.int32, [1, 1, 2, 100]),
    (np.int8, -1000, 1000, np.int8, [-7, 0, 2, 100]),
    (np.bool_, 0, 1, np.int64, [1, 0, 1, 1]),  # like torch
    (np.int64, None, -3, np.int64, [-7, -3, -3, -3]),
    (np.int32, 1.5, None, np.float32, [1.5, 1.5, 2, 100]),  # a float bound makes the result float
    (np.uint8, -5, 50, np.uint8, [0, 0, 2, 50]),
])
def test_clamp_integers(dtype, lo, hi, expected_dtype, expected):
    x = np.array([-7, 0, 2, 100]).astype(dtype) if dtype != np.uint8 else np.array([0, 0, 2, 100], np.uint8)
    out = A(ad.clamp(T(x), lo, hi))
    assert out.dtype == expected_dtype
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("x,lo,hi,error", [
    (np.array([1j], np.complex64), 0.0, 1.0, TypeError),
    (np.array([1.0]), 1j, None, TypeError),
    (np.array([1.0]), "a", None, TypeError),
])
def test_clamp_errors(x, lo, hi, error):
    with pytest.raises(error):
        ad.clamp(T(x), lo, hi)


@pytest.mark.parametrize("lo,hi", [(-1.0, 1.0), (0.5, None), (None, 0.5), (-DBL_MAX, DBL_MAX)])
def test_clamp_gradient_matches_torch(lo, hi):
    x = np.array([-2.0, -1.0, 0.0, 0.5, 1.0, 3.0])  # bounds included in the pass-through
    check_grads(lambda t: ad.clamp(t, lo, hi), lambda t: torch.clamp(t, lo, hi), [x])


@pytest.mark.parametrize("x,lo,hi", [
    (X_CLAMP, -1.0, 1.0),
    (X_CLAMP.astype(np.float32), None, 0.5),
    (X_CLAMP, 0, None),
    (X_CLAMP, None, None),
    (X_CLAMP, -DBL_MAX, DBL_MAX),  # the largest double means no bound
    (X_CLAMP, 2.0, 1.0),  # lo > hi gives hi
    (np.array([-7, 0, 2, 100], np.int32), -1, 5),
    (np.array([-7, 0, 2, 100], np.int8), -1000, DBL_MAX),  # saturating bound, float "no bound"
    (np.array([0, 3, 200], np.uint8), 2, 100),
])
def test_clamp_in_place_matches_clamp(x, lo, hi):
    t = T(x)
    expected = A(ad.clamp(t, lo, hi))
    assert t.clamp_(lo, hi) is None
    np.testing.assert_array_equal(A(t), expected)
    assert A(t).dtype == x.dtype


def test_clamp_in_place_views_and_grad_leaves():
    base = rand((4, 6))
    t = T(base)
    ad.transpose(t, 0, 1).clamp_(-0.5, 0.5)  # a non-contiguous view writes through to t
    np.testing.assert_array_equal(A(t), np.clip(base, -0.5, 0.5))

    w = T(base, requires_grad=True)  # an optimizer-style update of a parameter
    w.clamp_(min=0.0, max=None)
    assert w.requires_grad and w.grad() is None
    np.testing.assert_array_equal(A(w), np.maximum(base, 0.0))
    backward(ad.sum(w * w))  # the parameter stays a usable leaf
    np.testing.assert_allclose(A(w.grad()), 2 * np.maximum(base, 0.0))


@pytest.mark.parametrize("x,lo,hi,error", [
    (np.array([1, 2], np.int32), 0.5, None, TypeError),  # float result into an integer tensor
    (np.array([True, False]), 0, 1, TypeError),
    (np.array([1j], np.complex64), 0.0, 1.0, TypeError),
    (np.array([1.0]), 1j, None, TypeError),
    (np.array([1.0]), None, "a", TypeError),
])
def test_clamp_in_place_errors(x, lo, hi, error):
    t = T(x)
    with pytest.raises(error):
        t.clamp_(lo, hi)
    np.testing.assert_array_equal(A(t), x)  # untouched


def test_clamp_in_place_refuses_aliased_elements():
    t = ad.expand(T([3.0]), [4])
    with pytest.raises(RuntimeError, match="single memory location"):
        t.clamp_(0.0, 1.0)


# ---- where ---------------------------------------------------------------------------

@pytest.mark.parametrize("cond,a,b", [
    (np.array([True, False, True]), rand(3), rand(3)),
    (np.array([[True], [False]]), rand(3, np.float32), rand((2, 1), np.float32)),
    (RNG.random((2, 3)) > 0.5, rand((2, 3), np.float32), np.array([0], np.int64)),  # one-element operands
    (RNG.random((2, 3)) > 0.5, np.array([1.5]), np.array([0.0], np.float32)),
    (np.array([0.0, 2.0, np.nan]), rand(3), rand(3)),  # non-bool condition: non-zero is true
    (np.array([0, 3], np.uint8), rand(2, np.complex64), rand(2, np.float64)),
    (np.array(True), np.array(1, np.int32), np.array([5, 6], np.int32)),
])
def test_where_broadcasts_and_promotes(cond, a, b):
    out = A(ad.where(T(cond), T(a), T(b)))
    expected = np.where(cond.astype(bool), a, b)
    # dtypes promote like torch's (float32 with int64 stays float32), values like numpy's
    tch = torch.where(torch.tensor(cond.astype(bool)), torch.tensor(a), torch.tensor(b))
    assert out.dtype == tch.numpy().dtype
    assert out.shape == expected.shape
    np.testing.assert_array_equal(out, expected)


def test_where_gradient_matches_torch():
    cond = RNG.random((3, 4)) > 0.5
    a, b = rand((3, 4)), rand((1, 4))
    check_grads(lambda x, y: ad.where(T(cond), x, y), lambda x, y: torch.where(torch.tensor(cond), x, y), [a, b])
    # a one-element operand gets the sum of the gradient where it was chosen
    x, s = T(a, requires_grad=True), T([2.0], requires_grad=True)
    backward(ad.sum(ad.where(T(cond), s, x)))
    np.testing.assert_allclose(A(s.grad()), [cond.sum()])
    np.testing.assert_array_equal(A(x.grad()), (~cond).astype(float))


def test_where_shape_error():
    with pytest.raises(ValueError, match="broadcast"):
        ad.where(T([True, False, True]), T(np.zeros(2)), T(np.zeros(2)))


# ---- powers ---------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex64, np.complex128, np.int32, np.int64, np.uint8])
@pytest.mark.parametrize("exponent", [2, 3, 0, True, False, 0.5, -1.0, 2.5, 1j, 1 + 0.5j])
def test_pow_scalar_matches_torch_dtypes_and_values(dtype, exponent):
    base = np.array([0, 1, 2, 3, 7], dtype=np.int64).astype(dtype)
    if np.dtype(dtype).kind == "f":
        base = np.concatenate([base, np.array([-1.5, -2.0, np.inf, -np.inf, np.nan, -0.0], dtype)])
    if np.dtype(dtype).kind == "c":
        base = base + np.array([0, 1, -1, 0.5, 2], dtype) * 1j
    out = A(ad.pow_scalar(T(base), exponent))
    expected = (torch.tensor(base) ** exponent).numpy()
    assert out.dtype == expected.dtype
    if np.dtype(dtype).kind == "c" or isinstance(exponent, complex):
        with np.errstate(all="ignore"):
            expected = (base.astype(np.complex128) ** np.complex128(exponent)).astype(expected.dtype)
    tol = 1e-5 if out.dtype in (np.float32, np.complex64) else 1e-12
    np.testing.assert_allclose(out, expected, rtol=tol, atol=tol)


def test_pow_scalar_errors_and_numpy_scalars():
    with pytest.raises(ValueError, match="negative integer powers"):
        ad.pow_scalar(T([2, 3], np.int32), -1)
    with pytest.raises(TypeError, match="number"):
        ad.pow_scalar(T([2.0]), "2")
    np.testing.assert_array_equal(A(ad.pow_scalar(T([3.0], np.float32), np.float32(2))), [9.0])
    np.testing.assert_array_equal(A(ad.pow_scalar(T([3], np.int64), np.int16(2))), [9])
    assert A(ad.pow_scalar(T([True]), np.bool_(True))).dtype == np.bool_


def test_complex_powers_of_zero_follow_numpy():
    z = np.zeros(4, np.complex128)
    for e in (0, 2, 0.5, 3.7, 1j, -1 + 0j):
        with np.errstate(all="ignore"):
            np.testing.assert_array_equal(A(ad.pow_scalar(T(z), e)), z ** np.complex128(e))


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex64, np.int32, np.int64, np.bool_])
@pytest.mark.parametrize("base", [2, 2.5, 0.5, -2, 0, 0.0, 1j, True])
def test_rpow_scalar_matches_torch(dtype, base):
    x = np.array([0, 1, 2, 3, -1, -2]).astype(dtype)
    out = A(ad.rpow_scalar(T(x), base))
    if dtype == np.bool_ and base is True:  # torch has no bool power: True ** x is True
        assert out.dtype == np.bool_ and out.all()
        return
    expected = torch.pow(base, torch.tensor(x)).numpy()
    assert out.dtype == expected.dtype
    with np.errstate(all="ignore"):
        if out.dtype.kind == "c":
            expected = (np.complex128(base) ** x.astype(np.complex128)).astype(out.dtype)
    tol = 1e-5 if out.dtype in (np.float32, np.complex64) else 1e-12
    np.testing.assert_allclose(out, expected, rtol=tol, atol=tol)


@pytest.mark.parametrize("a,b", [
    (rand((2, 3), np.float64, low=0.1, high=3), rand(3, np.float64)),
    (np.array([0.0, -2.0, 4.0, np.inf, np.nan, 0.0]), np.array([0.5, 3.0, -0.5, 2.0, 0.0, -1.0])),
    (np.array([2, -3, 0, 5, 1, -1], np.int32), np.array([3, 2, 0, 1, -2, -3], np.int64)),
    (np.array([2, 3], np.int32), np.array([0.5, -1.0], np.float32)),
    (rand(4, np.complex128), rand(4, np.complex128)),
    (np.array([0j, 0j, 2 + 1j]), np.array([2.0, 0.5, 3.0])),
    (np.array([True, False, True]), np.array([False, True, True])),
])
def test_pow_tensor_matches_torch(a, b):
    out = A(ad.pow_tensor(T(a), T(b)))
    if a.dtype == np.bool_:  # torch has no bool power: a ** b is a where b, else True
        np.testing.assert_array_equal(out, np.where(b, a, True))
        return
    expected = torch.pow(torch.tensor(a), torch.tensor(b)).numpy()
    assert out.dtype == expected.dtype
    if out.dtype.kind == "c":
        expected = np.power(a.astype(np.complex128), b.astype(np.complex128)).astype(out.dtype)
    np.testing.assert_allclose(out, expected, rtol=1e-6, atol=1e-12)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("exponent", [2, 3, 0, 0.5, -1.0, 2.5, True, 1j])
def test_pow_scalar_gradient_matches_torch(dtype, exponent):
    x = rand((2, 3), dtype, low=0.2, high=2.0)
    check_grads(lambda t: ad.pow_scalar(t, exponent), lambda t: t ** exponent, [x])


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("base", [2, 0.5, 2.5, 1j, 1 + 1j])
def test_rpow_scalar_gradient_matches_torch(dtype, base):
    x = rand((2, 3), dtype)
    check_grads(lambda t: ad.rpow_scalar(t, base), lambda t: torch.pow(base, t), [x])


def test_rpow_scalar_gradient_of_base_zero():
    x = np.array([0.0, 1.0, 2.5])
    check_grads(lambda t: ad.rpow_scalar(t, 0.0), lambda t: torch.pow(0.0, t), [x])


@pytest.mark.parametrize("a,b", [
    (rand((2, 3), np.float64, low=0.2, high=2), rand((2, 3), np.float64)),
    (rand((2, 3), np.float64, low=0.2, high=2), rand(3, np.float64)),  # broadcast exponent
    (np.array([0.0, 0.0, 2.0, 3.0]), np.array([2.0, 0.0, 0.0, 1.5])),  # zero base, zero exponent
    (rand(3, np.complex128), rand(3, np.complex128)),
    (rand(3, np.float64, low=0.5, high=2), rand(3, np.complex128)),  # real base, complex exponent
    (np.array([2, 3, 4], np.int64), rand(3, np.float64)),  # only the exponent needs a gradient
])
def test_pow_tensor_gradients_match_torch(a, b):
    check_grads(ad.pow_tensor, torch.pow, [a, b], rtol=1e-9)


# ---- square_sum -------------------------------------------------------------------------------

@pytest.mark.parametrize("a,b", [
    (rand((2, 3), np.float32), rand((2, 3), np.float32)),
    (rand(4), rand(4, np.float32)),
    (np.array([1, -2], np.int32), np.array([3, 4], np.int32)),
    (np.float64(3.0), np.float64(4.0)),
])
def test_square_sum_values(a, b):
    out = A(ad.square_sum(T(a), T(b)))
    expected = a * a + b * b
    assert out.dtype == expected.dtype
    np.testing.assert_allclose(out, expected, rtol=1e-6)


def test_square_sum_gradient_and_errors():
    check_grads(ad.square_sum, lambda x, y: x ** 2 + y ** 2, [rand((3, 2)), rand((3, 2))])
    with pytest.raises(ValueError, match="one shape"):
        ad.square_sum(T(np.zeros((2, 3))), T(np.zeros(3)))
    with pytest.raises(TypeError, match="square_sum"):
        ad.square_sum(T([1j], np.complex64), T([1j], np.complex64))


# ---- masked_fill_Scalar --------------------------------------------------------------------

@pytest.mark.parametrize("x,mask,value", [
    (rand((2, 3), np.float32), RNG.random((2, 3)) > 0.5, -10000.0),
    (rand((2, 3), np.float32), np.array([True, False, True]), 1),  # mask broadcast to x
    (rand((2, 3), np.float64), np.array([[1], [0]], np.uint8), 2.5),
    (rand((2, 2), np.float32), np.triu(np.ones((2, 2), np.float32)), -np.inf),  # float mask
    (np.array([1, 2, 3], np.int32), np.array([True, False, True]), 2.7),  # truncated like torch
    (rand(3, np.complex64), np.array([False, True, True]), 1 - 2j),
    (np.array([True, False]), np.array([True, True]), 0),
    (rand(3, np.float64), np.array(True), np.nan),
])
def test_masked_fill_values(x, mask, value):
    out = A(ad.masked_fill_Scalar(T(x), T(mask), value))
    assert out.dtype == x.dtype
    expected = x.copy()
    expected[np.broadcast_to(mask.astype(bool), x.shape)] = value
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("x,mask,value,error", [
    (np.zeros(3), np.zeros((2, 3), bool), 1.0, ValueError),  # the mask must broadcast to x
    (np.zeros(3), np.zeros(2, bool), 1.0, ValueError),
    (np.zeros(3), np.zeros(3, bool), 1j, TypeError),
    (np.zeros(3), np.zeros(3, bool), None, TypeError),
])
def test_masked_fill_errors(x, mask, value, error):
    with pytest.raises(error):
        ad.masked_fill_Scalar(T(x), T(mask), value)


def test_masked_fill_gradient_matches_torch():
    mask = RNG.random((1, 4)) > 0.5
    check_grads(lambda t: ad.masked_fill_Scalar(t, T(mask), 3.0), lambda t: t.masked_fill(torch.tensor(mask), 3.0),
                [rand((3, 4), np.complex128)])
