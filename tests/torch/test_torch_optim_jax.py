"""The torch backend's optimizer steps (against the native backend's and
torch.optim's) and its exchange with JAX (against jax.grad)."""

import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import pytorvane.optim as optim  # noqa: E402
from helpers import snapshot  # noqa: E402
import pytorvane.tensor as T  # noqa: E402
from pytorvane import backends  # noqa: E402
from pytorvane.torch import TorchNativeBackend  # noqa: E402


@pytest.fixture
def torch_active():
    backends.set_backend("torch")
    yield TorchNativeBackend
    backends.set_backend("pytorvane")


def _numbers(dtype, steps=4, seed=3):
    rng = np.random.default_rng(seed)
    p0 = rng.normal(size=(3, 5)).astype(dtype)
    grads = [rng.normal(size=(3, 5)).astype(dtype) for _ in range(steps)]
    grads[1][0, :] = 0  # zero gradients: Adamax's |g| + eps floor, Adagrad's first zero rows
    return p0, grads


# (pytorvane optimizer, its arguments, torch.optim equivalent or None)
CASES = [
    ("Adam", dict(lr=0.05), lambda p: torch.optim.Adam(p, lr=0.05)),
    ("Adam", dict(lr=0.05, beta1=0.8, beta2=0.9, epsilon=1e-6, weight_decay=0.1),
     lambda p: torch.optim.Adam(p, lr=0.05, betas=(0.8, 0.9), eps=1e-6, weight_decay=0.1)),
    ("Adam", dict(lr=0.05, weight_decay=0.1, amsgrad=True),
     lambda p: torch.optim.Adam(p, lr=0.05, weight_decay=0.1, amsgrad=True)),
    ("AdamW", dict(lr=0.05), lambda p: torch.optim.AdamW(p, lr=0.05, weight_decay=0.01)),
    ("AdamW", dict(lr=0.05, weight_decay=0.2, amsgrad=True),
     lambda p: torch.optim.AdamW(p, lr=0.05, weight_decay=0.2, amsgrad=True)),
    ("Adamax", dict(lr=0.05, beta1=0.8, beta2=0.95), lambda p: torch.optim.Adamax(p, lr=0.05, betas=(0.8, 0.95))),
    ("RMSProp", dict(lr=0.02, beta=0.9), lambda p: torch.optim.RMSprop(p, lr=0.02, alpha=0.9, eps=1e-8)),
    ("Adadelta", dict(lr=0.5, beta=0.9, epsilon=1e-6), lambda p: torch.optim.Adadelta(p, lr=0.5, rho=0.9, eps=1e-6)),
    ("Adagrad", dict(lr=0.1), lambda p: torch.optim.Adagrad(p, lr=0.1, eps=1e-8)),
    ("SGD", dict(lr=0.1), lambda p: torch.optim.SGD(p, lr=0.1)),
    ("SGD", dict(lr=0.1, momentum=0.9), lambda p: torch.optim.SGD(p, lr=0.1, momentum=0.9)),
    ("SGD", dict(lr=0.1, momentum=0.9, nesterov=True), lambda p: torch.optim.SGD(p, lr=0.1, momentum=0.9,
                                                                                  nesterov=True)),
]
CASE_IDS = [f"{name}-{'-'.join(f'{k}={v}' for k, v in kw.items())}" for name, kw, _ in CASES]
TOL = {np.float32: dict(rtol=2e-5, atol=2e-6), np.float64: dict(rtol=1e-12, atol=1e-13)}


