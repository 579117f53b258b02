"""Shape, view, joining and padding kernels of torvane_ad, checked against numpy
(values, dtypes, shared memory) and torch (gradients)."""

import numpy as np
import pytest
import torch
from hypothesis import given
from hypothesis import strategies as st

from helpers import check_grads
from helpers import val as npy
from pytorvane import _core

ad = _core.torvane.autograd
T = _core.Tensor
rng = np.random.default_rng(0)


# ---- helpers -------------------------------------------------------------------


def arr(shape, dtype=np.float64):
    """Random array of a numpy dtype (complex gets an imaginary part)."""
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        a = rng.random(shape) < 0.5
    elif dtype.kind in "iu":
        a = rng.integers(0, 100, size=shape)
    else:
        a = rng.standard_normal(shape)
        if dtype.kind == "c":
            a = a + 1j * rng.standard_normal(shape)
    return np.asarray(a, dtype=dtype)


def np_view(t):
    """Zero-copy numpy view of a core tensor's memory."""
    return np.array(t, copy=False)


def shares(a, b):
    return np.shares_memory(np_view(a), np_view(b))


def transposed(a):
    """Core tensor with the values of `a` (ndim >= 2) but non-contiguous strides."""
    return ad.swapaxis(T(np.ascontiguousarray(np.swapaxes(a, 0, 1))), 0, 1)


# ---- broadcast -------------------------------------------------------------------


@pytest.mark.parametrize(
    "sa, sb",
    [((3, 1), (1, 4)), ((2, 3, 4), (4,)), ((), (2, 2)), ((5,), (5,)), ((0, 1), (1, 3)), ((1, 2, 1), (3, 1, 1, 4))],
)
def test_broadcast(sa, sb):
    a, b = arr(sa), arr(sb, np.int32)
    ra, rb = ad.broadcast(T(a), T(b))
    ea, eb = np.broadcast_arrays(a, b)
    np.testing.assert_array_equal(npy(ra), ea)
    np.testing.assert_array_equal(npy(rb), eb)
    assert npy(rb).dtype == np.int32
    check_grads(lambda x, y: ad.broadcast(x, y), lambda x, y: torch.broadcast_tensors(x, y), [a, arr(sb)])


def test_broadcast_result_is_a_pair():
    res = ad.broadcast(T(arr((2, 1))), T(arr((3,))))
    assert isinstance(res, tuple) and len(res) == 2


def test_broadcast_incompatible():
    with pytest.raises(ValueError, match="broadcast"):
        ad.broadcast(T(arr((2, 3))), T(arr((4,))))


# ---- views: flatten, squeeze, unsqueeze, swapaxis, diagonal --------------------------


@pytest.mark.parametrize(
    "shape, start, end",
    [((2, 3, 4), 0, -1), ((2, 3, 4), 1, 2), ((2, 3, 4), 0, 1), ((2, 3, 4), -2, -1), ((2, 3, 4), 1, 1), ((), 0, -1),
     ((2, 0, 3), 0, 1)],
)
def test_flatten(shape, start, end):
    a = arr(shape)
    t = T(a)
    r = ad.flatten(t, start, end)
    e = torch.flatten(torch.tensor(a), start, end).numpy()
    np.testing.assert_array_equal(npy(r), e)
    if a.size:
        assert shares(r, t)  # contiguous input: a view
    check_grads(lambda x: ad.flatten(x, start, end), lambda x: torch.flatten(x, start, end), [a])


def test_flatten_non_contiguous_copies_values():
    a = arr((3, 4, 2))
    r = ad.flatten(transposed(a), 0, 1)
    np.testing.assert_array_equal(npy(r), a.reshape(12, 2))


def test_flatten_bad_axes():
    with pytest.raises(ValueError, match="flatten"):
        ad.flatten(T(arr((2, 3, 4))), 2, 1)
    with pytest.raises(IndexError):
        ad.flatten(T(arr((2, 3))), 0, 2)


