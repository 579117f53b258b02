"""The JAX bridge for core tensors: converters and the autograd bridge, against
jax.grad/jax.vjp of the same function and central finite differences."""

import numpy as np
import pytest

from helpers import backward, core, grad_of, val

from .conftest import jax, run_python

jnp = jax.numpy
import pytorvane  # noqa: E402
from pytorvane import _core  # noqa: E402
from pytorvane.qnn.vqc.tn.native import jax_link_torvane as N  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402

ad = _core.torvane.autograd

# ---- converters ------------------------------------------------------------------------------------


def test_to_jax_array_kinds():
    a = jnp.arange(3.0)
    assert N._to_jax_array(a) is a
    np.testing.assert_array_equal(N._to_jax_array(np.arange(4.0)), np.arange(4.0))
    assert N._to_jax_array(True).dtype == jnp.bool_ and N._to_jax_array(2.5).shape == ()
    view = ad.transpose(core(np.arange(6.0, dtype=np.float32).reshape(2, 3)), 0, 1)
    np.testing.assert_array_equal(N._to_jax_array(view), np.arange(6.0).reshape(2, 3).T)
    q = QTensor(np.arange(3.0, dtype=np.float32))
    assert N._to_jax_array(q).unsafe_buffer_pointer() == q.data.data_ptr()  # any DLPack exporter
    with pytest.raises(TypeError, match=r"^Cannot convert <class 'list'> to jax.Array$"):
        N._to_jax_array([1.0])


def test_to_core_tensor_kinds():
    t = core([1.0, 2.0])
    assert N._to_core_tensor(t) is t
    np.testing.assert_array_equal(val(N._to_core_tensor(np.arange(3))), np.arange(3))
    for scalar in (2.5, 3, True):
        out = N._to_core_tensor(scalar)
        assert out.shape == (1,) and val(out)[0] == scalar
    assert str(N._to_core_tensor(True).dtype) == "bool"
    with pytest.raises(TypeError, match=r"^Cannot convert <class 'str'> to CoreTensor$"):
        N._to_core_tensor("x")


@pytest.mark.parametrize("size", [1, 1024, 1 << 16])
@pytest.mark.parametrize("dtype", [np.float32, np.complex64, np.int32])
def test_core_tensors_cross_without_a_copy(size, dtype):
    t = core(np.arange(size).astype(dtype))
    a = N._to_jax_array(t)
    assert a.unsafe_buffer_pointer() == t.data_ptr() and a.dtype == dtype
    back = N._to_core_tensor(a)
    assert back.data_ptr() == t.data_ptr()
    np.testing.assert_array_equal(val(back), np.arange(size).astype(dtype))


