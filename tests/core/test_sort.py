"""Sorting and scan kernels: torvane_ad.sort / topk / cumsum and
Tensor.argsort, against numpy and torch."""

import numpy as np
import pytest
import torch
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from helpers import check_grads
from helpers import val as npy
from pytorvane import _core

ad = _core.torvane.autograd
T = _core.Tensor
rng = np.random.default_rng(1)

BFLOAT16 = 10
FLOAT32 = 6
REAL_DTYPES = [np.bool_, np.uint8, np.int8, np.int16, np.int32, np.int64, np.float32, np.float64]


def arr(shape, dtype=np.float64, high=100):
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        a = rng.random(shape) < 0.5
    elif dtype.kind in "iu":
        a = rng.integers(-high if dtype.kind == "i" else 0, high, size=shape)
    else:
        a = rng.standard_normal(shape)
        if dtype.kind == "c":
            a = a + 1j * rng.standard_normal(shape)
    return np.asarray(a, dtype=dtype)


def transposed(a):
    return ad.swapaxis(T(np.ascontiguousarray(np.swapaxes(a, 0, 1))), 0, 1)


def torch_sort(a, dim, descending):
    return torch.sort(torch.tensor(a), dim=dim, descending=descending, stable=True)


# ---- sort ----------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", REAL_DTYPES)
@pytest.mark.parametrize("shape, dim", [((7,), 0), ((4, 5), 1), ((4, 5), 0), ((3, 4, 5), -2), ((), 0), ((0, 3), 1),
                                        ((3, 700), 1), ((600, 2), 0)])
@pytest.mark.parametrize("descending", [False, True])
def test_sort_values(dtype, shape, dim, descending):
    a = arr(shape, dtype, high=5)  # many ties
    r = npy(ad.sort(T(a), dim, descending))
    e = torch_sort(a, dim, descending).values.numpy()
    assert r.dtype == a.dtype
    np.testing.assert_array_equal(r, e)


@pytest.mark.parametrize("descending", [False, True])
def test_sort_nan_ranks_above_numbers(descending):
    a = np.array([[1.0, np.nan, -np.inf, 0.0, np.nan, np.inf, -0.0]], np.float32)
    r = npy(ad.sort(T(a), -1, descending))
    np.testing.assert_array_equal(r, torch_sort(a, -1, descending).values.numpy())
    if not descending:
        np.testing.assert_array_equal(r, np.sort(a, -1))


def test_sort_non_contiguous_and_long_rows():
    a = arr((6, 5))
    np.testing.assert_array_equal(npy(ad.sort(transposed(a), 0, False)), np.sort(a, 0))
    # Long single rows take the parallel chunked sort.
    for n in (1 << 16, (1 << 18) + 3):
        b = rng.integers(0, 1000, n).astype(np.float32)
        np.testing.assert_array_equal(npy(ad.sort(T(b), 0, False)), np.sort(b))
        np.testing.assert_array_equal(npy(ad.sort(T(b), 0, True)), np.sort(b)[::-1])


def test_sort_bfloat16():
    a = np.array([3.0, -1.0, 2.5, np.nan, 0.0], np.float32)  # exact in bfloat16
    b = ad.sort(ad.astype(T(a), BFLOAT16), 0, False)
    assert int(b.dtype) == BFLOAT16
    np.testing.assert_array_equal(npy(ad.astype(b, FLOAT32)), np.sort(a))


@pytest.mark.parametrize("shape, dim, descending", [((6,), 0, False), ((4, 5), 0, True), ((3, 4, 5), 1, False)])
def test_sort_grad(shape, dim, descending):
    a = arr(shape)
    check_grads(lambda x: ad.sort(x, dim, descending), lambda x: torch.sort(x, dim, descending).values, [a])


def test_sort_errors():
    with pytest.raises(TypeError, match="complex"):
        ad.sort(T(arr((3,), np.complex64)), 0, False)
    with pytest.raises(IndexError):
        ad.sort(T(arr((3, 4))), 2, False)
    with pytest.raises(IndexError):
        ad.sort(T(arr((3, 4))), -3, False)


# ---- argsort ----------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", REAL_DTYPES)
@pytest.mark.parametrize("shape, dim", [((9,), 0), ((4, 6), 1), ((4, 6), 0), ((2, 3, 4), 1), ((), 0), ((2, 0), 0)])
@pytest.mark.parametrize("descending", [False, True])
def test_argsort_is_stable_in_both_directions(dtype, shape, dim, descending):
    a = arr(shape, dtype, high=3)
    r = npy(T.argsort(T(a), dim, descending, True))
    assert r.dtype == np.int64
    np.testing.assert_array_equal(r, torch_sort(a, dim, descending).indices.numpy())
    if not descending:
        np.testing.assert_array_equal(r, np.argsort(a, dim, kind="stable"))


def test_argsort_descending_keeps_lower_position_first():
    a = np.array([2.0, 5.0, 2.0, 5.0, np.nan, 1.0, np.nan])
    np.testing.assert_array_equal(npy(T(a).argsort(0, True, True)), [4, 6, 1, 3, 0, 2, 5])
    np.testing.assert_array_equal(npy(T(a).argsort(0, False, True)), [5, 0, 2, 1, 3, 4, 6])


