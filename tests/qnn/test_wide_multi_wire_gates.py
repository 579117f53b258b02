"""Gates on any number of wires (multi-controlled X with control values,
MultiRZ, ControlledPhaseShift, MultiControlRZ) on 16 wires, where their
matrix on all wires would take 2^16 x 2^16 entries: every road of a gate
call, in both flavours, against a numpy oracle of the same circuit that
moves or phases the amplitudes directly (gradients by finite differences)."""

import contextlib

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane import backends
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.qnn.vqc import MeasureAll, QEngine, QModule
from pytorvane.qnn.vqc.sv.common.adjoint_diff import QnLayerAdjoint, _tape_plan
from pytorvane.qnn.vqc.sv.native.qweave import MultiControlRZ, Unitary
from pytorvane.tensor import QTensor

N = 16
GATE_WIRES = [3, 0, 7, 15, 9, 1, 12, 5, 2, 14, 6, 11, 4, 13, 8, 10]  # controls first, target last
CONTROL_VALUES = [1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1]
OBS = [{"Z0 Z15": 1.0, "X10": 0.5}, {"Y7 Z10": -0.8, "Z12": 0.3}]
WEIGHTS = np.array([[0.7, -1.3]])
ANGLES = (0.4, 1.1, -0.9)  # RY(wire 10) before the gate, the gate's angle, RX(wire 10) after it
# (name, whether daggered) of the gates under test; "mcx" has no angle.
GATES = [("mcx", False), ("multirz", False), ("multirz", True), ("cps", False), ("cps", True), ("mcrz", False)]

