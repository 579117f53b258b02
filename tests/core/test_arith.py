"""Elementwise arithmetic, conjugation, casts and copies: values and dtypes
against numpy/torch, gradients against torch autograd, error paths."""

import operator

import numpy as np
import pytest
import torch

from helpers import ALL_DTYPES, NP, TORCH, Dt, ad, backward, check_grads, core, grad_of, rand, tol, tt, tval, val

BINARY = {
    "add": (ad.add, torch.add),
    "sub": (ad.sub, torch.sub),
    "mul": (ad.mul, torch.mul),
    "div": (ad.div, torch.div),
}


def torch_ok(fn, *args):
    try:
        return fn(*args), None
    except RuntimeError as e:
        return None, e


# ---- tensor (op) tensor: values, result dtype, broadcasting ----------------------------------


@pytest.mark.parametrize("op", list(BINARY))
@pytest.mark.parametrize(
    "da,db",
    [(d, d) for d in ALL_DTYPES]
    + [
        ("float32", "int64"),
        ("int32", "float64"),
        ("uint8", "int8"),
        ("bool", "int16"),
        ("bool", "float32"),
        ("float32", "complex64"),
        ("float64", "complex64"),
        ("complex64", "complex128"),
        ("bfloat16", "float32"),
        ("int64", "bfloat16"),
        ("int8", "int32"),
    ],
)
def test_binary_values_and_dtype(op, da, db):
    cfn, tfn = BINARY[op]
    a, b = rand((3, 4), da, seed=1), rand((4,), db, seed=2, low=1)
    if op == "div" and not db.startswith(("float", "complex", "bfloat")):
        b = np.where(b == 0, 1, b).astype(b.dtype)
    expected, err = torch_ok(tfn, tt(a, da), tt(b, db))
    if err is not None:  # torch refuses (bool subtraction): so do we
        with pytest.raises(TypeError):
            cfn(core(a, da), core(b, db))
        return
    out = cfn(core(a, da), core(b, db))
    assert TORCH[str(out.dtype)] == expected.dtype
    assert tuple(out.shape) == tuple(expected.shape)
    np.testing.assert_allclose(val(out), tval(expected), **tol(out.dtype))


@pytest.mark.parametrize(
    "sa,sb",
    [
        ((2, 3), (2, 3)),
        ((2, 3), (3,)),
        ((2, 1, 4), (3, 1)),
        ((), (5,)),
        ((1,), ()),
        ((0, 3), (1, 3)),
        ((4, 1, 1, 2), (1, 3, 2)),
        ((200, 300), (300,)),  # threaded
    ],
)
def test_broadcasting(sa, sb):
    a, b = rand(sa, "float64", 1), rand(sb, "float64", 2)
    for cfn, npfn in [(ad.add, np.add), (ad.mul, np.multiply), (ad.sub, np.subtract), (ad.div, np.divide)]:
        out = cfn(core(a), core(b))
        np.testing.assert_allclose(val(out), npfn(a, b), rtol=1e-14)


@pytest.mark.parametrize("op", list(BINARY))
def test_incompatible_shapes_raise(op):
    with pytest.raises(ValueError):
        BINARY[op][0](core(np.ones((2, 3))), core(np.ones((4,))))


def test_noncontiguous_and_conjugated_operands():
    a = rand((4, 5), "complex128", 1)
    b = rand((5, 4), "complex128", 2)
    at = ad.transpose(core(b), 0, 1)  # [4, 5] view
    for lhs_conj in (False, True):
        for rhs_conj in (False, True):
            x = ad.conj(core(a)) if lhs_conj else core(a)
            y = ad.conj(at) if rhs_conj else at
            ea = np.conj(a) if lhs_conj else a
            eb = np.conj(b.T) if rhs_conj else b.T
            np.testing.assert_allclose(val(ad.mul(x, y)), ea * eb, rtol=1e-14)
            np.testing.assert_allclose(val(ad.sub(x, y)), ea - eb, rtol=1e-14)
            np.testing.assert_allclose(val(ad.div(x, y)), ea / eb, rtol=1e-14)


def test_integer_division_gives_float32():
    a, b = np.array([7, -7, 1], np.int64), np.array([2, 2, 0], np.int64)
    out = ad.div(core(a), core(b))
    assert str(out.dtype) == "float32"
    with np.errstate(divide="ignore"):
        np.testing.assert_array_equal(val(out), (a / b).astype(np.float32))


