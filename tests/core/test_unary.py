"""One-operand elementwise kernels of torvane_ad (math, complex parts and
views) and the rounding/sign methods of the core tensor. numpy is the oracle
for values and dtypes, torch for gradients."""

import numpy as np
import pytest
import torch

from helpers import backward, rand
from pytorvane import _core

ad = _core.torvane.autograd
Tensor = _core.Tensor
BF16, F32 = _core.QTensorDtype(10), _core.QTensorDtype(6)


def T(values, dtype=None, requires_grad=False):
    t = Tensor(np.asarray(values, dtype=dtype))
    t.requires_grad = requires_grad
    return t


def A(t):
    return np.array(t)


def strided(a):
    """A core tensor viewing `a` through non-unit strides (every other column)."""
    wide = torch.from_numpy(np.repeat(a, 2, axis=-1).copy())[..., ::2]
    t = _core._from_dlpack(wide.__dlpack__())
    assert not t.is_contiguous()
    return t


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


# name -> (numpy reference, torch function, accepts complex, domain of test inputs)
UNARY = {
    "abs": (np.abs, torch.abs, True, (-2, 2)),
    "exp": (np.exp, torch.exp, True, (-2, 2)),
    "log": (np.log, torch.log, True, (0.1, 3)),
    "sqrt": (np.sqrt, torch.sqrt, True, (0.1, 3)),
    "sin": (np.sin, torch.sin, True, (-3, 3)),
    "cos": (np.cos, torch.cos, True, (-3, 3)),
    "tan": (np.tan, torch.tan, True, (-1.2, 1.2)),
    "asin": (np.arcsin, torch.asin, True, (-0.9, 0.9)),
    "acos": (np.arccos, torch.acos, True, (-0.9, 0.9)),
    "atan": (np.arctan, torch.atan, True, (-3, 3)),
    "tanh": (np.tanh, torch.tanh, True, (-3, 3)),
    "sinh": (np.sinh, torch.sinh, True, (-3, 3)),
    "cosh": (np.cosh, torch.cosh, True, (-3, 3)),
    "reciprocal": (np.reciprocal, torch.reciprocal, True, (0.2, 3)),
    "square": (np.square, torch.square, True, (-3, 3)),
    "sigmoid": (sigmoid, torch.sigmoid, False, (-5, 5)),
    "relu": (lambda x: np.where(x < 0, 0, x).astype(x.dtype), torch.relu, False, (-2, 2)),
    "silu": (lambda x: x * sigmoid(x), torch.nn.functional.silu, False, (-5, 5)),
}
NAMES = list(UNARY)
COMPLEX_NAMES = [n for n in NAMES if UNARY[n][2]]
SPECIAL = np.array([0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 1e-30, 80.0, -80.0, np.inf, -np.inf, np.nan])
TOL = {np.float32: 2e-6, np.float64: 1e-13, np.complex64: 3e-6, np.complex128: 1e-13}


# ---- forward values ------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", NAMES)
def test_real_values_match_numpy_including_special_values(name, dtype):
    ref = UNARY[name][0]
    x = np.concatenate([SPECIAL, rand(50, np.float64, low=-4, high=4)]).astype(dtype)
    out = getattr(ad, name)(T(x))
    with np.errstate(all="ignore"):
        expected = ref(x)
    assert A(out).dtype == expected.dtype
    np.testing.assert_allclose(A(out), expected, rtol=TOL[dtype], atol=1e-30)


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("name", COMPLEX_NAMES)
def test_complex_values_match_numpy(name, dtype):
    ref, _, _, (lo, hi) = UNARY[name]
    x = rand((4, 5), dtype, low=lo, high=hi)
    x[0, 0] = 0.0 if name not in ("log", "reciprocal") else 1.0
    out = getattr(ad, name)(T(x))
    expected = ref(x)
    assert A(out).dtype == expected.dtype  # abs of complex is real
    np.testing.assert_allclose(A(out), expected, rtol=TOL[dtype] * 4, atol=1e-6 if dtype == np.complex64 else 1e-14)


@pytest.mark.parametrize("name", ["sigmoid", "relu", "silu"])
def test_real_only_kernels_refuse_complex(name):
    with pytest.raises(TypeError, match=name):
        getattr(ad, name)(T([1j], np.complex64))


