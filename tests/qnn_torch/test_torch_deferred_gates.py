"""Deferred gates of the torch machine: a run of gates waits beside the state
and runs as one autograd node at the state's first read; everything a
caller sees equals the machine applying each gate at its call."""

import copy
import gc
import pickle
import weakref

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane.dtype import kcomplex64, kcomplex128  # noqa: E402
from pytorvane.qnn.vqc.sv.torch import CNOT, CRX, CRY, CRZ, RX, RY, RZ, U3, Hadamard, IsingXY, PhaseShift  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine  # noqa: E402

N = 3
# (gate class, wires) of a circuit touching every queued kernel and a gate of the general path (Hadamard).
LAYER = [(RX, [0]), (RY, [1]), (RZ, [2]), (CNOT, [0, 1]), (CRX, [1, 2]), (CRY, [2, 0]), (CRZ, [0, 2]),
         (Hadamard, [1]), (RY, [0]), (CNOT, [2, 0])]


def _gates(seed):
    rng = np.random.default_rng(seed)
    gates = []
    for cls, wires in LAYER:
        if cls in (CNOT, Hadamard):
            gates.append(cls(wires=wires))
        else:
            gates.append(cls(has_params=True, trainable=True, init_params=float(rng.uniform(-3, 3)), wires=wires))
    return gates


def _machine(defer, batch=4, dtype=kcomplex64):
    qm = QEngine(N, dtype=dtype)
    qm.set_defer_gates(defer)
    qm.reset_states(batch)
    return qm


def _run(qm, gates, state=None, read_at=None, uploads=None):
    """The final state of the gates on qm (from ``state`` when given, after RY uploads of the [rows, 1]
    angles ``uploads``, one per wire), reading the state after gate ``read_at``."""
    if state is not None:
        qm.states = state
    for w, angles in enumerate(uploads or []):
        RY(wires=[w])(params=angles, q_machine=qm)
    seen = None
    for i, gate in enumerate(gates):
        gate(q_machine=qm)
        if i == read_at:
            seen = qm.states.clone()
    queue = qm._machine_state.deferred
    _run.waiting = 0 if queue is None else len(queue)  # gates waiting for the final read
    return qm.states, seen


def _params(gates):
    return [g.params for g in gates if getattr(g, "params", None) is not None]


def _start_state(batch, dtype, requires_grad):
    rng = np.random.default_rng(7)
    raw = rng.normal(size=(batch, 2**N)) + 1j * rng.normal(size=(batch, 2**N))
    raw /= np.linalg.norm(raw, axis=1, keepdims=True)
    state = torch.tensor(raw.reshape([batch] + [2] * N), dtype=dtype)
    return state.requires_grad_(requires_grad)


CASES = {
    # name: (state dtype, batch, start state requires a gradient, read the state after this gate)
    "c64": (kcomplex64, 4, False, None),
    "c128 one row": (kcomplex128, 1, False, None),
    "state takes a gradient": (kcomplex64, 3, True, None),
    "read mid-circuit": (kcomplex64, 2, False, 4),
}
# per-row upload angles: none, or the angles of every row (taking a gradient, or not)
UPLOADS = {"no uploads": None, "uploads": False, "uploads take a gradient": True}


