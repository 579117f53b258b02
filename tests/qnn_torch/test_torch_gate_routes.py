"""Gate calls of the torch flavour on a CPU machine: a layered circuit
(uploaded angles per row, trained RX/RY/RZ and controlled rotations, a CNOT
ring) against the dense torch reference, values and gradients of both the
weights and the uploaded angles; the route is compiled once per placement, and
a replaced gate routine is called instead."""

import contextlib

import pytest
import torch

from pytorvane import _core
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.qnn.vqc import not_save_op_history
from pytorvane.qnn.vqc.common import _routes
from pytorvane.qnn.vqc.sv.torch import CNOT, CRX, CRZ, RX, RY, RZ, Hadamard
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
from pytorvane.torch.torch_direct_backend import TorchNativeBackend

from .dense_circuit import apply, gate_matrix, weighted_z, z_weights, zero_state

gate_call_check = _core.torvane.gate_call_check

N = 3
TRAINED = [(RX, "rx", [0]), (RY, "ry", [1]), (RZ, "rz", [2]), (CRX, "crx", [0, 2]), (CRZ, "crz", [2, 1])]


def _circuit(batch, angles):
    qm = QEngine(N)
    gates = [cls(has_params=True, trainable=True, init_params=0.3 + 0.4 * k, wires=w)
             for k, (cls, _, w) in enumerate(TRAINED)]
    ring = [CNOT(wires=[w, (w + 1) % N]) for w in range(N)]
    qm.reset_states(batch)
    for w in range(N):
        RY(wires=w)(params=angles[:, [w]], q_machine=qm)
    for _ in range(2):
        for gate in gates:
            gate(q_machine=qm)
        for cnot in ring:
            cnot(q_machine=qm)
    return qm.states, [g.params for g in gates]


def _reference(batch, angles, weights):
    state = zero_state(N, batch)
    for w in range(N):
        state = apply(state, gate_matrix("ry", angles[:, w]), [w])
    for _ in range(2):
        for (_, kind, wires), theta in zip(TRAINED, weights):
            state = apply(state, gate_matrix(kind, theta), wires)
        for w in range(N):
            state = apply(state, gate_matrix("cnot"), [w, (w + 1) % N])
    return state


