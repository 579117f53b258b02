"""sum, mean and sum_to: values, dtypes and shapes against numpy/torch for
every path of the reduction engine, gradients against torch, error paths."""

import numpy as np
import pytest
import torch

from helpers import TORCH, ad, check_grads, core, rand, tol, tt, tval, val


def np_axes(axes, ndim):
    return None if axes is None or axes == [] or ndim == 0 else tuple(axes)


# Shapes and axes chosen to reach each loop order of the engine (contiguous
# runs, row accumulation, strided runs) on one thread and on several, with
# many or few outputs.
CASES = [
    ((), None),
    ((), [0]),
    ((5,), None),
    ((5,), [-1]),
    ((3, 4), [0]),
    ((3, 4), [1]),
    ((3, 4), [0, 1]),
    ((3, 4), []),
    ((2, 3, 4), [1]),
    ((2, 3, 4), [0, 2]),
    ((2, 3, 4, 5), [-1, 1]),
    ((0, 3), [0]),
    ((0, 3), [1]),
    ((4, 1, 3), [1]),
    ((1000, 1000), [1]),  # contiguous runs, threads over outputs
    ((1000, 1000), [0]),  # row accumulation, threads over outputs
    ((4, 300000), [1]),  # few outputs: chunks of the reduced range
    ((300000, 4), [0]),  # few outputs, strided runs
    ((300000, 16), [0]),  # few rows accumulated over chunks
    ((50, 100, 60), [1]),
    ((50, 100, 60), [0, 2]),
    ((1 << 20,), None),
]


@pytest.mark.filterwarnings("ignore:Mean of empty slice")
@pytest.mark.parametrize("shape,axes", CASES, ids=str)
@pytest.mark.parametrize("keepdim", [False, True])
def test_sum_values_and_shapes(shape, axes, keepdim):
    a = rand(shape, "float64", 1)
    out = ad.sum(core(a), axes, keepdim)
    expected = np.sum(a, axis=np_axes(axes, a.ndim), keepdims=keepdim)
    assert tuple(out.shape) == expected.shape
    np.testing.assert_allclose(val(out), expected, rtol=1e-10, atol=1e-10)
    m = ad.mean(core(a), axes, keepdim)
    with np.errstate(invalid="ignore", divide="ignore"):
        np.testing.assert_allclose(val(m), np.mean(a, axis=np_axes(axes, a.ndim), keepdims=keepdim), rtol=1e-10)


def test_sum_without_axes_argument():
    a = rand((3, 4), "float32", 1)
    out = ad.sum(core(a))
    assert tuple(out.shape) == ()
    np.testing.assert_allclose(val(out), a.sum(dtype=np.float64), rtol=1e-6)
    np.testing.assert_allclose(val(ad.mean(core(a))), a.mean(dtype=np.float64), rtol=1e-6)


@pytest.mark.parametrize("dtype", ["bool", "uint8", "int8", "int16", "int32", "int64", "float32", "float64",
                                   "complex64", "complex128", "bfloat16"])
@pytest.mark.parametrize("shape,axes", [((7, 5), None), ((7, 5), [0]), ((7, 5), [1]), ((600, 70), [0]),
                                        ((70, 600), [1]), ((100000,), None)], ids=str)
def test_sum_dtypes_like_torch(dtype, shape, axes):
    a = rand(shape, dtype, 2)
    out = ad.sum(core(a, dtype), axes, False)
    expected = torch.sum(tt(a, dtype), dim=axes) if axes else torch.sum(tt(a, dtype))
    assert TORCH[str(out.dtype)] == expected.dtype
    if dtype == "bfloat16":  # accumulated in wider precision than torch: compare with the exact sum
        exact = tt(a, dtype).double().sum(dim=axes) if axes else tt(a, dtype).double().sum()
        np.testing.assert_allclose(val(out), exact.numpy(), rtol=1e-2, atol=1e-1)
    else:
        np.testing.assert_allclose(val(out), tval(expected), **{**tol(dtype), "rtol": 1e-5})


