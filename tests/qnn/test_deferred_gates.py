"""Deferred execution: gates called without gradients wait and run together at the next read."""

import copy
import pickle
import threading

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.qnn.vqc import MeasureAll
from pytorvane.tensor import QTensor, no_grad

N_WIRES, BATCH = 4, 3
# (class, wire count, takes an angle)
GATES = [(vqc.Hadamard, 1, False), (vqc.RX, 1, True), (vqc.RY, 1, True), (vqc.RZ, 1, True), (vqc.T, 1, False),
         (vqc.CNOT, 2, False), (vqc.CZ, 2, False), (vqc.SWAP, 2, False), (vqc.CRX, 2, True), (vqc.RZZ, 2, True),
         (vqc.Toffoli, 3, False)]
TOLERANCE = {kcomplex64: 1e-5, kcomplex128: 1e-12}


def _random_circuit(rng, length):
    circuit = []
    for _ in range(length):
        cls, n, angled = GATES[rng.integers(len(GATES))]
        wires = [int(w) for w in rng.permutation(N_WIRES)[:n]]
        rows = int(rng.choice([1, BATCH]))
        params = QTensor(rng.uniform(-3, 3, (rows, 1))) if angled else None
        circuit.append((cls(has_params=angled, init_params=params, wires=wires, use_dagger=bool(rng.integers(2))),
                        params))
    return circuit


def _dense(gate, params, rows):
    # The gate's matrix from its own definition, one per batch row.
    matrix = gate._matrix(gate.params if params is None else params, False, kcomplex128)
    matrix = np.asarray(matrix.to_numpy(), dtype=np.complex128)
    return np.broadcast_to(matrix.reshape((-1,) + matrix.shape[-2:]), (rows,) + matrix.shape[-2:])


def _numpy_run(circuit, rows):
    state = np.zeros((rows,) + (2,) * N_WIRES, np.complex128)
    state[(slice(None),) + (0,) * N_WIRES] = 1
    for gate, params in circuit:
        wires = gate.wires
        k = len(wires)
        mats = _dense(gate, params, rows).reshape((rows,) + (2,) * (2 * k))
        moved = np.moveaxis(state, [w + 1 for w in wires], list(range(1, k + 1)))
        moved = np.einsum(mats, [0, *range(1, 2 * k + 1)], moved, [0, *range(k + 1, 2 * k + 1), *range(2 * k + 1,
                          2 * k + 1 + N_WIRES - k)], [0, *range(1, k + 1), *range(2 * k + 1, 2 * k + 1 + N_WIRES - k)])
        state = np.moveaxis(moved, list(range(1, k + 1)), [w + 1 for w in wires])
    return state


def _waiting(qm):
    # How many gates wait beside the state (read without running them).
    queue = qm.__dict__["_buffers"].deferred
    return None if queue is None else len(queue)


def _machine(dtype, defer=True):
    qm = vqc.QEngine(N_WIRES, dtype=dtype)
    qm.set_defer_gates(defer)
    qm.reset_states(BATCH)
    return qm


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("seed", range(4))
def test_random_circuits_with_reads_anywhere_equal_eager_and_numpy(dtype, seed):
    rng = np.random.default_rng(seed)
    circuit = _random_circuit(rng, 40)
    reads = set(rng.choice(len(circuit), 4, replace=False).tolist())
    deferred, eager = _machine(dtype), _machine(dtype, defer=False)
    assert deferred.get_defer_gates() and not eager.get_defer_gates()
    tol = TOLERANCE[dtype]
    with no_grad():
        for i, (gate, params) in enumerate(circuit):
            waiting = _waiting(deferred)
            # Every third angle handed to the call: the call's own path queues it too.
            call = {"params": params} if params is not None and i % 3 == 0 else {}
            gate(q_machine=deferred, **call)
            gate(q_machine=eager, **call)
            assert _waiting(deferred) == waiting + 1 and _waiting(eager) is None
            if i in reads:
                if i % 2:
                    np.testing.assert_allclose(deferred.states.to_numpy(), eager.states.to_numpy(), atol=tol)
                else:  # a measurement reads the state too
                    measure = MeasureAll(obs={"Z0 X1": 1.0, "Y2": 0.5})
                    np.testing.assert_allclose(measure(deferred).to_numpy(), measure(eager).to_numpy(), atol=tol)
    np.testing.assert_allclose(deferred.states.to_numpy(), eager.states.to_numpy(), atol=tol)
    np.testing.assert_allclose(deferred.states.to_numpy(), _numpy_run(circuit, BATCH), atol=10 * tol)