@pytest.mark.parametrize(
    "shape, dims, expected",
    [((2, 1, 3, 1), [], (2, 3)), ((2, 1, 3, 1), [1], (2, 3, 1)), ((2, 1, 3, 1), (-1,), (2, 1, 3)),
     ((2, 1, 3, 1), [0], (2, 1, 3, 1)), ((2, 1, 3, 1), np.array([1, 3]), (2, 3)), ((1,), [], ()), ((), [], ()),
     ((), [0], ()), ((1, 1), [0, 0], (1,))],
)
def test_squeeze(shape, dims, expected):
    a = arr(shape)
    t = T(a)
    r = ad.squeeze(t, dims)
    assert r.shape == expected
    np.testing.assert_array_equal(npy(r), a.reshape(expected))
    assert shares(r, t)
    check_grads(lambda x: ad.squeeze(x, dims), lambda x: x.reshape(expected), [a])


@pytest.mark.parametrize("shape, dim", [((2, 3), 0), ((2, 3), 2), ((2, 3), -1), ((2, 3), -3), ((), 0), ((), -1)])
def test_unsqueeze(shape, dim):
    a = arr(shape)
    t = T(a)
    r = ad.unsqueeze(t, dim)
    np.testing.assert_array_equal(npy(r), np.expand_dims(a, dim))
    assert shares(r, t)
    check_grads(lambda x: ad.unsqueeze(x, dim), lambda x: torch.unsqueeze(x, dim), [a])


def test_unsqueeze_out_of_range():
    with pytest.raises(IndexError):
        ad.unsqueeze(T(arr((2, 3))), 3)


@pytest.mark.parametrize("shape, d1, d2", [((2, 3), 0, 1), ((2, 3, 4), 0, 2), ((2, 3, 4), -1, 1), ((2, 3), 1, 1)])
def test_swapaxis(shape, d1, d2):
    a = arr(shape, np.complex128)
    t = T(a)
    r = ad.swapaxis(t, d1, d2)
    np.testing.assert_array_equal(npy(r), np.swapaxes(a, d1, d2))
    assert shares(r, t)
    check_grads(lambda x: ad.swapaxis(x, d1, d2), lambda x: torch.swapaxes(x, d1, d2), [a])


@pytest.mark.parametrize(
    "shape, offset, d1, d2",
    [((3, 4), 0, 0, 1), ((3, 4), 1, 0, 1), ((3, 4), -2, 0, 1), ((3, 4), 5, 0, 1), ((3, 4), 0, 1, 0),
     ((2, 5, 4, 2), -1, 1, 2), ((2, 3, 4), 1, -1, 0), ((0, 3), 0, 0, 1)],
)
def test_diagonal(shape, offset, d1, d2):
    a = arr(shape, np.complex128)
    t = T(a)
    r = ad.diagonal(t, offset, d1, d2)
    e = torch.diagonal(torch.tensor(a), offset, d1, d2).numpy()
    assert r.shape == e.shape
    np.testing.assert_array_equal(npy(r), e)
    if e.size:
        assert shares(r, t)
    check_grads(lambda x: ad.diagonal(x, offset, d1, d2), lambda x: torch.diagonal(x, offset, d1, d2), [a])


def test_diagonal_shape_of_the_catalogue_example():
    assert ad.diagonal(T(arr((2, 5, 4, 2))), -1, 1, 2).shape == (2, 2, 4)


@pytest.mark.parametrize("shape, d1, d2, exc", [((3,), 0, 1, (ValueError, IndexError)), ((3, 3), 1, 1, ValueError),
                                                 ((3, 3), 0, 2, IndexError)])
def test_diagonal_errors(shape, d1, d2, exc):
    with pytest.raises(exc):
        ad.diagonal(T(arr(shape)), 0, d1, d2)


# ---- contiguous --------------------------------------------------------------------


def test_contiguous_of_contiguous_shares_storage():
    a = arr((3, 4))
    t = T(a)
    r = ad.contiguous(t)
    assert r is not t
    assert shares(r, t)
    np.testing.assert_array_equal(npy(r), a)


@pytest.mark.parametrize("make", [transposed, lambda a: ad.conj(ad.conj(transposed(a)))])
def test_contiguous_of_strided_copies(make):
    a = arr((3, 4), np.complex64)
    src = make(a)
    r = ad.contiguous(src)
    assert not shares(r, src)
    assert np_view(r).flags.c_contiguous
    np.testing.assert_array_equal(npy(r), a)