# ---- tensor (op) Python number: the weak scalar rule ------------------------------------------

SCALARS = [True, 3, -2, 2.5, 0.5j, 1 - 2j, np.float32(1.5), np.int64(4), np.bool_(True), np.complex64(2j)]
SCALAR_OPS = {
    "add_scalar": (ad.add_scalar, lambda t, s: t + s),
    "mul_scalar": (ad.mul_scalar, lambda t, s: t * s),
    "rsub_scalar": (ad.rsub_scalar, lambda t, s: s - t),
    "div_scalar": (ad.div_scalar, lambda t, s: t / s),
}


def torch_scalar(s):
    return s.item() if isinstance(s, np.generic) else s


@pytest.mark.parametrize("op", list(SCALAR_OPS))
@pytest.mark.parametrize("dtype", ["bool", "uint8", "int32", "int64", "float32", "float64", "complex64", "bfloat16"])
@pytest.mark.parametrize("s", SCALARS, ids=repr)
def test_scalar_ops(op, dtype, s):
    cfn, tfn = SCALAR_OPS[op]
    a = rand((2, 3), dtype, seed=3, low=1)
    if dtype in ("uint8", "int8") and type(torch_scalar(s)) is int and op != "div_scalar" and \
            not np.iinfo(dtype).min <= torch_scalar(s) <= np.iinfo(dtype).max:
        with pytest.raises(OverflowError):  # torch wraps the scalar; the core refuses it, as numpy does
            cfn(core(a, dtype), s)
        return
    expected, err = torch_ok(tfn, tt(a, dtype), torch_scalar(s))
    if err is not None:
        with pytest.raises(TypeError):
            cfn(core(a, dtype), s)
        return
    out = cfn(core(a, dtype), s)
    assert TORCH[str(out.dtype)] == expected.dtype, (str(out.dtype), expected.dtype)
    np.testing.assert_allclose(val(out), tval(expected), **tol(out.dtype))


@pytest.mark.parametrize(
    "dtype,s,expected",
    [
        ("complex64", 0.5j, "complex64"),
        ("complex64", 0.5, "complex64"),
        ("float32", 2.5, "float32"),
        ("float32", 2j, "complex64"),
        ("float64", 2j, "complex128"),
        ("int64", 1.5, "float32"),
        ("int8", 100, "int8"),
        ("bool", 2, "int64"),
        ("bfloat16", 2.5, "bfloat16"),
    ],
)
def test_weak_scalar_dtypes(dtype, s, expected):
    assert str(ad.mul_scalar(core(np.ones(2), dtype), s).dtype) == expected


def test_scalar_argument_must_be_a_number():
    with pytest.raises(TypeError):
        ad.add_scalar(core(np.ones(2)), "1")
    with pytest.raises(TypeError):
        ad.mul_scalar(core(np.ones(2)), None)


# ---- operators ----------------------------------------------------------------------------------

OPERATORS = [operator.add, operator.sub, operator.mul, operator.truediv]


