"""Comparisons, logic, predicates, nonzero and is_nonzero: methods of the core
tensor, callable as t.op(...) and Tensor.op(t, ...), never recorded. numpy is
the oracle for values, torch for dtype promotion."""

import numpy as np
import pytest
import torch
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from pytorvane import _core

Tensor = _core.Tensor
ad = _core.torvane.autograd
RNG = np.random.default_rng(5)
BF16 = _core.QTensorDtype(10)


def T(values, dtype=None):
    return Tensor(np.asarray(values, dtype=dtype))


def A(t):
    return np.array(t)


COMPARE = {
    "equal": np.equal, "not_equal": np.not_equal, "less": np.less,
    "less_equal": np.less_equal, "greater": np.greater, "greater_equal": np.greater_equal,
}
LOGIC = {"logical_and": np.logical_and, "logical_or": np.logical_or, "logical_xor": np.logical_xor}
SPECIAL = np.array([0.0, -0.0, 1.0, -1.0, 2.5, np.inf, -np.inf, np.nan])


# ---- comparisons ----------------------------------------------------------------

@pytest.mark.parametrize("name", list(COMPARE))
@pytest.mark.parametrize("a,b", [
    (SPECIAL, SPECIAL[::-1].copy()),  # nan compares unequal, -0.0 == 0.0
    (SPECIAL.astype(np.float32), np.array([1], np.int64)),  # a one-element tensor from a Python int
    (np.array([[1, 2, 3]], np.int32), np.array([[2], [1]], np.uint8)),  # broadcast both ways
    (np.array([200, 3, 4], np.uint8), np.array([-56, 3, 5], np.int8)),  # compared as int16
    (np.array([True, False]), np.array([0.5, 0.0], np.float32)),
    (np.array([0.1], np.float32), np.array([0.1])),  # float32 vs float64: compared in float64
    (np.array(3.0), np.array([2, 3, 4], np.int16)),  # 0-d
    (np.zeros((0, 3)), np.zeros(3)),
])
def test_comparisons_match_numpy(name, a, b):
    out = getattr(T(a), name)(T(b))
    assert A(out).dtype == np.bool_
    np.testing.assert_array_equal(A(out), COMPARE[name](a, b))
    np.testing.assert_array_equal(A(getattr(Tensor, name)(T(a), T(b))), COMPARE[name](a, b))


@pytest.mark.parametrize("name", ["equal", "not_equal"])
def test_complex_equality(name):
    a = np.array([1 + 2j, 1 - 2j, np.nan, 0j], np.complex64)
    b = np.array([1 + 2j, 1 + 2j, np.nan, -0.0], np.complex128)
    np.testing.assert_array_equal(A(getattr(T(a), name)(T(b))), COMPARE[name](a, b))
    # a pending conjugation is applied before comparing
    np.testing.assert_array_equal(A(getattr(ad.conj(T(a)), name)(T(b))), COMPARE[name](np.conj(a), b))


@pytest.mark.parametrize("name", ["less", "less_equal", "greater", "greater_equal"])
def test_ordering_of_complex_is_refused(name):
    with pytest.raises(TypeError, match=name):
        getattr(T([1j], np.complex64), name)(T([1.0]))


def test_comparison_of_bfloat16_and_broadcast_error():
    b = ad.astype(T([0.5, 1.0, 3.0], np.float32), BF16)
    np.testing.assert_array_equal(A(b.less(T([1.0], np.float32))), [True, False, False])
    with pytest.raises(ValueError, match="broadcast"):
        T([1, 2, 3]).equal(T([1, 2]))


def test_comparisons_are_not_recorded_and_take_strided_views():
    x = T(RNG.standard_normal((3, 4)).astype(np.float32))
    x.requires_grad = True
    out = ad.transpose(x, 0, 1).greater(T(np.zeros((4, 1), np.float32)))
    assert not out.requires_grad and out.is_leaf
    np.testing.assert_array_equal(A(out), A(x).T > 0)


INT_DTYPES = [np.bool_, np.uint8, np.int8, np.int16, np.int32, np.int64]
FLOAT_DTYPES = [np.float32, np.float64]


@given(data=st.data())
def test_comparisons_broadcast_and_promote_like_numpy(data):
    shape_a, shape_b = data.draw(hnp.mutually_broadcastable_shapes(num_shapes=2, max_dims=4, max_side=4)).input_shapes
    da, db = (data.draw(st.sampled_from(INT_DTYPES + FLOAT_DTYPES)) for _ in range(2))
    # small integers: every promoted dtype represents them exactly, so numpy's
    # (wider) promotion gives the same answers
    elems = st.integers(-3, 3)
    a = data.draw(hnp.arrays(np.int64, shape_a, elements=elems)).astype(da)
    b = data.draw(hnp.arrays(np.int64, shape_b, elements=elems)).astype(db)
    name = data.draw(st.sampled_from(list(COMPARE)))
    np.testing.assert_array_equal(A(getattr(T(a), name)(T(b))), COMPARE[name](a, b))


# ---- logic ------------------------------------------------------------------------------

@pytest.mark.parametrize("name", list(LOGIC))
@pytest.mark.parametrize("a,b", [
    (np.array([True, True, False, False]), np.array([True, False, True, False])),
    (np.array([0.0, -0.0, np.nan, 2.5]), np.array([1, 0, 3, 0], np.int32)),  # nan is true, -0.0 false
    (np.array([0j, 1j, 1 + 0j, 0j], np.complex64), np.array([[1.0], [0.0]])),
    (np.array([0, 7], np.uint8), np.array(True)),
])
def test_logical_ops_match_numpy(name, a, b):
    out = getattr(T(a), name)(T(b))
    assert A(out).dtype == np.bool_
    np.testing.assert_array_equal(A(out), LOGIC[name](a, b))


