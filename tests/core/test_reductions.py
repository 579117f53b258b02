"""max/min, var/std, l2_norm, argmax/argmin, median, softmax/log_softmax:
values against numpy/torch (dtypes, keepdim, negative and all axes, 0-d,
non-contiguous inputs, ties, NaN), gradients against torch autograd or a
hand-built oracle where our tie rule differs, second derivatives, errors."""

import numpy as np
import pytest
import torch

from helpers import TORCH, ad, backward, check_grads, core, grad_of, rand, tol, tt, tval, val

from pytorvane import _core

Tensor = _core.Tensor
NAN = float("nan")


def t_axes(axes, ndim):
    """torch's dim argument for one of our axis lists ([] or None: all)."""
    return tuple(range(ndim)) if not axes else tuple(axes)


def check_second_order(core_fn, torch_fn, a, dtype="float64"):
    x, tx = core(a, dtype, requires_grad=True), tt(a, dtype, requires_grad=True)
    w = rand(a.shape, dtype, seed=11)
    ad.backward([ad.sum(ad.mul(core_fn(x), core(w, dtype)))], [None], True, True, [])
    (gx,) = torch.autograd.grad(torch.sum(torch_fn(tx) * tt(w, dtype)), tx, create_graph=True)
    np.testing.assert_allclose(val(x.grad()), tval(gx), rtol=1e-9, atol=1e-12)
    ad.backward([ad.sum(ad.mul(x.grad(), x.grad()))], [None], False, False, [x])
    (ggx,) = torch.autograd.grad(torch.sum(gx * gx), tx)
    # x.grad() now holds the first gradient plus the second-order one
    np.testing.assert_allclose(val(x.grad()) - tval(gx), tval(ggx), rtol=1e-7, atol=1e-9)


# Shapes and axes reaching the engine's loop orders on one and several threads.
AXES_CASES = [
    ((), []),
    ((), [0]),
    ((5,), [-1]),
    ((3, 4), [0]),
    ((3, 4), [1]),
    ((3, 4), []),
    ((3, 4), [0, 1]),
    ((2, 3, 4), [0, 2]),
    ((2, 3, 4, 5), [-1, 1]),
    ((4, 1, 3), [1]),
    ((1000, 700), [1]),
    ((1000, 700), [0]),
    ((4, 300000), [1]),
    ((300000, 16), [0]),
    ((1 << 20,), []),
]


# ---- max / min -----------------------------------------------------------------------------


@pytest.mark.parametrize("shape,axes", AXES_CASES, ids=str)
@pytest.mark.parametrize("keepdim", [False, True])
@pytest.mark.parametrize("op", ["max", "min"])
def test_max_min_values(shape, axes, keepdim, op):
    a = rand(shape, "float64", 1)
    out = getattr(ad, op)(core(a), axes, keepdim)
    ref = getattr(torch, "a" + op)(torch.from_numpy(a), dim=t_axes(axes, a.ndim), keepdim=keepdim)
    assert tuple(out.shape) == tuple(ref.shape)
    np.testing.assert_array_equal(val(out), ref.numpy())


@pytest.mark.parametrize("dtype", ["bool", "uint8", "int8", "int16", "int32", "int64", "float32", "float64",
                                   "bfloat16"])
@pytest.mark.parametrize("axes", [[0], [1], []], ids=str)
def test_max_min_dtypes(dtype, axes):
    a = rand((37, 50), dtype, 2)
    for op in ("max", "min"):
        out = getattr(ad, op)(core(a, dtype), axes, False)
        ref = getattr(torch, "a" + op)(tt(a, dtype), dim=t_axes(axes, 2))
        assert TORCH[str(out.dtype)] == ref.dtype
        np.testing.assert_array_equal(val(out), tval(ref))


def test_max_min_non_contiguous_and_nan():
    a = rand((6, 8, 5), "float32", 3)
    a[2, 3, 1] = NAN
    x = ad.permute(core(a), [2, 0, 1])  # strided
    for op in ("max", "min"):
        for axes in ([1], [0, 2], [], [-1]):
            full = getattr(ad, op)(x, axes, True)
            ref = getattr(torch, "a" + op)(torch.from_numpy(a).permute(2, 0, 1), dim=t_axes(axes, 3), keepdim=True)
            np.testing.assert_array_equal(val(full), ref.numpy())
    assert np.isnan(val(ad.max(core(np.array([1.0, NAN, 3.0])), [], False)))


