"""The JAX bridge for torch tensors: converters and the autograd bridge, against
jax.grad/jax.vjp of the same function and torch autograd of its torch twin."""

import numpy as np
import pytest

from .conftest import jax, run_python

torch = pytest.importorskip("torch")
jnp = jax.numpy
from pytorvane.qnn.vqc.tn.torch import jax_link as L  # noqa: E402

# ---- converters ------------------------------------------------------------------------------------


def test_to_jax_kinds():
    a = jnp.arange(3.0)
    assert L._to_jax(a) is a
    n = np.arange(6.0, dtype=np.float32).reshape(2, 3)
    out = L._to_jax(n)
    assert isinstance(out, jax.Array) and out.unsafe_buffer_pointer() != n.ctypes.data
    np.testing.assert_array_equal(out, n)
    assert L._to_jax(True).dtype == jnp.bool_ and L._to_jax(2.5).shape == ()
    with pytest.raises(TypeError, match=r"^Cannot convert <class 'list'> to jax.Array$"):
        L._to_jax([1.0])
    with pytest.raises(TypeError, match="Cannot convert"):
        L._to_jax(np.float32(1.0))  # a numpy scalar is no number of the interpreter


@pytest.mark.parametrize("size", [1, 1024, 1 << 16])
def test_tensors_cross_without_a_copy(size):
    t = torch.arange(size, dtype=torch.float32)
    a = L._to_jax(t)
    assert a.unsafe_buffer_pointer() == t.data_ptr()
    back = L._to_torch(a)
    assert back.data_ptr() == t.data_ptr() and torch.equal(back, t)