@pytest.mark.parametrize("name,dtype,expected", [
    ("exp", np.int32, np.float32),
    ("exp", np.bool_, np.float32),
    ("sigmoid", np.int64, np.float32),
    ("silu", np.uint8, np.float32),
    ("reciprocal", np.int16, np.float32),
    ("abs", np.int8, np.int8),
    ("square", np.int64, np.int64),
    ("relu", np.int32, np.int32),
])
def test_integer_inputs(name, dtype, expected):
    x = np.array([-2, 0, 3], dtype=np.int64).astype(dtype)
    out = A(getattr(ad, name)(T(x)))
    assert out.dtype == expected
    with np.errstate(all="ignore"):
        np.testing.assert_allclose(out, UNARY[name][0](x.astype(expected)), rtol=1e-6)


@pytest.mark.parametrize("name", ["abs", "square", "relu"])
def test_bool_refused_where_the_dtype_is_kept(name):
    with pytest.raises(TypeError, match=name):
        getattr(ad, name)(T([True, False]))


@pytest.mark.parametrize("name", ["exp", "sin", "tanh", "sigmoid", "sqrt", "abs", "relu"])
def test_bfloat16_computes_through_float(name):
    x = np.array([0.5, 1.25, -2.0, 3.0, 0.0], dtype=np.float32)
    t = ad.astype(T(x), BF16)
    out = getattr(ad, name)(t)
    assert out.dtype == BF16
    with np.errstate(all="ignore"):
        np.testing.assert_allclose(A(ad.astype(out, F32)), UNARY[name][0](x), rtol=8e-3)


@pytest.mark.parametrize("shape", [(), (0,), (3, 0), (1,), (2, 3, 4)])
def test_shapes(shape):
    x = rand(shape, np.float32)
    out = ad.exp(T(x))
    assert tuple(out.shape) == shape
    np.testing.assert_allclose(A(out), np.exp(x), rtol=2e-6)


@pytest.mark.parametrize("n", [7, 100_003])  # the large case runs threaded
def test_strided_input_matches_contiguous(n):
    x = rand((3, n), np.float32)
    np.testing.assert_allclose(A(ad.sin(strided(x))), np.sin(x), rtol=2e-6, atol=1e-7)
    np.testing.assert_allclose(A(ad.sin(ad.transpose(T(x), 0, 1))), np.sin(x).T, rtol=2e-6, atol=1e-7)


@pytest.mark.parametrize("name", COMPLEX_NAMES)
def test_pending_conjugation_is_applied(name):
    ref, _, _, (lo, hi) = UNARY[name]
    z = rand(6, np.complex128, low=lo, high=hi)
    np.testing.assert_allclose(A(getattr(ad, name)(ad.conj(T(z)))), ref(np.conj(z)), rtol=1e-12)


# ---- gradients ---------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.float64, np.complex128, np.float32])
@pytest.mark.parametrize("name", NAMES)
def test_gradients_match_torch(name, dtype):
    _, tf, has_complex, (lo, hi) = UNARY[name]
    if np.dtype(dtype).kind == "c" and not has_complex:
        pytest.skip("real-only kernel")
    x = rand((3, 4), dtype, low=lo, high=hi)
    t, tt = T(x, requires_grad=True), torch.tensor(x, requires_grad=True)
    out, tout = getattr(ad, name)(t), tf(tt)
    seed = rand(tuple(tout.shape), tout.detach().numpy().dtype)
    backward(out, T(seed))
    tout.backward(torch.tensor(seed))
    assert A(t.grad()).dtype == x.dtype
    rtol = 1e-4 if dtype == np.float32 else 1e-10
    np.testing.assert_allclose(A(t.grad()), tt.grad.numpy(), rtol=rtol, atol=rtol)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("name", NAMES)