@pytest.mark.parametrize("op", OPERATORS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("other", [2, 2.5, True, 1j, np.float32(3.0), np.int32(2), "tensor"], ids=repr)
def test_operators_both_sides(op, other):
    a = rand((2, 3), "float32", 4, low=1)
    b = rand((3,), "float32", 5, low=1) + 3
    other_c = core(b) if other == "tensor" else other
    other_t = torch.from_numpy(b) if other == "tensor" else torch_scalar(other)
    for lhs_core, lhs_torch, rhs_core, rhs_torch in [
        (core(a), torch.from_numpy(a), other_c, other_t),
        (other_c, other_t, core(a), torch.from_numpy(a)),
    ]:
        expected, err = torch_ok(op, lhs_torch, rhs_torch)
        if err is not None:  # bool subtraction
            with pytest.raises(TypeError):
                op(lhs_core, rhs_core)
            continue
        out = op(lhs_core, rhs_core)
        assert TORCH[str(out.dtype)] == expected.dtype
        np.testing.assert_allclose(val(out), tval(expected), rtol=1e-6)


def test_neg_operator_and_errors():
    a = rand((3,), "int32", 1)
    np.testing.assert_array_equal(val(-core(a)), -a)
    with pytest.raises(TypeError):
        -core(np.array([True]))
    with pytest.raises(TypeError):
        core(np.ones(2)) + "x"
    with pytest.raises(TypeError):
        core(np.array([True, False])) - True


# ---- conjugation -----------------------------------------------------------------------------


def test_conj_is_a_lazy_view():
    z = rand((2, 3), "complex64", 1)
    t = core(z)
    c = ad.conj(t)
    assert c.is_conj() and not t.is_conj()
    assert c.data_ptr() == t.data_ptr()
    np.testing.assert_array_equal(val(c), np.conj(z))
    assert not ad.conj(c).is_conj()
    r = ad.resolve_conj(c)
    assert not r.is_conj() and r.data_ptr() != t.data_ptr()
    np.testing.assert_array_equal(val(r), np.conj(z))


def test_conj_of_real_is_identity():
    t = core(np.arange(3.0))
    c = ad.conj(t)
    assert not c.is_conj()
    np.testing.assert_array_equal(val(c), np.arange(3.0))
    assert ad.resolve_conj(t).data_ptr() == t.data_ptr()


# ---- in place ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method,npop",
    [("add_", np.add), ("sub_", np.subtract), ("mul_", np.multiply), ("div_", np.divide)],
)
@pytest.mark.parametrize("other", ["same", "row", "expanded_int64", 3, 2.5, True], ids=str)
def test_inplace(method, npop, other):
    a = rand((3, 4), "float32", 1)
    if other == "same":
        o_np, o_core = rand((3, 4), "float32", 2), None
    elif other == "row":
        o_np, o_core = rand((4,), "float64", 2), None
    elif other == "expanded_int64":
        o_np = np.array([2], np.int64)
        o_core = ad.expand(core(o_np), [3, 4])
    else:
        o_np, o_core = other, other
    if o_core is None:
        o_core = core(o_np)
    t = core(a)
    ptr = t.data_ptr()
    if method == "sub_" and other is True:
        with pytest.raises(TypeError):
            t.sub_(True)
        return
    assert getattr(t, method)(o_core) is None
    assert t.data_ptr() == ptr and str(t.dtype) == "float32"
    np.testing.assert_allclose(val(t), npop(a, o_np).astype(np.float32), rtol=1e-6)


def test_inplace_on_a_view_writes_through():
    base = core(np.zeros((2, 3)))
    view = ad.transpose(base, 0, 1)
    view.add_(core(np.arange(2.0)))
    np.testing.assert_array_equal(val(base), [[0, 0, 0], [1, 1, 1]])


def test_inplace_with_overlapping_operand():
    a = np.arange(6.0).reshape(2, 3)
    t = core(a[:, :2].copy().reshape(2, 2))
    t.add_(ad.transpose(t, 0, 1))
    x = a[:, :2].reshape(2, 2)
    np.testing.assert_array_equal(val(t), x + x.T)


def test_inplace_complex_scalars_and_operands():
    z = rand((2, 2), "complex64", 1)
    t = core(z)
    t.mul_(1j)
    t.add_(ad.conj(core(z)))
    np.testing.assert_allclose(val(t), z * 1j + np.conj(z), rtol=1e-6)


@pytest.mark.parametrize(
    "self_dtype,other,exc",
    [
        ("int64", 2.5, TypeError),
        ("int64", "float32", TypeError),
        ("float32", 1j, TypeError),
        ("float32", "complex64", TypeError),
        ("bool", 2, TypeError),
        ("int32", "int32_div", TypeError),
    ],
)
def test_inplace_refuses_result_dtype_that_does_not_fit(self_dtype, other, exc):
    t = core(np.ones(3), self_dtype)
    if other == "int32_div":
        with pytest.raises(exc):
            t.div_(core(np.ones(3), "int32"))
        return
    operand = core(np.ones(3), other) if isinstance(other, str) else other
    with pytest.raises(exc):
        t.add_(operand)


def test_inplace_error_paths():
    with pytest.raises(RuntimeError):
        ad.conj(core(np.ones(2, np.complex64))).add_(1)
    with pytest.raises(RuntimeError):  # several elements share one memory location
        ad.expand(core(np.ones(1)), [3]).add_(1)
    with pytest.raises(ValueError):
        core(np.ones((2, 3))).add_(core(np.ones((3, 3))))
    with pytest.raises(TypeError):
        core(np.ones(2)).add_("x")
    with pytest.raises(TypeError):
        core(np.array([True])).sub_(core(np.array([True])))


