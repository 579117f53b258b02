"""A ring of CNOTs on many wires (its matrix on all of them would take
2^n x 2^n entries): every road of a gate call against the same circuit
written as single CNOTs."""

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.qnn.vqc import MeasureAll, QEngine, QModule, draw
from pytorvane.qnn.vqc.sv.common.adjoint_diff import QnLayerAdjoint
from pytorvane.tensor import QTensor

N = 16
RING_WIRES = [3, 0, 7, 15, 9, 1, 12, 5, 2, 14, 6, 11, 4, 13, 8, 10]
OBS = MeasureAll(obs=[{"Z0 Z15": 1.0, "X3": 0.5}, {"Y7 Z10": -0.8, "Z12": 0.3}])
WEIGHTS = np.array([[0.7, -1.3]])


def _ring_as_cnots(wires, dagger):
    n = len(wires)
    pairs = [(wires[i], wires[(i + 1) % n]) for i in range(n)]
    return [vqc.CNOT(wires=list(p)) for p in (reversed(pairs) if dagger else pairs)]


class _Circuit(QModule):
    """Rotations around two rings (the second daggered); ``oracle`` writes
    the rings as their CNOTs."""

    def __init__(self, oracle, dtype, grad_switch=""):
        super().__init__()
        self.qm = QEngine(N, dtype=dtype, grad_switch=grad_switch)
        self.rotations = [cls(has_params=True, trainable=True, init_params=angle, wires=w, dtype=dtype)
                          for cls, angle, w in ((vqc.RY, 0.4, 0), (vqc.RX, -1.1, 3), (vqc.RY, 2.2, 9))]
        for i, gate in enumerate(self.rotations):
            setattr(self, f"rotation{i}", gate)
        self.rings = [_ring_as_cnots(RING_WIRES, dagger) if oracle
                      else [vqc.RING_CNOT(wires=RING_WIRES, use_dagger=dagger)] for dagger in (False, True)]
        self.oracle = oracle

    def forward(self, x=None):
        self.qm.reset_states(1)
        vqc.Hadamard(wires=15)(q_machine=self.qm)
        self.rotations[0](q_machine=self.qm)
        for gate in self.rings[0]:
            gate(q_machine=self.qm)
        self.rotations[1](q_machine=self.qm)
        for gate in self.rings[1]:
            gate(q_machine=self.qm)
        self.rotations[2](q_machine=self.qm)
        return OBS(q_machine=self.qm)


def _run(circuit, layer=None, backward=True):
    model = layer or circuit
    out = model(QTensor(np.zeros((1, 1))))
    if not backward:
        return circuit.qm.states.to_numpy(), out.to_numpy(), []
    (out * QTensor(WEIGHTS)).sum().backward()
    return circuit.qm.states.to_numpy(), out.to_numpy(), [g.params.grad.to_numpy() for g in circuit.rotations]


def _machine(circuit, mode):
    if mode == "just defined":
        circuit.qm.set_just_defined(True)
    elif mode == "deferred":
        circuit.qm.set_defer_gates(True)
    elif mode == "recorded":
        circuit.qm.set_save_op_history_flag(True)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("mode", ["direct", "just defined", "deferred", "recorded", "adjoint"])
def test_a_wide_ring_equals_its_cnots(mode, dtype):
    oracle = _Circuit(True, dtype)
    want_state, want_out, want_grads = _run(oracle)
    circuit = _Circuit(False, dtype, "adjoint" if mode == "adjoint" else "")
    _machine(circuit, mode)
    # (A machine that only records its gates replays them at the measurement, without gradients.)
    state, out, grads = _run(circuit, QnLayerAdjoint(circuit) if mode == "adjoint" else None, mode != "just defined")
    tol = 1e-5 if dtype == kcomplex64 else 1e-12
    if mode != "adjoint":  # (the adjoint layer's machine holds the state it swept back)
        np.testing.assert_array_equal(state, want_state)
    np.testing.assert_allclose(out, want_out, atol=tol)
    for got, want in zip(grads, want_grads):
        np.testing.assert_allclose(got, want, atol=tol)
    if mode == "recorded":
        names = [r["name"] for r in circuit.qm.op_history]
        assert names.count("ring_cnot") == 2
        lines = draw(circuit.qm, max_length=None).splitlines()
        assert len(lines) == N and all("RING_CNOT─" in line and "RING_CNOT†" in line for line in lines)