def test_recorded_backward_matches_torch(name, dtype):
    """With create_graph the formulas run on tensors, with the differentiable ops:
    first derivatives, then second derivatives through them."""
    _, tf, has_complex, (lo, hi) = UNARY[name]
    if np.dtype(dtype).kind == "c" and not has_complex:
        pytest.skip("real-only kernel")
    x, w, w2 = rand(5, dtype, low=lo, high=hi), rand(5, dtype), rand(5, dtype)
    t, tt = T(x, requires_grad=True), torch.tensor(x, requires_grad=True)
    # weights make every loss real-valued and every element matter
    loss = ad.sum(ad.real(getattr(ad, name)(t) * T(w)))
    ad.backward([loss], [None], True, True, [])
    (g,) = torch.autograd.grad((tf(tt) * torch.tensor(w)).real.sum(), tt, create_graph=True)
    np.testing.assert_allclose(A(t.grad()), g.detach().resolve_conj().numpy(), rtol=1e-12)
    if name in ("relu", "abs") and dtype == np.float64:
        return  # piecewise linear: nothing to differentiate twice
    first = t.grad()
    t.set_grad(Tensor())
    backward(ad.sum(ad.real(first * T(w2))), None)
    (g * torch.tensor(w2)).real.sum().backward()
    np.testing.assert_allclose(A(t.grad()), tt.grad.resolve_conj().numpy(), rtol=1e-10)


def test_relu_and_abs_gradients_at_zero():
    t = T([-1.0, 0.0, 2.0], np.float64, requires_grad=True)
    backward(ad.sum(ad.relu(t)), None)
    np.testing.assert_array_equal(A(t.grad()), [0.0, 0.0, 1.0])
    t = T([-1.0, 0.0, 2.0, 0j], np.complex128, requires_grad=True)
    backward(ad.sum(ad.abs(t)), None)
    np.testing.assert_array_equal(A(t.grad()), [-1.0, 0.0, 1.0, 0.0])


def test_no_graph_when_grad_is_off():
    t = T([1.0, 2.0], requires_grad=True)
    _core.torvane.set_grad_enabled(False)
    try:
        out = ad.exp(t)
    finally:
        _core.torvane.set_grad_enabled(True)
    assert not out.requires_grad and out.is_leaf
    assert ad.exp(t).requires_grad


# ---- complex parts and views ------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
def test_real_and_imag_are_views_sharing_storage(dtype):
    z = rand((2, 3), dtype)
    t = T(z)
    re, im = ad.real(t), ad.imag(t)
    np.testing.assert_array_equal(A(re), z.real)
    np.testing.assert_array_equal(A(im), z.imag)
    assert re.data_ptr() == t.data_ptr()
    assert im.data_ptr() == t.data_ptr() + t.element_size() // 2
    assert A(re).dtype == z.real.dtype
    re.fill_(7.0)  # writes through to the complex tensor
    np.testing.assert_array_equal(A(t).real, np.full((2, 3), 7.0))


def test_real_and_imag_of_a_strided_and_a_conjugated_tensor():
    z = rand((3, 4), np.complex128)
    tt = ad.transpose(T(z), 0, 1)
    np.testing.assert_array_equal(A(ad.real(tt)), z.real.T)
    np.testing.assert_array_equal(A(ad.imag(tt)), z.imag.T)
    c = ad.conj(T(z))
    np.testing.assert_array_equal(A(ad.real(c)), z.real)
    np.testing.assert_array_equal(A(ad.imag(c)), -z.imag)


def test_real_of_a_real_tensor_and_imag_refusal():
    x = rand(3, np.float32)
    np.testing.assert_array_equal(A(ad.real(T(x))), x)
    with pytest.raises(TypeError, match="imag"):
        ad.imag(T(x))


@pytest.mark.parametrize("conj", [False, True])
def test_real_imag_gradients_match_torch(conj):
    z = rand(4, np.complex128)
    w1, w2 = rand(4, np.float64), rand(4, np.float64)
    t, tt = T(z, requires_grad=True), torch.tensor(z, requires_grad=True)
    src, tsrc = (ad.conj(t), torch.conj(tt)) if conj else (t, tt)
    out = ad.sum(ad.real(src) * T(w1) + ad.imag(src) * T(w2))
    tout = (torch.real(tsrc) * torch.tensor(w1) + torch.imag(tsrc) * torch.tensor(w2)).sum()
    backward(out, None)
    tout.backward()
    np.testing.assert_allclose(A(t.grad()), tt.grad.resolve_conj().numpy(), rtol=1e-12)