def test_inplace_is_not_recorded():
    w = core(np.ones(3, np.float32), requires_grad=True)
    w.add_(1.0)
    assert w.is_leaf and w.requires_grad
    np.testing.assert_array_equal(val(w), 2 * np.ones(3))


# ---- casts and copies -------------------------------------------------------------------------


@pytest.mark.parametrize("src", ["bool", "int8", "int64", "float32", "float64", "complex64", "bfloat16"])
@pytest.mark.parametrize("dst", ["bool", "uint8", "int32", "float32", "float64", "complex64", "complex128", "bfloat16"])
def test_astype_values(src, dst):
    a = rand((5,), src, 1)
    out = ad.astype(core(a, src), getattr(Dt, dst))
    assert str(out.dtype) == dst
    expected = tt(a, src).to(TORCH[dst]) if not (src.startswith("complex") and not dst.startswith("complex")) else (
        tt(a, src).real.to(TORCH[dst])
    )
    np.testing.assert_allclose(val(out), tval(expected), **tol(dst))


def test_astype_same_dtype_is_the_same_tensor_and_accepts_int_codes():
    t = core(np.ones(2, np.float32))
    assert ad.astype(t, 6).data_ptr() == t.data_ptr()
    assert str(ad.astype(t, 7).dtype) == "float64"
    with pytest.raises(ValueError):
        ad.astype(t, 11)
    with pytest.raises(TypeError):
        ad.astype(t, "float32")


def test_astype_to_integer_is_not_differentiable():
    t = core(np.ones(2, np.float32), requires_grad=True)
    assert not ad.astype(t, 5).requires_grad


@pytest.mark.parametrize("fmt", [0, 1])
def test_clone(fmt):
    base = core(rand((3, 4), "float64", 1))
    v = ad.transpose(base, 0, 1)
    c = ad.clone(v, fmt)
    assert c.data_ptr() != base.data_ptr()
    np.testing.assert_array_equal(val(c), val(v))
    assert tuple(c.stride) == ((3, 1) if fmt == 0 else (1, 4))
    # overlapping layouts cannot keep their strides
    e = ad.clone(ad.expand(core(np.arange(3.0)), [2, 3]), 1)
    assert tuple(e.stride) == (3, 1)
    np.testing.assert_array_equal(val(e), [[0, 1, 2]] * 2)


def test_clone_resolves_conjugation_and_checks_format():
    z = rand((2,), "complex64", 1)
    c = ad.clone(ad.conj(core(z)), 0)
    assert not c.is_conj()
    np.testing.assert_array_equal(val(c), np.conj(z))
    with pytest.raises(ValueError):
        ad.clone(core(z), 2)


# ---- gradients against torch autograd ----------------------------------------------------------

REAL_AND_COMPLEX = ["float32", "float64", "complex128"]


@pytest.mark.parametrize("op", list(BINARY))
@pytest.mark.parametrize("dtypes", [("float64", "float64"), ("complex128", "complex128"), ("float64", "complex128"),
                                    ("complex64", "float32"), ("float32", "int64"), ("float32", "float32")])
@pytest.mark.parametrize("shapes", [((3, 4), (3, 4)), ((3, 4), (4,)), ((2, 1, 3), (4, 1)), ((), (3,))])
def test_binary_gradients(op, dtypes, shapes):
    a, b = rand(shapes[0], dtypes[0], 1), rand(shapes[1], dtypes[1], 2, low=1)
    if op == "div":
        b = b + np.asarray(3, b.dtype)
    check_grads(BINARY[op][0], BINARY[op][1], [a, b], list(dtypes))


@pytest.mark.parametrize("op", list(SCALAR_OPS) + ["rdiv"])
@pytest.mark.parametrize("dtype", REAL_AND_COMPLEX)
@pytest.mark.parametrize("s", [2, -1.5, 0.5 - 2j])
def test_scalar_gradients(op, dtype, s):
    if op == "rdiv":
        cfn, tfn = (lambda t: s / t), (lambda t: s / t)
    else:
        f, tf = SCALAR_OPS[op]
        cfn, tfn = (lambda t: f(t, s)), (lambda t: tf(t, s))
    a = rand((2, 3), dtype, 1) + np.asarray(4, NP[dtype])
    check_grads(cfn, tfn, [a], [dtype])