_BITS = (np.arange(2**N)[:, None] >> (N - 1 - np.arange(N))) & 1  # [amplitude, wire], wire 0 the top bit
_PAULI = {"X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1.0, -1.0])}


def _on_wire(psi, mat, wire):
    return np.moveaxis(np.tensordot(mat, psi, axes=([1], [wire])), 0, wire)


def _gate_oracle(psi, name, wires, theta, dagger):
    """The gate on ``psi`` ([2] * n) by its definition, amplitude by amplitude."""
    n = psi.ndim
    bits = ((np.arange(2**n)[:, None] >> (n - 1 - np.arange(n))) & 1)[:, wires]
    flat = psi.reshape(-1)
    sign = -1 if dagger else 1
    if name == "mcx":
        flip = (bits[:, :-1] == CONTROL_VALUES[:len(wires) - 1]).all(1)
        index = np.arange(2**n)
        return flat[np.where(flip, index ^ (1 << (n - 1 - wires[-1])), index)].reshape(psi.shape)
    if name == "multirz":
        phase = np.exp(-0.5j * sign * theta * (1 - 2 * (bits.sum(1) % 2)))
    elif name == "cps":
        phase = np.where(bits.all(1), np.exp(1j * sign * theta), 1)
    else:
        phase = np.where(bits[:, :-1].all(1), np.exp(-0.5j * sign * theta * (1 - 2 * bits[:, -1])), 1)
    return (flat * phase).reshape(psi.shape)


def _oracle(name, dagger, angles):
    """(state, outputs) of the circuit of ``_gates`` in double precision."""
    a, theta, b = angles
    psi = np.zeros([2] * N, complex)
    psi[(0,) * N] = 1
    for w in range(N):
        psi = _on_wire(psi, np.array([[1, 1], [1, -1]]) / np.sqrt(2), w)
    psi = _on_wire(psi, np.array([[np.cos(a / 2), -np.sin(a / 2)], [np.sin(a / 2), np.cos(a / 2)]]), 10)
    psi = _gate_oracle(psi, name, GATE_WIRES, theta, dagger)
    psi = _on_wire(psi, np.array([[np.cos(b / 2), -1j * np.sin(b / 2)], [-1j * np.sin(b / 2), np.cos(b / 2)]]), 10)
    outs = []
    for obs in OBS:
        total = 0
        for term, coef in obs.items():
            phi = psi
            for letter_wire in term.split():
                phi = _on_wire(phi, _PAULI[letter_wire[0]], int(letter_wire[1:]))
            total += coef * np.vdot(psi, phi).real
        outs.append(total)
    return psi.reshape(1, -1), np.array([outs])


def _oracle_grads(name, dagger):
    grads = []
    for k in range(3):
        step = np.zeros(3)
        step[k] = 1e-5
        up, down = (_oracle(name, dagger, np.array(ANGLES) + s)[1] for s in (step, -step))
        grads.append(((up - down) * WEIGHTS).sum() / 2e-5)
    return grads


def _gates(gates, name, dagger, dtype):
    """The rotations around the gate and the gate, of the flavour's module ``gates``."""
    a, theta, b = ANGLES
    trained = dict(has_params=True, trainable=True, dtype=dtype)
    if name == "mcx":
        wide = gates.MultiControlledX(wires=GATE_WIRES, control_values=CONTROL_VALUES, dtype=dtype)
    else:
        cls = {"multirz": gates.MultiRZ, "cps": gates.ControlledPhaseShift, "mcrz": MultiControlRZ}[name]
        wide = cls(init_params=theta, wires=GATE_WIRES, use_dagger=dagger, **trained)
    return [gates.RY(init_params=a, wires=10, **trained), wide, gates.RX(init_params=b, wires=10, **trained)]


class _Circuit(QModule):
    """``_gates`` after Hadamards; ``opaque`` adds a gate given by its matrix
    (the identity), which the core's tape cannot sweep."""

    def __init__(self, name, dagger, dtype, grad_switch="", opaque=False):
        super().__init__()
        self.qm = QEngine(N, dtype=dtype, grad_switch=grad_switch)
        self.before, self.wide, self.after = _gates(vqc, name, dagger, dtype)
        self.opaque = Unitary(wires=[5], matrix=np.eye(2), dtype=dtype) if opaque else None

    def forward(self, x=None):
        self.qm.reset_states(1)
        for w in range(N):
            vqc.Hadamard(wires=w)(q_machine=self.qm)
        if self.opaque is not None:
            self.opaque(q_machine=self.qm)
        for gate in (self.before, self.wide, self.after):
            gate(q_machine=self.qm)
        return MeasureAll(obs=OBS)(q_machine=self.qm)


def _native(name, dagger, dtype, mode):
    adjoint = mode in ("adjoint", "adjoint by the layer's sweep")
    circuit = _Circuit(name, dagger, dtype, "adjoint" if adjoint else "", mode != "adjoint" and adjoint)
    if mode == "just defined":
        circuit.qm.set_just_defined(True)
    elif mode == "deferred":
        circuit.qm.set_defer_gates(True)
    elif mode == "recorded":
        circuit.qm.set_save_op_history_flag(True)
    out = (QnLayerAdjoint(circuit) if adjoint else circuit)(QTensor(np.zeros((1, 1))))
    if adjoint:  # (the core sweeps the tape unless a gate of it has no core form)
        assert (_tape_plan(circuit.qm) is None) == (mode != "adjoint")
    grads = []
    if mode != "just defined":  # (a machine that only records replays its gates without gradients)
        (out * QTensor(WEIGHTS)).sum().backward()
        grads = [g.params.grad.to_numpy() for g in (circuit.before, circuit.wide, circuit.after)
                 if g.params is not None]
    return circuit.qm.states.to_numpy(), out.to_numpy(), grads


@contextlib.contextmanager
def _torch_backend():
    from pytorvane.torch.torch_direct_backend import TorchNativeBackend

    cached, previous = TorchNativeBackend._op_class_dict, backends.get_backend_name()
    backends.set_backend("torch")
    try:
        yield
    finally:
        backends.set_backend(previous)
        TorchNativeBackend._op_class_dict = cached


def _torch(name, dagger, dtype, mode):
    torch = pytest.importorskip("torch")
    with _torch_backend():
        from pytorvane.qnn.vqc.sv import torch as gates
        from pytorvane.qnn.vqc.sv.torch.qengine import QEngine as TorchQEngine

        qm = TorchQEngine(N, dtype=dtype)
        qm.set_defer_gates(mode == "deferred")
        qm.reset_states(1)
        before, wide, after = _gates(gates, name, dagger, dtype)
        for w in range(N):
            gates.Hadamard(wires=w, dtype=dtype)(q_machine=qm)
        for gate in (before, wide, after):
            gate(q_machine=qm)
        out = MeasureAll(obs=OBS)(q_machine=qm)
        (out * torch.tensor(WEIGHTS, dtype=out.dtype)).sum().backward()
        grads = [g.params.grad.numpy() for g in (before, wide, after) if g.params is not None]
        return qm.states.detach().numpy(), out.detach().numpy(), grads


ROADS = [(_native, mode) for mode in ("direct", "just defined", "deferred", "recorded", "adjoint",
                                      "adjoint by the layer's sweep")] + [
    (_torch, mode) for mode in ("direct", "deferred")]


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("run, mode", ROADS, ids=[f"{run.__name__[1:]}-{mode}" for run, mode in ROADS])
@pytest.mark.parametrize("name, dagger", GATES)
def test_a_wide_gate_equals_its_oracle(name, dagger, run, mode, dtype):
    if run is _torch and name == "mcrz":
        pytest.skip("the torch flavour has no MultiControlRZ")
    state, out, grads = run(name, dagger, dtype, mode)
    want_state, want_out = _oracle(name, dagger, ANGLES)
    tol = 2e-5 if dtype == kcomplex64 else 1e-9
    if not mode.startswith("adjoint"):  # (the adjoint layer's machine holds the state it swept back)
        np.testing.assert_allclose(state.reshape(1, -1), want_state, atol=tol)
    np.testing.assert_allclose(out, want_out, atol=tol)
    if mode != "just defined":
        want_grads = _oracle_grads(name, dagger)
        if name == "mcx":
            del want_grads[1]
        assert len(grads) == len(want_grads)
        for got, want in zip(grads, want_grads):
            np.testing.assert_allclose(np.ravel(got), [want], atol=10 * tol)
    if run is _native and mode in ("just defined", "deferred", "recorded"):
        # The same kernels as the gate-by-gate run: the same bits.
        np.testing.assert_array_equal(state, run(name, dagger, dtype, "direct")[0])


@pytest.mark.parametrize("name, dagger", GATES)
def test_the_oracle_is_the_gates_own_matrix_where_that_is_small(name, dagger):
    """At 7 wires (the fewest that take the blocked route) the dense matrix is
    still cheap: the oracle, the matrix a user asks for and the route agree."""
    n, wires = 7, [4, 0, 6, 2, 5, 1, 3]
    rng = np.random.default_rng(0)
    psi = rng.normal(size=[2] * n) + 1j * rng.normal(size=[2] * n)
    psi /= np.linalg.norm(psi)
    if name == "mcx":
        gate = vqc.MultiControlledX(wires=wires, control_values=CONTROL_VALUES[:n - 1], dtype=kcomplex128)
    else:
        cls = {"multirz": vqc.MultiRZ, "cps": vqc.ControlledPhaseShift, "mcrz": MultiControlRZ}[name]
        gate = cls(has_params=True, init_params=0.8, wires=wires, use_dagger=dagger, dtype=kcomplex128)
    want = _gate_oracle(psi, name, wires, 0.8, dagger)
    order = wires + [w for w in range(n) if w not in wires]
    moved = np.transpose(psi, order).reshape(2 ** n, -1)
    dense = gate.matrix.to_numpy().reshape(2 ** n, 2 ** n) @ moved
    np.testing.assert_allclose(np.transpose(dense.reshape([2] * n), np.argsort(order)), want, atol=1e-12)
    qm = QEngine(n, dtype=kcomplex128)
    qm.reset_states(1)
    qm.states = QTensor(psi.reshape([1] + [2] * n), dtype=kcomplex128)
    gate(q_machine=qm)
    np.testing.assert_allclose(qm.states.to_numpy()[0], want, atol=1e-12)


@pytest.mark.parametrize("mode", ["direct", "deferred", "recorded"])
@pytest.mark.parametrize("name, dagger", [g for g in GATES if g[0] != "mcx"])
def test_angles_of_one_row_each(name, dagger, mode):
    """A batch whose rows take angles of their own: each row is its oracle's state."""
    thetas = [0.3, -2.1]
    qm = QEngine(N, dtype=kcomplex128)
    if mode == "deferred":
        qm.set_defer_gates(True)
    elif mode == "recorded":
        qm.set_save_op_history_flag(True)
    qm.reset_states(len(thetas))
    for w in range(N):
        vqc.Hadamard(wires=w)(q_machine=qm)
    cls = {"multirz": vqc.MultiRZ, "cps": vqc.ControlledPhaseShift, "mcrz": MultiControlRZ}[name]
    cls(wires=GATE_WIRES, use_dagger=dagger, dtype=kcomplex128)(params=QTensor(np.array(thetas)[:, None]),
                                                               q_machine=qm)
    state = qm.states.to_numpy()
    for row, theta in enumerate(thetas):
        uniform = np.full([2] * N, 2.0 ** (-N / 2), complex)
        np.testing.assert_allclose(state[row], _gate_oracle(uniform, name, GATE_WIRES, theta, dagger), atol=1e-12)