def test_call_arguments_small_as_copies_large_over_their_memory():
    small, large = core(np.arange(8.0)), core(np.arange(float(N.SMALL_ARGUMENT_BYTES // 4 + 1)).astype(np.float32))
    copy = N._call_argument(small)
    assert isinstance(copy, np.ndarray) and copy.ctypes.data != small.data_ptr()
    np.testing.assert_array_equal(copy, np.arange(8.0))
    conj = N._call_argument(ad.conj(core(np.array([1 + 2j, 3 - 1j]))))
    np.testing.assert_array_equal(conj, [1 - 2j, 3 + 1j])
    shared = N._call_argument(large)
    assert isinstance(shared, jax.Array) and shared.unsafe_buffer_pointer() == large.data_ptr()
    bf16 = QTensor(np.ones(4, np.float32)).astype(pytorvane.kbfloat16).data  # numpy has no bfloat16: imported as before
    assert isinstance(N._call_argument(bf16), jax.Array) and N._call_argument(bf16).dtype == jnp.bfloat16


def test_tree_converters():
    a, q = jnp.ones(2), QTensor(np.ones(2))
    out = N._tree_to_core({"a": a, "b": np.zeros(2), "c": 1.0})
    assert isinstance(out["a"], _core.Tensor) and isinstance(out["b"], np.ndarray)
    back = N._tree_to_jax([core([1.0]), q])
    assert isinstance(back[0], jax.Array) and back[1] is q


@pytest.mark.parametrize("code, expected", [
    (pytorvane.kfloat32, True), (pytorvane.kfloat64, True), (pytorvane.kcomplex64, False),
    (pytorvane.kbfloat16, False), (pytorvane.kint64, False), (7, True),
])
def test_is_floating(code, expected):
    assert N._is_floating(code) is expected


def test_is_floating_refuses_text():
    with pytest.raises(TypeError):
        N._is_floating("6")


def test_module_names():
    assert N._DIFF_DTYPES == {pytorvane.kfloat32, pytorvane.kfloat64, pytorvane.kcomplex64, pytorvane.kcomplex128}
    assert isinstance(N._DIFF_DTYPES, frozenset)
    assert N.torvane_interface is N.jax_circuit_torvane_autograd


def test_imports_without_jax():
    out = run_python("""
        import numpy as np
        from pytorvane.qnn.vqc.tn.native import jax_link_torvane as N
        print(N._to_core_tensor(np.ones(2)).shape)
        try:
            N._to_jax_array(np.ones(2))
        except ModuleNotFoundError as error:
            print(error)
        """, hide=("jax",))
    lines = out.splitlines()
    assert lines[0] == "(2,)" and lines[1].startswith("No module named 'jax.Array'. JAX is not installed.")


# ---- the bridge ------------------------------------------------------------------------------------


def finite_differences(f, arrays, i, eps=1e-6):
    """d f / d arrays[i] by central differences (real and imaginary parts
    apart, combined as the core's convention for complex arguments)."""
    base = [np.array(a, dtype=np.complex128 if np.iscomplexobj(a) else np.float64) for a in arrays]
    grad = np.zeros_like(base[i])
    for direction in ((1.0, 1j) if np.iscomplexobj(base[i]) else (1.0,)):
        for k in np.ndindex(base[i].shape):
            up, down = [a.copy() for a in base], [a.copy() for a in base]
            up[i][k] += eps * direction
            down[i][k] -= eps * direction
            grad[k] += direction * (f(*up) - f(*down)) / (2 * eps)
    return grad


def assert_grads_match_finite_differences(f, tensors, arrays, rtol, atol):
    """The gradients left in ``tensors`` by a backward of the summed batched output of ``f``
    against central differences of ``sum(jax.vmap(f)(*arrays))``."""
    total = lambda *a: float(np.sum(jax.vmap(f)(*a)))  # noqa: E731
    for i, t in enumerate(tensors):
        np.testing.assert_allclose(grad_of(t), finite_differences(total, arrays, i), rtol=rtol, atol=atol)


def sample(p, d):
    return jnp.sum(jnp.sin(p[:, None] * d[None, :]) ** 2)


def test_automatic_batching_and_gradients():
    rng = np.random.default_rng(0)
    p0, d0 = rng.normal(size=(4, 3)).astype(np.float32), rng.normal(size=(4, 2)).astype(np.float32)
    shapes = []

    def f(p, d, none, scale):
        shapes.append((p.shape, d.shape, none, np.shape(scale)))
        return sample(p, d) * scale

    g = N.jax_circuit_torvane_autograd(f)
    p, d = core(p0, requires_grad=True), core(d0, requires_grad=True)
    out = g(p, d, None, 1.0)  # under jit the number is traced, still unbatched
    assert out.shape == (4,) and out.dtype == pytorvane.kfloat32 and shapes[0] == ((3,), (2,), None, ())
    seed = rng.normal(size=4).astype(np.float32)
    np.testing.assert_allclose(val(out), jax.vmap(sample)(p0, d0), rtol=1e-6)
    backward(out, seed)
    _, vjp = jax.vjp(jax.vmap(sample), p0, d0)
    gp, gd = vjp(seed)
    np.testing.assert_allclose(grad_of(p), gp, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(grad_of(d), gd, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("jit", [True, False])
def test_small_arguments_reach_the_function_as_jax_values(jit):
    # Uncompiled, the function itself would see a numpy copy: `.at` is JAX's alone.
    # w is not mapped over the rows of x, so the mapping does not make it a JAX value either
    g = N.jax_circuit_torvane_autograd(lambda w, x: jnp.sum(w.at[0].set(2.0) * w) * x, jit=jit, vmap=False,
                                       vmap_in_axes=(None, 0))
    w, x = core(np.array([1.0, 3.0], np.float32), requires_grad=True), core(np.array([1.0], np.float32))
    out = g(w, x)
    np.testing.assert_array_equal(val(out), [11.0])
    backward(ad.sum(out))
    np.testing.assert_array_equal(grad_of(w), [2.0, 6.0])


@pytest.mark.parametrize("jit", [True, False])
def test_explicit_axes(jit):
    rng = np.random.default_rng(1)
    w0, x0 = rng.normal(size=(3, 3)).astype(np.float32), rng.normal(size=(5, 3)).astype(np.float32)
    row = lambda w, x: jnp.sum(jnp.sin(x @ w))  # noqa: E731
    g = N.jax_circuit_torvane_autograd(row, jit=jit, vmap=False, vmap_in_axes=(None, 0))
    w, x = core(w0, requires_grad=True), core(x0)
    out = g(w, x)
    assert out.shape == (5,)
    backward(ad.sum(out))
    total = lambda w: jnp.sum(jax.vmap(row, (None, 0))(w, x0))  # noqa: E731
    np.testing.assert_allclose(grad_of(w), jax.grad(total)(w0), rtol=1e-5, atol=1e-6)
    assert x.grad() is None


def test_vmap_off_without_axes_is_refused():
    with pytest.raises(ValueError) as info:
        N.jax_circuit_torvane_autograd(sample, vmap=False)
    assert str(info.value) == ("vmap=False is not supported; vmap must be True (the vmap=False is deprecated). "
                               "Use vmap_in_axes to control batching, or rely on the default auto-vmap.")


def test_which_arguments_get_gradients():
    def f(a, i, b, s):
        return jnp.sum(a * i * s) + jnp.sum(b)

    a = core(np.ones((2, 3), np.float32), requires_grad=True)
    i = core(np.arange(6, dtype=np.int32).reshape(2, 3))
    b = core(np.ones((2, 3), np.float32))  # does not require gradients
    out = N.jax_circuit_torvane_autograd(f, vmap_in_axes=(0, 0, 0, None))(a, i, b, 2.0)
    backward(ad.sum(out))
    np.testing.assert_array_equal(grad_of(a), 2 * np.arange(6).reshape(2, 3))
    assert i.grad() is None and b.grad() is None


def test_a_call_without_tensors_runs_on_the_cpu():
    g = N.jax_circuit_torvane_autograd(lambda x: x * 2, vmap_in_axes=0)
    out = g(jnp.arange(3.0))
    assert isinstance(out, _core.Tensor)
    np.testing.assert_array_equal(val(out), [0, 2, 4])


@pytest.mark.parametrize("devices", [{0, 1000}, {1000, 1001}])
def test_device_rule(devices):
    if len(devices) > 1:
        with pytest.raises(RuntimeError) as info:
            N._jax_device(devices)
        assert str(info.value) == "All tensor inputs must be on the same device, got devices: " + str(devices)
    assert N._jax_device(set()) == jax.devices("cpu")[0] == N._jax_device({pytorvane.DEV_CPU})


def test_complex_arguments_follow_the_core_convention(x64):
    def f(z, t):
        return jnp.abs(jnp.sum(jnp.exp(1j * t) * z + z ** 2)) ** 2

    rng = np.random.default_rng(2)
    z0 = (rng.normal(size=(2, 3)) + 1j * rng.normal(size=(2, 3))).astype(np.complex64)
    t0 = rng.normal(size=(2, 3)).astype(np.float32)
    z, t = core(z0, requires_grad=True), core(t0, requires_grad=True)
    out = N.jax_circuit_torvane_autograd(f)(z, t)
    assert out.dtype == pytorvane.kfloat32
    backward(ad.sum(out))
    assert_grads_match_finite_differences(f, [z, t], [z0, t0], rtol=2e-3, atol=2e-3)
    # The core's own autograd of the same function agrees.
    zc, zb = core(z0, requires_grad=True), core(z0, requires_grad=True)
    backward(ad.sum(ad.abs(ad.mul(zc, zc))))
    backward(ad.sum(N.jax_circuit_torvane_autograd(lambda z: jnp.sum(jnp.abs(z ** 2)))(zb)))
    np.testing.assert_allclose(grad_of(zb), grad_of(zc), rtol=1e-5)


def test_keyword_arguments_are_refused():
    g = N.jax_circuit_torvane_autograd(sample)
    with pytest.raises(TypeError) as info:
        g(core(np.ones((2, 3))), d=core(np.ones((2, 2))))
    assert str(info.value) == "wrapper() got an unexpected keyword argument 'd'"


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_64_bit_tensors_need_jax_64_bit_mode(dtype, x32):
    w = core(np.ones((2, 2), dtype), requires_grad=True)
    with pytest.raises(TypeError, match=r"64-bit mode is needed.*jax_enable_x64"):
        N.jax_circuit_torvane_autograd(lambda w: jnp.sum(jnp.abs(w)))(w)
    assert w.grad() is None
    np.testing.assert_array_equal(val(w), np.ones((2, 2)))


def test_double_precision_against_finite_differences(x64):
    rng = np.random.default_rng(3)
    p0, d0 = rng.normal(size=(3, 2)), rng.normal(size=(3, 4))
    p, d = core(p0, requires_grad=True), core(d0, requires_grad=True)
    out = N.jax_circuit_torvane_autograd(sample)(p, d)
    assert out.dtype == pytorvane.kfloat64
    backward(ad.sum(out))
    assert_grads_match_finite_differences(sample, [p, d], [p0, d0], rtol=1e-7, atol=1e-8)


def test_outputs_cast_to_the_first_real_argument(x64):
    def f(x):
        wide = x.astype(jnp.float64)
        return wide ** 2, [[wide], wide * 3], jnp.sum(wide).astype(jnp.complex128)

    x = core(np.array([[1.0, 2.0], [3.0, 4.0]], np.float32), requires_grad=True)
    square, (nested, triple), total = N.jax_circuit_torvane_autograd(f, vmap_in_axes=0)(x)
    assert square.dtype == pytorvane.kfloat32 and str(triple.dtype) == "float64"  # a list element is not top level
    assert str(nested[0].dtype) == "float64" and str(total.dtype) == "complex128"
    backward([square, triple], [np.ones((2, 2), np.float32), np.ones((2, 2))])
    np.testing.assert_allclose(grad_of(x), 2 * val(x) + 3)
    assert str(x.grad().dtype) == "float32"


def test_single_output_cast_and_its_gradient(x64):
    x = core(np.array([[0.5, -1.0]], np.float32), requires_grad=True)
    out = N.jax_circuit_torvane_autograd(lambda x: jnp.sum(jnp.sin(x.astype(jnp.float64))))(x)
    assert out.dtype == pytorvane.kfloat32
    backward(ad.sum(out))
    np.testing.assert_allclose(grad_of(x), np.cos([[0.5, -1.0]]), rtol=1e-6)


def test_native_backend_goes_through_the_bridge():
    from pytorvane.native.autograd import Torvane_Native_Autograd_Impl_Backend as B

    a = jnp.arange(4.0)
    t = B.from_jax(a)
    assert isinstance(t, QTensor) and t.data.data_ptr() == a.unsafe_buffer_pointer()
    assert list(B.from_jax(2.5).shape) == [1]
    w = core(np.ones((2, 3), np.float32), requires_grad=True)
    out = B.jax_circuit_autograd(lambda w: jnp.sum(w ** 2))(w)
    backward(ad.sum(out))
    np.testing.assert_array_equal(grad_of(w), 2 * np.ones((2, 3)))

