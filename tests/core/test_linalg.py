"""mm, bmm and matmul: values against numpy for the loop kernel and BLAS,
every operand layout (row-major, transposed, conjugated, strided, broadcast),
gradients against torch autograd, error paths."""

import numpy as np
import pytest
import torch

from helpers import TORCH, ad, check_grads, core, rand, tol, tt, tval, val

SIZES = [(2, 2, 2), (4, 4, 4), (3, 5, 2), (1, 7, 1), (2, 3, 11), (3, 2, 17), (16, 16, 17), (64, 32, 48), (130, 70, 90)]  # n, k, m


def tolerance(dtype, k):
    if dtype in ("float32", "complex64"):
        return dict(rtol=1e-4, atol=1e-4 * k)
    if dtype == "bfloat16":
        return dict(rtol=3e-2, atol=3e-2 * k)
    return dict(rtol=1e-10, atol=1e-10 * k)


@pytest.mark.parametrize("n,k,m", SIZES, ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64", "complex64", "complex128", "int32", "int64", "uint8",
                                   "bfloat16"])
def test_mm_values(n, k, m, dtype):
    a, b = rand((n, k), dtype, 1), rand((k, m), dtype, 2)
    out = ad.mm(core(a, dtype), core(b, dtype))
    assert str(out.dtype) == dtype and tuple(out.shape) == (n, m)
    if dtype == "bfloat16":
        expected = tval(tt(a, dtype).float() @ tt(b, dtype).float())
    else:
        expected = a @ b
    np.testing.assert_allclose(val(out), expected, **tolerance(dtype, k))


def layouts(x, kind):
    """Core tensor with the values of x in the given memory layout."""
    if kind == "rowmajor":
        return core(x)
    if kind == "transposed":  # a transposed view of the transpose
        return ad.transpose(core(np.ascontiguousarray(x.T)), 0, 1)
    if kind == "conj":  # lazily conjugated, row-major
        return ad.conj(core(np.conj(x)))
    if kind == "conj_transposed":
        return ad.conj(ad.transpose(core(np.ascontiguousarray(np.conj(x).T)), 0, 1))
    raise AssertionError(kind)


LAYOUTS = ["rowmajor", "transposed", "conj", "conj_transposed"]


@pytest.mark.parametrize("la", LAYOUTS)
@pytest.mark.parametrize("lb", LAYOUTS)
# the last two are large enough to be split over threads, by rows and by columns of the product
@pytest.mark.parametrize("n,k,m", [(2, 3, 2), (3, 4, 10), (40, 30, 50), (300, 40, 30), (6, 200, 400)], ids=str)
def test_operand_layouts(la, lb, n, k, m):
    a, b = rand((n, k), "complex128", 1), rand((k, m), "complex128", 2)
    out = ad.mm(layouts(a, la), layouts(b, lb))
    np.testing.assert_allclose(val(out), a @ b, rtol=1e-12, atol=1e-12)


def real_layout(x, kind):
    """Core tensor with the values of the real matrix x: row-major, a transposed
    view, or the leading columns of a wider row-major matrix (rows further apart
    than their length)."""
    if kind == "strided":
        wide = np.concatenate([x, np.full((x.shape[0], 3), np.nan, x.dtype)], axis=1)
        return ad.select_ndim(core(wide), [":", f"0:{x.shape[1]}:1"], False)
    return layouts(x, kind)


REAL_LAYOUTS = ["rowmajor", "transposed", "strided"]


# Small float32 products run on the core's kernel without a BLAS call: sides
# up to 64 and 2^15 multiply-adds. Tile edges (4 rows, vectors of 8 columns,
# panels of 24), depth one, the largest products it takes and, past its
# bounds, BLAS again.
@pytest.mark.parametrize("n,k,m", [(16, 16, 16), (4, 1, 8), (5, 7, 9), (9, 33, 25), (7, 20, 48), (3, 64, 64),
                                   (64, 8, 64), (65, 8, 8), (8, 64, 65), (64, 64, 9)], ids=str)
@pytest.mark.parametrize("la", REAL_LAYOUTS)
@pytest.mark.parametrize("lb", REAL_LAYOUTS)
def test_small_float32_products(n, k, m, la, lb):
    a, b = rand((n, k), "float32", 1), rand((k, m), "float32", 2)
    out = ad.mm(real_layout(a, la), real_layout(b, lb))
    np.testing.assert_allclose(val(out), a.astype(np.float64) @ b, **tolerance("float32", k))


@pytest.mark.parametrize("n,k,m", [(3, 4, 5), (40, 30, 50)], ids=str)
@pytest.mark.parametrize("dtype", ["float64", "complex128"])
def test_operands_blas_cannot_read_in_place(n, k, m, dtype):
    # A zero-stride expand: row stride 0 is not a BLAS layout.
    a = rand((1, k), dtype, 1)
    b = rand((k, m), dtype, 2)
    ea = ad.expand(core(a), [n, k])
    np.testing.assert_allclose(val(ad.mm(ea, core(b))), np.broadcast_to(a, (n, k)) @ b, rtol=1e-12)
    # a permuted 3-D tensor whose matrices have neither unit row nor column stride
    c = rand((k, 2, m), dtype, 3)
    bt = ad.permute(core(c), [1, 0, 2])  # [2, k, m], column stride 1 but row stride 2m: fine for BLAS
    np.testing.assert_allclose(val(ad.matmul(core(rand((2, n, k), dtype, 4)), bt)),
                               rand((2, n, k), dtype, 4) @ c.transpose(1, 0, 2), rtol=1e-12)
    d = rand((m, k, 2), dtype, 5)
    bd = ad.permute(core(d), [2, 1, 0])  # [2, k, m] with strides (1, 2, 2k): neither unit
    np.testing.assert_allclose(val(ad.matmul(core(rand((2, n, k), dtype, 4)), bd)),
                               rand((2, n, k), dtype, 4) @ d.transpose(2, 1, 0), rtol=1e-12)