def test_a_refused_call_raises_at_the_call_and_keeps_the_queue():
    rng = np.random.default_rng(7)
    circuit = _random_circuit(rng, 10)
    qm = _machine(kcomplex128)
    with no_grad():
        for gate, _ in circuit[:5]:
            gate(q_machine=qm)
        assert _waiting(qm) == 5
        with pytest.raises(ValueError, match="wire 9"):
            vqc.Hadamard(wires=9)(q_machine=qm)
        with pytest.raises(ValueError, match="batch_size"):
            vqc.RX(has_params=True, init_params=QTensor(np.zeros((2, 1))), wires=0)(q_machine=qm)
        assert _waiting(qm) == 5  # the refused calls queued nothing
        for gate, _ in circuit[5:]:
            gate(q_machine=qm)
    np.testing.assert_allclose(qm.states.to_numpy(), _numpy_run(circuit, BATCH), atol=1e-12)


def test_a_queued_gate_applies_its_angle_as_it_was_at_the_call():
    angle = QTensor(np.array([[0.7]]))
    gate = vqc.RY(has_params=True, init_params=angle, wires=1)
    qm = _machine(kcomplex128)
    with no_grad():
        gate(q_machine=qm)
        gate.params.fill_(2.0)  # changed in place before anything read the state
        vqc.CNOT(wires=[1, 2])(q_machine=qm)
        assert _waiting(qm) == 2
    expected = _numpy_run([(vqc.RY(has_params=True, init_params=QTensor(np.array([[0.7]])), wires=1), None),
                           (vqc.CNOT(wires=[1, 2]), None)], BATCH)
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=1e-12)


@pytest.mark.parametrize("given", ["a tensor", "numbers"])
def test_angles_given_at_the_call_wait_too_as_they_were_at_the_call(given):
    angle = QTensor(np.array([[0.7], [0.1], [-0.4]]))
    qm = _machine(kcomplex128)
    with no_grad():
        vqc.RY(wires=1)(params=angle if given == "a tensor" else angle.to_numpy().tolist(), q_machine=qm)
        angle.fill_(2.0)  # changed in place before anything read the state
        vqc.CNOT(wires=[1, 2])(q_machine=qm)
        assert _waiting(qm) == 2
    expected = _numpy_run([(vqc.RY(wires=1), QTensor(np.array([[0.7], [0.1], [-0.4]]))),
                           (vqc.CNOT(wires=[1, 2]), None)], BATCH)
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=1e-12)


@pytest.mark.parametrize("duplicate", [copy.deepcopy, lambda qm: pickle.loads(pickle.dumps(qm))],
                         ids=["deepcopy", "pickle"])
def test_copies_and_pickles_take_the_queued_gates(duplicate):
    circuit = _random_circuit(np.random.default_rng(3), 12)
    qm = _machine(kcomplex128)
    with no_grad():
        for gate, _ in circuit:
            gate(q_machine=qm)
        twin = duplicate(qm)
        expected = _numpy_run(circuit, BATCH)
        np.testing.assert_allclose(twin.states.to_numpy(), expected, atol=1e-12)
        np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=1e-12)
        assert twin.get_defer_gates()
        vqc.Hadamard(wires=0)(q_machine=twin)  # the copy's queue is its own
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=1e-12)


def test_a_state_handed_out_keeps_its_values_when_later_gates_run():
    # The queue runs into the state itself only while nobody else holds it.
    first = [(vqc.Hadamard(wires=0), None), (vqc.RX(has_params=True, init_params=0.3, wires=2), None)]
    later = [(vqc.CNOT(wires=[0, 1]), None), (vqc.RY(has_params=True, init_params=-1.1, wires=3), None)]
    qm = _machine(kcomplex128)
    with no_grad():
        for gate, _ in first:
            gate(q_machine=qm)
        seen = qm.states
        for gate, _ in later:
            gate(q_machine=qm)
        np.testing.assert_allclose(qm.states.to_numpy(), _numpy_run(first + later, BATCH), atol=1e-12)
    np.testing.assert_allclose(seen.to_numpy(), _numpy_run(first, BATCH), atol=1e-12)


