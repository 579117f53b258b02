"""torch.func transforms over functions that run a torch-flavour circuit: each
equals what ordinary autograd gives on the same circuit, deferred or applied
gate by gate; ordinary autograd of second order agrees with finite
differences; fixed gates keep no state for the backward."""

from functools import partial

import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.dtype import kcomplex64, kcomplex128  # noqa: E402
from pytorvane.nn.torch import TorchModule  # noqa: E402
from pytorvane.qnn.vqc import MeasureAll  # noqa: E402
from pytorvane.qnn.vqc.sv.torch import CNOT, CRX, CRY, RING_CNOT, RX, RY, RZ, Hadamard  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine  # noqa: E402

from .dense_circuit import apply, gate_matrix  # noqa: E402

N = 3
MEASURE = MeasureAll(obs={"Z0": 1.0, "X1 Y2": 0.5, "Z2": -0.3})
# (gate class, wires, angle source): a per-row upload ("data", wire), a one-angle gate ("angle", column)
# (the rotation kernels' own path), or a fixed gate (None)
LAYER = [(RY, [0], ("data", 0)), (RY, [1], ("data", 1)), (RY, [2], ("data", 2)), (RX, [0], ("angle", 0)),
         (RZ, [1], ("angle", 1)), (CNOT, [0, 1], None), (CRY, [1, 2], ("angle", 2)), (Hadamard, [2], None),
         (RING_CNOT, [0, 1, 2], None), (CRX, [2, 0], ("angle", 3)), (CNOT, [2, 1], None)]


def _gates():
    return [(cls(wires=wires), source) for cls, wires, source in LAYER]


def _weighted_z(qm):
    """The per-row sum of distinct weights times <Z_w>, in torch's own operators."""
    probs = (qm.states.abs() ** 2).reshape(qm.batch_size, -1)
    index = torch.arange(2**N)
    signs = torch.stack([1 - 2 * ((index >> (N - 1 - w)) & 1) for w in range(N)], -1).to(probs.dtype)
    return probs @ signs @ torch.linspace(1.0, -0.5, N, dtype=probs.dtype)


def _circuit(gates, defer, dtype, readout=MEASURE):
    """The per-row ``readout`` [B] of ``gates`` as a function of the angles [1, 4] and the uploads [B, N]."""
    def run(angles, data):
        qm = QEngine(N, dtype=dtype)
        qm.set_defer_gates(defer)
        qm.reset_states(data.shape[0])
        for gate, source in gates:
            if source is None:
                gate(q_machine=qm)
            else:
                kind, column = source
                gate(params=(data if kind == "data" else angles)[:, [column]], q_machine=qm)
        return readout(q_machine=qm).reshape(-1) if readout is MEASURE else readout(qm)
    return run


def _inputs(batch):
    angles = torch.tensor([[0.4, -1.1, 0.9, 2.2]])
    data = torch.linspace(-1.3, 1.7, batch * N).reshape(batch, N)
    return angles, data


def _jacobians(f, angles, data):
    """d f / d angles [B, 1, 4] and d f / d data [B, B, N] by ordinary autograd, one row at a time."""
    a, x = angles.clone().requires_grad_(True), data.clone().requires_grad_(True)
    out = f(a, x)
    rows = [torch.autograd.grad(out[i], (a, x), retain_graph=True) for i in range(out.shape[0])]
    return torch.stack([r[0] for r in rows]), torch.stack([r[1] for r in rows])