@pytest.mark.parametrize(
    "sa,sb",
    [
        ((5, 2, 3), (5, 3, 4)),
        ((2, 3), (5, 3, 4)),
        ((5, 2, 3), (3, 4)),
        ((2, 1, 2, 3), (4, 3, 2)),
        ((3,), (3,)),
        ((3,), (3, 4)),
        ((2, 3), (3,)),
        ((3,), (5, 3, 4)),
        ((5, 2, 3), (3,)),
        ((6, 40, 50), (50, 30)),  # one BLAS call over the stacked rows
        ((6, 40, 50), (6, 50, 30)),
        ((3, 4, 4), (1, 4, 8)),
        ((0, 2, 3), (3, 4)),
        ((2, 0), (0, 3)),  # empty inner dimension: zeros
        ((1000, 2, 2), (1000, 2, 5)),  # many tiny matrices on threads
    ],
)
@pytest.mark.parametrize("dtype", ["float64", "complex64"])
def test_matmul_numpy_rules(sa, sb, dtype):
    a, b = rand(sa, dtype, 1), rand(sb, dtype, 2)
    out = ad.matmul(core(a), core(b))
    expected = np.matmul(a, b)
    assert tuple(out.shape) == expected.shape
    np.testing.assert_allclose(val(out), expected, **tolerance(dtype, sa[-1]))


def test_bmm():
    a, b = rand((4, 3, 5), "complex128", 1), rand((4, 5, 2), "complex128", 2)
    np.testing.assert_allclose(val(ad.bmm(core(a), core(b))), a @ b, rtol=1e-12)


@pytest.mark.parametrize(
    "fn,sa,sb",
    [
        (ad.mm, (2, 3), (4, 2)),
        (ad.mm, (2, 3, 4), (4, 2)),
        (ad.mm, (3,), (3, 2)),
        (ad.bmm, (2, 3, 4), (3, 4, 2)),
        (ad.bmm, (3, 4), (4, 2)),
        (ad.bmm, (2, 3, 4), (2, 5, 2)),
        (ad.matmul, (), (3,)),
        (ad.matmul, (3,), (4,)),
        (ad.matmul, (2, 3), (2, 3)),
        (ad.matmul, (2, 2, 3), (3, 3, 2)),
    ],
)
def test_shape_errors(fn, sa, sb):
    with pytest.raises(ValueError):
        fn(core(np.ones(sa)), core(np.ones(sb)))


def test_dtype_errors():
    with pytest.raises(TypeError):
        ad.mm(core(np.ones((2, 2), np.float32)), core(np.ones((2, 2), np.complex64)))
    with pytest.raises(TypeError):
        ad.mm(core(np.ones((2, 2), np.bool_)), core(np.ones((2, 2), np.bool_)))


# ---- gradients ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sa,sb",
    [
        ((2, 3), (3, 4)),
        ((40, 30), (30, 20)),
        ((5, 2, 3), (5, 3, 4)),
        ((2, 3), (5, 3, 4)),
        ((5, 20, 30), (30, 10)),
        ((2, 1, 2, 3), (4, 3, 2)),
        ((3,), (3,)),
        ((3,), (5, 3, 4)),
        ((2, 3), (3,)),
    ],
)
@pytest.mark.parametrize("dtype", ["float32", "float64", "complex64", "complex128"])
def test_matmul_gradients(sa, sb, dtype):
    check_grads(ad.matmul, torch.matmul, [rand(sa, dtype, 1), rand(sb, dtype, 2)], [dtype, dtype])


@pytest.mark.parametrize("fn,tfn,sa,sb", [(ad.mm, torch.mm, (4, 3), (3, 5)), (ad.bmm, torch.bmm, (2, 4, 3), (2, 3, 5))])
def test_mm_bmm_gradients(fn, tfn, sa, sb):
    check_grads(fn, tfn, [rand(sa, "complex128", 1), rand(sb, "complex128", 2)], ["complex128", "complex128"])


@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_gradients_through_conjugated_and_transposed_operands(dtype):
    # the backward's products take conjugated transposes of these views again
    def cfn(a, b):
        return ad.matmul(ad.conj(ad.transpose(a, 0, 1)), ad.conj(b))

    def tfn(a, b):
        return a.t().conj() @ b.conj()

    for sa, sb in (((30, 40), (30, 20)), ((3, 4), (3, 2)), ((65, 33), (65, 47))):
        check_grads(cfn, tfn, [rand(sa, "complex128", 1), rand(sb, "complex128", 2)], [dtype, dtype])


def test_real_weights_through_complex_state():
    """A unitary-like product with a real parameter: state' = (cast(w) * U) @ state, real loss."""
    from helpers import Dt

    def cfn(w, u, s):
        m = ad.mul(ad.astype(w, Dt.complex64), u)
        out = ad.matmul(m, s)
        return ad.astype(ad.mul(out, ad.conj(out)), Dt.float32)

    def tfn(w, u, s):
        out = (w.to(torch.complex64) * u) @ s
        return (out * out.conj()).real

    check_grads(cfn, tfn, [rand((4, 4), "float32", 1), rand((4, 4), "complex64", 2), rand((8, 4, 3), "complex64", 3)],
                ["float32", "complex64", "complex64"])