@pytest.mark.parametrize("op", ["max", "min"])
def test_max_min_gradient_without_ties(op):
    fn = getattr(torch, "a" + op)
    for shape, axes, keep in [((4, 5), [1], False), ((3, 4, 5), [0, 2], True), ((6,), [], False), ((), [], True)]:
        check_grads(lambda x: getattr(ad, op)(x, axes, keep),
                    lambda x: fn(x, dim=t_axes(axes, len(shape)), keepdim=keep), [rand(shape, "float64", 4)],
                    ["float64"])


@pytest.mark.parametrize("dtype", ["float32", "float64", "bfloat16"])
def test_max_gradient_ties_with_axes_go_in_full(dtype):
    a = np.array([[1.0, 3.0, 3.0, 2.0], [5.0, 5.0, 5.0, -1.0], [NAN, 0.0, NAN, 1.0]])
    for op, ext in (("max", np.nanmax), ("min", np.nanmin)):
        x = core(a, dtype, requires_grad=True)
        g = np.array([2.0, -1.5, 4.0])
        backward(getattr(ad, op)(x, [1], False), core(g, dtype))
        ref = ext(a, axis=1)
        ref[np.isnan(a).any(axis=1)] = NAN
        hit = (a == ref[:, None]) | (np.isnan(a) & np.isnan(ref[:, None]))
        np.testing.assert_allclose(grad_of(x), hit * g[:, None], **tol(dtype))


def test_max_gradient_ties_over_all_elements_are_split():
    a = np.array([[1.0, 3.0], [3.0, 3.0]])
    for op, fn in (("max", torch.max), ("min", torch.min)):
        x, tx = core(a, requires_grad=True), tt(a, requires_grad=True)
        backward(getattr(ad, op)(x, [], False), core(np.array(2.0)))
        fn(tx).backward(torch.tensor(2.0, dtype=torch.float64))
        np.testing.assert_allclose(grad_of(x), tval(tx.grad))
    # NaN extremes: the NaN positions share the gradient (like torch's full max)
    a = np.array([1.0, NAN, 2.0, NAN])
    x, tx = core(a, requires_grad=True), tt(a, requires_grad=True)
    backward(ad.max(x, [], True), core(np.array([1.0])))
    torch.max(tx).backward()
    np.testing.assert_allclose(grad_of(x), tval(tx.grad))


def test_max_min_errors():
    with pytest.raises(TypeError, match="max"):
        ad.max(core(np.ones(3, np.complex64)), [], False)
    with pytest.raises(IndexError, match="non-zero size"):
        ad.min(core(np.ones((0, 3))), [0], False)
    assert tuple(ad.max(core(np.ones((0, 3))), [1], False).shape) == (0,)
    with pytest.raises(IndexError):
        ad.max(core(np.ones((2, 3))), [2], False)
    with pytest.raises(ValueError, match="multiple"):
        ad.max(core(np.ones((2, 3))), [1, -1], False)
    with pytest.raises(TypeError, match="axes"):
        ad.max(core(np.ones((2, 3))), [1.0], False)