def _by_transform(name, f, angles, data):
    """(the transform's result, the same from the ordinary autograd Jacobians) of f at (angles, data)."""
    ja, jx = _jacobians(f, angles, data)
    v = torch.linspace(0.5, -1.0, data.shape[0])
    ta, tx = torch.full_like(angles, 0.3), torch.linspace(-0.2, 0.4, data.numel()).reshape(data.shape)
    if name == "grad":
        got = torch.func.grad(lambda a, x: f(a, x).sum(), argnums=(0, 1))(angles, data)
        return got, (ja.sum(0), jx.sum(0))
    if name == "vjp":
        _, pullback = torch.func.vjp(f, angles, data)
        return pullback(v), (torch.einsum("b,b...->...", v, ja), torch.einsum("b,b...->...", v, jx))
    if name in ("jacrev", "jacfwd"):
        return getattr(torch.func, name)(f, argnums=(0, 1))(angles, data), (ja, jx)
    if name == "jvp":
        _, tangent = torch.func.jvp(f, (angles, data), (ta, tx))
        return tangent, (ja * ta).sum((1, 2)) + (jx * tx).sum((1, 2))
    assert name == "vmap"
    sets = torch.stack([angles + 0.25 * k for k in range(3)])
    return torch.func.vmap(f, in_dims=(0, None))(sets, data), torch.stack([f(a, data) for a in sets])


TRANSFORMS = ["grad", "vjp", "jacrev", "jacfwd", "jvp", "vmap"]
DTYPES = {"c64": (kcomplex64, 1e-5), "c128": (kcomplex128, 1e-7)}


@pytest.mark.parametrize("batch", [1, 3])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("defer", [True, False], ids=["deferred", "eager"])
@pytest.mark.parametrize("name", TRANSFORMS)
def test_a_transform_of_a_circuit_equals_ordinary_autograd(name, defer, dtype, batch):
    dtype, atol = DTYPES[dtype]
    got, expected = _by_transform(name, _circuit(_gates(), defer, dtype), *_inputs(batch))
    got, expected = (got, expected) if isinstance(got, tuple) else ((got,), (expected,))
    for g, e in zip(got, expected):
        assert g.shape == e.shape
        torch.testing.assert_close(g, e.to(g.dtype), rtol=1e-4, atol=atol)


class _Model(TorchModule):
    """Trainable one-angle gates (the rotation kernels' own path) after per-row uploads."""

    def __init__(self, defer):
        super().__init__()
        self.qm = QEngine(N)
        self.qm.set_defer_gates(defer)
        self.trained = torch.nn.ModuleList([
            RX(has_params=True, trainable=True, init_params=0.3, wires=0),
            CRX(has_params=True, trainable=True, init_params=1.1, wires=[1, 2]),
            RZ(has_params=True, trainable=True, init_params=-0.6, wires=2)])
        self.fixed = [CNOT(wires=[0, 1]), Hadamard(wires=[2]), CNOT(wires=[2, 0])]

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for w in range(N):
            RY(wires=[w])(params=x[:, [w]], q_machine=self.qm)
        for gate in [*self.trained, *self.fixed]:
            gate(q_machine=self.qm)
        return MEASURE(q_machine=self.qm).reshape(-1)