@pytest.mark.parametrize("upload", UPLOADS, ids=list(UPLOADS))
@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_deferred_run_gives_the_states_and_gradients_of_gates_applied_at_their_calls(case, upload):
    dtype, batch, state_grad, read_at = CASES[case]
    tdtype = torch.complex64 if dtype == kcomplex64 else torch.complex128
    weights = torch.randn(batch, 2**N, dtype=tdtype)
    uploads = None if UPLOADS[upload] is None else [
        (torch.rand(batch, 1, dtype=tdtype.to_real()) * 3).requires_grad_(UPLOADS[upload]) for _ in range(N)]
    results = []
    for defer in (True, False):
        gates = _gates(3)
        qm = _machine(defer, batch, dtype)
        assert qm.get_defer_gates() is defer
        start = _start_state(batch, tdtype, state_grad) if state_grad else None
        out, seen = _run(qm, gates, start, read_at, uploads)
        assert (_run.waiting > 0) is defer
        loss = (out.reshape(batch, -1).abs() ** 2 * weights.real).sum()
        inputs = _params(gates) + ([start] if state_grad else []) + (uploads if UPLOADS[upload] else [])
        results.append((out.detach(), seen, torch.autograd.grad(loss, inputs)))
    (out, seen, grads), (ref, ref_seen, ref_grads) = results
    tol = 1e-5 if dtype == kcomplex64 else 1e-12
    torch.testing.assert_close(out, ref, atol=tol, rtol=tol)
    if read_at is not None:
        torch.testing.assert_close(seen, ref_seen, atol=tol, rtol=tol)
    for g, r in zip(grads, ref_grads):
        torch.testing.assert_close(g, r, atol=tol, rtol=tol)


GRAD_CASES = {
    # name: (gate indices of the circuit (a repeat reuses the gate's angle), angles of every row uploaded,
    #        an upload angle computed from a leaf, backward passes without clearing the gradients)
    "one backward": (range(len(LAYER)), False, False, 1),
    "a gate called twice": (list(range(len(LAYER))) + [0, 4], False, False, 1),
    "per-row and shared angles": (range(len(LAYER)), True, False, 1),
    "an angle computed from a leaf": (range(len(LAYER)), True, True, 1),
    "gradients accumulate": ([0, 1, 2, 0, 5, 6], True, False, 2),
}


@pytest.mark.parametrize("case", GRAD_CASES, ids=list(GRAD_CASES))
def test_backward_accumulates_every_leafs_gradient_as_gates_applied_at_their_calls(case):
    order, per_row, computed, passes = GRAD_CASES[case]
    batch = 3
    weights = torch.randn(batch, 2**N)
    leaves = {}
    for defer in (True, False):
        gates = _gates(4)
        rng = np.random.default_rng(8)
        uploaded = [torch.tensor(rng.uniform(0, 3, (batch, 1)), dtype=torch.float32, requires_grad=True)
                    for _ in range(N)] if per_row else []
        for _ in range(passes):
            qm = _machine(defer, batch)
            uploads = [x * 2 if computed else x for x in uploaded]
            out, _ = _run(qm, [gates[i] for i in order], uploads=uploads)
            (out.reshape(batch, -1).abs() ** 2 * weights).sum().backward()
        leaves[defer] = _params([gates[i] for i in sorted(set(order))]) + uploaded
    want = [p.grad.clone() for p in leaves[False]]
    for p, r in zip(leaves[True], want):
        torch.testing.assert_close(p.grad, r, atol=1e-5, rtol=1e-5)
    # Each leaf's gradient is its own: clearing one in place leaves the others.
    leaves[True][0].grad.zero_()
    for p, r in zip(leaves[True][1:], want[1:]):
        torch.testing.assert_close(p.grad, r, atol=1e-5, rtol=1e-5)


def test_gradients_of_the_run_match_finite_differences():
    gates = _gates(11)
    qm = _machine(True, 1, kcomplex128)

    def energy():
        qm.reset_states(1)
        out, _ = _run(qm, gates)
        probs = out.reshape(-1).abs() ** 2
        return (probs * torch.arange(2**N, dtype=torch.float64)).sum()

    params = _params(gates)
    grads = torch.autograd.grad(energy(), params)
    h = 1e-3
    for p, g in zip(params, grads):
        with torch.no_grad():
            p += h
            up = energy().item()
            p -= 2 * h
            down = energy().item()
            p += h
        assert abs(g.item() - (up - down) / (2 * h)) < 1e-4


def test_the_run_uses_the_angles_of_each_call():
    # Angles changed in place after a gate's call do not reach that gate, as when it ran at its call.
    results = []
    for defer in (True, False):
        gate = RX(has_params=True, trainable=True, init_params=0.3, wires=[0])
        qm = _machine(defer, 1)
        gate(q_machine=qm)
        with torch.no_grad():
            gate.params += 1.0
        gate(q_machine=qm)
        results.append(qm.states.detach())
    torch.testing.assert_close(*results)