# ---- var / std -------------------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore:.*degrees of freedom")
@pytest.mark.parametrize("shape,axes", AXES_CASES, ids=str)
@pytest.mark.parametrize("unbiased", [False, True])
def test_var_std_values(shape, axes, unbiased):
    a = rand(shape, "float64", 5)
    ta = torch.from_numpy(a)
    for keepdim in (False, True):
        for fn, tfn in ((ad.var, torch.var), (ad.std, torch.std)):
            out = fn(core(a), axes, unbiased, keepdim)
            ref = tfn(ta, dim=t_axes(axes, a.ndim), unbiased=unbiased, keepdim=keepdim)
            assert tuple(out.shape) == tuple(ref.shape)
            np.testing.assert_allclose(val(out), ref.numpy(), rtol=1e-10, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("dtype", ["float32", "float64", "complex64", "complex128", "bfloat16"])
@pytest.mark.parametrize("axes", [[0], [1], []], ids=str)
def test_var_std_dtypes(dtype, axes):
    a = rand((300, 70), dtype, 6)
    for fn, tfn in ((ad.var, torch.var), (ad.std, torch.std)):
        out = fn(core(a, dtype), axes, True, False)
        # oracle in double precision from the same (rounded) inputs
        ref = tfn(tt(a, dtype).to(torch.complex128 if "complex" in dtype else torch.float64), dim=t_axes(axes, 2))
        assert TORCH[str(out.dtype)] == tfn(tt(a, dtype), dim=t_axes(axes, 2)).dtype
        np.testing.assert_allclose(val(out), ref.numpy(), rtol=1e-2 if dtype == "bfloat16" else 1e-6)


def test_var_is_accurate_for_a_large_mean():
    # float32 values 1e4 + small noise: a naive sum of squares loses everything
    rng = np.random.default_rng(0)
    a = (1e4 + rng.standard_normal((64, 100000)) * 1e-2).astype(np.float32)
    exact = np.var(a.astype(np.float64), axis=1)
    for axes, ref in (([1], exact), ([], np.var(a.astype(np.float64)))):
        np.testing.assert_allclose(val(ad.var(core(a), axes, False, False)), ref, rtol=1e-5)
    np.testing.assert_allclose(val(ad.var(core(a.T.copy()), [0], False, False)), exact, rtol=1e-5)  # row updates


def test_var_of_conjugated_complex_view():
    a = rand((4, 6), "complex128", 7)
    out = ad.var(ad.conj(core(a)), [1], True, False)
    np.testing.assert_allclose(val(out), np.var(a, axis=1, ddof=1), rtol=1e-12)
    assert str(out.dtype) == "float64"


@pytest.mark.parametrize("dtype", ["float64", "complex128", "float32"])
@pytest.mark.parametrize("shape,axes,unbiased,keepdim", [((4, 5), [1], True, False), ((3, 4, 5), [0, 2], False, True),
                                                          ((6,), [], True, False), ((2, 3), [], False, True)], ids=str)
def test_var_std_gradients(dtype, shape, axes, unbiased, keepdim):
    d = t_axes(axes, len(shape))
    check_grads(lambda x: ad.var(x, axes, unbiased, keepdim),
                lambda x: torch.var(x, dim=d, unbiased=unbiased, keepdim=keepdim), [rand(shape, dtype, 8)], [dtype])
    check_grads(lambda x: ad.std(x, axes, unbiased, keepdim),
                lambda x: torch.std(x, dim=d, unbiased=unbiased, keepdim=keepdim), [rand(shape, dtype, 9)], [dtype])


def test_var_std_second_order():
    a = rand((3, 5), "float64", 10)
    check_second_order(lambda x: ad.std(x, [1], True, True), lambda x: torch.std(x, dim=1, keepdim=True), a)
    check_second_order(lambda x: ad.var(x, [], False, False), lambda x: torch.var(x, unbiased=False), a)


def test_var_std_errors_and_degenerate_counts():
    with pytest.raises(TypeError, match="var"):
        ad.var(core(np.arange(4)), [], True, False)
    with pytest.raises(TypeError, match="std"):
        ad.std(core(np.ones(3, np.bool_)), [], True, False)
    assert np.isnan(val(ad.var(core(np.array([2.0])), [], True, False)))
    assert val(ad.var(core(np.array([2.0])), [], False, False)) == 0
    assert np.isnan(val(ad.std(core(np.ones((0,))), [], False, False)))


# ---- l2_norm ----------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ["float32", "float64", "complex64", "complex128", "bfloat16"])
@pytest.mark.parametrize("shape,dim", [((), None), ((7,), None), ((5, 6), None), ((5, 6), 0), ((5, 6), -1),
                                       ((300, 400), 1), ((300, 400), 0), ((4, 0), 1), ((1 << 20,), 0)], ids=str)
def test_l2_norm_values(dtype, shape, dim):
    a = rand(shape, dtype, 12)
    for keepdim in (False, True):
        out = ad.l2_norm(core(a, dtype)) if dim is None else ad.l2_norm(core(a, dtype), dim, keepdim)
        ref = torch.linalg.vector_norm(tt(a, dtype).to(torch.complex128 if "complex" in dtype else torch.float64),
                                       dim=dim, keepdim=keepdim and dim is not None)
        assert tuple(out.shape) == tuple(ref.shape)
        assert TORCH[str(out.dtype)] == torch.linalg.vector_norm(tt(a, dtype)).dtype
        np.testing.assert_allclose(val(out), ref.numpy(), rtol=1e-2 if dtype == "bfloat16" else 1e-6)


def test_l2_norm_non_contiguous_and_conjugated():
    a = rand((6, 8), "complex128", 13)
    x = ad.conj(ad.transpose(core(a), 0, 1))
    np.testing.assert_allclose(val(ad.l2_norm(x, 1, False)), np.linalg.norm(a, axis=0), rtol=1e-12)


@pytest.mark.parametrize("dtype", ["float64", "complex128", "float32", "complex64"])
def test_l2_norm_gradients(dtype):
    a = rand((4, 5), dtype, 14)
    check_grads(lambda x: ad.l2_norm(x), lambda x: torch.linalg.vector_norm(x), [a], [dtype])
    check_grads(lambda x: ad.l2_norm(x, -1, True), lambda x: torch.linalg.vector_norm(x, dim=-1, keepdim=True), [a],
                [dtype])
    check_grads(lambda x: ad.l2_norm(x, 0, False), lambda x: torch.linalg.vector_norm(x, dim=0), [a], [dtype])


@pytest.mark.parametrize("dtype", ["float64", "complex128"])
def test_l2_norm_gradient_at_zero_is_zero(dtype):
    a = np.zeros((2, 3), dtype=dtype)
    a[1] = [1, 2, 2]
    x = core(a, requires_grad=True)
    backward(ad.l2_norm(x, 1, False), core(np.array([1.0, 1.0])))
    np.testing.assert_allclose(grad_of(x), np.array([[0, 0, 0], [1 / 3, 2 / 3, 2 / 3]]))
    x = core(np.zeros(3, dtype=dtype), requires_grad=True)
    backward(ad.l2_norm(x), core(np.array(1.0)))
    np.testing.assert_array_equal(grad_of(x), np.zeros(3))


def test_l2_norm_second_order():
    a = rand((3, 4), "float64", 15)
    check_second_order(lambda x: ad.l2_norm(x, 1, True), lambda x: torch.linalg.vector_norm(x, dim=1, keepdim=True), a)


def test_l2_norm_errors():
    with pytest.raises(TypeError, match="l2_norm"):
        ad.l2_norm(core(np.arange(3)))
    with pytest.raises(TypeError, match="dim"):
        ad.l2_norm(core(np.ones((2, 3))), [1], False)
    with pytest.raises(TypeError, match="dim"):
        ad.l2_norm(core(np.ones((2, 3))), True, False)
    with pytest.raises(IndexError):
        ad.l2_norm(core(np.ones((2, 3))), 2, False)


# ---- argmax / argmin -----------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ["bool", "uint8", "int8", "int16", "int32", "int64", "float32", "float64",
                                   "bfloat16"])