def test_real_parameter_through_complex_parts():
    """A real leaf made complex, split again into parts: its gradient is real."""
    x = rand(3, np.float64)
    t, tt = T(x, requires_grad=True), torch.tensor(x, requires_grad=True)
    c = ad.exp(ad.mul_scalar(ad.astype(t, _core.QTensorDtype(9)), 1j))
    tc = torch.exp(tt.to(torch.complex128) * 1j)
    backward(ad.sum(ad.square_sum(ad.real(c) * T(x), ad.imag(c))), None)
    ((tc.real * torch.tensor(x)) ** 2 + tc.imag ** 2).sum().backward()
    assert A(t.grad()).dtype == np.float64
    np.testing.assert_allclose(A(t.grad()), tt.grad.numpy(), rtol=1e-12)


@pytest.mark.parametrize("shape", [(), (3,), (2, 3)])
def test_view_as_real_and_back(shape):
    z = rand(shape, np.complex64)
    t = T(z)
    r = ad.view_as_real(t)
    assert tuple(r.shape) == shape + (2,)
    assert r.data_ptr() == t.data_ptr()
    np.testing.assert_array_equal(A(r), np.stack([z.real, z.imag], axis=-1))
    c = ad.view_as_complex(r)
    assert c.dtype == t.dtype and c.data_ptr() == t.data_ptr()
    np.testing.assert_array_equal(A(c), z)


def test_view_as_real_resolves_a_pending_conjugation():
    z = rand(3, np.complex128)
    r = ad.view_as_real(ad.conj(T(z)))
    np.testing.assert_array_equal(A(r), np.stack([z.real, -z.imag], axis=-1))


def test_view_as_complex_of_strided_views():
    x = rand((8, 3, 2), np.float64)
    t = _core._from_dlpack(torch.from_numpy(x)[::2].__dlpack__())  # strides (12, 2, 1)
    np.testing.assert_array_equal(A(ad.view_as_complex(t)), x[::2, :, 0] + 1j * x[::2, :, 1])
    # broadcast (stride 0) rows are fine too
    e = ad.expand(T(x[:1, 0]), [5, 2])
    np.testing.assert_array_equal(A(ad.view_as_complex(e)), np.full(5, x[0, 0, 0] + 1j * x[0, 0, 1]))


@pytest.mark.parametrize("make,match", [
    (lambda: T(np.zeros((3, 2), np.int32)), "float32 or float64"),
    (lambda: T(np.zeros((3, 2), np.complex64)), "float32 or float64"),
    (lambda: ad.astype(T(np.zeros((3, 2), np.float32)), BF16), "float32 or float64"),
    (lambda: T(np.zeros((3, 3), np.float32)), "size 2"),
    (lambda: T(np.zeros((), np.float32)), "size 2"),
    (lambda: ad.transpose(T(np.zeros((2, 3), np.float32)), 0, 1), "stride 1"),
    (lambda: strided(np.zeros((3, 2), np.float32)), "stride 1"),
    (lambda: _core._from_dlpack(torch.zeros(3, 3)[:, :2].__dlpack__()), "even strides"),
    (lambda: ad.view(ad.select_ndim(T(np.zeros(7)), ["1:5"], False), [2, 2]), "even storage offset"),
])
def test_view_as_complex_errors(make, match):
    with pytest.raises(ValueError, match=match):
        ad.view_as_complex(make())


def test_view_as_real_refuses_real_tensors():
    with pytest.raises(TypeError, match="complex"):
        ad.view_as_real(T([1.0, 2.0]))


def test_view_gradients_match_torch():
    z, w = rand((2, 3), np.complex128), rand((2, 3, 2), np.float64)
    t, tt = T(z, requires_grad=True), torch.tensor(z, requires_grad=True)
    backward(ad.sum(ad.view_as_real(t) * T(w)), None)
    (torch.view_as_real(tt) * torch.tensor(w)).sum().backward()
    np.testing.assert_allclose(A(t.grad()), tt.grad.numpy(), rtol=1e-12)

    x, c = rand((2, 3, 2), np.float64), rand((2, 3), np.complex128)
    t, tt = T(x, requires_grad=True), torch.tensor(x, requires_grad=True)
    out = ad.view_as_complex(t) * T(c)
    tout = torch.view_as_complex(tt) * torch.tensor(c)
    seed = rand((2, 3), np.complex128)
    backward(out, T(seed))
    tout.backward(torch.tensor(seed))
    np.testing.assert_allclose(A(t.grad()), tt.grad.numpy(), rtol=1e-12)


