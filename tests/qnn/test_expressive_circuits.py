"""The nineteen expressive circuits as native gates and their dispatcher."""

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex128
from pytorvane.tensor import QTensor
from pytorvane.qnn.vqc.sv.native.qweave import ExpressiveEntanglingCircuit
from tests.qnn.test_gates import apply_np, random_state

# circuit -> (gates per layer, trainable angles per layer) as functions of n >= 2
PER_LAYER = {
    1: (lambda n: 2 * n, lambda n: 2 * n), 2: (lambda n: 3 * n - 1, lambda n: 2 * n),
    3: (lambda n: 3 * n - 1,) * 2, 4: (lambda n: 3 * n - 1,) * 2,
    5: (lambda n: n * n + 3 * n,) * 2, 6: (lambda n: n * n + 3 * n,) * 2,
    7: (lambda n: 5 * n - 1,) * 2, 8: (lambda n: 5 * n - 1,) * 2,
    9: (lambda n: 3 * n - 1, lambda n: n), 10: (lambda n: 3 * n, lambda n: 2 * n),
    11: (lambda n: 5 * n - 5, lambda n: 4 * n - 4), 12: (lambda n: 5 * n - 5, lambda n: 4 * n - 4),
    13: (lambda n: 4 * n,) * 2, 14: (lambda n: 4 * n,) * 2, 15: (lambda n: 4 * n, lambda n: 2 * n),
    16: (lambda n: 3 * n - 1,) * 2, 17: (lambda n: 3 * n - 1,) * 2, 18: (lambda n: 3 * n,) * 2, 19: (lambda n: 3 * n,) * 2,
}


def angle_count(module):
    return sum(int(np.prod(p.shape)) for p in module.parameters())


@pytest.mark.parametrize("circuit", sorted(PER_LAYER))
@pytest.mark.parametrize("n", [2, 3, 5])
def test_gate_and_angle_counts(circuit, n):
    gates, angles = PER_LAYER[circuit]
    model = vqc.ExpressiveEntanglingAnsatz(circuit, n, 2).model
    assert len(list(model.children())) == 2 * gates(n) and angle_count(model) == 2 * angles(n)


@pytest.mark.parametrize("circuit", sorted(PER_LAYER))
def test_small_and_empty_circuits(circuit):
    assert list(ExpressiveEntanglingCircuit(circuit, 3, 0).children()) == []
    assert list(ExpressiveEntanglingCircuit(circuit, 0, 2).children()) == []
    # One wire: rotations only.
    one = list(ExpressiveEntanglingCircuit(circuit, 1, 1).children())
    assert one and all(g.num_wires == 1 for g in one)


def names(circuit, n, depth=1):
    return [name for name, _ in ExpressiveEntanglingCircuit(circuit, n, depth).named_children()]


@pytest.mark.parametrize("circuit, n, expected", [
    (2, 3, ["_gate_d0_rx_q0", "_gate_d0_rz_q0", "_gate_d0_rx_q1", "_gate_d0_rz_q1", "_gate_d0_rx_q2",
            "_gate_d0_rz_q2", "_gate_d0_cnot_q1q2", "_gate_d0_cnot_q0q1"]),
    (5, 2, ["_gate_d0_rx_q0", "_gate_d0_rz_q0", "_gate_d0_rx_q1", "_gate_d0_rz_q1", "_gate_d0_crz_q1q0",
            "_gate_d0_crz_q0q1", "_gate_d0_rx_q0_2", "_gate_d0_rz_q0_2", "_gate_d0_rx_q1_2", "_gate_d0_rz_q1_2"]),
    (10, 2, ["_gate_d0_ry_q0_0", "_gate_d0_ry_q1_0", "_gate_d0_cz_q0q1", "_gate_d0_cz_q1q0", "_gate_d0_ry_q0_1",
             "_gate_d0_ry_q1_1"]),
    (13, 3, ["_gate_d0_ry_q0_0", "_gate_d0_ry_q1_0", "_gate_d0_ry_q2_0", "_gate_d0_crz_q2q0_0", "_gate_d0_crz_q1q2_0",
             "_gate_d0_crz_q0q1_0", "_gate_d0_ry_q0_1", "_gate_d0_ry_q1_1", "_gate_d0_ry_q2_1", "_gate_d0_crz_q2q1_1",
             "_gate_d0_crz_q0q2_1", "_gate_d0_crz_q1q0_1"]),
    (16, 4, ["_gate_d0_rx_q0_0", "_gate_d0_rx_q1_0", "_gate_d0_rx_q2_0", "_gate_d0_rx_q3_0", "_gate_d0_rz_q0_0",
             "_gate_d0_rz_q1_0", "_gate_d0_rz_q2_0", "_gate_d0_rz_q3_0", "_gate_d0_s0_i0_crz_q1q0",
             "_gate_d0_s0_i2_crz_q3q2", "_gate_d0_s1_i1_crz_q2q1"]),
])
def test_gate_order_and_names(circuit, n, expected):
    assert names(circuit, n) == expected


@pytest.mark.parametrize("circuit, n, start, end, controlled_angle", [
    (2, 3, "100", "110", None),  # the CNOT on [1, 2] acts before the one on [0, 1]
    (4, 3, "001", "111", np.pi),  # the CRX on [2, 1] acts before the one on [1, 0]
])
def test_chain_direction(circuit, n, start, end, controlled_angle):
    model = ExpressiveEntanglingCircuit(circuit, n, 1, dtype=kcomplex128)
    for gate in model.children():
        if gate.params is not None:
            angle = controlled_angle if gate.num_wires == 2 else 0.0
            gate.params.data = QTensor(np.array([[angle]]), dtype=gate.params.dtype).data
    qm = vqc.QEngine(n, dtype=kcomplex128)
    vqc.VQC_BasisEmbedding(int(start, 2), qm)
    model(q_machine=qm)
    probs = np.abs(qm.states.to_numpy().ravel()) ** 2
    assert abs(probs[int(end, 2)] - 1) < 1e-12


def test_applied_circuit_is_the_product_of_its_gates():
    ansatz = vqc.ExpressiveEntanglingAnsatz(13, 3, 2, dtype=kcomplex128, name="enc")
    state = random_state(2, 3)
    qm = vqc.QEngine(3, dtype=kcomplex128)
    qm.reset_states(2)
    qm.states = QTensor(state)
    assert ansatz(qm, 1, 2, extra=3) is None
    for gate in ansatz.model.children():
        state = apply_np(state, gate.matrix.to_numpy(), gate.wires)
    np.testing.assert_allclose(qm.states.to_numpy(), state, atol=1e-12)
    assert ansatz.model.name == "enc" and angle_count(ansatz) == 24


@pytest.mark.parametrize("args, error, text", [
    ((0, 3, 2), ValueError, "Only support type from 1~19 integer"),
    ((20, 3, 2), ValueError, "Only support type from 1~19 integer"),
    ((-1, 3, 2), ValueError, "Only support type from 1~19 integer"),
    (("3", 3, 2), TypeError, "type"),
    ((3, "3", 2), TypeError, "num_wires"),
    ((3, 3, None), TypeError, "depth"),
    ((3, 3, 2, None, None), TypeError, "name"),
])
def test_dispatcher_refuses(args, error, text):
    with pytest.raises(error, match=text):
        vqc.ExpressiveEntanglingAnsatz(*args)


def test_dispatcher_converts_numbers():
    ansatz = vqc.ExpressiveEntanglingAnsatz(3.7, 2.9, 1)
    assert ansatz.model.circuit == 3 and ansatz.model.num_wires == 2 and ansatz.model.depth == 1