def test_contiguous_resolves_conjugation():
    a = arr((2, 3), np.complex128)
    r = ad.contiguous(ad.conj(T(a)))
    np.testing.assert_array_equal(npy(r), a.conj())
    check_grads(lambda x: ad.contiguous(ad.conj(x)), lambda x: torch.conj(x).contiguous(), [a])


def test_contiguous_grad():
    a = arr((3, 4))
    check_grads(ad.contiguous, lambda x: x.contiguous(), [a])
    check_grads(lambda x: ad.contiguous(ad.swapaxis(x, 0, 1)), lambda x: x.transpose(0, 1).contiguous(), [a])


# ---- flip, roll, tile ------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, dims", [((4,), [0]), ((3, 4), [0]), ((3, 4), [1, 0]), ((2, 3, 4), (-1,)), ((2, 3, 4), []), ((), [0]),
                    ((0, 3), [0, 1])]
)
def test_flip(shape, dims):
    a = arr(shape, np.int16)
    r = ad.flip(T(a), dims)
    np.testing.assert_array_equal(npy(r), np.flip(a, tuple(dims)) if len(dims) and a.ndim else a)
    assert npy(r).dtype == np.int16
    b = arr(shape, np.complex128)
    check_grads(lambda x: ad.flip(x, dims), lambda x: torch.flip(x, dims), [b])


def test_flip_non_contiguous():
    a = arr((3, 5))
    np.testing.assert_array_equal(npy(ad.flip(transposed(a), [1])), a[:, ::-1])


def test_flip_repeated_axis():
    with pytest.raises(ValueError, match="more than once"):
        ad.flip(T(arr((2, 3))), [0, -2])


@pytest.mark.parametrize(
    "shape, shifts, dims",
    [((5,), 2, 0), ((5,), -7, [0]), ((3, 4), [1, -1], [0, 1]), ((3, 4), 1, None), ((3, 4), [5], None),
     ((2, 3, 4), (1, 2), (2, 0)), ((3, 4), 0, 1), ((3, 4), [2, 1], [1, 1]), ((0, 3), 1, 1), ((), 3, None)],
)
def test_roll(shape, shifts, dims):
    a = arr(shape, np.float32)
    r = ad.roll(T(a), shifts, dims)
    np_shifts = shifts[0] if isinstance(shifts, list) and dims is None else shifts
    e = np.roll(a, np_shifts, axis=tuple(dims) if isinstance(dims, (list, tuple)) else dims)
    np.testing.assert_array_equal(npy(r), e)
    t_shifts = [np_shifts] if isinstance(np_shifts, int) else list(np_shifts)
    t_dims = [] if dims is None else ([dims] if isinstance(dims, int) else list(dims))
    check_grads(lambda x: ad.roll(x, shifts, dims), lambda x: torch.roll(x, t_shifts, t_dims), [a.astype(np.float64)])


def test_roll_one_shift_for_several_axes():
    a = arr((3, 4))
    np.testing.assert_array_equal(npy(ad.roll(T(a), 1, [0, 1])), np.roll(a, (1, 1), axis=(0, 1)))


@pytest.mark.parametrize("shifts, dims", [([1, 2], [0, 1, 1]), ([1, 2], None), ([], [0])])
def test_roll_mismatched(shifts, dims):
    with pytest.raises(ValueError, match="roll"):
        ad.roll(T(arr((3, 4, 5))), shifts, dims)


@pytest.mark.parametrize(
    "shape, reps",
    [((3,), [2]), ((2, 3), [2, 2]), ((2, 3), [3]), ((3,), (2, 1, 2)), ((2, 1, 3), [1, 4, 1]), ((), [3]),
     ((2, 3), []), ((2, 3), [0, 2]), ((0, 2), [2, 2])],
)
def test_tile(shape, reps):
    a = arr(shape, np.complex64)
    r = ad.tile(T(a), reps)
    np.testing.assert_array_equal(npy(r), np.tile(a, reps))
    assert npy(r).dtype == np.complex64
    b = a.astype(np.complex128)
    check_grads(lambda x: ad.tile(x, reps), lambda x: torch.tile(x, tuple(reps)), [b])