@pytest.mark.parametrize("shape", [(), (9,), (6, 7), (3, 4, 5), (4, 300000), (300000, 4)], ids=str)
def test_argmax_argmin_like_numpy(dtype, shape):
    a = rand(shape, dtype, 16, low=-2, high=3)  # small ranges: many ties, first one wins
    if dtype == "bfloat16":
        a = np.round(a)
    for op in ("argmax", "argmin"):
        ref = getattr(np, op)
        out = getattr(Tensor, op)(core(a, dtype))
        assert str(out.dtype) == "int64" and tuple(out.shape) == ()
        assert int(val(out)) == ref(a)
        for d in range(-len(shape), len(shape)):
            for form in (d, [d], (d,), np.array([d])) if a.size < 1000 else ([d],):
                out = getattr(core(a, dtype), op)(form, True)
                np.testing.assert_array_equal(val(out), np.expand_dims(ref(a, axis=d), d))
            np.testing.assert_array_equal(val(getattr(core(a, dtype), op)([d], False)), ref(a, axis=d))


def test_argmax_non_contiguous_and_nan():
    a = rand((5, 6, 7), "float64", 17)
    x = ad.permute(core(a), [2, 0, 1])
    p = a.transpose(2, 0, 1)
    assert int(val(x.argmax())) == np.argmax(p)
    np.testing.assert_array_equal(val(x.argmin([1])), np.argmin(p, axis=1))
    b = np.array([[1.0, NAN, 3.0, NAN], [2.0, 1.0, 0.0, 5.0]])
    for op in ("argmax", "argmin"):
        np.testing.assert_array_equal(val(core(b).__getattribute__(op)([1])), getattr(torch, op)(torch.from_numpy(b), 1))
        assert int(val(getattr(core(b), op)())) == int(getattr(torch, op)(torch.from_numpy(b)))
    assert tuple(core(a).argmax(None, True).shape) == (1, 1, 1)