def _train_qtensor(backend, name, kwargs, p0, grads):
    """Final parameter and the optimizer after one step per gradient, on a
    QTensor parameter whose gradient comes from autograd."""
    backends.set_backend(backend)
    try:
        p = T.QTensor(p0.copy(), requires_grad=True)
        opt = getattr(optim, name)([p], **kwargs)
        for g in grads:
            (p * T.QTensor(g)).sum().backward()
            opt.step()
            opt.zero_grad()
        return np.array(p.to_numpy()), opt
    finally:
        backends.set_backend("pytorvane")


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name,kwargs,reference", CASES, ids=CASE_IDS)
def test_steps_match_the_native_backend(name, kwargs, reference, dtype):
    p0, grads = _numbers(dtype)
    native, _ = _train_qtensor("pytorvane", name, kwargs, p0, grads)
    on_torch, opt = _train_qtensor("torch", name, kwargs, p0, grads)
    assert on_torch.dtype == dtype and not np.allclose(on_torch, p0)
    np.testing.assert_allclose(on_torch, native, **TOL[dtype])
    (state,) = opt.state.values()
    assert state["step"] == (0 if name == "SGD" else len(grads))
    assert all(isinstance(v, torch.Tensor) for k, v in state.items() if k != "step")


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("name,kwargs,reference", CASES, ids=CASE_IDS)
def test_steps_on_raw_torch_tensors_match_torch_optim(torch_active, name, kwargs, reference, dtype):
    # The torch-flavour layers hand the optimizer raw torch tensors.
    p0, grads = _numbers(np.float64)
    ours = torch.tensor(p0, dtype=dtype, requires_grad=True)
    theirs = ours.detach().clone().requires_grad_(True)
    opt, ref = getattr(optim, name)([ours], **kwargs), reference([theirs])
    stored = []
    for g in grads:
        g = torch.tensor(g, dtype=dtype)
        ours.grad, theirs.grad = g.clone(), g.clone()
        opt.step()
        ref.step()
        stored.append(ours.grad)
    tol = dict(rtol=1e-5, atol=1e-6) if dtype == torch.float32 else dict(rtol=1e-12, atol=1e-13)
    torch.testing.assert_close(ours.detach(), theirs.detach(), **tol)
    assert ours.grad is stored[-1] and torch.equal(ours.grad, torch.tensor(grads[-1], dtype=dtype))
    assert ours.requires_grad and ours.grad_fn is None


def test_state_persists_and_is_updated_in_place(torch_active):
    p = torch.tensor([1.0, -2.0], requires_grad=True)
    frozen = torch.tensor([3.0], requires_grad=True)  # never gets a gradient
    opt = optim.Adam([p, frozen, "not a tensor"], lr=0.1, amsgrad=True)
    p.grad = torch.tensor([0.5, 0.5])
    opt.step()
    state = opt.state[p]
    ms, vs, mx, storage = state["ms"], state["vs"], state["max_vcaps"], p.data_ptr()
    opt.step()
    assert state["step"] == 2 and frozen not in opt.state
    assert state["ms"] is ms and state["vs"] is vs and state["max_vcaps"] is mx and p.data_ptr() == storage
    assert torch.equal(frozen.detach(), torch.tensor([3.0])) and frozen.grad is None
    torch.testing.assert_close(ms, torch.full((2,), 0.5 * (1 - 0.9 ** 2)))


def test_adam_and_adamw_take_weight_decay_at_their_own_positions(torch_active):
    # adam: ..., weight_decay, lr, ...; adamw: ..., epsilon, weight_decay, amsgrad
    def run(op, *hyper):
        p = torch.tensor([1.0], requires_grad=True)
        p.grad = torch.tensor([0.0])
        opt = optim.Adam([p])
        lists = [[] for _ in range(6)]
        TorchNativeBackend.adam_init_params(opt, opt.param_groups[0], *lists)
        getattr(TorchNativeBackend, op)(*lists, *hyper)
        return p.item()

    # A zero gradient: only the decay moves the parameter.
    assert run("adamw", 0.1, 0.9, 0.999, 1e-8, 0.5, False) == pytest.approx(1 - 0.1 * 0.5)
    # Adam's L2 penalty makes the gradient 0.5: one Adam step moves by lr.
    assert run("adam", 0.5, 0.1, 0.9, 0.999, 1e-8, False) == pytest.approx(1 - 0.1, rel=1e-6)