def test_tile_negative_reps():
    with pytest.raises(ValueError, match="tile"):
        ad.tile(T(arr((2,))), [-1])


# ---- triu, tril -----------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(4, 4), (3, 5), (5, 3), (2, 3, 4), (2, 1, 0, 3), (0, 4)])
@pytest.mark.parametrize("k", [0, 1, -1, 3, -4, 100, -100])
def test_triu_tril_values(shape, k):
    for dtype in (np.float32, np.int64, np.bool_, np.complex128):
        a = arr(shape, dtype)
        np.testing.assert_array_equal(npy(ad.triu(T(a), k)), np.triu(a, k))
        np.testing.assert_array_equal(npy(ad.tril(T(a), k)), np.tril(a, k))


@pytest.mark.parametrize("fn, tfn", [(ad.triu, torch.triu), (ad.tril, torch.tril)])
def test_triu_tril_grads(fn, tfn):
    a = arr((2, 3, 4), np.complex128)
    check_grads(lambda x: fn(x, 1), lambda x: tfn(x, 1), [a])
    np.testing.assert_array_equal(npy(fn(transposed(a), -1)), tfn(torch.tensor(a), -1).numpy())


@pytest.mark.parametrize("fn", [ad.triu, ad.tril])
def test_triu_tril_need_a_matrix(fn):
    with pytest.raises(ValueError, match="2 dimensions"):
        fn(T(arr((3,))), 0)


def test_triu_is_reachable_from_the_core_module():
    assert _core.torvane.autograd.triu is ad.triu


# ---- cat, stack --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shapes, dim",
    [([(2, 3), (4, 3)], 0), ([(2, 3), (2, 1), (2, 0)], 1), ([(2, 3), (2, 5)], -1), ([(3,)], 0),
     ([(1, 2, 3), (1, 2, 3), (1, 2, 3)], 2), ([(0, 3), (0, 3)], 0), ([(64, 64)] * 16, 1), ([(40, 50)] * 33, 0)],
)
def test_cat(shapes, dim):
    arrays = [arr(s) for s in shapes]
    r = ad.cat([T(a) for a in arrays], dim)
    np.testing.assert_array_equal(npy(r), np.concatenate(arrays, dim))
    check_grads(lambda *xs: ad.cat(list(xs), dim), lambda *xs: torch.cat(xs, dim), arrays)


@pytest.mark.parametrize(
    "dtypes, expected",
    [((np.int32, np.float32), np.float32), ((np.bool_, np.uint8), np.uint8), ((np.uint8, np.int8), np.int16),
     ((np.complex64, np.float64), np.complex128), ((np.int64, np.int64), np.int64), ((np.bool_, np.bool_), np.bool_)],
)
def test_cat_promotes_dtypes(dtypes, expected):
    arrays = [arr((2, 2), d) for d in dtypes]
    r = npy(ad.cat([T(a) for a in arrays], 0))
    assert r.dtype == expected
    np.testing.assert_array_equal(r, np.concatenate([a.astype(expected) for a in arrays]))


def test_cat_tuple_and_non_contiguous_inputs():
    a, b = arr((3, 4)), arr((3, 2))
    r = ad.cat((transposed(a), T(b)), 1)
    np.testing.assert_array_equal(npy(r), np.concatenate([a, b], 1))


def test_cat_conjugated_input():
    a = arr((2, 2), np.complex128)
    np.testing.assert_array_equal(npy(ad.cat([ad.conj(T(a)), T(a)], 0)), np.concatenate([a.conj(), a]))


def test_cat_skips_legacy_empty_tensors():
    a = arr((2, 3))
    empty_int = np.zeros(0, np.int32)
    r = ad.cat([T(empty_int), T(a), T(np.zeros(0))], 1)
    np.testing.assert_array_equal(npy(r), a)
    assert npy(r).dtype == np.float64
    assert ad.cat([T(np.zeros(0)), T(np.zeros(0))], 0).shape == (0,)
    check_grads(lambda e, x: ad.cat([e, x], 0), lambda e, x: torch.cat([e, x], 0), [np.zeros(0), a])