@pytest.mark.parametrize("defer", [True, False], ids=["deferred", "eager"])
def test_a_module_called_functionally_gives_its_gradients_and_per_row_gradients(defer):
    model = _Model(defer)
    x = _inputs(3)[1]
    params = {name: p.detach() for name, p in model.named_parameters()}

    def loss(p, x):
        return torch.func.functional_call(model, p, (x,)).sum()

    grads = torch.func.grad(loss)(params, x)
    per_row = torch.func.vmap(torch.func.grad(loss), in_dims=(None, 0))(params, x[:, None])
    for rows, expected in [(slice(None), grads), *[(slice(i, i + 1), {k: v[i] for k, v in per_row.items()})
                                                   for i in range(3)]]:
        model.zero_grad()
        model(x[rows]).sum().backward()
        for name, p in model.named_parameters():
            torch.testing.assert_close(expected[name], p.grad, rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("defer", [True, False], ids=["deferred", "eager"])
def test_gradients_and_second_derivatives_match_finite_differences(defer, dtype):
    # The ordinary gradient against differences of the circuit; the transforms' Hessian, and the ordinary
    # one of the gates (a backward building a graph of its own), against differences of that gradient.
    dtype = DTYPES[dtype][0]
    angles, data = _inputs(2)
    eps = 1e-2
    steps = torch.eye(4).reshape(4, 1, 4) * eps

    def grad(f, a):
        a = a.clone().requires_grad_(True)
        return torch.autograd.grad(f(a, data).sum(), a, create_graph=True)[0]

    def differences(fn):
        return torch.stack([(fn(angles + s) - fn(angles - s)).reshape(-1) / (2 * eps) for s in steps])

    f = _circuit(_gates(), defer, dtype)
    fd_grad = differences(lambda a: f(a, data).sum()).reshape(1, 4)
    torch.testing.assert_close(grad(f, angles).detach(), fd_grad.to(angles.dtype), rtol=0, atol=2e-3)
    hessian = torch.func.hessian(lambda a: f(a, data).sum())(angles).reshape(4, 4)
    torch.testing.assert_close(hessian, differences(lambda a: grad(f, a).detach()), rtol=0, atol=2e-3)

    # the ordinary Hessian, with and without the fused ring and the measurement's one-call Pauli sums
    plain = _circuit([(g, s) for g, s in _gates() if not isinstance(g, RING_CNOT)], defer, dtype, _weighted_z)
    for circuit in (f, plain):
        a = angles.clone().requires_grad_(True)
        g = grad(circuit, a)
        ordinary = torch.stack([torch.autograd.grad(g[0, k], a, retain_graph=True)[0].reshape(4) for k in range(4)])
        torch.testing.assert_close(ordinary, differences(lambda a: grad(circuit, a).detach()), rtol=0, atol=2e-3)


@pytest.mark.parametrize("gate, wires, dagger", [("RZ", [0], True), ("RY", [0], True), ("PhaseShift", [0], False),
                                                 ("MultiRZ", [0, 2, 5], False), ("CRZ", [1, 0], True)])
def test_complex64_transform_gradients_are_as_accurate_as_backward_on_a_large_state(gate, wires, dagger):
    # A gate the rotation kernels do not take runs as a matrix in torch's operators under a transform;
    # the matrix's gradient sums over all 2^12 amplitudes, which must not drift beyond what .backward()
    # (the core's kernels) gives in the same precision.
    import pytorvane.qnn.vqc.sv.torch as gates

    n = 12

    def expectation(dtype, t):
        qm = QEngine(n, dtype=dtype)
        qm.reset_states(1)
        for w in range(n):
            Hadamard(wires=w)(q_machine=qm)
            RZ(wires=w)(params=torch.tensor([[0.3 + 0.1 * w]]), q_machine=qm)
        getattr(gates, gate)(wires=wires, use_dagger=dagger)(params=t.reshape(1, 1), q_machine=qm)
        return MeasureAll(obs={"X0": 1.0, "Y1": 0.5})(q_machine=qm).reshape(())

    t = torch.tensor(-0.69)
    exact = torch.func.grad(partial(expectation, kcomplex128))(t)
    leaf = t.clone().requires_grad_(True)
    expectation(kcomplex64, leaf).backward()
    tolerance = 4 * max(float((leaf.grad - exact).abs()), float(torch.finfo(torch.float32).eps * exact.abs()))
    by_grad = torch.func.grad(partial(expectation, kcomplex64))(t)
    by_vmap = torch.func.vmap(torch.func.grad(partial(expectation, kcomplex64)))(torch.stack([t, t]))
    assert float((by_grad - exact).abs()) <= tolerance
    assert float((by_vmap - exact).abs().max()) <= tolerance


@pytest.mark.parametrize("defer", [True, False], ids=["deferred", "eager"])
def test_gates_called_under_a_transform_serve_later_calls_as_before(defer):
    # What a gate compiles under a transform (its route, a fixed matrix) is wrapped for that transform
    # alone: later calls, plain or under another transform, must not see it.
    backends.set_backend("pytorvane-ad")
    backends.set_backend("torch")  # a backend anew: no fixed matrix made yet
    gates = _gates()
    f = _circuit(gates, defer, kcomplex128)
    angles, data = _inputs(2)
    hessian = torch.func.hessian(lambda a: f(a, data).sum())(angles)
    fresh = _circuit(_gates(), defer, kcomplex128)
    torch.testing.assert_close(f(angles, data), fresh(angles, data), rtol=0, atol=0)
    torch.testing.assert_close(torch.func.hessian(lambda a: f(a, data).sum())(angles), hessian, rtol=0, atol=1e-12)
    torch.testing.assert_close(torch.func.grad(lambda a: f(a, data).sum())(angles),
                               torch.func.grad(lambda a: fresh(a, data).sum())(angles), rtol=0, atol=1e-12)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128], ids=["c64", "c128"])