@pytest.mark.parametrize("dtype", ["float32", "float64", "complex64", "complex128", "bfloat16"])
def test_mean_dtypes(dtype):
    a = rand((6, 5), dtype, 3)
    out = ad.mean(core(a, dtype), [1], False)
    expected = torch.mean(tt(a, dtype), dim=1)
    assert TORCH[str(out.dtype)] == expected.dtype
    np.testing.assert_allclose(val(out), tval(expected), **tol(dtype))


def test_float32_sums_are_accurate():
    n = 1 << 24
    ones = ad.expand(core(np.ones(1, np.float32)), [n])  # 16M ones without 64 MB of input
    assert val(ad.sum(ad.clone(ones, 0))) == float(n)
    rng = np.random.default_rng(0)
    a = rng.random(3_000_001).astype(np.float32)
    np.testing.assert_allclose(val(ad.sum(core(a))), a.astype(np.float64).sum(), rtol=1e-6)
    b = rng.random((3, 1_000_003)).astype(np.float32)
    np.testing.assert_allclose(val(ad.sum(core(b), [1], False)), b.astype(np.float64).sum(1), rtol=1e-6)
    np.testing.assert_allclose(val(ad.sum(core(b.T.copy()), [0], False)), b.astype(np.float64).sum(1), rtol=1e-6)


# Contiguous float sums read four quarters of a run side by side, then the
# blocks left over and a tail: sizes on each side of those edges, from an
# unaligned start. Small integers sum exactly, so any element lost or counted
# twice (or a real part taken for an imaginary one) shows.
@pytest.mark.parametrize("dtype", ["float32", "complex64", "bfloat16"])
@pytest.mark.parametrize("n", [0, 1, 255, 256, 1023, 1024, 1025, 3 * 1024 + 255, 3 * 1024 + 3 * 256 + 17, 100_003])
def test_contiguous_float_sums_count_every_element_once(dtype, n):
    rng = np.random.default_rng(n)
    parts = rng.integers(-100, 100, size=(2, n + 1))
    a = parts[0] + 1j * parts[1] if dtype == "complex64" else parts[0]
    t = ad.select_ndim(core(a, dtype), ["1:"], False)  # starts one element into its storage
    assert t.is_contiguous()
    exact = a[1:].sum()
    if dtype == "bfloat16":  # the exact sum, rounded once to the output's dtype
        exact = torch.tensor(float(exact)).to(torch.bfloat16).float().item()
    np.testing.assert_array_equal(val(ad.sum(t)), exact)


def test_noncontiguous_and_conjugated_inputs():
    a = rand((4, 5, 6), "complex128", 1)
    t = ad.permute(core(a), [2, 0, 1])
    ap = a.transpose(2, 0, 1)
    for axes in ([0], [1], [2], [0, 2], None):
        np.testing.assert_allclose(val(ad.sum(t, axes, False)), ap.sum(axis=np_axes(axes, 3)), rtol=1e-12)
        out = ad.sum(ad.conj(t), axes, True)
        assert not out.is_conj()
        np.testing.assert_allclose(val(out), np.conj(ap).sum(axis=np_axes(axes, 3), keepdims=True), rtol=1e-12)
    e = ad.expand(core(np.arange(3.0)), [4, 3])
    np.testing.assert_array_equal(val(ad.sum(e, [0], False)), [0, 4, 8])
    np.testing.assert_array_equal(val(ad.sum(e, [1], False)), [3, 3, 3, 3])


def test_bool_sum_counts():
    m = np.array([True, False, True, True])
    out = ad.sum(core(m))
    assert str(out.dtype) == "int64" and val(out) == 3