def test_cat_mixed_requires_grad_and_dtypes():
    a, b = arr((2, 2), np.complex128), arr((1, 2))
    check_grads(lambda x, y: ad.cat([x, y], 0), lambda x, y: torch.cat([x, y], 0), [a, b])
    c = arr((1, 2), np.int32)
    check_grads(lambda x, y: ad.cat([x, y], 0), lambda x, y: torch.cat([x, y], 0), [a.real.copy(), c])


@pytest.mark.parametrize(
    "tensors, dim, exc, match",
    [([], 0, ValueError, "non-empty"), ([(2, 3), (3, 3)], 1, ValueError, "must match"),
     ([(2, 3), (2, 3, 1)], 0, ValueError, "number of dimensions"), ([(), ()], 0, ValueError, "zero-dimensional"),
     ([(2, 3), (2, 3)], 2, IndexError, None)],
)
def test_cat_errors(tensors, dim, exc, match):
    with pytest.raises(exc, match=match):
        ad.cat([T(arr(s)) for s in tensors], dim)


@pytest.mark.parametrize(
    "shape, n, dim", [((2, 3), 2, 0), ((2, 3), 3, 1), ((2, 3), 2, -1), ((2, 3), 4, -2), ((), 3, 0)]
)
def test_stack(shape, n, dim):
    arrays = [arr(shape, np.complex128) for _ in range(n)]
    r = ad.stack([T(a) for a in arrays], dim)
    np.testing.assert_array_equal(npy(r), np.stack(arrays, dim))
    check_grads(lambda *xs: ad.stack(list(xs), dim), lambda *xs: torch.stack(xs, dim), arrays)


def test_stack_int32_and_promotion():
    a, b = np.arange(3, dtype=np.int32), np.arange(3, dtype=np.int32)
    r = npy(ad.stack([T(a), T(b)], 0))
    assert r.dtype == np.int32
    assert npy(ad.stack([T(a), T(b.astype(np.float32))], 0)).dtype == np.float32


@pytest.mark.parametrize(
    "shapes, dim, exc", [([], 0, ValueError), ([(2, 3), (3, 2)], 0, ValueError), ([(2, 3), (2, 3)], 3, IndexError)]
)
def test_stack_errors(shapes, dim, exc):
    with pytest.raises(exc):
        ad.stack([T(arr(s)) for s in shapes], dim)


# ---- constant_pad_nd ----------------------------------------------------------------------