@pytest.mark.parametrize("stable", [0, 1, None, "yes", True])
def test_argsort_stable_flag_takes_any_object(stable):
    a = np.array([1, 0, 1, 0], np.int32)
    np.testing.assert_array_equal(npy(T.argsort(T(a), 0, False, stable)), [1, 3, 0, 2])


def test_argsort_non_contiguous_and_no_grad():
    a = arr((5, 4))
    t = transposed(a)
    t_leaf = T(a)
    t_leaf.requires_grad = True
    r = T.argsort(t_leaf, 1, False, False)
    assert not r.requires_grad
    np.testing.assert_array_equal(npy(T.argsort(t, 0, False, True)), np.argsort(a, 0, kind="stable"))


def test_argsort_errors():
    with pytest.raises(TypeError):
        T.argsort(T(arr((3,), np.complex128)), 0, False, True)
    with pytest.raises(IndexError):
        T.argsort(T(arr((3,))), 1, False, True)


SPECIAL = {
    np.float32: [0.0, -0.0, 1.0, -1.0, 1e-45, -1e-45, 3.4e38, -3.4e38, np.inf, -np.inf, np.nan, -np.nan],
    np.float64: [0.0, -0.0, 1.0, -1.0, 5e-324, -5e-324, 1.7e308, -1.7e308, np.inf, -np.inf, np.nan, -np.nan],
    np.int64: [0, 1, -1, 2**63 - 1, -2**63, 2**32, -2**32],
    np.int32: [0, 1, -1, 2**31 - 1, -2**31],
    np.int8: [0, 1, -1, 127, -128],
    np.uint8: [0, 1, 255, 128],
}


@pytest.mark.parametrize("dtype", list(SPECIAL))
@pytest.mark.parametrize("n", [50, 5000, 70000])
@pytest.mark.parametrize("descending", [False, True])
def test_argsort_extreme_values(dtype, n, descending):
    # Short rows use comparisons, longer ones radix passes, the longest parallel chunks.
    a = np.array(SPECIAL[dtype], dtype)[rng.integers(0, len(SPECIAL[dtype]), n)]
    r = npy(T.argsort(T(a), 0, descending, True))
    np.testing.assert_array_equal(r, torch_sort(a, 0, descending).indices.numpy())
    v = npy(ad.sort(T(a), 0, descending))
    np.testing.assert_array_equal(v.view(np.uint8), a[r].view(np.uint8))  # values keep their bits (-0.0)


@given(hnp.arrays(np.float32, hnp.array_shapes(min_dims=1, max_dims=3, max_side=6),
                  elements=st.sampled_from([0.0, -0.0, 1.0, -2.5, np.inf, -np.inf, np.nan])),
       st.data())
def test_argsort_property(a, data):
    dim = data.draw(st.integers(0, a.ndim - 1))
    descending = data.draw(st.booleans())
    np.testing.assert_array_equal(npy(T.argsort(T(a), dim, descending, True)),
                                  torch_sort(a, dim, descending).indices.numpy())


# ---- topk --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, k, dim", [((10,), 3, 0), ((4, 6), 6, 1), ((4, 6), 0, 1), ((5, 4, 3), 2, 0), ((), 1, 0), ((6, 1000), 5, 1)]
)
@pytest.mark.parametrize("largest", [True, False])
def test_topk(shape, k, dim, largest):
    a = np.asarray(rng.permutation(max(1, int(np.prod(shape)))).reshape(shape), np.float64)  # distinct values
    values, indices = ad.topk(T(a), k, dim, largest, True)
    ev, ei = torch.topk(torch.tensor(a), k, dim, largest, True)
    np.testing.assert_array_equal(npy(values), ev.numpy())
    np.testing.assert_array_equal(npy(indices), ei.numpy())
    assert npy(indices).dtype == np.int64


def test_topk_unsorted_gives_the_same_set():
    a = rng.permutation(50).astype(np.int32)
    values, indices = ad.topk(T(a), 7, 0, True, False)
    assert sorted(npy(values)) == list(range(43, 50))
    np.testing.assert_array_equal(a[npy(indices)], npy(values))


def test_topk_nan_and_ties():
    a = np.array([1.0, np.nan, 3.0, 3.0, -1.0])
    v, i = ad.topk(T(a), 3, 0, True, True)
    np.testing.assert_array_equal(npy(v), [np.nan, 3.0, 3.0])
    np.testing.assert_array_equal(npy(i), [1, 2, 3])
    v, i = ad.topk(T(a), 2, 0, False, True)
    np.testing.assert_array_equal(npy(v), [-1.0, 1.0])


