"""Deferred execution under gradients: trainable gates wait beside the state
and run as one recorded node at the next read (its backward one adjoint
sweep), or as their calls would have run when a gate arrives that cannot
wait. Against the same circuit applied gate by gate, and finite differences."""

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane import _core
from pytorvane.dtype import kcomplex128
from pytorvane.qnn.vqc import MeasureAll
from pytorvane.tensor import QTensor, no_grad

N_WIRES, BATCH = 4, 3
OBS = MeasureAll(obs=[{"Z0": 1.0}, {"X1 Z2": 0.5}, {"Y3": -0.7}])
WEIGHTS = np.array([0.3, -1.2, 0.8])


def _rotations(rng):
    # Two layers of RX, RY, RZ on every wire, each followed by the ring of CNOTs.
    gates = []
    for _ in range(2):
        for cls in (vqc.RX, vqc.RY, vqc.RZ):
            gates += [cls(has_params=True, trainable=True, init_params=float(rng.uniform(-3, 3)), wires=w,
                          dtype=kcomplex128) for w in range(N_WIRES)]
        gates.append(vqc.RING_CNOT(wires=list(range(N_WIRES))))
    return gates


def _table_gates(rng):
    angle = lambda: float(rng.uniform(-3, 3))  # noqa: E731
    return [vqc.Hadamard(wires=0), vqc.CRX(has_params=True, trainable=True, init_params=angle(), wires=[0, 2]),
            vqc.RZZ(has_params=True, trainable=True, init_params=angle(), wires=[1, 3]), vqc.CNOT(wires=[2, 1]),
            vqc.RY(has_params=True, trainable=True, init_params=angle(), wires=3, use_dagger=True),
            vqc.T(wires=1), vqc.RX(init_params=angle(), wires=2)]   # (the last two fixed)


def _per_row(rng):
    # Angles of one row per batch row, trained as such.
    rows = lambda: QTensor(rng.uniform(-3, 3, (BATCH, 1)))  # noqa: E731
    return [vqc.Hadamard(wires=1), vqc.RY(has_params=True, trainable=True, init_params=rows(), wires=1),
            vqc.CNOT(wires=[1, 0]), vqc.RZ(has_params=True, trainable=True, init_params=rows(), wires=0),
            vqc.RX(has_params=True, trainable=True, init_params=float(rng.uniform(-3, 3)), wires=3)]


def _mid_circuit_rot(rng):
    # A trainable gate of three angles cannot wait: the gates before it run as their calls would have.
    first = _rotations(rng)[:6]
    rot = vqc.Rot(has_params=True, trainable=True, init_params=QTensor(rng.uniform(-3, 3, (1, 3))), wires=2)
    return first + [rot] + _rotations(rng)[6:10]


def _shared(rng):
    # One gate called twice: both calls' gradients reach its angle.
    ry = vqc.RY(has_params=True, trainable=True, init_params=float(rng.uniform(-3, 3)), wires=0, dtype=kcomplex128)
    return [ry, vqc.CNOT(wires=[0, 1]), vqc.RX(init_params=0.4, wires=1), ry]


CIRCUITS = {"rotations and rings": _rotations, "table gates": _table_gates, "per-row angles": _per_row,
            "a gate that cannot wait": _mid_circuit_rot, "a gate called twice": _shared}


def _machine(defer):
    qm = vqc.QEngine(N_WIRES, dtype=kcomplex128)
    qm.set_defer_gates(defer)
    qm.reset_states(BATCH)
    return qm


def _loss(gates, qm):
    for g in gates:
        g(q_machine=qm)
    return (OBS(q_machine=qm) * QTensor(WEIGHTS)).sum()


def _params(gates):
    unique = {id(g): g for g in gates if g.parameters()}
    return [p for g in unique.values() for p in g.parameters()]


@pytest.mark.parametrize("name", CIRCUITS)
def test_deferred_gradients_equal_the_gate_by_gate_run_and_finite_differences(name):
    gates = CIRCUITS[name](np.random.default_rng(len(name)))
    params = _params(gates)
    values, grads = [], []
    for defer in (True, False):
        for p in params:
            p.grad = None
        loss = _loss(gates, _machine(defer))
        loss.backward()
        values.append(loss.to_numpy())
        grads.append(np.concatenate([p.grad.to_numpy().ravel() for p in params]))
    # The forward is the gate-by-gate run's own kernels: the same bits. The
    # sweep sums in its own order: the gradients agree to rounding.
    np.testing.assert_array_equal(values[0], values[1])
    np.testing.assert_allclose(grads[0], grads[1], rtol=1e-11, atol=1e-12)
    # Central differences over the angles as stored (float32 for the gates given no dtype).
    h, flat = 1e-3, [(p, i) for p in params for i in range(p.to_numpy().size)]
    for k in np.random.default_rng(1).choice(len(flat), min(4, len(flat)), replace=False):
        p, i = flat[k]
        start = p.to_numpy().copy()
        shifted, at = [], []
        for sign in (1, -1):
            moved = start.copy()
            moved.reshape(-1)[i] += sign * h
            with no_grad():
                p.copy_(QTensor(moved))
                shifted.append(float(_loss(gates, _machine(True)).to_numpy()))
            at.append(float(p.to_numpy().reshape(-1)[i]))
        with no_grad():
            p.copy_(QTensor(start))
        np.testing.assert_allclose(grads[0][k], (shifted[0] - shifted[1]) / (at[0] - at[1]), rtol=1e-5, atol=1e-6)