@pytest.mark.parametrize("grad,error,message", [
    (torch.zeros(3), ValueError, "the gradient of parameter 1 of the group has shape [3], the parameter [2]"),
    (torch.zeros(2, dtype=torch.float64), TypeError,
     "the gradient of parameter 1 of the group has dtype float64, the parameter float32"),
])
def test_a_refused_gradient_changes_nothing(torch_active, grad, error, message):
    good = torch.tensor([1.0, 2.0], requires_grad=True)
    bad = torch.tensor([1.0, 2.0], requires_grad=True)
    good.grad = torch.ones(2)
    bad.grad = torch.zeros(2)
    bad.grad.data = grad  # bypasses torch's own check, as a foreign gradient would
    opt = optim.Adam([good, bad], lr=0.1)
    with pytest.raises(error) as info:
        opt.step()
    assert str(info.value) == message
    assert len(opt.state) == 0 and torch.equal(good.detach(), torch.tensor([1.0, 2.0]))


def test_amsgrad_switched_on_without_the_groups_running_maxima_raises(torch_active):
    p = torch.tensor([1.0], requires_grad=True)
    p.grad = torch.tensor([1.0])
    opt = optim.Adam([p], amsgrad=False)
    opt.amsgrad = True  # the group's "amsgrad" is still off
    with pytest.raises(ValueError, match='"max_vcaps"'):
        opt.step()
    assert p.item() == 1.0


@pytest.mark.parametrize("op,nargs", [("adam", 12), ("sgd", 6), ("rmsprop_init_params", 6)])
def test_wrong_argument_count(torch_active, op, nargs):
    with pytest.raises(TypeError, match=f"{op}.* {nargs} positional argument"):
        getattr(TorchNativeBackend, op)(*[[]] * (nargs + 1))


def test_update_without_preparation_refuses_step_zero(torch_active):
    p = torch.tensor([1.0])
    with pytest.raises(ValueError, match="step must be >= 1, got 0"):
        TorchNativeBackend.adamax([p], [p], [p.clone()], [p.clone()], [0], 0.1, 0.9, 0.99, 1e-8)
    assert p.item() == 1.0


# ---- JAX exchange ----------------------------------------------------------------------


jax = pytest.importorskip("jax")
jnp = jax.numpy


def test_convert_to_jax():
    a = jnp.arange(3.0)
    assert TorchNativeBackend.convert_to_jax(a) is a
    n = np.arange(6.0).reshape(2, 3)
    out = TorchNativeBackend.convert_to_jax(n)
    assert isinstance(out, jax.Array) and out.shape == (2, 3) and np.array_equal(np.asarray(out), n)
    t = torch.tensor([1.5, -2.0], requires_grad=True)
    y = t * 2
    out = TorchNativeBackend.convert_to_jax(y)
    assert isinstance(out, jax.Array) and np.array_equal(np.asarray(out), [3.0, -4.0])
    assert y.grad_fn is not None and t.grad is None
    for other in (1.5, [1, 2], T.QTensor([1.0])):
        assert TorchNativeBackend.convert_to_jax(other) is other


def test_convert_to_jax_without_torch(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)  # import torch now raises ImportError
    with pytest.raises(ImportError, match="^torch is not installed. Install it with: pip install torch$"):
        TorchNativeBackend.convert_to_jax(1.5)
    n = np.ones(2)
    assert isinstance(TorchNativeBackend.convert_to_jax(n), jax.Array)


def test_convert_to_jax_of_tensors_numpy_cannot_share():
    # Conjugate views refuse numpy(): one element goes through item(), more
    # through jnp.asarray.
    one = torch.tensor([1 + 2j]).conj()
    out = TorchNativeBackend.convert_to_jax(one)
    assert out.shape == () and complex(out) == 1 - 2j
    many = torch.tensor([1 + 2j, 3 - 1j]).conj()
    try:
        out = TorchNativeBackend.convert_to_jax(many)
    except Exception as error:  # jnp.asarray's own failure propagates
        assert not isinstance(error, AssertionError)
    else:
        np.testing.assert_allclose(np.asarray(out), [1 - 2j, 3 + 1j])


@pytest.mark.parametrize("value,expected", [
    (jnp.array([1.0, 2.0]), torch.tensor([1.0, 2.0])),
    (np.array([[1, 2]], dtype=np.int64), torch.tensor([[1, 2]])),
    (2.5, torch.tensor(2.5)),
    (3, torch.tensor(3)),
])
def test_from_jax(value, expected):
    out = TorchNativeBackend.from_jax(value)
    assert type(out) is torch.Tensor and torch.equal(out, expected.to(out.dtype)) and out.dtype == expected.dtype