@pytest.mark.parametrize("shape", [(3,), (2, 3), (4, 2, 3)])
def test_adjoint(shape):
    z = rand(shape, np.complex64)
    expected = np.conj(z) if len(shape) == 1 else np.conj(np.swapaxes(z, -1, -2))
    np.testing.assert_array_equal(A(ad.adjoint(T(z))), expected)
    x = rand(shape, np.float32)
    np.testing.assert_array_equal(A(ad.adjoint(T(x))), x if len(shape) == 1 else np.swapaxes(x, -1, -2))


def test_adjoint_example_and_errors():
    z = np.array([[0, 1 + 1j], [2 + 2j, 3 - 3j]], np.complex64)
    np.testing.assert_array_equal(A(ad.adjoint(T(z))), [[0, 2 - 2j], [1 - 1j, 3 + 3j]])
    with pytest.raises(ValueError, match="at least one dimension"):
        ad.adjoint(T(np.complex64(1j)))


def test_adjoint_gradient_matches_torch():
    z, w = rand((2, 3, 4), np.complex128), rand((2, 4, 3), np.complex128)
    t, tt = T(z, requires_grad=True), torch.tensor(z, requires_grad=True)
    backward(ad.sum(ad.real(ad.adjoint(t) * T(w))), None)
    torch.real(tt.adjoint() * torch.tensor(w)).sum().backward()
    np.testing.assert_allclose(A(t.grad()), tt.grad.numpy(), rtol=1e-12)


# ---- rounding and sign ------------------------------------------------------------------------

HALVES = np.array([0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 0.49999997, 1.2, -1.7, -0.0, 0.0, np.inf, -np.inf, np.nan])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name,ref", [("round", np.round), ("ceil", np.ceil), ("floor", np.floor), ("sign", np.sign)])
def test_rounding_and_sign_match_numpy(name, ref, dtype):
    x = HALVES.astype(dtype)
    out = getattr(Tensor, name)(T(x))  # class-call form
    np.testing.assert_array_equal(A(out), ref(x))
    assert A(out).dtype == dtype
    np.testing.assert_array_equal(np.signbit(A(out)), np.signbit(ref(x)))  # -0.0 kept
    np.testing.assert_array_equal(A(getattr(T(x), name)()), ref(x))  # method form


def test_round_halves_to_even():
    np.testing.assert_array_equal(A(T([0.5, 1.5, 2.5, 3.5, -2.5], np.float32).round()), [0, 2, 2, 4, -2])


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int32, np.int64])
@pytest.mark.parametrize("name,ref", [("round", np.round), ("ceil", np.ceil), ("floor", np.floor), ("sign", np.sign)])
def test_rounding_and_sign_of_integers(name, ref, dtype):
    x = np.array([-3, 0, 5, 100], np.int64).astype(dtype)
    out = A(getattr(T(x), name)())
    assert out.dtype == dtype
    np.testing.assert_array_equal(out, ref(x))


@pytest.mark.parametrize("name", ["round", "ceil", "floor"])
def test_rounding_refuses_bool_and_complex(name):
    for x in (T([True]), T([1j], np.complex64)):
        with pytest.raises(TypeError, match=name):
            getattr(x, name)()


def test_sign_of_bool_complex_and_bfloat16():
    np.testing.assert_array_equal(A(T([True, False]).sign()), [True, False])
    z = np.array([3 + 4j, 0j, -2j, 1e-30 + 0j], np.complex128)
    np.testing.assert_allclose(A(T(z).sign()), [0.6 + 0.8j, 0, -1j, 1], rtol=1e-15)
    b = ad.astype(T([-2.5, 0.0, 3.0]), BF16).sign()
    assert b.dtype == BF16
    np.testing.assert_array_equal(A(ad.astype(b, F32)), [-1, 0, 1])


def test_rounding_is_not_recorded():
    t = T([1.5, -0.5], requires_grad=True)
    for name in ("round", "ceil", "floor", "sign"):
        out = getattr(t, name)()
        assert not out.requires_grad and out.is_leaf
