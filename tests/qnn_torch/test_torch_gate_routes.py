"""Gate calls of the torch flavour on a CPU machine: a layered circuit
(uploaded angles per row, trained RX/RY/RZ and controlled rotations, a CNOT
ring) against the dense torch reference, values and gradients of both the
weights and the uploaded angles; the route is compiled once per placement, and
a replaced gate routine is called instead."""

import pytest
import torch

from pytorvane.qnn.vqc.common import _routes
from pytorvane.qnn.vqc.sv.torch import CNOT, CRX, CRZ, RX, RY, RZ
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
from pytorvane.torch.torch_direct_backend import TorchNativeBackend

from .dense_circuit import apply, gate_matrix, weighted_z, z_weights, zero_state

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