@pytest.mark.parametrize("batch", [1, 4])
def test_layered_circuit_matches_the_dense_reference(batch):
    angles = torch.linspace(0.1, 2.0, batch * N).reshape(batch, N).requires_grad_(True)
    state, params = _circuit(batch, angles)
    weighted_z(state, z_weights(N)).backward()
    ref_angles = angles.detach().double().requires_grad_(True)
    ref_weights = [torch.tensor(0.3 + 0.4 * k, dtype=torch.float64, requires_grad=True) for k in range(len(TRAINED))]
    ref = _reference(batch, ref_angles, ref_weights)
    weighted_z(ref, z_weights(N)).backward()
    torch.testing.assert_close(state.detach().to(torch.complex128), ref.detach(), rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(angles.grad.double(), ref_angles.grad, rtol=1e-4, atol=1e-5)
    for p, r in zip(params, ref_weights):
        torch.testing.assert_close(p.grad.double().reshape(()), r.grad, rtol=1e-4, atol=1e-5)


def test_route_compiled_once_and_a_replaced_routine_gets_the_calls(monkeypatch):
    compiled = []
    compile_gate_route = _routes.compile_gate_route
    monkeypatch.setattr(_routes, "compile_gate_route", lambda *a: compiled.append(a[1].name) or compile_gate_route(*a))
    qm = QEngine(2)
    gate = RY(has_params=True, trainable=True, init_params=0.5, wires=1)
    qm.reset_states(2)
    for _ in range(3):
        gate(q_machine=qm)
    assert compiled == ["ry"]

    seen = []
    own = TorchNativeBackend._apply_operation

    def routine(name, mat, q_machine, wires, params, use_dagger, state):
        seen.append(name)
        return own(name, mat, q_machine, wires, params, use_dagger, state)

    monkeypatch.setattr(TorchNativeBackend, "_apply_operation", staticmethod(routine))
    other = RZ(has_params=True, trainable=True, init_params=0.5, wires=0)
    other(q_machine=qm)
    assert seen == ["rz"] and compiled == ["ry"]


# ---- the core's gate call on a torch machine --------------------------------------------------------
#
# Once a gate's route is compiled, the core's gate call runs it on a torch machine (the route's torch
# kernel, differentiated by torch); any call it does not take goes the Python way, having changed nothing.

# (class, dense kind, wires, angle): a fused rotation, a controlled one, a CNOT (no angle), a fixed gate
# by its matrix, an untrained angle
CORE_CALLS = [(RX, "rx", [0], 0.7), (CRZ, "crz", [2, 0], -1.1), (CNOT, "cnot", [1, 2], None),
              (Hadamard, "h", [1], None), (RY, "ry", [2], 0.4)]


def _core_gates(dtype):
    return [cls(has_params=True, trainable=k < 2, init_params=angle, wires=w, dtype=dtype) if angle is not None
            else cls(wires=w) for k, (cls, _, w, angle) in enumerate(CORE_CALLS)]


def _core_run(qm, gates, batch):
    qm.reset_states(batch)
    for gate in gates:
        gate(q_machine=qm)
    return qm.states


@pytest.mark.parametrize("dtype, h, tol", [(kcomplex64, 1e-2, 2e-3), (kcomplex128, 1e-6, 1e-8)], ids=["c64", "c128"])
def test_compiled_calls_run_in_the_core_with_values_and_gradients_of_the_circuit(dtype, h, tol):
    qm = QEngine(N, dtype=dtype)
    gates = _core_gates(dtype)
    _core_run(qm, gates, 2)  # compiles the routes
    qm.reset_states(2)
    for gate in gates:
        assert gate_call_check(gate, qm) is True
        assert _core.torvane.run_gate_call(gate, None, qm) is None
    state = qm.states
    ref = zero_state(N, 2)
    for _, kind, wires, angle in CORE_CALLS:
        ref = apply(ref, gate_matrix(kind, None if angle is None else torch.tensor(angle, dtype=torch.float64)), wires)
    torch.testing.assert_close(state.detach().to(torch.complex128), ref, rtol=tol * 10, atol=tol * 10)

    weights = z_weights(N)
    trained = [g for g in gates if isinstance(g.params, torch.nn.Parameter)]
    weighted_z(_core_run(qm, gates, 2), weights).backward()

    def loss_at(values):
        with torch.no_grad():
            for g, v in zip(trained, values):
                g.params.fill_(v)
            return float(weighted_z(_core_run(qm, gates, 2), weights))

    start = [float(g.params.detach()) for g in trained]
    for i, g in enumerate(trained):
        up, down = list(start), list(start)
        up[i] += h
        down[i] -= h
        expected = (loss_at(up) - loss_at(down)) / (2 * h)
        assert abs(float(g.params.grad) - expected) < tol * max(1.0, abs(expected))
    loss_at(start)


SWITCHES = {
    # name: (flip(qm) -> scope of the call, whether the call changes the state, records it writes)
    "op history on": (lambda qm: qm.set_save_op_history_flag(True) or contextlib.nullcontext(), True, 1),
    "just defined": (lambda qm: qm.set_just_defined(True) or contextlib.nullcontext(), False, 1),
    "no-history scope": (lambda qm: qm.set_save_op_history_flag(True) or not_save_op_history(), True, 0),
}


@pytest.mark.parametrize("switch", sorted(SWITCHES))
def test_a_switch_flipped_between_torch_calls_takes_effect_on_the_next_call(switch):
    flip, applies, records = SWITCHES[switch]
    qm = QEngine(N)
    rx = RX(has_params=True, trainable=True, init_params=0.7, wires=0)
    qm.reset_states(1)
    rx(q_machine=qm)
    once = qm.states
    with flip(qm):
        rx(q_machine=qm)
    expected = apply(once.detach().to(torch.complex128), gate_matrix("rx", torch.tensor(0.7, dtype=torch.float64)),
                     [0]) if applies else once.detach().to(torch.complex128)
    torch.testing.assert_close(qm.states.detach().to(torch.complex128), expected, rtol=1e-6, atol=1e-6)
    assert [r["name"] for r in qm.op_history] == ["rx"] * records


def test_a_refused_torch_call_after_the_first_changes_nothing():
    qm = QEngine(N)
    rx = RX(has_params=True, trainable=True, init_params=0.7, wires=0)
    qm.reset_states(3)
    rx(q_machine=qm)
    state = qm.states
    rx.params = torch.nn.Parameter(torch.zeros(2, 1))  # rows for another batch
    with pytest.raises(ValueError, match="batch_size"):
        rx(q_machine=qm)
    assert qm.states is state


class _WatchedQEngine(QEngine):
    """A torch machine that sees every state set on it."""

    def __setattr__(self, name, value):
        if name == "states":
            self.__dict__.setdefault("seen", []).append(value)
        super().__setattr__(name, value)


def test_a_torch_machine_routing_its_state_its_own_way_sees_every_new_state():
    qm = _WatchedQEngine(N)
    rx = RX(has_params=True, trainable=True, init_params=0.7, wires=0)
    qm.reset_states(1)
    rx(q_machine=qm)
    before = len(qm.seen)
    rx(q_machine=qm)
    rx(q_machine=qm)
    assert qm.__dict__["_machine_state"].kind == _core.torvane.MachineState.OWN
    assert len(qm.seen) == before + 2 and qm.seen[-1] is qm.states


# (class, init angle dtype or None for a fixed gate, wires, whether the route holds the kernel's own entry)
ENTRY_CALLS = [(RX, torch.float32, [0], True), (CRZ, torch.float32, [2, 0], True), (CNOT, None, [1, 2], True),
               (RY, torch.float64, [1], False), (Hadamard, None, [0], False)]


@pytest.mark.parametrize("cls, angle_dtype, wires, holds_entry", ENTRY_CALLS, ids=[c[0].__name__ for c in ENTRY_CALLS])
def test_the_kernel_entry_and_the_route_apply_give_one_state_and_one_gradient(cls, angle_dtype, wires, holds_entry):
    # The core's gate call takes the route's kernel entry while no functorch transform is active, else its
    # apply; the two paths agree on the state and on both gradients.
    def build():
        if angle_dtype is None:
            return cls(wires=wires)
        gate = cls(wires=wires)
        gate.params = torch.tensor([[0.9]], dtype=angle_dtype, requires_grad=True)
        return gate

    def run(active):
        qm, gate = QEngine(N), build()
        qm.reset_states(2)
        gate(q_machine=qm)  # compiles the route
        start = torch.linspace(0.1, 1.6, 2 * 2**N).reshape([2] + [2] * N).to(torch.complex64).requires_grad_(True)
        qm.states = start * 1
        _core.torvane.gate_call_transforms_check(lambda: active)
        try:
            assert _core.torvane.run_gate_call(gate, None, qm) is None
        finally:
            _core.torvane.gate_call_transforms_check(torch._C._are_functorch_transforms_active)
        out = qm.states
        weighted_z(out, z_weights(N)).backward()
        angle = gate.params if angle_dtype is not None else None
        return gate, out.detach(), start.grad, None if angle is None else angle.grad

    gate, *entry = run(False)
    compiled = gate.__dict__["_compiled_route"].compiled
    assert (compiled.kernel is not None) == holds_entry
    # the entry stands for the apply it came with
    assert compiled._replace(apply=compiled.apply).kernel is None
    assert compiled._replace(shareable=False).kernel is compiled.kernel
    _, *applied = run(True)
    for a, b in zip(entry, applied):
        assert (a is None) == (b is None)
        if a is not None:
            assert a.dtype == b.dtype and a.shape == b.shape
            torch.testing.assert_close(a, b, rtol=0, atol=0)


@pytest.mark.parametrize("fields, queues", [(("shareable",), True), (("apply",), False), (("tape_gate",), False),
                                            (("apply", "queues"), True)],
                         ids=["other field", "apply", "tape gate", "apply and queues"])
def test_a_route_queues_with_the_apply_and_tape_gate_it_was_compiled_with(fields, queues):
    # The queue's rerun sits in the tape gate's info and runs as the apply did: either given anew (here the
    # same objects) drops the flag unless it is given too.
    qm = QEngine(N)
    qm.set_defer_gates(True)
    qm.reset_states(1)
    gate = RX(has_params=True, trainable=True, init_params=0.7, wires=0)
    gate(q_machine=qm)
    compiled = gate.__dict__["_compiled_route"].compiled
    assert compiled.queues
    assert compiled._replace(**{f: getattr(compiled, f) for f in fields}).queues is queues
    # The queue takes the route's own tape gate: a route without one cannot queue.
    with pytest.raises(TypeError, match="a route that queues needs a TapeGate"):
        compiled._replace(tape_gate=object(), queues=True)
    with pytest.raises(TypeError, match="a route that queues needs a TapeGate"):
        _core.torvane.CompiledRoute(compiled.apply, None, False, True, queues=True)


# (change, whether the new state is placed otherwise: every gate's route is compiled again)
def _new_rows(qm):
    qm.reset_states(3)


def _new_precision(qm):
    qm.states = qm.states.to(torch.complex128)  # converted to the machine's own: a new state of its placement
    qm.reset_states(2)


def _handed_in_state(qm):
    qm.states = zero_state(N, 5).to(torch.complex64)


def _state_after_a_flush(qm):
    _ = qm.states  # read: the waiting gates run, and the state is handed out
    qm.reset_states(2)


@pytest.mark.parametrize("change, replaced", [(_new_rows, True), (_new_precision, False), (_handed_in_state, True),
                                              (_state_after_a_flush, False)])
@pytest.mark.parametrize("defer", [False, True], ids=["eager", "deferred"])
def test_gates_after_the_machine_takes_a_new_state_run_on_its_placement(change, replaced, defer, monkeypatch):
    # The gate call keeps the placement it found the machine's own state in: a new state is looked at anew.
    monkeypatch.setenv("PYTORVANE_EAGER", "" if defer else "1")
    compiled = []
    compile_gate_route = _routes.compile_gate_route
    monkeypatch.setattr(_routes, "compile_gate_route", lambda *a: compiled.append(a[1].name) or compile_gate_route(*a))
    qm = QEngine(N)
    kinds = [("rx", [0]), ("cnot", [0, 1]), ("ry", [2])]
    gates = [RX(has_params=True, init_params=0.7, wires=0), CNOT(wires=[0, 1]), RY(has_params=True, init_params=0.2,
                                                                               wires=2)]
    qm.reset_states(2)
    for gate in gates:
        gate(q_machine=qm)
    change(qm)
    compiled.clear()
    start = qm.states.detach().clone()
    for gate in gates:
        gate(q_machine=qm)
    assert compiled == ([kind for kind, _ in kinds] if replaced else [])
    expected = start.to(torch.complex128)
    for (kind, wires), gate in zip(kinds, gates):
        angle = None if kind == "cnot" else gate.params.detach().reshape(())
        expected = apply(expected, gate_matrix(kind, angle), wires)
    got = qm.states
    assert got.shape == expected.shape and got.dtype == torch.complex64
    torch.testing.assert_close(got.to(torch.complex128), expected, atol=1e-6, rtol=0)