@pytest.mark.parametrize(
    "name,cfn,tfn",
    [
        ("neg", ad.neg, torch.neg),
        ("conj", lambda z: ad.mul(ad.conj(z), z), lambda z: torch.conj(z) * z),
        ("conj_resolve", lambda z: ad.resolve_conj(ad.conj(z)), lambda z: torch.conj(z).resolve_conj()),
        ("clone0", lambda z: ad.clone(ad.transpose(z, 0, 1), 0), lambda z: z.t().clone()),
        ("clone1", lambda z: ad.clone(ad.transpose(z, 0, 1), 1), lambda z: z.t().clone()),
    ],
)
@pytest.mark.parametrize("dtype", ["float32", "complex64", "complex128"])
def test_unary_gradients(name, cfn, tfn, dtype):
    check_grads(cfn, tfn, [rand((3, 2), dtype, 1)], [dtype])


@pytest.mark.parametrize("src,dst", [("float32", "complex64"), ("float64", "complex128"), ("complex128", "float64"),
                                     ("float32", "float64"), ("complex64", "complex128"), ("bfloat16", "float32")])
def test_astype_gradients(src, dst):
    check_grads(lambda t: ad.mul(ad.astype(t, getattr(Dt, dst)), ad.astype(t, getattr(Dt, dst))),
                lambda t: t.to(TORCH[dst]) * t.to(TORCH[dst]) if not (src.startswith("complex") and not
                                                                      dst.startswith("complex"))
                else t.real * t.real,
                [rand((4,), src, 1)], [src])


def test_real_parameters_through_complex_intermediates():
    """loss = sum(Re(z * conj(z))) with z = (x as complex) * w + 0.5j x."""
    x_np = rand((3, 4), "float32", 1)
    w_np = rand((4,), "complex64", 2)

    def core_fn(x, w):
        z = ad.add(ad.mul(ad.astype(x, Dt.complex64), w), ad.mul_scalar(x, 0.5j))
        return ad.sum(ad.astype(ad.mul(z, ad.conj(z)), Dt.float32), None, False)

    def torch_fn(x, w):
        z = x.to(torch.complex64) * w + x * 0.5j
        return (z * z.conj()).real.sum()

    check_grads(core_fn, torch_fn, [x_np, w_np], ["float32", "complex64"])


def test_gradient_accumulates_over_uses_and_stays_real():
    x = core(np.array([1.0, 2.0], np.float32), requires_grad=True)
    y = ad.mul(ad.add_scalar(x, 1j), ad.mul_scalar(x, 2.0))  # complex
    out = ad.sum(ad.astype(ad.mul(y, ad.conj(y)), 6), None, False)
    backward(out, core(np.float32(1.0)))
    xt = torch.tensor([1.0, 2.0], requires_grad=True)
    yt = (xt + 1j) * (xt * 2.0)
    (yt * yt.conj()).real.sum().backward()
    assert str(x.grad().dtype) == "float32"
    np.testing.assert_allclose(grad_of(x), xt.grad.numpy(), rtol=1e-6)


def test_no_recording_without_grad_mode(no_grad):
    x = core(np.ones(2, np.float32), requires_grad=True)
    y = ad.mul(x, x)
    assert not y.requires_grad and y.is_leaf


@pytest.mark.parametrize("dtype", ["int32", "int64"])
@pytest.mark.parametrize("op, scalar_op, np_op", [
    (ad.add, ad.add_scalar, np.add),
    (ad.sub, None, np.subtract),
    (ad.mul, ad.mul_scalar, np.multiply),
])
def test_integer_overflow_wraps_as_numpy(dtype, op, scalar_op, np_op):
    info = np.iinfo(dtype)
    a = np.array([info.max, info.min, info.max, -1, 7], dtype)
    b = np.array([1, -1, info.max, info.min, 3], dtype)
    with np.errstate(over="ignore"):
        np.testing.assert_array_equal(val(op(core(a), core(b))), np_op(a, b))
        if scalar_op is not None:
            np.testing.assert_array_equal(val(scalar_op(core(a), 2)), np_op(a, np.array(2, dtype)))