def test_two_threads_reading_run_the_queue_once():
    circuit = _random_circuit(np.random.default_rng(5), 30)
    qm = _machine(kcomplex128)
    with no_grad():
        for gate, _ in circuit:
            gate(q_machine=qm)
    start, seen = threading.Barrier(4), []

    def read():
        start.wait()
        seen.append(qm.states.to_numpy())

    threads = [threading.Thread(target=read) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    expected = _numpy_run(circuit, BATCH)
    for state in seen:
        np.testing.assert_allclose(state, expected, atol=1e-12)


def test_a_gate_needing_a_gradient_runs_the_queue_first():
    qm = _machine(kcomplex128)
    with no_grad():  # these wait
        vqc.Hadamard(wires=0)(q_machine=qm)
        vqc.RX(has_params=True, init_params=QTensor(np.array([[0.4]])), wires=1)(q_machine=qm)
    trained = vqc.RY(has_params=True, trainable=True, wires=0)
    trained(q_machine=qm)
    loss = MeasureAll(obs={"X0": 1.0})(qm).sum()
    loss.backward()
    theta = float(trained.params.to_numpy().ravel()[0])
    # <X0> after H then RY(theta) on |0>: cos(theta); its derivative -sin(theta), summed over the rows.
    np.testing.assert_allclose(loss.to_numpy(), BATCH * np.cos(theta), atol=1e-12)
    np.testing.assert_allclose(trained.params.grad.to_numpy().ravel(), [-BATCH * np.sin(theta)], atol=1e-12)


def test_recording_and_reset_leave_no_gate_waiting():
    qm = _machine(kcomplex128)
    with no_grad():
        vqc.Hadamard(wires=0)(q_machine=qm)
        qm.reset_states(BATCH)  # the queued gate belonged to the old run
        np.testing.assert_allclose(qm.states.to_numpy(), _numpy_run([], BATCH))
        vqc.Hadamard(wires=0)(q_machine=qm)
        qm.set_save_op_history_flag(True)
        vqc.CNOT(wires=[0, 1])(q_machine=qm)
        assert [record["name"] for record in qm.op_history] == ["cnot"]
    np.testing.assert_allclose(qm.states.to_numpy(), _numpy_run([(vqc.Hadamard(wires=0), None),
                                                                  (vqc.CNOT(wires=[0, 1]), None)], BATCH))


def test_eager_switch(monkeypatch):
    monkeypatch.setenv("PYTORVANE_EAGER", "1")
    assert not vqc.QEngine(2).get_defer_gates()
    monkeypatch.delenv("PYTORVANE_EAGER")
    qm = vqc.QEngine(2)
    assert qm.get_defer_gates()
    with no_grad():
        vqc.Hadamard(wires=0)(q_machine=qm)
        qm.set_defer_gates(False)  # the waiting gate runs now
        assert not qm.get_defer_gates()
        np.testing.assert_allclose(abs(qm.__dict__["_buffers"].settle().to_numpy().ravel()[[0, 2]]), [2 ** -0.5] * 2,
                                   atol=1e-6)


def test_a_full_queue_runs_and_keeps_taking_gates():
    from pytorvane.qnn.vqc.common._machine import DEFER_LIMIT

    qm, eager = _machine(kcomplex128), _machine(kcomplex128, defer=False)
    gates = [vqc.RX(has_params=True, init_params=0.01 * (i + 1), wires=i % N_WIRES) for i in range(DEFER_LIMIT + 20)]
    with no_grad():
        for gate in gates:
            gate(q_machine=qm)
            gate(q_machine=eager)
            assert 0 < _waiting(qm) <= DEFER_LIMIT
    np.testing.assert_allclose(qm.states.to_numpy(), eager.states.to_numpy(), atol=1e-12)
