"""Activations, SwiGLU and the fused scaled softmaxes against torch: values,
gradients, second derivatives where supported, masks, error paths."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from helpers import ad, backward, check_grads, core, rand, tol, tt, tval, val

ACTIVATIONS = [
    ("softplus", ad.softplus, F.softplus),
    ("softsign", ad.softsign, F.softsign),
    # torch's own hardsigmoid backward scales by a float32 1/6; this form is exact
    ("hard_sigmoid", ad.hard_sigmoid, lambda x: torch.where((x > -3) & (x < 3), x / 6 + 0.5, (x >= 3).to(x.dtype))),
    ("gelu", ad.gelu, F.gelu),
    ("leakyrelu", lambda x: ad.leakyrelu(x, 0.2), lambda x: F.leaky_relu(x, 0.2)),
    ("leakyrelu_int_alpha", lambda x: ad.leakyrelu(x, 2), lambda x: F.leaky_relu(x, 2)),
    ("elu", lambda x: ad.elu(x, 1.0), lambda x: F.elu(x, 1.0)),
    ("elu_alpha", lambda x: ad.elu(x, 0.5), lambda x: F.elu(x, 0.5)),
]
# breakpoints and the softplus threshold, plus random values
SPECIAL = np.array([-30.0, -20.5, -3.0, -2.999, -1.0, 0.0, 1e-3, 1.0, 2.999, 3.0, 19.9, 20.1, 50.0])


@pytest.mark.parametrize("name,fn,ref", ACTIVATIONS, ids=[a[0] for a in ACTIVATIONS])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_activation_values_and_grads(name, fn, ref, dtype):
    x = np.concatenate([SPECIAL, 3 * rand((40,), "float64", 1)]).astype(np.float32 if dtype == "float32" else np.float64)
    check_grads(fn, ref, [x], [dtype])


@pytest.mark.parametrize("name,fn,ref", ACTIVATIONS, ids=[a[0] for a in ACTIVATIONS])
@pytest.mark.parametrize("shape", [(), (0,), (3, 1, 4)], ids=str)
def test_activation_shapes(name, fn, ref, shape):
    check_grads(fn, ref, [rand(shape, "float64", 2)], ["float64"])


@pytest.mark.parametrize("name,fn,ref", ACTIVATIONS, ids=[a[0] for a in ACTIVATIONS])
def test_activation_bfloat16_and_integers(name, fn, ref):
    x = rand((16,), "bfloat16", 3)
    out = fn(core(x, "bfloat16"))
    assert str(out.dtype) == "bfloat16"
    np.testing.assert_allclose(val(out), tval(ref(tt(x, "bfloat16"))), **tol("bfloat16"))
    i = np.arange(-5, 6)
    out = fn(core(i, "int64"))
    assert str(out.dtype) == "float32"  # integers compute in float32, like torch's float functions
    np.testing.assert_allclose(val(out), tval(ref(torch.tensor(i, dtype=torch.float32))), rtol=1e-6, atol=1e-6)


def test_activation_noncontiguous_input():
    a = rand((4, 5), "float64", 4)
    x = ad.transpose(core(a), 0, 1)
    np.testing.assert_allclose(val(ad.gelu(x)), tval(F.gelu(tt(a).T)), rtol=1e-12)


def test_activation_refuses_complex():
    with pytest.raises(TypeError):
        ad.softplus(core(np.ones(3, np.complex64)))
    with pytest.raises(TypeError):
        ad.elu(core(np.ones(3)), 1j)


SECOND_ORDER = [a for a in ACTIVATIONS if a[0] != "gelu"]


@pytest.mark.parametrize("name,fn,ref", SECOND_ORDER, ids=[a[0] for a in SECOND_ORDER])
def test_activation_second_derivative(name, fn, ref):
    a = np.array([-4.0, -2.5, -0.7, 0.3, 1.5, 2.5, 4.0])
    x, tx = core(a, requires_grad=True), tt(a, requires_grad=True)
    seed = core(np.ones(7))
    ad.backward([fn(x)], [seed], True, True, [])
    (gt,) = torch.autograd.grad(ref(tx).sum(), tx, create_graph=True)
    np.testing.assert_allclose(val(x.grad()), tval(gt), rtol=1e-10)
    if name in ("hard_sigmoid", "leakyrelu", "leakyrelu_int_alpha"):
        return  # piecewise linear: f' is a constant, f'' = 0
    # d/dx sum(f'(x))
    g1 = x.grad()
    x2 = core(a, requires_grad=True)
    ad.backward([fn(x2)], [seed], True, True, [])
    ad.backward([ad.sum(x2.grad())], [core(np.array(1.0))], False, False, [x2])
    (g2,) = torch.autograd.grad(gt.sum(), tx)
    np.testing.assert_allclose(val(x2.grad()) - val(g1), tval(g2), rtol=1e-9, atol=1e-12)


def test_gelu_second_derivative_is_refused():
    x = core(np.array([0.5, 1.0]), requires_grad=True)
    with pytest.raises(NotImplementedError):
        ad.backward([ad.gelu(x)], [core(np.ones(2))], False, True, [])


# ---- SwiGLU ----------------------------------------------------------------------------------


def torch_swiglu(gate, up):
    return F.silu(gate) * up


@pytest.mark.parametrize("gshape,ushape", [
    ((6,), (6,)), ((3, 8), (3, 8)), ((2, 3, 4), (2, 3, 4)), ((0, 4), (0, 4)), ((), ()),
    ((64, 1024), (64, 1024)),  # threaded
    ((3, 1), (1, 4)), ((2, 3, 4), (4,)),  # broadcasting: gradients summed back
], ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_swiglu(gshape, ushape, dtype):
    n = int(np.prod(gshape))
    gate = np.concatenate([SPECIAL, rand((n,), "float64", 1)])[:n].reshape(gshape)  # SiLU's special points too
    check_grads(ad.swiglu, torch_swiglu, [gate.astype(dtype), rand(ushape, dtype, 2)], [dtype, dtype])


@pytest.mark.parametrize("gd,ud", [("float32", "float64"), ("bfloat16", "bfloat16"), ("float64", "bfloat16")])
def test_swiglu_promotes_dtypes(gd, ud):
    # computed in the promoted dtype throughout (torch would take silu in the gate's dtype)
    ref = lambda g, u: torch_swiglu(g.to(torch.promote_types(g.dtype, u.dtype)), u)  # noqa: E731
    check_grads(ad.swiglu, ref, [rand((3, 4), gd, 1), rand((3, 4), ud, 2)], [gd, ud])


def test_swiglu_noncontiguous_and_one_sided_grad():
    a, b = rand((4, 5), "float64", 3), rand((5, 4), "float64", 4)
    gate, up = ad.transpose(core(a), 0, 1), core(b, requires_grad=True)
    out = ad.swiglu(gate, up)
    np.testing.assert_allclose(val(out), tval(torch_swiglu(tt(a).T, tt(b))), rtol=1e-12)
    backward(ad.sum(out), core(np.array(1.0)))
    np.testing.assert_allclose(val(up.grad()), tval(F.silu(tt(a).T)), rtol=1e-12)


def test_swiglu_second_derivatives():
    a, b = rand((5,), "float64", 5), rand((5,), "float64", 6)
    g, u = core(a, requires_grad=True), core(b, requires_grad=True)
    tg, tu = tt(a, requires_grad=True), tt(b, requires_grad=True)
    ad.backward([ad.swiglu(g, u)], [core(np.ones(5))], True, True, [g])
    (dg,) = torch.autograd.grad(torch_swiglu(tg, tu).sum(), tg, create_graph=True)
    np.testing.assert_allclose(val(g.grad()), tval(dg), rtol=1e-12)
    ad.backward([ad.sum(g.grad())], [core(np.array(1.0))], False, False, [g, u])
    dgg, dgu = torch.autograd.grad(dg.sum(), [tg, tu])
    np.testing.assert_allclose(val(u.grad()), tval(dgu), rtol=1e-12)
    np.testing.assert_allclose(val(g.grad()) - tval(dg), tval(dgg), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("gate,up,error", [
    (np.ones(3, np.int64), np.ones(3), TypeError),
    (np.ones(3), np.ones(3, np.complex128), TypeError),
    (np.ones(3), np.ones(3, np.bool_), TypeError),
    (np.ones((2, 3)), np.ones(2), ValueError),
])
def test_swiglu_errors(gate, up, error):
    with pytest.raises(error, match="swiglu|broadcast"):
        ad.swiglu(core(gate), core(up))


# ---- fused scaled softmaxes -------------------------------------------------------------------------


def masked_ref(x, mask, scale):
    return torch.softmax((x * scale).masked_fill(mask, -10000.0), -1)


def causal_ref(x, scale):
    sq, sk = x.shape[-2:]
    return masked_ref(x, torch.triu(torch.ones(sq, sk, dtype=torch.bool), 1), scale)


@pytest.mark.parametrize("shape", [(5,), (3, 7), (2, 3, 4, 16), (2, 0, 5), (8, 4096)], ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_scaled_softmax(shape, dtype):
    check_grads(
        lambda x: ad.scaled_softmax_fused(x, 0.37),
        lambda x: torch.softmax(x * 0.37, -1),
        [rand(shape, dtype, 1) * 5],
        [dtype],
    )


@pytest.mark.parametrize(
    "xshape,mshape", [((2, 3, 4, 6), (2, 1, 4, 6)), ((2, 3, 4, 6), (6,)), ((4, 6), (4, 6)), ((2, 3, 4, 6), (1, 1, 1, 1))],
    ids=str,
)
@pytest.mark.parametrize("mask_dtype", ["uint8", "bool", "float32"])
def test_scaled_masked_softmax(xshape, mshape, mask_dtype):
    m = np.random.default_rng(5).integers(0, 2, size=mshape)
    mask_t = torch.tensor(m != 0)
    check_grads(
        lambda x: ad.scaled_masked_softmax_fused(x, core(m, mask_dtype), 0.5),
        lambda x: masked_ref(x, mask_t, 0.5),
        [rand(xshape, "float64", 2)],
        ["float64"],
    )


def test_fully_masked_rows_are_uniform_with_zero_gradient():
    x = rand((3, 5), "float32", 3)
    m = np.zeros((3, 5), np.uint8)
    m[1] = 1
    xc = core(x, requires_grad=True)
    out = ad.scaled_masked_softmax_fused(xc, core(m), 2.0)
    y = val(out)
    assert np.all(np.isfinite(y))
    np.testing.assert_allclose(y[1], np.full(5, 0.2), rtol=1e-6)
    ad.backward([out], [core(rand((3, 5), "float32", 4))], False, False, [])
    np.testing.assert_array_equal(val(xc.grad())[1], 0)


@pytest.mark.parametrize("shape", [(4, 4), (2, 3, 5, 5), (3, 6), (6, 3), (2, 1, 7)], ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_scaled_upper_triang_masked_softmax(shape, dtype):
    check_grads(
        lambda x: ad.scaled_upper_triang_masked_softmax_fused(x, 0.8),
        lambda x: causal_ref(x, 0.8),
        [rand(shape, dtype, 6)],
        [dtype],
    )


def test_softmax_bfloat16():
    x = rand((4, 33), "bfloat16", 7)
    out = ad.scaled_softmax_fused(core(x, "bfloat16"), 1.0)
    np.testing.assert_allclose(val(out), tval(torch.softmax(tt(x, "bfloat16").float(), -1)), **tol("bfloat16"))


def test_softmax_errors():
    with pytest.raises(ValueError, match="broadcast"):
        ad.scaled_masked_softmax_fused(core(rand((3, 4), "float32")), core(np.ones((2, 4), np.uint8)), 1.0)
    with pytest.raises(ValueError):
        ad.scaled_upper_triang_masked_softmax_fused(core(rand((4,), "float32")), 1.0)
    with pytest.raises(TypeError):
        ad.scaled_softmax_fused(core(np.ones((2, 3), np.int64)), 1.0)
    with pytest.raises(TypeError):
        ad.scaled_softmax_fused(core(rand((2, 3), "float32")), "1")