@pytest.mark.parametrize("value", ["x", [1.0]])
def test_from_jax_refuses_other_values(value):
    with pytest.raises(TypeError, match="Cannot convert .* to torch.Tensor"):
        TorchNativeBackend.from_jax(value)


def _energy(x, w):
    return jnp.sum(jnp.sin(x * w) ** 2) + jnp.prod(jnp.cos(w))


@pytest.mark.parametrize("jit", [True, False])
def test_circuit_gradients_match_jax_grad(jit):
    x0, w0 = np.array([0.3, -1.2, 0.7], np.float32), np.array([1.1, 0.4, -0.5], np.float32)
    f = TorchNativeBackend.jax_circuit_autograd(_energy, jit=jit)
    x = torch.tensor(x0, requires_grad=True)
    w = torch.tensor(w0, requires_grad=True)
    out = f(x, w)
    assert isinstance(out, torch.Tensor) and out.shape == ()
    (out * 3).backward()
    gx, gw = jax.grad(_energy, argnums=(0, 1))(x0, w0)
    np.testing.assert_allclose(out.item(), float(_energy(x0, w0)), rtol=1e-6)
    np.testing.assert_allclose(x.grad.numpy(), 3 * np.asarray(gx), rtol=1e-5)
    np.testing.assert_allclose(w.grad.numpy(), 3 * np.asarray(gw), rtol=1e-5)


def test_circuit_in_double_precision_against_finite_differences():
    with jax.enable_x64(True):
        f = TorchNativeBackend.jax_circuit_autograd(_energy)
        x = torch.tensor([0.3, -1.2, 0.7], dtype=torch.float64, requires_grad=True)
        w = torch.tensor([1.1, 0.4, -0.5], dtype=torch.float64)
        assert f(x, w).dtype == torch.float64
        assert torch.autograd.gradcheck(lambda x: f(x, w), (x,))


def test_batched_circuit_with_several_outputs():
    def pair(x, w):
        return {"sum": jnp.sum(x * w), "sq": x ** 2}

    f = TorchNativeBackend.jax_circuit_autograd(pair, vmap_in_axes=(0, None))
    x = torch.randn(4, 3, requires_grad=True)
    w = torch.randn(3, requires_grad=True)
    out = f(x, w)
    assert out["sum"].shape == (4,) and out["sq"].shape == (4, 3)
    (out["sum"].sum() + out["sq"].sum()).backward()
    torch.testing.assert_close(x.grad, w.detach().expand(4, 3) + 2 * x.detach())
    torch.testing.assert_close(w.grad, x.detach().sum(0))


def test_circuit_on_complex_inputs_follows_torch_gradients():
    def norm(z, theta):
        return jnp.sum(jnp.abs(jnp.exp(1j * theta) * z + z ** 2) ** 2)

    def norm_torch(z, theta):
        return (torch.exp(1j * theta) * z + z ** 2).abs().pow(2).sum()

    z0 = torch.tensor([0.3 + 0.1j, -0.5 + 0.7j], dtype=torch.complex64)
    t0 = torch.tensor([0.4, -1.0])
    grads = []
    for fn in (TorchNativeBackend.jax_circuit_autograd(norm), norm_torch):
        z, t = z0.clone().requires_grad_(True), t0.clone().requires_grad_(True)
        fn(z, t).backward()
        grads.append((z.grad, t.grad))
    torch.testing.assert_close(grads[0][0], grads[1][0])
    torch.testing.assert_close(grads[0][1], grads[1][1])


def test_circuit_hands_its_options_to_the_bridge(monkeypatch):
    seen = []
    from pytorvane.qnn.vqc.tn.torch import jax_link

    monkeypatch.setattr(jax_link, "jax_circuit_torch_autograd", lambda fun, **options: seen.append(options))
    TorchNativeBackend.jax_circuit_autograd(_energy)
    TorchNativeBackend.jax_circuit_autograd(_energy, False, False, 1)
    assert seen == [dict(jit=True, vmap=True, vmap_in_axes=None), dict(jit=False, vmap=False, vmap_in_axes=1)]


