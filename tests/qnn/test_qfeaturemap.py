"""Quantum_Embedding on the SDK v3: gate lists, exact values against a dense
numpy state vector, and the per-sample layer road of its documentation."""

import numpy as np
import pytest

pytest.importorskip("pybelmora3")

from pybelmora3.core import CPUQVM  # noqa: E402

from pytorvane.qnn.bm3.qfeaturemap import Quantum_Embedding  # noqa: E402
from pytorvane.qnn.bm3.qnlayer import QnLayerV2  # noqa: E402
from pytorvane.tensor import ones  # noqa: E402
from tests.qnn._sdk2_ref import exact_expectation  # noqa: E402


def embedding(num_qubits, copies, depth, layers, reps):
    return Quantum_Embedding(num_qubits, CPUQVM(), copies, depth, layers, reps)


def gates(circuit):
    return [(g.name, g.qubits, g.params) for g in circuit._ops]


def reference_ops(x, w, copies, depth, layers, reps):
    """The embedding as (name, target, angle, controls) records, weights
    w[copy, feature, layer, block, angle], ring positions copy index first."""
    n = copies * depth
    wire = lambda s: (s % copies) * depth + s // copies  # noqa: E731

    def block(l):
        ops = []
        for k in range(layers):
            for j in range(copies):
                for i in range(depth):
                    q = j * depth + i
                    ops += [("RZ", q, w[j, i, k, l, 0]), ("RY", q, w[j, i, k, l, 1]), ("RZ", q, w[j, i, k, l, 2])]
            if n > 1:
                r = k % (n - 1) + 1
                ops += [("CNOT", wire((s + r) % n), None, (wire(s),)) for s in range(n)]
        return [op if len(op) == 4 else op + ((),) for op in ops]

    ops = []
    for l in range(reps):
        ops += block(l) + [("RX", j * depth + i, x[i], ()) for j in range(copies) for i in range(depth)]
    return ops + block(reps)


def exact(x, w, num_qubits, copies, depth, layers, reps):
    ops = reference_ops(x, np.reshape(w, [copies, depth, layers, reps + 1, 3]), copies, depth, layers, reps)
    return exact_expectation(ops, num_qubits, {f"Z{num_qubits - 1}": 1})


def test_documented_ring_and_offsets():
    qe = embedding(4, 2, 2, 5, 0)
    assert qe.param_num == 60
    w = np.arange(qe.param_num, dtype=float).reshape(2, 2, 5, 1, 3)
    listed = gates(qe._build_parametrized_unitary(0, w))
    # Layer 0: twelve rotations on wires 0..3, then the ring of offset 1.
    assert [(name, q) for name, q, _ in listed[:12]] == [
        (name, (q,)) for q in range(4) for name in ("RZ", "RY", "RZ")]
    assert [q for _, q, _ in listed[12:16]] == [(0, 2), (2, 1), (1, 3), (3, 0)]
    # The three angles of wire 1 = position (copy 0, feature 1) in layer 0 are w[0, 1, 0, 0, 0..2].
    assert [p for _, _, p in listed[3:6]] == [(w[0, 1, 0, 0, a],) for a in range(3)]
    # Ring offsets 1, 2, 3, 1, 2: position 0 (wire 0) controls position r (wires 2, 1, 3, 2, 1).
    rings = [listed[16 * k + 12] for k in range(5)]
    assert [q for _, q, _ in rings] == [(0, 2), (0, 1), (0, 3), (0, 2), (0, 1)]
    assert embedding(4, 2, 2, 2, 2).param_num == 72


@pytest.mark.parametrize("num_qubits, copies, depth, layers, reps", [
    (4, 2, 2, 2, 2),   # the documented configuration
    (3, 1, 3, 3, 1),
    (6, 3, 2, 4, 1),
    (1, 1, 1, 2, 2),   # one position: rotations only
    (4, 2, 2, 0, 2),   # no layers: only the encodings
    (4, 2, 2, 2, 0),   # no repetition: the input is never encoded
    (5, 2, 2, 1, 1),   # an untouched last wire is still the one measured
])
def test_values_match_a_dense_state_vector(num_qubits, copies, depth, layers, reps):
    rng = np.random.default_rng(num_qubits * 100 + copies * 10 + layers + reps)
    qe = embedding(num_qubits, copies, depth, layers, reps)
    w = rng.uniform(-np.pi, np.pi, qe.param_num)
    x = rng.uniform(-2, 2, depth)
    got = qe.compute_circuit(x, w)
    assert got == pytest.approx(exact(x, w, num_qubits, copies, depth, layers, reps), abs=1e-8)
    listed = gates(qe._build_parametrized_unitary(0, w.reshape(copies, depth, layers, reps + 1, 3)))
    assert len(listed) == layers * copies * depth * (3 + (copies * depth > 1))
    if num_qubits > copies * depth:
        assert got == pytest.approx(1.0, abs=1e-12)


def test_weights_already_shaped_are_not_reshaped():
    class Shaped:
        def __init__(self, array):
            self.array, self.shape = array, list(array.shape)

        def __getitem__(self, key):
            return self.array[key]

        def reshape(self, shape):
            raise AssertionError("reshaped")

    qe = embedding(4, 2, 2, 2, 2)
    w = np.random.default_rng(3).uniform(-1, 1, [2, 2, 2, 3, 3])
    x = np.array([0.4, -1.1])
    assert qe.compute_circuit(x, Shaped(w)) == pytest.approx(qe.compute_circuit(x, w.reshape(-1)), abs=1e-12)


@pytest.mark.parametrize("num_qubits, x, n_weights, error", [
    (3, [0.1, 0.2], 72, IndexError),        # fewer qubits than positions
    (4, [0.1], 72, IndexError),             # a row shorter than the features
    (4, [0.1, 0.2], 71, ValueError),        # a weight count other than param_num
])
def test_bad_input(num_qubits, x, n_weights, error):
    qe = embedding(num_qubits, 2, 2, 2, 2)
    with pytest.raises(error):
        qe.compute_circuit(np.array(x), np.zeros(n_weights))


def test_documented_use_in_the_per_sample_layer():
    depth, reps, copies, layers = 2, 2, 2, 2
    qe = embedding(depth * copies, copies, depth, layers, reps)
    layer = QnLayerV2(qe.compute_circuit, qe.param_num)
    x = ones([12, depth])
    x.requires_grad = True
    y = layer(x)
    y.backward()
    w = layer.m_para.to_numpy().astype(np.float64)
    row = np.ones(depth)
    f = lambda xx, ww: exact(xx, ww, 4, copies, depth, layers, reps)  # noqa: E731
    np.testing.assert_allclose(y.to_numpy(), np.full([12, 1], f(row, w)), atol=1e-6)
    # Every weight drives one rotation: the shift rule is its derivative (summed over the 12 rows).
    h = 1e-6
    eye = np.eye(len(w))
    dw = np.array([(f(row, w + h * e) - f(row, w - h * e)) / (2 * h) for e in eye])
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), 12 * dw, rtol=1e-4, atol=1e-5)
    # Each feature drives several rotations: the layer's input gradient is the shift rule of the whole feature.
    dx = [(f(row + np.pi / 2 * e, w) - f(row - np.pi / 2 * e, w)) / 2 for e in np.eye(depth)]
    np.testing.assert_allclose(x.grad.to_numpy(), np.tile(dx, (12, 1)), rtol=1e-4, atol=1e-5)