@pytest.mark.parametrize("make", [
    lambda n: torch.arange(float(n)),
    lambda n: torch.arange(2.0 * n).reshape(n, 2).T[0],               # not contiguous
    lambda n: (torch.arange(float(n)) * 1j).conj(),                   # lazy conjugate
])
def test_call_arguments_small_as_copies_large_over_their_memory(make):
    small, large = make(8), make(L.SMALL_ARGUMENT_BYTES // 4 + 1)
    want = small.resolve_conj().numpy().copy()
    copy = L._call_argument(small)
    assert isinstance(copy, np.ndarray) and not np.shares_memory(copy, small.resolve_conj().numpy())
    small.add_(1)  # a later change of the tensor does not reach the argument
    np.testing.assert_array_equal(copy, want)
    shared = L._call_argument(large)
    assert isinstance(shared, jax.Array)
    np.testing.assert_array_equal(np.asarray(shared), large.resolve_conj().numpy())
    if large.is_contiguous() and not large.is_conj():
        assert shared.unsafe_buffer_pointer() == large.data_ptr()
    bf16 = torch.ones(4, dtype=torch.bfloat16)  # numpy has no bfloat16: imported as before
    assert isinstance(L._call_argument(bf16), jax.Array)


@pytest.mark.parametrize("make", [
    lambda: torch.arange(12.0).reshape(3, 4).T,                       # not contiguous
    lambda: torch.tensor([1 + 2j, 3 - 1j]).conj(),                    # lazy conjugate
    lambda: torch._neg_view(torch.tensor([1 + 2j, -3j])),             # lazy negation
    lambda: torch.tensor([1.5, -2.0], requires_grad=True),            # refuses DLPack: host copy
    lambda: torch.tensor([1.5, -2.0], requires_grad=True).conj(),     # a real tensor's conj is itself
])
def test_to_jax_of_views_and_graph_tensors(make):
    t = make()
    a = L._to_jax(t)
    np.testing.assert_array_equal(np.asarray(a), t.detach().resolve_conj().resolve_neg().numpy())


def test_host_copy_fallback_of_conjugate_views(monkeypatch):
    def refuse(x):
        raise RuntimeError("no DLPack here")

    monkeypatch.setattr(L.jax_dlpack, "from_dlpack", refuse)
    for t in (torch.tensor([1 + 2j, 3 - 1j]).conj(), torch._neg_view(torch.tensor([1 + 2j]))):
        np.testing.assert_array_equal(np.asarray(L._to_jax(t)), t.resolve_conj().resolve_neg().numpy())


def test_to_torch_kinds(monkeypatch):
    t = torch.ones(2)
    assert L._to_torch(t) is t
    n = np.arange(3.0)
    assert L._to_torch(n).data_ptr() == n.ctypes.data
    assert L._to_torch(2.5).shape == () and L._to_torch(3).dtype == torch.int64
    with pytest.raises(TypeError, match=r"^Cannot convert <class 'str'> to torch.Tensor$"):
        L._to_torch("x")
    a = jnp.arange(4.0)
    for error, copied in ((TypeError, True), (RuntimeError, True), (BufferError, False)):
        def refuse(x, error=error):
            raise error("refused")

        monkeypatch.setattr(L.torch_dlpack, "from_dlpack", refuse)
        if copied:
            out = L._to_torch(a)
            assert out.device.type == "cpu" and torch.equal(out, torch.arange(4.0))
        else:
            with pytest.raises(BufferError):
                L._to_torch(a)


def test_tree_converters():
    a, b = jnp.ones(2), np.zeros(2)
    out = L._tree_to_torch({"a": a, "b": b, "c": 1.0})
    assert isinstance(out["a"], torch.Tensor) and out["b"] is b and out["c"] == 1.0
    t = torch.ones(2)
    back = L._tree_to_jax([t, (b, 2)])
    assert isinstance(back[0], jax.Array) and back[1][0] is b and back[1][1] == 2


def test_imports_without_torch():
    out = run_python("""
        import numpy as np
        from pytorvane.qnn.vqc.tn.torch import jax_link as L
        assert L.torch is None and L.torch_dlpack is None
        print(L._to_jax(np.ones(2)).shape)
        try:
            L._to_jax([1])
        except TypeError as error:
            print(error)
        """, hide=("torch",))
    assert out.splitlines() == ["(2,)", "Cannot convert <class 'list'> to jax.Array"]
    out = run_python("""
        from pytorvane.qnn.vqc.tn.torch import jax_link as L
        print(L.torch, L.torch_dlpack)
        """, hide=("torch.utils.dlpack",))
    assert out.strip() == "None None"


def test_imports_without_jax():
    out = run_python("""
        import numpy as np
        from pytorvane.backends_stub import JaxMock
        from pytorvane.qnn.vqc.tn.torch import jax_link as L
        assert all(isinstance(v, JaxMock) for v in (L.jax, L.jnp, L.jax_dlpack, L.tree_map))
        print(L._to_torch(np.ones(2)).shape)
        for call in (lambda: L._to_jax(np.ones(2)), lambda: L.jax_circuit_torch_autograd(abs)):
            try:
                call()
            except ModuleNotFoundError as error:
                print(error)
        """, hide=("jax",))
    lines = out.splitlines()
    assert lines[0] == "torch.Size([2])"
    assert lines[1].startswith("No module named 'jax.Array'. JAX is not installed.")
    assert lines[2].startswith("No module named 'jax.jit'. JAX is not installed.")


# ---- the bridge ------------------------------------------------------------------------------------


def layer(w, x):
    return jnp.sum(jnp.sin(x @ w))


def layer_torch(w, x):
    return torch.sin(x @ w).sum()


@pytest.mark.parametrize("jit", [True, False])
def test_gradients_match_jax_and_torch(jit):
    rng = np.random.default_rng(0)
    w0, x0 = rng.normal(size=(5, 4)).astype(np.float32), rng.normal(size=(3, 5)).astype(np.float32)
    f = L.jax_circuit_torch_autograd(layer, jit=jit)
    w, x = torch.tensor(w0, requires_grad=True), torch.tensor(x0, requires_grad=True)
    out = f(w, x)
    (2 * out).backward()
    gw, gx = jax.grad(layer, argnums=(0, 1))(w0, x0)
    np.testing.assert_allclose(out.item(), float(layer(w0, x0)), rtol=1e-5)
    np.testing.assert_allclose(w.grad, 2 * np.asarray(gw), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(x.grad, 2 * np.asarray(gx), rtol=1e-5, atol=1e-5)
    wt, xt = torch.tensor(w0, requires_grad=True), torch.tensor(x0, requires_grad=True)
    (2 * layer_torch(wt, xt)).backward()
    torch.testing.assert_close(w.grad, wt.grad)
    torch.testing.assert_close(x.grad, xt.grad)


@pytest.mark.parametrize("jit", [True, False])
def test_small_arguments_reach_the_function_as_jax_values(jit):
    # Uncompiled, the function itself would see a numpy copy: `.at` is JAX's alone.
    f = L.jax_circuit_torch_autograd(lambda w: jnp.sum(w.at[0].set(2.0) * w), jit=jit)
    w = torch.tensor([1.0, 3.0], requires_grad=True)
    with torch.no_grad():
        assert f(w).item() == 11.0
    f(w).backward()
    assert w.grad.tolist() == [2.0, 6.0]


def test_no_grad_calls_run_the_plain_forward():
    """Under no_grad nothing is recorded, so a call on tensors that require
    gradients runs the plain forward, not the one keeping its VJP (which is
    traced separately when a gradient is due)."""
    traced = []

    def f(w):
        traced.append(1)
        return jnp.sum(jnp.sin(w))

    g = L.jax_circuit_torch_autograd(f)
    w = torch.ones(3, requires_grad=True)
    with torch.no_grad():
        out = g(w)
        g(w)
    assert out.grad_fn is None and len(traced) == 1
    g(w).backward()
    assert len(traced) == 2
    torch.testing.assert_close(w.grad, torch.cos(w.detach()))


def test_batching_only_on_request():
    seen = []

    def per_call(x):
        seen.append(x.shape)
        return x * 2

    L.jax_circuit_torch_autograd(per_call, jit=False)(torch.ones(4, 3))
    L.jax_circuit_torch_autograd(per_call, jit=False, vmap=False, vmap_in_axes=0)(torch.ones(4, 3))
    assert seen == [(4, 3), (3,)]
    with pytest.raises(ValueError) as info:
        L.jax_circuit_torch_autograd(per_call, vmap=False)
    assert str(info.value) == ("vmap=False is not supported; vmap must be True (the vmap=False is deprecated). "
                               "Pass vmap_in_axes to control batching.")
    assert L.torch_interface is L.jax_circuit_torch_autograd


def _row_value(w, x):
    return jnp.sum(jnp.sin(x * w))                 # one real value per row of x


def _row_values(w, x):
    return jnp.stack([jnp.sum(jnp.sin(x * w)), jnp.sum(jnp.cos(x))])   # two per row


def _row_complex(w, x):
    return jnp.sum(jnp.exp(1j * x * w))


# (function, in_axes, which inputs require gradients, whether the forward itself takes them)
ROW_CASES = {
    "per-row inputs": (_row_value, (None, 0), (False, True), True),
    "a shared input wants a gradient": (_row_value, (None, 0), (True, True), False),
    "several values per row": (_row_values, (None, 0), (False, True), False),
    "a complex value per row": (_row_complex, (None, 0), (False, True), False),
}


@pytest.mark.parametrize("case", ROW_CASES)
@pytest.mark.parametrize("seed", ["ones", "uneven"])
def test_batched_gradients_taken_in_the_forward_match_jax(monkeypatch, case, seed):
    """A batched call of one real value per row whose wanted gradients are all
    of batched inputs takes them in its forward (one fused program) and scales
    the rows by the cotangent; any other call keeps the linearisation. Both
    agree with jax.vjp for ones and for an uneven cotangent."""
    from pytorvane.qnn.vqc.tn.common import jax_vjp

    fun, in_axes, wants, in_forward = ROW_CASES[case]
    rng = np.random.default_rng(4)
    w0, x0 = rng.normal(size=(3,)).astype(np.float32), rng.normal(size=(5, 3)).astype(np.float32)
    kept = []
    monkeypatch.setattr(jax_vjp.JaxVjp, "_rows_backward",
                        lambda self, ctx, rows, ct, real=jax_vjp.JaxVjp._rows_backward:
                        kept.append(1) or real(self, ctx, rows, ct))
    bridge = L.jax_circuit_torch_autograd(fun, vmap_in_axes=in_axes)
    w, x = torch.tensor(w0, requires_grad=wants[0]), torch.tensor(x0, requires_grad=wants[1])
    out = bridge(w, x)
    batched = jax.vmap(fun, in_axes=in_axes)
    y, pullback = jax.vjp(batched, w0, x0)
    ct = np.ones(y.shape, y.dtype) if seed == "ones" else rng.normal(size=y.shape).astype(y.dtype)
    if np.iscomplexobj(ct):
        ct = ct + 1j * rng.normal(size=y.shape).astype(np.float32)
    out.backward(torch.from_numpy(np.asarray(ct)))
    gw, gx = pullback(np.conj(ct) if np.iscomplexobj(ct) else ct)
    np.testing.assert_allclose(out.detach().numpy(), np.asarray(y), rtol=1e-6)
    np.testing.assert_allclose(x.grad.numpy(), np.conj(np.asarray(gx)) if np.iscomplexobj(gx) else gx,
                               rtol=1e-5, atol=1e-6)
    if wants[0]:
        np.testing.assert_allclose(w.grad.numpy(), np.asarray(gw), rtol=1e-5, atol=1e-6)
    assert bool(kept) == in_forward


def test_which_arguments_get_gradients():
    def f(a, i, s, h, b, z, j):
        return (jnp.sum(a * s) + jnp.sum(i) + jnp.sum(h) + jnp.sum(b) + jnp.sum(jnp.abs(z) ** 2)
                + jnp.sum(j)).real

    a = torch.ones(2, requires_grad=True)
    i = torch.arange(2)
    h = torch.ones(2, dtype=torch.float16, requires_grad=True)
    b = torch.ones(2, dtype=torch.bfloat16, requires_grad=True)
    z = torch.tensor([1 + 1j, 2 - 1j], dtype=torch.complex64, requires_grad=True)
    out = L.jax_circuit_torch_autograd(f)(a, i, 3.0, h, b, z, jnp.ones(2))
    assert out.dtype == torch.float32
    out.backward()
    assert a.grad.dtype == torch.float32 and torch.equal(a.grad, torch.full((2,), 3.0))
    assert h.grad is None and b.grad is None
    assert z.grad.dtype == torch.complex64
    torch.testing.assert_close(z.grad, 2 * z.detach())  # torch's convention: d|z|^2 = 2z


def test_complex_gradients_follow_torch():
    def f(z, t):
        return jnp.sum(jnp.abs(jnp.exp(1j * t) * z + z ** 2) ** 2)

    def f_torch(z, t):
        return (torch.exp(1j * t) * z + z ** 2).abs().pow(2).sum()

    rng = np.random.default_rng(1)
    z0 = torch.tensor(rng.normal(size=3) + 1j * rng.normal(size=3), dtype=torch.complex64)
    t0 = torch.tensor(rng.normal(size=3), dtype=torch.float32)
    grads = []
    for fn in (L.jax_circuit_torch_autograd(f), f_torch):
        z, t = z0.clone().requires_grad_(), t0.clone().requires_grad_()
        fn(z, t).backward()
        grads.append((z.grad, t.grad))
    torch.testing.assert_close(grads[0], grads[1])


def test_complex_output_gradient():
    def f(z):
        return z ** 2 * 1j

    z = torch.tensor([1 + 2j, -0.5j], dtype=torch.complex64, requires_grad=True)
    zt = z.detach().clone().requires_grad_()
    seed = torch.tensor([0.3 - 1j, 2 + 0.5j], dtype=torch.complex64)
    L.jax_circuit_torch_autograd(f)(z).backward(seed)
    (zt ** 2 * 1j).backward(seed)
    torch.testing.assert_close(z.grad, zt.grad)


def test_structured_outputs():
    def f(x, w):
        return x * w, jnp.sum(x), {"sq": x ** 2, "n": jnp.arange(2)}

    f_bridge = L.jax_circuit_torch_autograd(f, vmap_in_axes=(0, None))
    x = torch.randn(4, 3, requires_grad=True)
    w = torch.randn(3, requires_grad=True)
    prod, total, extra = f_bridge(x, w)
    assert prod.shape == (4, 3) and total.shape == (4,) and extra["n"].dtype == torch.int32
    (prod.sum() + 2 * total.sum() + extra["sq"].sum()).backward()
    torch.testing.assert_close(x.grad, w.detach().expand(4, 3) + 2 + 2 * x.detach())
    torch.testing.assert_close(w.grad, x.detach().sum(0))
    # an unused output contributes nothing
    x.grad = None
    f_bridge(x, w)[1].sum().backward()
    torch.testing.assert_close(x.grad, torch.ones(4, 3))


def test_keyword_arguments_are_refused():
    f = L.jax_circuit_torch_autograd(layer)
    with pytest.raises(TypeError) as info:
        f(torch.ones(2, 2), x=torch.ones(2))
    assert str(info.value) == "wrapper() got an unexpected keyword argument 'x'"


@pytest.mark.parametrize("dtype", [torch.float64, torch.complex128])
def test_64_bit_tensors_need_jax_64_bit_mode(dtype, x32):
    w = torch.ones(2, 2, dtype=dtype, requires_grad=True)
    before = w.detach().clone()
    with pytest.raises(TypeError, match=r"64-bit mode is needed.*jax_enable_x64"):
        L.jax_circuit_torch_autograd(lambda w: jnp.sum(jnp.abs(w)))(w)
    assert torch.equal(w.detach(), before) and w.grad is None


def test_double_precision(x64):
    f = L.jax_circuit_torch_autograd(lambda w, x: jnp.sum(jnp.sin(x @ w)) ** 2)
    rng = np.random.default_rng(2)
    w = torch.tensor(rng.normal(size=(3, 2)), requires_grad=True)
    x = torch.tensor(rng.normal(size=(4, 3)), requires_grad=True)
    assert f(w, x).dtype == torch.float64
    assert torch.autograd.gradcheck(f, (w, x))


def test_output_cast_to_the_first_real_input_dtype(x64):
    seen = []

    def f(x, y):
        seen.append((x.dtype, y.dtype))
        return jnp.sum(x.astype(jnp.float32) * y)

    x = torch.tensor([1.0, 2.0], dtype=torch.float64, requires_grad=True)
    y = torch.tensor([3.0, 4.0], dtype=torch.float32, requires_grad=True)
    out = L.jax_circuit_torch_autograd(f, jit=False)(x, y)
    assert out.dtype == torch.float64 and seen[0] == (jnp.float64, jnp.float32)
    out.backward()
    assert x.grad.dtype == torch.float64 and y.grad.dtype == torch.float32
    torch.testing.assert_close(x.grad, y.detach().double())
    torch.testing.assert_close(y.grad, x.detach().float())


def test_jax_array_arguments_pass_through():
    w = torch.ones(3, requires_grad=True)
    out = L.jax_circuit_torch_autograd(lambda w, a: jnp.sum(w * a))(w, jnp.arange(3.0))
    out.backward()
    torch.testing.assert_close(w.grad, torch.arange(3.0))


def test_arguments_on_two_devices_meet_on_the_majority():
    # The census needs two JAX devices: XLA makes them on the host when asked.
    lines = run_python("""
        import warnings
        import jax, jax.numpy as jnp, torch
        from pytorvane.qnn.vqc.tn.torch import jax_link as L
        cpu1 = jax.devices("cpu")[1]
        f = L.jax_circuit_torch_autograd(lambda w, a, b: jnp.sum(w * a * b))
        # A tensor the bridge imports over its memory (a small one goes as a copy, which follows the others).
        n = L.SMALL_ARGUMENT_BYTES // 4 + 1
        w = torch.ones(n, requires_grad=True)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out = f(w, jax.device_put(jnp.full(n, 2.0), cpu1), jax.device_put(jnp.full(n, 3.0), cpu1))
        out.backward()
        print(len(caught))
        print(caught[0].message)
        print(w.grad[:2].tolist(), w.grad.device)
        """, env={"XLA_FLAGS": "--xla_force_host_platform_device_count=2"}).splitlines()
    assert lines[0] == "1"
    assert lines[1] == ("JAX arrays are on 2 different devices ({CpuDevice(id=0): 1, CpuDevice(id=1): 2}); "
                        "normalising to cpu:1.  Use torch tensors on a single device for best performance.")
    assert lines[2] == "[6.0, 6.0] cpu"


def test_torch_backend_goes_through_the_bridge(monkeypatch):
    from pytorvane.torch import TorchNativeBackend

    a = jnp.arange(3.0)
    assert TorchNativeBackend.from_jax(a).data_ptr() == a.unsafe_buffer_pointer()
    f = TorchNativeBackend.jax_circuit_autograd(layer)
    w = torch.ones(2, 2, requires_grad=True)
    f(w, torch.ones(3, 2)).backward()
    assert w.grad is not None