def np_pad(a, pad, value):
    """Reference: numpy pad after cropping for the negative entries."""
    nd = a.ndim
    widths = [(0, 0)] * nd
    slices = [slice(None)] * nd
    for i in range(len(pad) // 2):
        d = nd - 1 - i
        before, after = pad[2 * i], pad[2 * i + 1]
        widths[d] = (max(before, 0), max(after, 0))
        slices[d] = slice(max(-before, 0), a.shape[d] - max(-after, 0))
    cropped = a[tuple(slices)]
    return np.pad(cropped, widths, constant_values=value)


@pytest.mark.parametrize(
    "shape, pad, value",
    [((4, 2, 3), (0, 1, 3, 3, 5, 2), 2.0), ((3, 4), [1, 2], 0), ((3, 4), [-1, 2, 0, -2], 1.5), ((3, 4), [], 7),
     ((2, 3), [0, 0, 0, 0], 0), ((5,), [-2, -3], 0), ((2, 3), [1, 1, -2, 0], -1), ((0, 3), [1, 1, 2, 0], 3)],
)
def test_constant_pad_nd(shape, pad, value):
    a = arr(shape)
    r = ad.constant_pad_nd(T(a), pad, value)
    np.testing.assert_array_equal(npy(r), np_pad(a, pad, value))
    check_grads(lambda x: ad.constant_pad_nd(x, pad, value),
                lambda x: torch.nn.functional.pad(x, tuple(pad), value=float(value)), [a])


def test_constant_pad_nd_catalogue_example():
    r = ad.constant_pad_nd(T(np.ones((4, 2, 3))), (0, 1, 3, 3, 5, 2), 2.0)
    assert r.shape == (11, 8, 4)


@pytest.mark.parametrize(
    "dtype, value, expected",
    [(np.int32, 3, 3), (np.bool_, True, True), (np.complex64, 1 + 2j, 1 + 2j), (np.float32, 2, 2.0),
     (np.int64, np.int64(5), 5), (np.int32, 2.5, 2), (np.float64, np.float32(0.5), 0.5), (np.float32, 1 + 0j, 1.0)],
)
def test_constant_pad_nd_dtypes(dtype, value, expected):
    a = arr((2, 2), dtype)
    r = npy(ad.constant_pad_nd(T(a), [1, 0], value))
    assert r.dtype == dtype
    np.testing.assert_array_equal(r[:, 0], np.full(2, expected, dtype))
    np.testing.assert_array_equal(r[:, 1:], a)


def test_pad_value_must_fit_the_dtype():
    with pytest.raises(OverflowError, match="range"):
        ad.constant_pad_nd(T(np.zeros(2, np.uint8)), [1, 1], 300)
    with pytest.raises(TypeError, match="complex"):
        ad.pad_sequence([T(np.zeros(2))], True, 2j)


def test_constant_pad_nd_non_contiguous():
    a = arr((3, 4))
    np.testing.assert_array_equal(npy(ad.constant_pad_nd(transposed(a), [1, -1, 0, 2], 0)), np_pad(a, [1, -1, 0, 2], 0))


@pytest.mark.parametrize(
    "shape, pad, value, exc",
    [((3, 4), [1], 0, ValueError), ((3,), [1, 1, 1, 1], 0, ValueError), ((3, 4), [-3, -2], 0, ValueError),
     ((3, 4), [1, 1], 1j, TypeError), ((3, 4), [1, 1], "x", TypeError), ((3, 4), [1.5, 1], 0, TypeError),
     ((3, 4), [1, 1], None, TypeError)],
)
def test_constant_pad_nd_errors(shape, pad, value, exc):
    with pytest.raises(exc):
        ad.constant_pad_nd(T(arr(shape)), pad, value)


@given(
    shape=st.lists(st.integers(0, 4), min_size=1, max_size=3),
    data=st.data(),
)
def test_constant_pad_nd_property(shape, data):
    a = arr(tuple(shape))
    npairs = data.draw(st.integers(0, len(shape)))
    pad = []
    for i in range(npairs):
        size = shape[len(shape) - 1 - i]
        before = data.draw(st.integers(-size, 3))
        after = data.draw(st.integers(-(size + before) if before < 0 else -size, 3))
        if size + before + after < 0:
            after = -(size + before)
        pad += [before, after]
    np.testing.assert_array_equal(npy(ad.constant_pad_nd(T(a), pad, -1.0)), np_pad(a, pad, -1.0))


# ---- pad_sequence --------------------------------------------------------------------------


@pytest.mark.parametrize("lens", [[3, 1, 2], [2], [0, 2], [2, 2]])
@pytest.mark.parametrize("trailing", [(), (2,), (2, 3)])
@pytest.mark.parametrize("batch_first", [True, False])
def test_pad_sequence(lens, trailing, batch_first):
    seqs = [arr((n,) + trailing, np.complex128) for n in lens]
    r = ad.pad_sequence([T(s) for s in seqs], batch_first, -2.5)
    e = torch.nn.utils.rnn.pad_sequence([torch.tensor(s) for s in seqs], batch_first=batch_first, padding_value=-2.5)
    np.testing.assert_array_equal(npy(r), e.numpy())
    check_grads(lambda *xs: ad.pad_sequence(list(xs), batch_first, 0.0),
                lambda *xs: torch.nn.utils.rnn.pad_sequence(list(xs), batch_first=batch_first), seqs)


def test_pad_sequence_many_long_sequences():
    seqs = [arr((int(n), 3), np.float32) for n in rng.integers(0, 3000, 20)]
    r = ad.pad_sequence([T(s) for s in seqs], True, 1.0)
    e = torch.nn.utils.rnn.pad_sequence([torch.tensor(s) for s in seqs], batch_first=True, padding_value=1.0)
    np.testing.assert_array_equal(npy(r), e.numpy())


def test_pad_sequence_flag_is_any_object_and_dtype_is_kept():
    seqs = [np.arange(3, dtype=np.int32), np.arange(1, dtype=np.int32)]
    r = npy(ad.pad_sequence([T(s) for s in seqs], 1, 7))
    assert r.dtype == np.int32
    np.testing.assert_array_equal(r, [[0, 1, 2], [0, 7, 7]])


@pytest.mark.parametrize(
    "shapes, match", [([], "empty list"), ([(2, 3), (2, 4)], "after the first axis"), ([()], "0-d")]
)
def test_pad_sequence_errors(shapes, match):
    with pytest.raises(ValueError, match=match):
        ad.pad_sequence([T(arr(s)) for s in shapes], True, 0.0)


# ---- argument conversion ----------------------------------------------------------------------


@pytest.mark.parametrize("dims", [[0, 1], (0, 1), np.array([0, 1]), [np.int64(0), np.int32(1)]])
def test_axis_lists_accept_sequences_and_numpy_integers(dims):
    a = arr((1, 1, 3))
    assert ad.squeeze(T(a), dims).shape == (3,)


@pytest.mark.parametrize("dims", [[True], [0.5], ["a"]])
def test_axis_lists_refuse_non_integers(dims):
    with pytest.raises(TypeError):
        ad.flip(T(arr((2, 2))), dims)


# ---- lazily conjugated inputs and second-order gradients --------------------------------

# (core op, numpy reference) pairs applied to one complex input.
UNARY_OPS = [
    (lambda x: ad.flip(x, [0]), lambda a: a[::-1]),
    (lambda x: ad.roll(x, [1, -1], [0, 1]), lambda a: np.roll(a, (1, -1), (0, 1))),
    (lambda x: ad.tile(x, [2, 1]), lambda a: np.tile(a, (2, 1))),
    (lambda x: ad.triu(x, 0), np.triu),
    (lambda x: ad.tril(x, -1), lambda a: np.tril(a, -1)),
    (lambda x: ad.diagonal(x, 1, 0, 1), lambda a: np.diagonal(a, 1)),
    (lambda x: ad.constant_pad_nd(x, [1, -1, 2, 0], 0), lambda a: np_pad(a, [1, -1, 2, 0], 0)),
    (lambda x: ad.squeeze(ad.unsqueeze(x, 1), [1]), lambda a: a),
    (lambda x: ad.flatten(x, 0, 1), lambda a: a.reshape(-1)),
    (lambda x: ad.swapaxis(x, 0, 1), lambda a: a.T),
    (lambda x: ad.contiguous(x), lambda a: a),
    (lambda x: ad.cat([x, x], 1), lambda a: np.concatenate([a, a], 1)),
    (lambda x: ad.stack([x, x], 0), lambda a: np.stack([a, a])),
    (lambda x: ad.pad_sequence([x, x], True, 0.0), lambda a: np.stack([a, a])),
]


@pytest.mark.parametrize("op, ref", UNARY_OPS)
def test_conjugated_input(op, ref):
    a = arr((3, 4), np.complex128)
    np.testing.assert_array_equal(npy(op(ad.conj(T(a)))), ref(a.conj()))


@pytest.mark.parametrize("op, ref", UNARY_OPS)
def test_second_order(op, ref):
    """Each op is linear, so the gradient of its gradient map is the op itself:
    backpropagating u through x.grad(s) gives s.grad = op(u)."""
    a = arr((3, 4), np.complex128)
    x = T(a)
    x.requires_grad = True
    out = op(x)
    s = T(arr(tuple(out.shape), np.complex128))
    s.requires_grad = True
    ad.backward([out], [s], False, True, [])
    assert x.grad().requires_grad
    u = arr((3, 4), np.complex128)
    ad.backward([x.grad()], [T(u)], False, False, [s])
    np.testing.assert_allclose(npy(s.grad()), ref(u), rtol=1e-12, atol=1e-12)
