"""The core's gate call decides a call once: it runs it (compiling the
gate's route first where one is wanted) or hands it to the machine's Python
side with the reason, having changed nothing there."""

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane import _core
from pytorvane.dtype import kcomplex128
from pytorvane.tensor import QTensor
from tests.helpers import apply_np
from tests.qnn.test_gates import reference
from tests.qnn.test_machine_flavour import CountingQEngine

run_gate_call = _core.torvane.run_gate_call


def _machine(**kwargs):
    qm = vqc.QEngine(2, dtype=kcomplex128, **kwargs)
    qm.reset_states(1)
    return qm


def _decomposing(qm):
    qm.set_enable_decompose(True)
    return vqc.U3(has_params=True, wires=[0])


def _writing_text(qm):
    qm.save_ir = True
    return vqc.RX(has_params=True, wires=[0])


def _adjoint_recording(qm):
    qm.set_enable_decompose(False)
    qm.set_save_op_history_flag(True)
    return vqc.U3(has_params=True, wires=[1])


# case -> (machine keywords, prepare(qm) -> gate, reason)
HANDED_ON = {
    "a decomposition": ({}, _decomposing, "decomposition"),
    "VeltorIR text": ({}, _writing_text, "assembly text"),
    "several angles on an adjoint machine": ({"grad_switch": "adjoint"}, _adjoint_recording, "adjoint angles"),
    "a gate without angles": ({}, lambda qm: vqc.RX(wires=[0]), "no angles"),
}


@pytest.mark.parametrize("case", HANDED_ON)
def test_a_call_handed_to_python_gives_its_reason_and_changes_nothing(case):
    kwargs, prepare, reason = HANDED_ON[case]
    qm = _machine(**kwargs)
    gate = prepare(qm)
    before = qm.states.to_numpy().copy(), len(qm.op_history), list(qm.veltorir_str_list)
    assert run_gate_call(gate, None, qm).reason == reason
    np.testing.assert_array_equal(qm.states.to_numpy(), before[0])
    assert (len(qm.op_history), list(qm.veltorir_str_list)) == before[1:]


def test_a_flavour_of_its_own_is_told_so():
    assert run_gate_call(vqc.Hadamard(wires=[0]), None, CountingQEngine(2)).reason == "own flavour"


@pytest.mark.parametrize("angles", [None, [[0.4]]], ids=["own angle", "call angle"])
def test_a_first_call_compiles_its_route_and_runs_in_one_core_call(angles):
    qm = _machine()
    qm.states = QTensor(np.array([[[0.6, 0.0], [0.0, 0.8]]], np.complex128))
    before = qm.states.to_numpy()
    gate = vqc.RX(init_params=0.4, wires=[1]) if angles is None else vqc.RX(wires=[1])
    params = None if angles is None else gate._call_params(np.array(angles), qm)
    assert "_compiled_route" not in gate.__dict__
    assert run_gate_call(gate, params, qm) is None
    assert "_compiled_route" in gate.__dict__
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(before, reference("RX", [0.4]), [1]), atol=1e-12)


# ---- decompositions: the core decides each part once, all before any acts ---------------------------------

decisions = _core.torvane.gate_call_decisions


def _decomposing_machine(defer):
    qm = _machine()
    qm.set_defer_gates(defer)
    qm.set_enable_decompose(True)
    qm.states = QTensor(np.array([[[0.6, 0.0], [0.48j, 0.64]]], np.complex128))
    vqc.Hadamard(wires=[0])(q_machine=qm)  # the state is now the machine's own: parts write into it
    return qm


@pytest.mark.parametrize("defer", [False, True], ids=["eager", "deferred"])
@pytest.mark.parametrize("dagger", [False, True], ids=["plain", "dagger"])
@pytest.mark.parametrize("name, wires, angles", [("U3", [1], [0.3, -0.7, 1.1]), ("CRX", [0, 1], [0.9]),
                                                 ("RZZ", [1, 0], [-0.4])])
def test_a_decomposed_call_takes_one_decision_per_part(name, wires, angles, dagger, defer):
    qm = _decomposing_machine(defer)
    before = qm.states.to_numpy()
    gate = getattr(vqc, name)(init_params=angles, wires=wires, use_dagger=dagger)
    parts = len(gate._get_decomp_ops())
    counted = decisions()
    gate(q_machine=qm)
    assert decisions() - counted == 1 + parts
    matrix = reference(name, angles)
    expected = apply_np(before, matrix.conj().T if dagger else matrix, wires)
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=1e-12)