@pytest.mark.parametrize("cls, wires, reference", [
    (CNOT, [0, 1], [("cnot", [0, 1])]),
    (RING_CNOT, [0, 1, 2], [("cnot", [0, 1]), ("cnot", [1, 2]), ("cnot", [2, 0])]),
    (Hadamard, [1], [("h", [1])]),
], ids=["cnot", "ring", "hadamard"])
def test_fixed_gates_keep_no_state_for_the_backward(cls, wires, reference, dtype):
    qm = QEngine(N, dtype=dtype)
    qm.set_defer_gates(False)
    qm.reset_states(2)
    start = torch.linspace(0.2, 1.9, 2 * 2**N).reshape([2] + [2] * N).to(qm.states.dtype).requires_grad_(True)
    qm.states = start * 1
    shapes = []

    def pack(t):
        shapes.append(t.shape)
        return t

    with torch.autograd.graph.saved_tensors_hooks(pack, lambda t: t):
        for _ in range(4):
            cls(wires=wires)(q_machine=qm)
        out = qm.states
    assert start.shape not in shapes
    weights = torch.linspace(1.0, -0.5, 2 * 2**N).reshape(out.shape)
    (out.abs() ** 2 * weights).sum().backward()

    s = start.detach().to(torch.complex128).requires_grad_(True)
    ref = s
    for _ in range(4):
        for kind, w in reference:
            ref = apply(ref, gate_matrix(kind), w)
    (ref.abs() ** 2 * weights.double()).sum().backward()
    torch.testing.assert_close(start.grad, s.grad.to(start.dtype), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("defer", [True, False], ids=["deferred", "eager"])
def test_gates_under_controls_outside_their_matrix_take_transforms_and_second_derivatives(defer):
    # Above six wires these gates run as a one-wire block under controls, which a transform and a
    # second derivative take in torch's operators.
    from pytorvane.qnn.vqc.sv.torch import ControlledPhaseShift, MultiControlledX, MultiRZ

    n = 8
    measure = MeasureAll(obs={"Z0 Z7": 1.0, "X3": 0.5, "Y5 Z2": -0.4})

    def f(a):
        qm = QEngine(n, dtype=kcomplex128)
        qm.set_defer_gates(defer)
        qm.reset_states(1)
        for w in range(n):
            Hadamard(wires=w)(q_machine=qm)
        RY(wires=3)(params=a[:, [0]], q_machine=qm)
        MultiRZ(wires=list(range(n)))(params=a[:, [1]], q_machine=qm)
        ControlledPhaseShift(wires=list(range(n))[::-1])(params=a[:, [2]], q_machine=qm)
        MultiControlledX(wires=list(range(n)), control_values=[1, 0, 1, 1, 0, 1, 1])(q_machine=qm)
        RX(wires=3)(params=a[:, [3]], q_machine=qm)
        RING_CNOT(wires=list(range(n)))(q_machine=qm)
        RY(wires=5)(params=a[:, [0]], q_machine=qm)
        return measure(q_machine=qm).reshape(())

    def grad(a):
        a = a.clone().requires_grad_(True)
        return torch.autograd.grad(f(a), a, create_graph=True)[0], a

    angles = torch.tensor([[0.4, 1.1, -0.9, 0.3]], dtype=torch.float64)
    steps = torch.eye(4, dtype=torch.float64).reshape(4, 1, 4) * 1e-5
    g, a = grad(angles)
    torch.testing.assert_close(torch.func.grad(f)(angles), g.detach(), rtol=0, atol=1e-12)
    ordinary = torch.stack([torch.autograd.grad(g[0, k], a, retain_graph=True)[0].reshape(4) for k in range(4)])
    differences = torch.stack([(grad(angles + s)[0] - grad(angles - s)[0]).detach().reshape(4) / 2e-5
                               for s in steps])
    torch.testing.assert_close(ordinary, differences, rtol=0, atol=1e-7)


def _one_gate_circuit(cls, wires, n, dtype, dagger):
    """The measured value of ``cls`` on ``wires`` (angles [1, k]) after fixed rotations of every wire of a
    two-row state that no transform maps: a gate's mapped angles meet an unmapped state."""
    measure = MeasureAll(obs={"Z0 X1": 1.0, "Y2 Z3": 0.5, f"Y{n - 1} X0": -0.3, "Z3": 0.4})

    def f(a):
        qm = QEngine(n, dtype=dtype)
        qm.reset_states(2)
        for w in range(n):
            RY(wires=w)(params=torch.tensor([[0.5 + 0.35 * w]], dtype=a.dtype), q_machine=qm)
            RZ(wires=w)(params=torch.tensor([[0.2 - 0.3 * w]], dtype=a.dtype), q_machine=qm)
        cls(wires=wires, use_dagger=dagger)(params=a, q_machine=qm)
        return measure(q_machine=qm).sum()
    return f


def _angled_gates():
    from pytorvane.qnn.vqc.common._registry import _SPECS
    from pytorvane.qnn.vqc.sv import torch as flavour

    cases, seen = [], set()
    for spec in _SPECS.values():
        cls = getattr(flavour, spec.cls.__name__, None)
        if not spec.num_params or cls is None or spec.name in seen:
            continue
        seen.add(spec.name)
        wires = [3, 1, 0, 2][:spec.wires or spec.min_wires]
        cases.append(pytest.param(cls, wires, 4, id=spec.name))
    # On seven wires these run as a one-wire block (under controls, listed out of order for the phase).
    cases += [pytest.param(flavour.ControlledPhaseShift, [6, 0, 5, 1, 4, 2, 3], 7, id="controlledphaseshift-block"),
              pytest.param(flavour.MultiRZ, [4, 6, 0, 5, 1, 2, 3], 7, id="multirz-block")]
    return cases


@pytest.mark.parametrize("dagger", [False, True], ids=["plain", "dagger"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("cls, wires, n", _angled_gates())
def test_every_gate_with_angles_takes_vmap_and_forward_jacobians(cls, wires, n, dtype, dagger):
    dtype, atol = DTYPES[dtype]
    f = _one_gate_circuit(cls, wires, n, dtype, dagger)
    k = cls.num_params
    sets = torch.linspace(-1.4, 2.3, 3 * k, dtype=torch.float64 if dtype == kcomplex128 else torch.float32)
    sets = sets.reshape(3, 1, k)

    def autograd(a):
        a = a.clone().requires_grad_(True)
        return torch.autograd.grad(f(a), a)[0]

    torch.testing.assert_close(torch.func.vmap(f)(sets), torch.stack([f(a) for a in sets]), rtol=1e-4, atol=atol)
    grads = torch.stack([autograd(a) for a in sets])
    assert grads.abs().max() > 1e-3  # the gate's angles reach the measured value
    torch.testing.assert_close(torch.func.vmap(torch.func.grad(f))(sets), grads, rtol=1e-4, atol=atol)
    torch.testing.assert_close(torch.func.jacfwd(f)(sets[1]), grads[1], rtol=1e-4, atol=atol)