def test_empty_reductions():
    e = np.zeros((0, 4))
    assert val(ad.sum(core(e))) == 0
    assert np.isnan(val(ad.mean(core(e))))
    np.testing.assert_array_equal(val(ad.sum(core(e), [0], False)), np.zeros(4))
    assert tuple(ad.sum(core(e), [1], False).shape) == (0,)


@pytest.mark.parametrize(
    "fn,args,exc",
    [
        (ad.sum, ([0, 0], False), ValueError),
        (ad.sum, ([1, -1], False), ValueError),
        (ad.sum, ([2], False), IndexError),
        (ad.mean, ([-3], False), IndexError),
        (ad.sum, (["a"], False), TypeError),
        (ad.sum, (1.0, False), TypeError),
    ],
)
def test_axis_errors(fn, args, exc):
    with pytest.raises(exc):
        fn(core(np.ones((2, 3))), *args)


@pytest.mark.parametrize("dtype", ["bool", "int32", "int64", "uint8"])
def test_mean_of_integers_is_refused(dtype):
    with pytest.raises(TypeError):
        ad.mean(core(np.ones(3), dtype))


def test_axes_accept_tuples_and_numpy_arrays():
    a = rand((2, 3, 4), "float64", 1)
    for axes in [(0, 2), np.array([0, 2]), [np.int64(0), np.int32(2)]]:
        np.testing.assert_allclose(val(ad.sum(core(a), axes, False)), a.sum(axis=(0, 2)))


# ---- sum_to --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "src,dst",
    [((3, 4), (3, 4)), ((3, 4), (4,)), ((3, 4), (1, 4)), ((3, 4), (3, 1)), ((2, 3, 4), ()), ((2, 3, 4), (3, 1)),
     ((5, 1, 2), (1, 2)), ((0, 2), (2,)), ((2, 4), (1, 1, 4)), ((3,), (1, 3))],
)
def test_sum_to(src, dst):
    g = rand(src, "float32", 1)
    out = ad.sum_to(core(g), list(dst))
    src = (1,) * max(0, len(dst) - len(src)) + src
    g = g.reshape(src)
    lead = len(src) - len(dst)
    axes = tuple(range(lead)) + tuple(lead + i for i, d in enumerate(dst) if d == 1 and src[lead + i] != 1)
    expected = g.sum(axis=axes, keepdims=True).reshape(dst) if axes else g
    assert tuple(out.shape) == dst and str(out.dtype) == "float32"
    np.testing.assert_allclose(val(out), expected, rtol=1e-5)


@pytest.mark.parametrize("src,dst", [((3, 4), (2, 4)), ((3,), (2, 3)), ((3, 4), (4, 1)), ((4,), (2, 1, 4))])
def test_sum_to_incompatible(src, dst):
    with pytest.raises(ValueError):
        ad.sum_to(core(np.ones(src)), list(dst))


# ---- gradients --------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ["float32", "float64", "complex128"])
@pytest.mark.parametrize("shape,axes", [((3, 4), None), ((3, 4), [0]), ((2, 3, 4), [0, 2]), ((2, 3, 4), [-1]),
                                        ((), None), ((5,), [])], ids=str)
@pytest.mark.parametrize("keepdim", [False, True])
@pytest.mark.parametrize("kind", ["sum", "mean"])
def test_gradients(dtype, shape, axes, keepdim, kind):
    def torch_fn(t):
        f = torch.sum if kind == "sum" else torch.mean
        if not axes:
            out = f(t)
            return out.reshape((1,) * t.dim()) if keepdim else out
        return f(t, dim=axes, keepdim=keepdim)

    check_grads(lambda t: getattr(ad, kind)(t, axes, keepdim), torch_fn, [rand(shape, dtype, 1)], [dtype])


def test_sum_to_gradient():
    check_grads(lambda t: ad.sum_to(t, [3, 1]), lambda t: t.sum(dim=(0, 2), keepdim=True)[0],
                [rand((2, 3, 4), "float64", 1)], ["float64"])