def test_a_seed_given_to_the_deferred_node_is_left_as_it_was():
    # The sweep writes its bra in place: into the incoming gradient only when
    # nothing else holds it, never into a seed the caller keeps.
    rng = np.random.default_rng(4)
    gates = _rotations(rng)
    params = _params(gates)
    shape = (BATCH,) + (2,) * N_WIRES
    seed_values = rng.normal(size=shape) + 1j * rng.normal(size=shape)
    grads = []
    for defer in (True, False):
        for p in params:
            p.grad = None
        qm = _machine(defer)
        for g in gates:
            g(q_machine=qm)
        seed = QTensor(seed_values.copy())
        states = qm.states
        states.backward(seed, retain_graph=True)
        once = np.concatenate([p.grad.to_numpy().ravel() for p in params])
        states.backward(seed)
        np.testing.assert_array_equal(seed.to_numpy(), seed_values)
        twice = np.concatenate([p.grad.to_numpy().ravel() for p in params])
        np.testing.assert_allclose(twice, 2 * once, rtol=1e-12, atol=1e-12)
        grads.append(once)
    np.testing.assert_allclose(grads[0], grads[1], rtol=1e-11, atol=1e-12)


def _waiting(qm):
    queue = qm.__dict__["_buffers"].deferred
    return len(queue), queue.grad


def test_trainable_gates_wait_and_a_read_runs_them_as_one_node():
    gates = _rotations(np.random.default_rng(0))
    qm = _machine(True)
    vqc.Hadamard(wires=0)(q_machine=qm)  # nothing trainable yet: applied at once
    assert _waiting(qm) == (0, False)
    for g in gates:
        g(q_machine=qm)
    assert _waiting(qm) == (len(gates), True)
    state = qm.states
    assert _waiting(qm) == (0, False) and state.requires_grad
    with no_grad():  # a gate under no_grad waits in a queue of its own
        vqc.RX(init_params=0.3, wires=1)(q_machine=qm)
        assert _waiting(qm) == (1, False)


def test_a_queued_trainable_angle_changed_before_the_read_applies_its_value_at_the_call():
    rng = np.random.default_rng(2)
    gates = _table_gates(rng)
    expected_qm = _machine(False)
    for g in gates:
        g(q_machine=expected_qm)
    expected = expected_qm.states.to_numpy()
    qm = _machine(True)
    for g in gates:
        g(q_machine=qm)
    trained = [p for p in _params(gates)]
    with no_grad():
        for p in trained:
            p.fill_(2.0)  # in place, after the calls, before anything read the state
    np.testing.assert_array_equal(qm.states.to_numpy(), expected)
    # A gate that cannot wait arrives after such a change: the queue still runs with the values of the calls.
    qm = _machine(True)
    with no_grad():
        for p, v in zip(trained, [0.3, -0.2, 1.1]):
            p.fill_(v)
    reference = _machine(False)
    for g in gates:
        g(q_machine=qm)
        g(q_machine=reference)
    with no_grad():
        trained[0].fill_(-1.0)
    rot = vqc.Rot(has_params=True, trainable=True, init_params=QTensor(np.array([[0.2, 0.5, -0.3]])), wires=1)
    rot(q_machine=qm)
    with no_grad():
        trained[0].fill_(0.3)
    rot(q_machine=reference)
    np.testing.assert_array_equal(qm.states.to_numpy(), reference.states.to_numpy())


def test_a_second_order_backward_through_the_node_raises():
    gates = _rotations(np.random.default_rng(3))
    qm = _machine(True)
    for g in gates:
        g(q_machine=qm)
    raw = qm.states.data
    seed = _core.Tensor(np.ones(raw.shape, np.complex128))
    with pytest.raises(NotImplementedError, match="second-order"):
        _core.torvane.autograd.backward([raw], [seed], True, True, [])