def test_argmax_errors():
    t = core(np.ones((2, 3)))
    with pytest.raises(ValueError, match="exactly one"):
        t.argmax([0, 1])
    with pytest.raises(ValueError, match="exactly one"):
        t.argmin([])
    with pytest.raises(TypeError):
        t.argmax(1.0)
    with pytest.raises(TypeError):
        t.argmax([True])
    with pytest.raises(IndexError):
        t.argmax([2])
    with pytest.raises(TypeError, match="argmax"):
        core(np.ones(3, np.complex128)).argmax()
    with pytest.raises(IndexError, match="non-zero"):
        core(np.ones((0, 3))).argmin()
    assert not core(np.ones((2, 3), np.float32), requires_grad=True).argmax().requires_grad


# ---- median -----------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ["uint8", "int16", "int32", "int64", "float32", "float64", "bfloat16"])
@pytest.mark.parametrize("shape", [(), (1,), (8,), (9,), (6, 7), (3, 4, 5), (2000, 33)], ids=str)
def test_median_values_like_torch(dtype, shape):
    a = rand(shape, dtype, 18)
    if dtype == "bfloat16":
        a = np.round(a * 4) / 4
    ta = tt(a, dtype)
    out = Tensor.median(core(a, dtype))
    assert tuple(out.shape) == () and str(out.dtype) == dtype
    np.testing.assert_array_equal(val(out), tval(torch.median(ta)))
    for d in range(-max(len(shape), 1), max(len(shape), 1)):
        for form, keepdim in (([d], False), ([[d]], True), (d, True)):
            out = core(a, dtype).median(form, keepdim)
            ref = torch.median(ta, d, keepdim).values
            assert tuple(out.shape) == tuple(ref.shape)
            np.testing.assert_array_equal(val(out), tval(ref))


def test_median_non_contiguous_nan_and_empty():
    a = rand((6, 9), "float64", 19)
    x = ad.transpose(core(a), 0, 1)
    np.testing.assert_array_equal(val(x.median([1])), torch.median(torch.from_numpy(a.T), 1).values)
    a[2, 4] = NAN
    np.testing.assert_array_equal(val(core(a).median([1])), torch.median(torch.from_numpy(a), 1).values)
    assert np.isnan(val(core(a).median()))
    assert np.isnan(val(core(np.zeros((0,))).median()))
    with pytest.raises(IndexError):
        core(np.zeros((3, 0))).median([1])
    with pytest.raises(TypeError, match="median"):
        core(np.ones(3, np.complex64)).median()
    with pytest.raises(ValueError, match="exactly one"):
        core(np.ones((2, 2))).median([[0, 1]])


def test_median_gradients():
    # along an axis without ties: as torch (the chosen element gets it all)
    check_grads(lambda x: x.median([1], True), lambda x: torch.median(x, 1, True).values,
                [rand((4, 7), "float64", 20)], ["float64"])
    # ties along an axis: the first position holding the median
    a = np.array([[2.0, 1.0, 2.0, 5.0, 2.0], [3.0, 3.0, 3.0, 3.0, 0.0]])
    x = core(a, requires_grad=True)
    backward(x.median([[1]], False), core(np.array([1.5, -2.0])))
    np.testing.assert_array_equal(grad_of(x), [[1.5, 0, 0, 0, 0], [-2.0, 0, 0, 0, 0]])
    # all elements: split among the positions holding it, like torch
    for b in (np.array([1.0, 2.0, 2.0, 3.0]), np.array([1.0, NAN, 3.0, NAN]), rand((3, 4), "float64", 21)):
        x, tx = core(b, requires_grad=True), tt(b, requires_grad=True)
        backward(x.median(), core(np.array(3.0)))
        torch.median(tx).backward(torch.tensor(3.0, dtype=torch.float64))
        np.testing.assert_allclose(grad_of(x), tval(tx.grad))