@pytest.mark.parametrize("defer", [False, True], ids=["eager", "deferred"])
def test_a_part_refused_after_parts_the_core_would_run_changes_nothing(defer):
    qm = _decomposing_machine(defer)
    qm.set_save_op_history_flag(True)
    state = dict.__getitem__(qm._buffers, "states")
    values, records = state.to_numpy().copy(), len(qm.op_history)
    gate = vqc.U3(init_params=[0.3, -0.7, 1.1], wires=[1])
    # The last part lies off the machine: it is refused when decided, before the others run in place.
    gate.__dict__["_get_decomp_ops"] = lambda: [vqc.RZ(init_params=0.2, wires=[1]), vqc.RY(init_params=0.5, wires=[0]),
                                                vqc.RX(init_params=0.1, wires=[5])]
    with pytest.raises((ValueError, IndexError)):
        gate(q_machine=qm)
    assert dict.__getitem__(qm._buffers, "states") is state
    np.testing.assert_array_equal(state.to_numpy(), values)
    assert len(qm.op_history) == records


# ---- deferral: a call that runs the waiting gates first acts on its verdict ---------------------------------


def _queue_then_trainable_rx(qm):
    gate = vqc.RX(init_params=0.8, trainable=True, wires=[1])  # gradients on: the queue of the other mode runs
    gate(q_machine=qm)
    return gate, 1  # it starts the queue anew


def _queue_then_recorded_rx(qm):
    qm.set_save_op_history_flag(True)
    gate = vqc.RX(init_params=0.8, wires=[1])  # recorded: it cannot wait
    gate(q_machine=qm)
    return gate, 0


@pytest.mark.parametrize("then", [_queue_then_trainable_rx, _queue_then_recorded_rx], ids=["grad mode", "recording"])
def test_a_call_after_waiting_gates_runs_them_first_then_acts_once(then):
    from pytorvane.tensor import no_grad

    qm = _machine()
    qm.set_defer_gates(True)
    before = qm.states.to_numpy()
    with no_grad():
        vqc.Hadamard(wires=[0])(q_machine=qm)
        vqc.RY(init_params=0.4, wires=[1])(q_machine=qm)
    assert len(qm._machine_state.deferred) == 2
    counted = decisions()
    _, waiting = then(qm)
    assert decisions() - counted == 1
    assert len(qm._machine_state.deferred) == waiting
    expected = apply_np(apply_np(apply_np(before, reference("Hadamard", []), [0]), reference("RY", [0.4]), [1]),
                        reference("RX", [0.8]), [1])
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=1e-12)


# ---- the rules of a call: one place, asked by the machine's Python side and the core's decision alike ------

SCOPES = {"no scope": None, "not_save_op_history": vqc.not_save_op_history,
          "not_just_define_op": vqc.not_just_define_op}


@pytest.mark.parametrize("scope", SCOPES)
@pytest.mark.parametrize("in_measure", [False, True], ids=["gate", "in measure"])
@pytest.mark.parametrize("just_defined", [False, True], ids=["applying", "just defined"])
@pytest.mark.parametrize("saving", [False, True], ids=["not saving", "saving"])
def test_what_the_machine_reports_is_what_a_call_does(saving, just_defined, in_measure, scope):
    import contextlib

    qm = _machine()
    qm.set_save_op_history_flag(saving)
    qm.set_just_defined(just_defined)
    qm.set_if_op_within_measure_proc(in_measure)
    before = qm.states.to_numpy()
    with SCOPES[scope]() if SCOPES[scope] else contextlib.nullcontext():
        records, applies = qm.records_ops(), not qm.get_just_defined()
        vqc.RX(init_params=0.7, wires=[0])(q_machine=qm)
    qm.set_if_op_within_measure_proc(False)
    assert len(qm.op_history) == records
    assert (not np.allclose(qm.states.to_numpy(), before)) == applies


# ---- one decision, whoever asks: the reason is what the Python side acts on -------------------------------

def _text_not_written(qm):
    qm.save_ir = True
    qm.set_if_op_within_measure_proc(True)  # (an observable's gate: no text, no record)
    return vqc.RX(init_params=0.7, wires=[0])


# case -> (prepare(qm) -> gate, whether the call changes the state)
CORE_TAKEN = {
    "VeltorIR on, in a measurement": (_text_not_written, True),
    "just defined, nothing recording": (lambda qm: (qm.set_just_defined(True), qm.set_if_op_within_measure_proc(True),
                                                    vqc.RX(init_params=0.7, wires=[0]))[2], False),
}


@pytest.mark.parametrize("case", CORE_TAKEN)
def test_a_call_that_writes_no_text_or_does_nothing_is_taken_by_the_core(case):
    prepare, changes = CORE_TAKEN[case]
    qm = _machine()
    gate = prepare(qm)
    before = qm.states.to_numpy(), list(qm.veltorir_str_list)
    # (Judged by the same decision: it would run once its route is compiled, or it would do nothing.)
    assert _core.torvane.gate_call_check(gate, qm) is (_core.torvane.ROUTE_WANTED if changes else False)
    assert run_gate_call(gate, None, qm) is None
    qm.set_if_op_within_measure_proc(False)
    expected = apply_np(before[0], reference("RX", [0.7]), [0]) if changes else before[0]
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=1e-12)
    assert (len(qm.op_history), list(qm.veltorir_str_list)) == (0, before[1])