@pytest.mark.parametrize("grad_mode", [False, True])
def test_gates_called_without_gradients_give_a_state_without_a_graph(grad_mode):
    gates = _gates(5)
    qm = _machine(True)
    with torch.set_grad_enabled(grad_mode):
        for gate in gates[:4]:
            gate(q_machine=qm)
    for gate in gates[4:]:  # the other grad mode: the waiting gates run first
        gate(q_machine=qm)
    out = qm.states
    ref_qm = _machine(False)
    with torch.set_grad_enabled(grad_mode):
        for gate in gates[:4]:
            gate(q_machine=ref_qm)
    for gate in gates[4:]:
        gate(q_machine=ref_qm)
    torch.testing.assert_close(out.detach(), ref_qm.states.detach())
    assert out.requires_grad and ref_qm.states.requires_grad


def test_an_angle_of_a_graph_and_create_graph_take_the_per_gate_path():
    x = torch.tensor([[0.4]], requires_grad=True)
    results = []
    for defer in (True, False):
        gates = _gates(2)
        qm = _machine(defer, 1)
        RX(wires=[1])(params=x * 2, q_machine=qm)  # an angle tensor of a graph
        out, _ = _run(qm, gates)
        loss = (out.abs() ** 2).reshape(-1)[1]
        params = _params(gates) + [x]
        first = torch.autograd.grad(loss, params, create_graph=True)
        results.append([g.detach() for g in first])
    for g, r in zip(*results):
        torch.testing.assert_close(g, r)


@pytest.mark.parametrize("dtype, rows", [(kcomplex64, 1), (kcomplex128, 1), (kcomplex64, 2), (kcomplex128, 3)],
                         ids=["c64 one angle (fused kernel)", "c128 one angle", "c64 per-row angles",
                              "c128 per-row angles"])
def test_a_second_derivative_of_a_run_whose_gates_are_gone(dtype, rows):
    # Gates written as RX(wires=0)(...) are gone after the forward (the run keeps none alive); the
    # graph-building backward reruns them.
    real = torch.float32 if dtype == kcomplex64 else torch.float64
    a = torch.full((rows, 1), 0.7, dtype=real, requires_grad=True)
    qm = _machine(True, rows, dtype)
    gates = [RX(wires=0), RX(wires=0)]
    gates[0](params=a, q_machine=qm)
    gates[1](params=torch.full((1, 1), 0.3, dtype=real), q_machine=qm)
    probs = (qm.states.abs() ** 2).reshape(rows, -1)
    z0 = (probs[:, :4] - probs[:, 4:]).sum(1)  # <Z0> = cos(a + 0.3)
    gone = [weakref.ref(g) for g in gates]
    del gates
    gc.collect()
    assert all(ref() is None for ref in gone)
    (first,) = torch.autograd.grad(z0.sum(), a, create_graph=True)
    (second,) = torch.autograd.grad(first.sum(), a)
    torch.testing.assert_close(first, -torch.sin(a.detach() + 0.3))
    torch.testing.assert_close(second, -torch.cos(a.detach() + 0.3))


@torch.no_grad()  # a state of a graph cannot be deep-copied
def test_a_state_assigned_or_copied_with_gates_waiting():
    gates = _gates(9)
    qm = _machine(True, 2)
    for gate in gates[:3]:
        gate(q_machine=qm)
    # A copy and a pickle take the state after the waiting gates.
    ref = _machine(False, 2)
    for gate in gates[:3]:
        gate(q_machine=ref)
    qm_copy = copy.deepcopy(qm)
    torch.testing.assert_close(qm_copy.states, ref.states)
    for gate in gates[3:5]:
        gate(q_machine=qm)
    restored = pickle.loads(pickle.dumps(qm))
    for gate in gates[3:5]:
        gate(q_machine=ref)
    torch.testing.assert_close(restored.states.detach(), ref.states.detach())
    # An assigned state replaces the one the waiting gates would have changed.
    for gate in gates[5:]:
        gate(q_machine=qm)
    fresh = _start_state(2, torch.complex64, False)
    qm.states = fresh
    assert qm.states is fresh


