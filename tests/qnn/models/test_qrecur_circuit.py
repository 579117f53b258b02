"""The quantum RNN's circuit block against the numpy state-vector reference."""

import numpy as np
import pytest

from pytorvane.qnn.qrecur.circuit import CirCuit_QRecur, angle_circuit, weight_circuit
from pytorvane.qnn.vqc import MeasureAll, QEngine, ry, rz
from pytorvane.tensor import QTensor
from tests.qnn.models._sv_ref import StateRef, numeric_grad, set_values, value

RNG = np.random.default_rng(11)


def block_ref(x, weights, m):
    """RX(x[b, i]) on wire i, then per layer RX(w_j) on wire j and the ring; Z per wire."""
    ref = StateRef(m, x.shape[0])
    for i in range(x.shape[1]):
        ref.rx(i, x[:, i])
    for layer in np.atleast_2d(weights):
        for j, w in enumerate(layer):
            ref.rx(j, w)
        ref.ring(len(layer))
    return ref.z()


def z_of(qm):
    return value(MeasureAll(obs=[{f"Z{i}": 1.0} for i in range(qm.num_wires)])(qm))


@pytest.mark.parametrize("m", [1, 2, 3, 4])
def test_block_matches_reference(m):
    block = CirCuit_QRecur(m, m)
    x = RNG.uniform(-np.pi, np.pi, (5, m))
    out = block(QTensor(x.astype(np.float32)))
    assert out.shape == [5, m]
    np.testing.assert_allclose(value(out), block_ref(x, value(block.weights), m), atol=2e-5)


@pytest.mark.parametrize("weights, expected", [([np.pi, 0.0], [-1, -1]), ([np.pi, 0.0, 0.0], [1, -1, -1]),
                                               ([0.0, 0.0, 0.0, 0.0], [1, 1, 1, 1])])
def test_worked_values(weights, expected):
    # RX(pi) flips wire 0; the single CNOT (two wires) or the ring (three) then sets the others.
    block = CirCuit_QRecur(len(weights), len(weights))
    set_values(block.weights, weights)
    out = block(QTensor(np.zeros((2, len(weights)), np.float32)))
    np.testing.assert_allclose(value(out), np.tile(expected, (2, 1)), atol=1e-6)


def test_each_call_resets_to_its_batch_and_fewer_features_leave_wires_unencoded():
    block = CirCuit_QRecur(4, 4)
    assert block(QTensor(np.zeros((2, 4), np.float32))).shape == [2, 4]
    x = RNG.uniform(-1, 1, (3, 2))
    out = block(QTensor(x.astype(np.float32)))
    np.testing.assert_allclose(value(out), block_ref(x, value(block.weights), 4), atol=2e-5)


@pytest.mark.parametrize("rotation, axis", [("Y", "Y"), ("Z", "Z")])
def test_angle_circuit_rotations(rotation, axis):
    x = RNG.uniform(-1, 1, (3, 2))
    qm = QEngine(3)
    qm.reset_states(3)
    ry(qm, 0, 0.7)  # Z alone would leave |0> unchanged: tilt wire 0 first
    angle_circuit(qm, QTensor(x.astype(np.float32)), 3, rotation=rotation)
    ref = StateRef(3, 3)
    ref.ry(0, 0.7)
    for i in range(2):
        ref.rot(axis, i, x[:, i])
    np.testing.assert_allclose(z_of(qm), ref.z(), atol=2e-6)


def test_weight_circuit_layers_and_one_wire():
    # Two layers on 3 wires; and a single wire, where no CNOT may be applied.
    for n, shape in [(3, (2, 3)), (1, (1,)), (1, (2, 1))]:
        w = RNG.uniform(-np.pi, np.pi, shape)
        qm = QEngine(n)
        qm.reset_states(2)
        rz(qm, 0, 0.3)
        weight_circuit(qm, QTensor(w.astype(np.float32)), n)
        ref = StateRef(n, 2)
        ref.rz(0, 0.3)
        for layer in np.atleast_2d(w):
            for j, a in enumerate(layer):
                ref.rx(j, a)
            ref.ring(n)
        np.testing.assert_allclose(z_of(qm), ref.z(), atol=2e-6)


@pytest.mark.parametrize("call, message", [
    (lambda qm: angle_circuit(qm, QTensor(np.zeros((2, 2), np.float32)), 4, rotation="x"),
     "Rotation option x not recognized."),
    (lambda qm: angle_circuit(qm, QTensor(np.zeros((2, 5), np.float32)), 4, rotation="W"),
     "Rotation option W not recognized."),
    (lambda qm: angle_circuit(qm, QTensor(np.zeros((2, 5), np.float32)), 4),
     "Features must be of length 4 or less; got length 5."),
    (lambda qm: weight_circuit(qm, QTensor(np.zeros((2, 3, 4), np.float32)), 4),
     "Weights tensor must be 2-dimensional; got shape [2, 3, 4]"),
    (lambda qm: weight_circuit(qm, QTensor(np.zeros((3,), np.float32)), 4),
     "Weights tensor must have second dimension of length 4; got 3"),
])
def test_refusals(call, message):
    qm = QEngine(4)
    qm.reset_states(2)
    with pytest.raises(ValueError) as info:
        call(qm)
    assert str(info.value) == message


def test_block_with_other_para_num_fails_at_first_call_and_asserts_two_axes():
    block = CirCuit_QRecur(3, 4)
    with pytest.raises(ValueError, match="^Weights tensor must have second dimension of length 4; got 3$"):
        block(QTensor(np.zeros((2, 4), np.float32)))
    with pytest.raises(AssertionError):
        CirCuit_QRecur(4, 4)(QTensor(np.zeros((2, 3, 4), np.float32)))


def test_gradients_against_finite_differences():
    block = CirCuit_QRecur(3, 3)
    x = RNG.uniform(-1, 1, (4, 3))
    coef = RNG.normal(size=(4, 3))
    xt = QTensor(x.astype(np.float32), requires_grad=True)
    (block(xt) * QTensor(coef.astype(np.float32))).sum().backward()
    w = value(block.weights)

    np.testing.assert_allclose(value(block.weights.grad),
                               numeric_grad(lambda w_: (block_ref(x, w_, 3) * coef).sum(), w), atol=1e-4)
    np.testing.assert_allclose(value(xt.grad), numeric_grad(lambda x_: (block_ref(x_, w, 3) * coef).sum(), x),
                               atol=1e-4)