class ReasonLoggingQEngine(vqc.QEngine):
    """A flavour of its own that logs the reasons its gate calls are handed."""

    def _apply_gate(self, gate, params, reason=None):
        self.__dict__.setdefault("reasons", []).append(None if reason is None else reason.reason)
        return super()._apply_gate(gate, params, reason)


class TwoArgumentQEngine(vqc.QEngine):
    """A flavour of its own written before gate calls were handed their reason."""

    def _apply_gate(self, gate, params):
        self.__dict__.setdefault("applied", []).append(gate.name)
        return super()._apply_gate(gate, params)


def _own_flavour_calls(cls, **kwargs):
    qm = cls(2, dtype=kcomplex128, **kwargs)
    qm.reset_states(1)
    qm.set_save_op_history_flag(True)
    return qm


@pytest.mark.parametrize("decompose", [False, True], ids=["whole", "decomposed"])
def test_a_flavour_of_its_own_is_handed_the_verdict_and_decided_once(decompose):
    qm = _own_flavour_calls(ReasonLoggingQEngine)
    qm.set_enable_decompose(decompose)
    before = qm.states.to_numpy()
    gate = vqc.U3(init_params=[0.3, -0.7, 1.1], wires=[1])
    counted = decisions()
    gate(q_machine=qm)
    parts = len(gate._get_decomp_ops()) if decompose else 0
    # The parts of a flavour of its own are applied one by one, each decided once.
    assert decisions() - counted == 1 + parts
    assert qm.reasons == ["decomposition" if decompose else "own flavour"] + ["own flavour"] * parts
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(before, reference("U3", [0.3, -0.7, 1.1]), [1]),
                               atol=1e-12)
    assert len(qm.op_history) == (parts or 1)


@pytest.mark.parametrize("cls", [ReasonLoggingQEngine, TwoArgumentQEngine])
@pytest.mark.parametrize("case, message", [("several angles on an adjoint machine", "the adjoint method"),
                                           ("a gate without angles", "has no parameters")])
def test_a_flavour_of_its_own_meets_the_gate_rules_of_the_core(cls, case, message):
    qm = _own_flavour_calls(cls, grad_switch="adjoint")
    qm.set_enable_decompose(False)
    gate = vqc.U3(has_params=True, wires=[1]) if case.startswith("several") else vqc.RX(wires=[0])
    before = qm.states.to_numpy()
    with pytest.raises(ValueError, match=message):
        gate(q_machine=qm)
    np.testing.assert_array_equal(qm.states.to_numpy(), before)
    assert len(qm.op_history) == 0
    vqc.RX(init_params=0.7, wires=[0])(q_machine=qm)  # and a call it takes runs as before
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(before, reference("RX", [0.7]), [0]), atol=1e-12)


# ---- the Python path is handed the facts the core read for its decision ----------------------------------

_MODE_GETTERS = ("records_ops", "get_just_defined")


def _counting_getters(asked):
    """The machine's mode getters, each counting its calls into ``asked``."""
    def counting(getter):
        own = getattr(vqc.QEngine, getter)

        def ask(self):
            asked[getter] = asked.get(getter, 0) + 1
            return own(self)
        return ask
    return {getter: counting(getter) for getter in _MODE_GETTERS}


@pytest.mark.parametrize("just_defined", [False, True], ids=["applied", "defined"])
@pytest.mark.parametrize("flavour", ["native", "own"])
def test_the_python_path_asks_the_machine_no_mode_the_core_read(flavour, just_defined, monkeypatch):
    asked = {}
    if flavour == "own":  # its getters are the flavour's own: the core asks each once a call
        cls = type("AskingQEngine", (vqc.QEngine,), _counting_getters(asked))
    else:  # the core reads the machine state; the getters, patched past the class's kind, are never asked
        cls = vqc.QEngine
        for getter, ask in _counting_getters(asked).items():
            monkeypatch.setattr(vqc.QEngine, getter, ask)
    qm = cls(2, dtype=kcomplex128)
    qm.reset_states(1)
    qm.set_save_op_history_flag(True)
    qm.save_ir = True  # VeltorIR text: every call takes the Python path
    qm.set_just_defined(just_defined)
    before = qm.states.to_numpy()
    gates = [vqc.Hadamard(wires=[0]), vqc.RX(init_params=0.4, wires=[1], dtype=kcomplex128)]
    asked.clear()
    for gate in gates:
        gate(q_machine=qm)
    calls = len(gates) if flavour == "own" else 0
    assert asked == ({getter: calls for getter in _MODE_GETTERS} if calls else {})
    expected = before if just_defined else apply_np(apply_np(before, reference("Hadamard", []), [0]),
                                                    reference("RX", [0.4]), [1])
    np.testing.assert_allclose(qm.states.to_numpy() if not just_defined else before, expected, atol=1e-12)
    assert [r["name"] for r in qm.op_history] == [gate.name for gate in gates]
    assert [text.splitlines()[2:] for text in qm.veltorir_str_list] == [["H q[0]", f"RX q[1],({0.4:.17g})"]]