def test_eager_environment_applies_each_gate_at_its_call(monkeypatch):
    monkeypatch.setenv("PYTORVANE_EAGER", "1")
    qm = QEngine(N)
    assert not qm.get_defer_gates()
    qm.set_defer_gates(True)
    assert qm.get_defer_gates()


# Angle tensors whose memory holds the opposite of their value (a lazy negation DLPack does not carry), each
# beside the plain tensor of the same value: the angles given at the call, or the gate's own Parameter.
def _negated_angles(values):
    neg = torch._neg_view(-values)
    conj_imag = torch.complex(torch.zeros_like(values), -values).conj().imag
    return {"neg_view": neg, "conj_imag": conj_imag, "no_grad": neg, "parameter": torch.nn.Parameter(neg)}


ANGLED = [(RX, 1), (RY, 1), (RZ, 1), (CRX, 1), (CRY, 1), (CRZ, 1), (U3, 3), (PhaseShift, 1), (IsingXY, 1)]


def _state_after(cls, angles, eager, monkeypatch, layout):
    if eager:
        monkeypatch.setenv("PYTORVANE_EAGER", "1")
    else:
        monkeypatch.delenv("PYTORVANE_EAGER", raising=False)
    qm = QEngine(2, dtype=kcomplex128)
    qm.reset_states(3)
    for w in range(2):
        Hadamard(wires=[w])(q_machine=qm)
    wires = [0, 1] if cls in (CRX, CRY, CRZ, IsingXY) else [0]
    with torch.no_grad() if layout == "no_grad" else torch.enable_grad():
        if isinstance(angles, torch.nn.Parameter):
            gate = cls(has_params=True, trainable=True, init_params=[0.0] * angles.shape[-1], wires=wires)
            gate.params = angles
            gate(q_machine=qm)
        else:
            cls(wires=wires)(params=angles, q_machine=qm)
        return qm.states


@pytest.mark.parametrize("eager", [False, True], ids=["deferred", "eager"])
@pytest.mark.parametrize("layout", ["neg_view", "conj_imag", "no_grad", "parameter"])
@pytest.mark.parametrize("rows", [1, 3])
@pytest.mark.parametrize("cls, k", ANGLED, ids=[c.__name__ for c, _ in ANGLED])
def test_a_lazily_negated_angle_runs_with_its_own_sign(cls, k, rows, layout, eager, monkeypatch):
    values = torch.tensor(np.random.default_rng(k + rows).uniform(0.2, 1.5, (rows, k)))
    angles = _negated_angles(values)[layout]
    assert angles.is_neg()
    plain = torch.nn.Parameter(values.clone()) if layout == "parameter" else values.clone()
    got, want = (_state_after(cls, a, eager, monkeypatch, layout) for a in (angles, plain))
    torch.testing.assert_close(got.detach(), want.detach(), rtol=0, atol=1e-12)
    if layout == "parameter":
        (g_got,), (g_want,) = (torch.autograd.grad(s.abs().pow(4).sum() + s.real.sum(), [a])
                               for s, a in ((got, angles), (want, plain)))
        torch.testing.assert_close(g_got, g_want, rtol=0, atol=1e-12)


@pytest.mark.parametrize("eager", [False, True], ids=["deferred", "eager"])
def test_hadamard_then_a_negated_rz_measures_its_sine_in_y(eager, monkeypatch):
    theta = torch.tensor([[0.7], [-0.4], [1.9]], dtype=torch.float64)
    state = _state_after(RZ, torch._neg_view(-theta), eager, monkeypatch, "neg_view").detach()
    amps = state.reshape(3, 2, 2).sum(2) / np.sqrt(2)  # wire 1 is |+>: traced out by summing its amplitudes
    y = 2 * (amps[:, 0].conj() * amps[:, 1]).imag
    torch.testing.assert_close(y, torch.sin(theta[:, 0]).to(y.dtype), rtol=0, atol=1e-12)