@pytest.mark.parametrize("x", [
    np.array([0.0, -0.0, np.nan, -1.0], np.float32), np.array([0, 3], np.int64),
    np.array([0j, 1j], np.complex128), np.array([True, False]), np.zeros((2, 0)),
])
def test_logical_not(x):
    out = T(x).logical_not()
    assert A(out).dtype == np.bool_
    np.testing.assert_array_equal(A(out), np.logical_not(x))


@pytest.mark.parametrize("a,b", [
    (np.array([3, 12, -1], np.int32), np.array([6, 10, 7], np.int32)),
    (np.array([3, 200], np.uint8), np.array([6, -1], np.int8)),  # promoted to int16 like torch
    (np.array([True, True, False]), np.array([True, False, False])),
    (np.array([5, 6], np.int64), np.array(True)),
])
def test_bitwise_and(a, b):
    out = A(T(a).bitwise_and(T(b)))
    expected = torch.bitwise_and(torch.tensor(a), torch.tensor(b)).numpy()
    assert out.dtype == expected.dtype
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("a,b", [
    (np.array([1.0]), np.array([1], np.int32)),
    (np.array([1], np.int32), np.array([1j], np.complex64)),
])
def test_bitwise_and_refuses_inexact(a, b):
    with pytest.raises(TypeError, match="bitwise_and"):
        T(a).bitwise_and(T(b))


# ---- predicates -------------------------------------------------------------------------

PREDICATES = {
    "isfinite": np.isfinite, "isinf": np.isinf, "isnan": np.isnan,
    "isneginf": np.isneginf, "isposinf": np.isposinf,
}


@pytest.mark.parametrize("name", list(PREDICATES))
@pytest.mark.parametrize("x", [
    np.array([1, np.inf, 2, -np.inf, np.nan], np.float32),  # the catalogue's example
    SPECIAL,
    np.array([-3, 0, 5], np.int16),
    np.array([True, False]),
    np.array(np.inf),
])
def test_predicates_match_numpy(name, x):
    out = getattr(Tensor, name)(T(x))
    assert A(out).dtype == np.bool_
    np.testing.assert_array_equal(A(out), PREDICATES[name](x))


@pytest.mark.parametrize("name", ["isfinite", "isinf", "isnan"])
def test_complex_predicates(name):
    z = np.array([1 + 1j, complex(np.inf, 0), complex(0, -np.inf), complex(np.nan, 1), complex(np.inf, np.nan)])
    np.testing.assert_array_equal(A(getattr(T(z), name)()), PREDICATES[name](z))
    np.testing.assert_array_equal(A(getattr(ad.conj(T(z)), name)()), PREDICATES[name](z))


@pytest.mark.parametrize("name", ["isneginf", "isposinf"])
def test_signed_infinity_predicates_refuse_complex(name):
    with pytest.raises(TypeError, match=name):
        getattr(T([1j], np.complex64), name)()


def test_predicates_of_bfloat16():
    b = ad.astype(T([1.0, np.inf, -np.inf, np.nan], np.float32), BF16)
    np.testing.assert_array_equal(A(b.isfinite()), [True, False, False, False])
    np.testing.assert_array_equal(A(b.isneginf()), [False, False, True, False])
    np.testing.assert_array_equal(A(b.isnan()), [False, False, False, True])


# ---- nonzero / is_nonzero ---------------------------------------------------------------

@pytest.mark.parametrize("x", [
    np.array([0, 3, 0, -1, 5]),
    np.array([[True, False], [True, True]]),
    RNG.standard_normal((3, 4, 5)) > 0.3,
    np.array([[0.0, -0.0, np.nan], [1e-300, 0.0, 2.0]]),
    np.array([0j, 1j, 1 + 0j, 0j], np.complex64),
    np.array(2.5), np.array(0.0),  # 0-d: [1, 0] or [0, 0]
    np.zeros((0, 3)), np.zeros((2, 3)),
    RNG.random((300, 700)) > 0.5,  # several threads' chunks
])
def test_nonzero_matches_numpy_argwhere(x):
    out = T(x).nonzero()
    assert A(out).dtype == np.int64
    assert tuple(out.shape) == (np.count_nonzero(x), x.ndim)
    np.testing.assert_array_equal(A(out), np.argwhere(x))


def test_nonzero_of_strided_and_conjugated_tensors():
    x = RNG.standard_normal((40, 30)) > 0.5
    np.testing.assert_array_equal(A(ad.transpose(T(x), 0, 1).nonzero()), np.argwhere(x.T))
    z = np.array([0j, 2j, 0j, 1 + 0j])
    np.testing.assert_array_equal(A(Tensor.nonzero(ad.conj(T(z)))), [[1], [3]])


def test_nonzero_result_can_be_reshaped():
    out = T([0, 1, 0, 1, 1]).nonzero()
    assert out.size == 3 and out.shape[0] == 3
    out.reshape_([3])
    np.testing.assert_array_equal(A(out), [1, 3, 4])


@pytest.mark.parametrize("x,expected", [
    (np.array([1.0]), True), (np.array([[0.0]]), False), (np.array(-0.0), False), (np.array(np.nan), True),
    (np.array([0.5j], np.complex64), True), (np.array([0j]), False), (np.array([False]), False),
    (np.array([7], np.uint8), True),
])
def test_is_nonzero(x, expected):
    result = Tensor.is_nonzero(T(x))
    assert type(result) is bool and result is expected
    assert T(x).is_nonzero() is expected


@pytest.mark.parametrize("shape", [(2,), (0,), (1, 2)])
def test_is_nonzero_needs_one_element(shape):
    with pytest.raises(ValueError, match="one element"):
        T(np.ones(shape)).is_nonzero()