# ---- softmax / log_softmax --------------------------------------------------------------------

SOFTMAX_CASES = [((), 0), ((), -1), ((7,), 0), ((4, 9), -1), ((4, 9), 0), ((3, 4, 5), 1), ((2, 130, 3), 1),
                 ((5, 3, 200), 1), ((0, 4), 1), ((512, 1000), 1), ((1000, 300), 0), ((3, 2, 4), -3)]


@pytest.mark.parametrize("shape,dim", SOFTMAX_CASES, ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64", "bfloat16"])
@pytest.mark.parametrize("op", ["softmax", "log_softmax"])
def test_softmax_values(shape, dim, dtype, op):
    a = rand(shape, dtype, 22) * 5
    out = getattr(ad, op)(core(a, dtype), dim)
    ref = getattr(torch, op)(tt(a, dtype).double(), dim)
    assert str(out.dtype) == dtype and tuple(out.shape) == tuple(ref.shape)
    np.testing.assert_allclose(val(out), ref.numpy(), **(tol(dtype) if dtype != "float32" else dict(rtol=1e-5, atol=1e-6)))


@pytest.mark.parametrize("op", ["softmax", "log_softmax"])
def test_softmax_extremes_and_non_contiguous(op):
    a = np.array([[1000.0, 999.0, -1000.0], [-np.inf, 0.0, 1.0], [NAN, 0.0, 1.0], [-np.inf, -np.inf, -np.inf]])
    for dtype in ("float32", "float64"):
        out = getattr(ad, op)(core(a, dtype), 1)
        ref = getattr(torch, op)(tt(a, dtype), 1)
        np.testing.assert_allclose(val(out), tval(ref), rtol=1e-6, equal_nan=True)
    b = rand((6, 5, 4), "float64", 23)
    x = ad.permute(core(b), [2, 0, 1])
    for dim in (0, 1, 2):
        ref = getattr(torch, op)(torch.from_numpy(b).permute(2, 0, 1), dim)
        np.testing.assert_allclose(val(getattr(ad, op)(x, dim)), ref.numpy(), rtol=1e-12)


@pytest.mark.parametrize("shape,dim", [((4, 9), -1), ((3, 4, 5), 1), ((5, 70, 3), 0), ((), 0), ((6, 2000), 1)],
                         ids=str)
@pytest.mark.parametrize("dtype", ["float64", "float32", "bfloat16"])
@pytest.mark.parametrize("op", ["softmax", "log_softmax"])
def test_softmax_gradients(shape, dim, dtype, op):
    check_grads(lambda x: getattr(ad, op)(x, dim), lambda x: getattr(torch, op)(x, dim),
                [rand(shape, dtype, 24)], [dtype])


@pytest.mark.parametrize("op", ["softmax", "log_softmax"])
def test_softmax_second_order(op):
    a = rand((3, 6), "float64", 25)
    check_second_order(lambda x: getattr(ad, op)(x, 1), lambda x: getattr(torch, op)(x, 1), a)
    check_second_order(lambda x: getattr(ad, op)(x, 0), lambda x: getattr(torch, op)(x, 0), a)


def test_softmax_errors():
    t = core(np.ones((2, 3)))
    for op in (ad.softmax, ad.log_softmax):
        with pytest.raises(TypeError, match="dim must be an int"):
            op(t, 1.0)
        with pytest.raises(TypeError, match="dim must be an int"):
            op(t, [1])
        with pytest.raises(TypeError, match="dim must be an int"):
            op(t, True)
        with pytest.raises(IndexError):
            op(t, 2)
        with pytest.raises(TypeError, match="floating"):
            op(core(np.arange(3)), 0)
        with pytest.raises(TypeError, match="floating"):
            op(core(np.ones(3, np.complex64)), 0)
    np.testing.assert_allclose(val(ad.softmax(t, np.int64(1))), np.full((2, 3), 1 / 3))