@pytest.mark.parametrize("k", [1, 100, 5000])
@pytest.mark.parametrize("largest", [True, False])
def test_topk_long_rows(k, largest):
    # Long rows are selected in parallel chunks; ties cross chunk borders.
    a = rng.integers(0, 50000, (2, 300001)).astype(np.float32)
    v, i = ad.topk(T(a), k, 1, largest, True)
    ev = torch.topk(torch.tensor(a), k, 1, largest, True).values.numpy()
    np.testing.assert_array_equal(npy(v), ev)
    np.testing.assert_array_equal(np.take_along_axis(a, npy(i), 1), ev)
    assert all(len(set(row)) == k for row in npy(i))
    v, i = ad.topk(T(a[0]), k, 0, largest, False)
    np.testing.assert_array_equal(np.sort(npy(v)), np.sort(ev[0]))


@pytest.mark.parametrize("largest", [True, False])
def test_topk_grad(largest):
    a = arr((4, 7))
    check_grads(lambda x: ad.topk(x, 3, 1, largest, True)[0], lambda x: torch.topk(x, 3, 1, largest).values, [a])


@pytest.mark.parametrize("k", [-1, 6])
def test_topk_k_out_of_range(k):
    with pytest.raises(ValueError, match="out of range"):
        ad.topk(T(arr((5,))), k, 0, True, True)


# ---- cumsum -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dtype, out_dtype",
    [(np.bool_, np.int64), (np.uint8, np.int64), (np.int32, np.int64), (np.int64, np.int64), (np.float32, np.float32),
     (np.float64, np.float64), (np.complex64, np.complex64), (np.complex128, np.complex128)],
)
@pytest.mark.parametrize("shape, dim", [((7,), 0), ((3, 4), 0), ((3, 4), -1), ((2, 300, 3), 1), ((2, 3, 4), 0), ((), 0),
                                        ((0, 4), 1)])
def test_cumsum(dtype, out_dtype, shape, dim):
    a = arr(shape, dtype)
    r = npy(ad.cumsum(T(a), dim))
    assert r.dtype == out_dtype
    e = np.cumsum(a.astype(np.complex128 if np.dtype(dtype).kind == "c" else np.float64), axis=dim if a.ndim else None)
    np.testing.assert_allclose(r, e.reshape(a.shape).astype(out_dtype), rtol=1e-6)


def test_cumsum_accumulates_float32_in_a_wider_type():
    a = np.array([1e8] + [1.0] * 16, np.float32)
    r = npy(ad.cumsum(T(a), 0))
    assert r[-1] == np.float32(1e8 + 16)  # a float32 running sum would be stuck at 1e8


def test_cumsum_long_rows():
    # Few long rows are scanned in parallel chunks.
    a = arr((2, 200003))
    np.testing.assert_allclose(npy(ad.cumsum(T(a), 1)), np.cumsum(a, 1), rtol=1e-9, atol=1e-9)
    b = rng.integers(-5, 5, 300000).astype(np.int32)
    np.testing.assert_array_equal(npy(ad.cumsum(T(b), 0)), np.cumsum(b.astype(np.int64)))


def test_cumsum_conjugated_input():
    a = arr((3, 4), np.complex64)
    np.testing.assert_allclose(npy(ad.cumsum(ad.conj(T(a)), 1)), np.cumsum(a.conj(), 1), rtol=1e-6)


def test_cumsum_non_contiguous_and_wide_inner():
    a = arr((5, 700))
    np.testing.assert_allclose(npy(ad.cumsum(transposed(a), 0)), np.cumsum(a, 0), rtol=1e-12)
    b = arr((3, 4, 1000))
    np.testing.assert_allclose(npy(ad.cumsum(T(b), 1)), np.cumsum(b, 1), rtol=1e-12)


@pytest.mark.parametrize("dtype, shape, dim", [(np.float64, (6,), 0), (np.float64, (3, 4, 5), 1),
                                               (np.complex128, (4, 3), -1)])
def test_cumsum_grad(dtype, shape, dim):
    check_grads(lambda x: ad.cumsum(x, dim), lambda x: torch.cumsum(x, dim), [arr(shape, dtype)])


def test_cumsum_axis_out_of_range():
    with pytest.raises(IndexError):
        ad.cumsum(T(arr((3, 4))), 2)


@pytest.mark.parametrize(
    "op, torch_op",
    [(lambda x: ad.sort(x, 1, True), lambda v: torch.sort(v, 1, True).values),
     (lambda x: ad.topk(x, 2, 1, False, True)[0], lambda v: torch.topk(v, 2, 1, False).values),
     (lambda x: ad.cumsum(x, 0), lambda v: torch.cumsum(v, 0))],
)
def test_second_order(op, torch_op):
    """The gradient map s -> x.grad is linear with adjoint J = d out / d x, so
    backpropagating u through x.grad(s) gives s.grad = J u (a torch jvp)."""
    a = arr((3, 5))
    x = T(a)
    x.requires_grad = True
    out = op(x)
    s = T(arr(tuple(out.shape)))
    s.requires_grad = True
    ad.backward([out], [s], False, True, [])
    assert x.grad().requires_grad
    u = arr((3, 5))
    ad.backward([x.grad()], [T(u)], False, False, [s])
    ju = torch.autograd.functional.jvp(torch_op, (torch.tensor(a),), (torch.tensor(u),))[1]
    np.testing.assert_allclose(npy(s.grad()), ju.numpy(), rtol=1e-12, atol=1e-12)
