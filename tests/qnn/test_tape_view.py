"""The machine's tape view over its core tape: what it holds while the op
history is the tape's, the one replay of the recorded gates, and what it
refuses once the op history is changed past the tape. Also the recording
interface operators call on a machine and the sharded forward's handoff."""

import copy

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.distributed.qubits_reorder.tile_handoff import TileHandoff, tile_handoff
from pytorvane.dtype import kcomplex128
from pytorvane.qnn.vqc.common._tape import MachineTape
from pytorvane.tensor import QTensor, no_grad

ANGLES = (0.3, -1.1, 0.7)


def _rx(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def _ry(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


CNOT = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=complex)


def _oracle(order):
    """The 2-wire state (wire 0 the most significant bit) after the gates of ``order``."""
    gates = [np.kron(_rx(ANGLES[0]), np.eye(2)), CNOT, np.kron(np.eye(2), _ry(ANGLES[1])),
             np.kron(_ry(ANGLES[2]), np.eye(2))]
    state = np.zeros(4, dtype=complex)
    state[0] = 1
    for i in order:
        state = gates[i] @ state
    return state


@pytest.fixture
def defined():
    """A just-defined machine that recorded four gates and changed no state."""
    qm = vqc.QEngine(2, dtype=kcomplex128)
    qm.set_just_defined(True)
    vqc.RX(wires=0)(params=QTensor(np.array([[ANGLES[0]]])), q_machine=qm)
    vqc.CNOT(wires=[0, 1])(q_machine=qm)
    vqc.RY(wires=1)(params=QTensor(np.array([[ANGLES[1]]])), q_machine=qm)
    vqc.RY(wires=0)(params=QTensor(np.array([[ANGLES[2]]])), q_machine=qm)
    return qm


def _basis(qm):
    state = vqc.QEngine(2, dtype=kcomplex128)
    return state.states.data


@pytest.mark.parametrize("entries", [None, [0, 1, 2, 3], [3, 0, 2], [1, 1]])
def test_the_replay_runs_the_recorded_gates_or_chosen_entries(defined, entries):
    view = defined.tape
    tape, offset = view.held()
    assert offset == 0 and len(tape) == 4
    with no_grad():
        got = view.replay(_basis(defined), entries)
    want = _oracle(range(4) if entries is None else entries)
    np.testing.assert_allclose(np.asarray(got).reshape(-1), want, atol=1e-12)


def test_the_whole_run_counts_what_its_materialised_entries_registered(defined):
    tape, registered = defined.tape.whole()
    assert registered == (0, 0, 0)  # read without materialising a record
    assert tape is defined.tape.held()[0]  # which materialises them
    assert defined.tape.whole()[1] == (4, defined.total_params, defined.total_train_params) == (4, 3, 0)


def test_a_history_changed_past_the_tape_is_no_longer_held(defined):
    defined.op_history.append(dict(defined.op_history[0]))
    view = defined.tape
    assert view.held() is None and view.whole() is None and view.replay(_basis(defined)) is None
    state = defined.states
    values = state.to_numpy().copy()
    assert view.play() is False
    assert defined.states is state
    np.testing.assert_array_equal(state.to_numpy(), values)


def test_play_puts_the_recorded_circuit_on_the_machine(defined):
    assert MachineTape(defined).play() is True
    np.testing.assert_allclose(defined.states.to_numpy().reshape(-1), _oracle(range(4)), atol=1e-12)


def test_a_machine_without_a_core_tape_holds_nothing():
    qm = vqc.QEngine(2, dtype=kcomplex128)
    view = qm.tape
    assert view.held() is None and view.whole() is None and view.replay(_basis(qm)) is None
    assert view.play() is False


def test_a_record_pushed_into_another_history_leaves_the_run_alone(defined):
    other = []
    record = {"kind": "measure", "name": "probability", "obs": None, "wires": [0], "hyper_parameters": None}
    before = list(defined.op_history)
    defined._push_record(record, other)
    assert other == [record] and defined.op_history == before
    defined._push_record(record)
    assert defined.op_history == before + [record]
    assert defined.tape.held() is not None  # a record without a gate keeps the tape standing for the run


# ---- the op history: the records kept before the tape, then the tape's records ----------------------


def _measure_record(wire):
    return {"kind": "measure", "name": "probability", "obs": None, "wires": [wire], "hyper_parameters": None}


def _gate_record():
    other = vqc.QEngine(2, dtype=kcomplex128)
    other.set_save_op_history_flag(True)
    vqc.CNOT(wires=[1, 0])(q_machine=other)
    return other.op_history[0]


def _record_gates(qm):
    vqc.RX(wires=0)(params=QTensor(np.array([[ANGLES[0]]])), q_machine=qm)
    vqc.CNOT(wires=[0, 1])(q_machine=qm)
    vqc.RY(wires=1)(params=QTensor(np.array([[ANGLES[1]]])), q_machine=qm)
    vqc.RY(wires=0)(params=QTensor(np.array([[ANGLES[2]]])), q_machine=qm)


def _del_last(history):
    del history[-1]


def _replace_third(history):
    history[2] = dict(history[2])


# case -> (what is done before the gates are recorded, what is done to the op history after, the offset
# held() gives: None once the tape no longer stands for the op history)
HISTORY_CASES = {
    "a measurement recorded before the first gate": (lambda qm: qm._push_record(_measure_record(0)), None, 1),
    "a history of measurements assigned before the first gate":
        (lambda qm: setattr(qm, "op_history", [_measure_record(0), _measure_record(1)]), None, 2),
    "a history holding a gate assigned before the first gate":
        (lambda qm: setattr(qm, "op_history", [_gate_record()]), None, None),
    "a copy of the history assigned": (None, lambda qm: setattr(qm, "op_history", list(qm.op_history)), 0),
    "a record replaced in place": (None, lambda qm: _replace_third(qm.op_history), None),
    "the last record dropped": (None, lambda qm: _del_last(qm.op_history), None),
    "an empty history assigned": (None, lambda qm: setattr(qm, "op_history", []), None),
}


@pytest.mark.parametrize("case", HISTORY_CASES)
def test_the_tape_holds_the_history_while_it_ends_with_the_tapes_records(case):
    before, after, offset = HISTORY_CASES[case]
    qm = vqc.QEngine(2, dtype=kcomplex128)
    qm.set_just_defined(True)
    if before is not None:
        before(qm)
    _record_gates(qm)
    if after is not None:
        after(qm)
    held = qm.tape.held()
    assert (None if held is None else held[1]) == offset
    assert (qm.tape.whole() is not None) == (offset == 0)
    with no_grad():
        replayed = qm.tape.replay(_basis(qm))
    if offset is None:
        assert replayed is None and qm.tape.play() is False
        return
    assert len(qm.op_history) == offset + 4 and held[0] is qm.__dict__["_tape"]
    np.testing.assert_allclose(np.asarray(replayed).reshape(-1), _oracle(range(4)), atol=1e-12)


def test_a_gate_recorded_without_a_tape_gate_ends_the_tape():
    from pytorvane.qnn.vqc.common.qgateop import save_op_history

    qm = vqc.QEngine(2, dtype=kcomplex128)
    qm.set_just_defined(True)
    vqc.RX(wires=0)(params=QTensor(np.array([[ANGLES[0]]])), q_machine=qm)
    vqc.CNOT(wires=[0, 1])(q_machine=qm)
    first = qm.__dict__["_tape"]
    save_op_history(qm.op_history, "hadamard", [1], None, False, qm, None)
    vqc.RY(wires=1)(params=QTensor(np.array([[ANGLES[1]]])), q_machine=qm)
    # The records keep the call order; the later gate is on a new tape, which cannot stand for a run
    # holding a gate it does not.
    assert [r["name"] for r in qm.op_history] == ["rx", "cnot", "hadamard", "ry"]
    assert qm.total_params == 2 and [r["param_index"] for r in qm.op_history] == [[0], [], [], [1]]
    assert len(first) == 2 and len(qm.__dict__["_tape"]) == 1
    assert qm.tape.held() is None and qm.tape.whole() is None
    qm.reset_states(1)
    _record_gates(qm)
    assert qm.tape.held()[1] == 0  # a new run: the tape stands for it again


def test_a_tile_handoff_is_one_per_machine_and_taken_once():
    machines = [vqc.QEngine(1), vqc.QEngine(1)]
    first = tile_handoff(machines[0])
    assert tile_handoff(machines[0]) is first and tile_handoff(machines[1]) is not first
    first.tile_states, first.own_final, first.product_tile = [([0], None)], True, ([0], "product")
    first.free_start = True
    assert first.take_kept() == ([([0], None)], True, ([0], "product"))
    assert (first.tile_states, first.own_final, first.product_tile) == (None, False, None)
    assert first.free_start is True  # what the forward decided stays for the next sweep
    # No part of the machine: a copy starts without it.
    assert tile_handoff(copy.deepcopy(machines[0])) == TileHandoff()