def test_circuit_refuses_vmap_off_without_axes():
    with pytest.raises(ValueError, match="vmap=False is not supported"):
        TorchNativeBackend.jax_circuit_autograd(_energy, vmap=False)
    f = TorchNativeBackend.jax_circuit_autograd(lambda x: x * 2, vmap=False, vmap_in_axes=0)
    torch.testing.assert_close(f(torch.ones(2, 2)), torch.full((2, 2), 2.0))


def test_a_float64_state_loads_into_float32_parameters_as_their_dtype(torch_active):
    wide = torch.tensor([1.0, -2.0], dtype=torch.float64, requires_grad=True)
    opt = optim.Adam([wide], lr=0.1, amsgrad=True)
    for g in ([0.5, -0.5], [0.25, 1.0]):
        wide.grad = torch.tensor(g, dtype=torch.float64)
        opt.step()
    narrow = wide.detach().float().requires_grad_()
    resumed = optim.Adam([narrow])
    resumed.load_state_dict(opt.state_dict())
    state = resumed.state[narrow]
    assert {state[k].dtype for k in ("ms", "vs", "max_vcaps")} == {torch.float32} and state["step"] == 2
    assert state["ms"] is not opt.state[wide]["ms"]
    wide.grad, narrow.grad = torch.tensor([1.0, 1.0], dtype=torch.float64), torch.ones(2)
    opt.step()
    resumed.step()
    torch.testing.assert_close(narrow.detach(), wide.detach().float())
    bad = opt.state_dict()
    bad["state"][0]["ms"] = bad["state"][0]["ms"].to(torch.complex64)
    with pytest.raises(ValueError, match="'ms' of dtype complex64"):
        resumed.load_state_dict(bad)


@pytest.mark.parametrize("change,match", [
    (lambda entry: entry.pop("vs"), "the state of parameter 0 has no 'vs'"),
    (lambda entry: entry.update(ms=entry["ms"].tolist()), "parameter 0 holds 'ms' as list, not as a tensor"),
], ids=["missing", "list"])
def test_a_state_entry_the_updates_could_not_read_is_refused_and_changes_nothing(torch_active, change, match):
    source = torch.tensor([1.0, -1.0], requires_grad=True)
    source.grad = torch.tensor([0.5, 0.5])
    saved = optim.Adam([source], lr=0.1)
    saved.step()
    bad = saved.state_dict()
    change(bad["state"][0])
    p = torch.tensor([2.0, 2.0], requires_grad=True)
    p.grad = torch.tensor([1.0, 1.0])
    opt = optim.Adam([p])
    opt.step()
    before = snapshot(vars(opt))  # the parameter, its step count and moments
    with pytest.raises(ValueError, match=match):
        opt.load_state_dict(bad)
    assert snapshot(vars(opt)) == before
    opt.step()


def test_a_later_groups_setting_refuses_the_step_before_any_group_moves(torch_active):
    a, b = torch.ones(2, requires_grad=True), torch.ones(2, requires_grad=True)
    a.grad, b.grad = torch.ones(2), torch.ones(2)
    opt = optim.AdamW([{"params": [a]}, {"params": [b], "lr": "0.1"}])
    with pytest.raises(TypeError, match="parameter group 1: 'lr' must be a real number, got str"):
        opt.step()
    assert torch.equal(a.detach(), torch.ones(2)) and len(opt.state) == 0


@pytest.mark.parametrize("inside", ["step", "load"])
def test_state_made_under_inference_mode_takes_the_later_updates(torch_active, inside):
    source = torch.tensor([1.0, -1.0], requires_grad=True)
    source.grad = torch.tensor([0.5, 0.5])
    saved_opt = optim.Adam([source], lr=0.1)
    saved_opt.step()
    p = torch.tensor([1.0, -1.0], requires_grad=True)
    p.grad = torch.tensor([0.5, 0.5])
    opt = optim.Adam([p], lr=0.1)
    with torch.inference_mode():
        opt.step() if inside == "step" else opt.load_state_dict(saved_opt.state_dict())
    if inside == "load":
        p.data.copy_(source.detach())
    opt.step()
    saved_opt.step()
    assert opt.state[p]["step"] == 2
    torch.testing.assert_close(p.detach(), source.detach())
